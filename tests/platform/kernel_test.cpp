/*
 * Runs Win32-style file, last-error, code-page, lock and clock calls on a POSIX system and
 * compares the outcome with what stat, readdir and the xattr calls report directly. A typical file
 * test makes a fresh temporary directory, opens a file in it through a short helper, acts on the
 * handle, then checks both the return value and the last error. The last error is per-thread state
 * that later calls overwrite, so it has to be read straight after the call under test. Handles are
 * mostly opened without sharing, so one has to be closed before the same path can be opened again.
 * Failures that need a second process run in a forked child, which reports through its exit
 * status.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"

namespace {

// Owns one uniquely named directory for the length of a test and removes it with its contents at
// the end. It is declared before the handles and paths that depend on it. A forked child leaves
// with _exit, which skips this destructor, so the parent's directory survives the child.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        pattern += "/vantrel-kernel-XXXXXX";
        // mkdtemp replaces the six X characters inside the string's own buffer, so once it
        // succeeds the pattern is the real path.
        m_path = mkdtemp(pattern.data()) ? pattern : "";
    }
    // Only the directory's path is put on the command line. Odd file names inside it are reached
    // by rm's own recursion and are not parsed by the shell.
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    // An empty name gives the path with a trailing slash, which the tests use to mean the
    // directory itself.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Asks the file system by path instead of going through a handle. The result -1 means stat failed,
// which the tests read as "no such file", while 0 is an existing empty file.
off_t SizeOf(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Fixes the arguments the tests do not vary. A share value of 0 means no sharing: while that
// handle is open, other opens of the path are refused.
HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
    return CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(LastError, IsPerThread) {
    SetLastError(42);
    // A new thread has to start at 0 rather than inherit 42. The join makes sure the 7 has been
    // stored before this thread looks at its own value again.
    std::thread([] { EXPECT_EQ(GetLastError(), 0u); SetLastError(7); }).join();
    EXPECT_EQ(GetLastError(), 42u);
}

// The mapping is many to one: EACCES, EPERM and EISDIR all become 5, so a caller cannot get the
// errno back from the Win32 code.
TEST(LastError, ErrnoTable) {
    const struct { int err; DWORD win; } cases[] = {
        {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5}, {EBADF, 6}, {ENOMEM, 8},
        {EINVAL, 87}, {ENOSPC, 112}, {EEXIST, 80}, {EISDIR, 5}, {EMFILE, 4}, {EWOULDBLOCK, 32},
        {ENOTSUP, 50}, {ENODATA, 1168}, {ERANGE, 122},
    };
    for (auto c : cases) EXPECT_EQ(Win32ErrorFromErrno(c.err), c.win) << "errno " << c.err;
}

TEST(Files, OpenAlwaysCreatesThenReportsExisting) {
    TempDir dir;
    auto path = dir / "new.bin";
    HANDLE h = Open(path, GENERIC_WRITE, 0, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // OPEN_ALWAYS succeeds whether or not the file was there, so the last error is what tells the
    // two apart. It must be reset to success on creation, not merely left alone.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Without this close the second open would meet a sharing violation instead of finding an
    // existing file.
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(SizeOf(path), 0);
    h = Open(path, GENERIC_WRITE, 0, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(h);
}

TEST(Files, DispositionErrors) {
    TempDir dir;
    SetLastError(0);
    EXPECT_EQ(Open(dir / "missing", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Open(dir / "nodir/x", GENERIC_WRITE, 0, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
    // OPEN_ALWAYS creates the file but not its parent directory. A missing parent gives the same
    // code as a missing file, not a separate path error.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE h = Open(dir / "a", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Closed first so that the next refusal is due to the file existing and not to this handle's
    // lack of sharing.
    CloseHandle(h);
    EXPECT_EQ(Open(dir / "a", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // A directory is not a file.
    EXPECT_EQ(Open(dir / "", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(Files, WriteReadAndAccessChecks) {
    TempDir dir;
    auto path = dir / "rw.bin";
    HANDLE w = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(w, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    char buf[32];
    // The file holds 11 bytes, but the handle was opened for writing only, so the access check has
    // to refuse the read.
    EXPECT_FALSE(ReadFile(w, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(w);

    HANDLE r = Open(path, GENERIC_READ, 0, OPEN_EXISTING);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "hello world");
    // The first read took all 11 bytes. A read at the end still returns success, and the zero
    // count is the sole sign of end of file, so a read loop must test the count.
    ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);  // end of file
    EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(r);
}

// The file is cut or grown by moving the pointer and then setting the end there.
TEST(Files, CutAndExtendWithPointerAndEndOfFile) {
    TempDir dir;
    auto path = dir / "cut.bin";
    HANDLE h = Open(path, GENERIC_WRITE, 0, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string thousand(1000, 'x');
    DWORD n;
    ASSERT_TRUE(WriteFile(h, thousand.data(), 1000, &n, nullptr));
    // Starting from 1000 bytes, 500 shrinks the file, 0 empties it and 3000 grows it from nothing.
    for (LONG target : {500, 0, 3000}) {
        LONG high = 0;
        EXPECT_EQ(SetFilePointer(h, target, &high, FILE_BEGIN), static_cast<DWORD>(target));
        ASSERT_TRUE(SetEndOfFile(h));
        EXPECT_EQ(SizeOf(path), target);
        // A move of 0 from the current position is how the pointer is queried. Setting the end
        // must leave it where it was.
        EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), static_cast<DWORD>(target));
    }
    // With a null high part the distance is a signed 32-bit number, so this is one byte before the
    // start and is refused.
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // 3000 - 10 = 2990, which also shows that the refused seek left the file's length alone.
    EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_END), 2990u);
    CloseHandle(h);
}

TEST(Files, SizesPastFourGiBGoThroughTheHighPart) {
    TempDir dir;
    auto path = dir / "sparse.bin";
    HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::uint64_t size = (5ull << 30) + 123;  // sparse: no data blocks written
    // For 5 GiB + 123 = 5368709243 the high half is 1 and the low half is 1073741947. The high
    // variable is read as input and then overwritten with the high half of the new position.
    LONG high = static_cast<LONG>(size >> 32);
    EXPECT_EQ(SetFilePointer(h, static_cast<LONG>(size & 0xFFFFFFFF), &high, FILE_BEGIN),
              static_cast<DWORD>(size & 0xFFFFFFFF));
    EXPECT_EQ(high, 1);
    ASSERT_TRUE(SetEndOfFile(h));
    DWORD sizeHigh = 0;
    DWORD low = GetFileSize(h, &sizeHigh);
    EXPECT_EQ((static_cast<std::uint64_t>(sizeHigh) << 32) | low, size);

    // A low half of 0xFFFFFFFF is a success, told apart by the cleared last error.
    const std::uint64_t edge = 0x1FFFFFFFFull;
    high = 1;
    // The 99 is planted so that the success code checked below must have been stored by the call
    // itself and cannot be left over from earlier.
    SetLastError(99);
    // The low half is -1 as a LONG. Because a high part is given it has to be taken as unsigned
    // bits, making the position 0x1FFFFFFFF and not one byte before 4 GiB.
    EXPECT_EQ(SetFilePointer(h, static_cast<LONG>(0xFFFFFFFFu), &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    ASSERT_TRUE(SetEndOfFile(h));
    SetLastError(99);
    EXPECT_EQ(GetFileSize(h, &sizeHigh), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ((static_cast<std::uint64_t>(sizeHigh) << 32) | 0xFFFFFFFFu, edge);
    CloseHandle(h);
}

TEST(Files, NoSharingBlocksSecondOpenAndDelete) {
    TempDir dir;
    auto path = dir / "locked.bin";
    HANDLE h = Open(path, GENERIC_WRITE, 0, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    WriteFile(h, "keep", 4, &n, nullptr);
    // Neither a second open (even one that would truncate) nor a delete may succeed.
    EXPECT_EQ(Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // The size is still 4, so the refused CREATE_ALWAYS did not truncate. The sharing check has to
    // come before any change to the file.
    EXPECT_EQ(GetFileSize(h, nullptr), 4u);

    // The same from another process.
    pid_t child = fork();
    // Test macros that fail in the child would not be counted in the parent, so the child folds
    // both results into its exit code.
    if (child == 0) {
        HANDLE other = Open(path, GENERIC_READ, 0, OPEN_EXISTING);
        bool refused = other == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
        bool deleteRefused = !DeleteFileA(path.c_str()) && GetLastError() == ERROR_SHARING_VIOLATION;
        _exit(refused && deleteRefused ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    CloseHandle(h);
    // The same delete that was refused twice now works, so closing the handle is what lifts the
    // block.
    EXPECT_TRUE(DeleteFileA(path.c_str()));
    EXPECT_EQ(SizeOf(path), -1);
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Writes to a no-sharing, write-only handle are gathered; what a caller sees through the
// handle, and what is on disk once it is closed, must be exactly what was written.
TEST(Files, GatheredWritesKeepOrderAndPosition) {
    TempDir dir;
    auto path = dir / "gathered.bin";
    HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A model of the file: each write, seek and cut below is repeated on this string, and the two
    // are compared at the end.
    std::string expected;
    DWORD n = 0;
    for (int i = 0; i < 300; ++i) {  // about 2.3 MiB in odd sizes, crossing blocks
        std::string chunk(static_cast<size_t>(8096 - (i % 7)), static_cast<char>('a' + i % 26));
        ASSERT_TRUE(WriteFile(h, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr));
        EXPECT_EQ(n, chunk.size());
        expected += chunk;
        if (i == 150) {  // a large write goes straight through, after what was gathered
            std::string big(600 * 1024, 'Z');
            ASSERT_TRUE(WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &n, nullptr));
            expected += big;
        }
    }
    // Bytes that are gathered but not yet on disk must count in the size seen through the handle.
    EXPECT_EQ(GetFileSize(h, nullptr), expected.size());
    // Overwrite in the middle, then cut: both act on the bytes written so far.
    EXPECT_EQ(SetFilePointer(h, 1000, nullptr, FILE_BEGIN), 1000u);
    ASSERT_TRUE(WriteFile(h, "MIDDLE", 6, &n, nullptr));
    expected.replace(1000, 6, "MIDDLE");
    // The six bytes written at 1000 leave the pointer at 1006, and 1006 + 5000 = 6006. The cut
    // then drops everything after that, including any gathered bytes.
    EXPECT_EQ(SetFilePointer(h, 5000, nullptr, FILE_CURRENT), 6006u);
    ASSERT_TRUE(SetEndOfFile(h));
    expected.resize(6006);
    ASSERT_TRUE(WriteFile(h, "tail", 4, &n, nullptr));
    expected += "tail";
    ASSERT_TRUE(CloseHandle(h));

    HANDLE r = Open(path, GENERIC_READ, 0, OPEN_EXISTING);
    // Ten spare bytes let a file that is too long show up as a longer read instead of being
    // clipped to the expected length.
    std::string actual(expected.size() + 10, '\0');
    ASSERT_TRUE(ReadFile(r, actual.data(), static_cast<DWORD>(actual.size()), &n, nullptr));
    actual.resize(n);
    CloseHandle(r);
    EXPECT_TRUE(actual == expected);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_blocks counts 512-byte units. The file once held about 3 MB and ends at 6010 bytes, so
    // space still allocated from before the cut would far exceed the 64 KiB allowance.
    EXPECT_LE(st.st_blocks * 512, static_cast<off_t>(expected.size()) + 64 * 1024);  // no reservation left
}

// A write the file system refuses fails that very WriteFile, gathered or not.
TEST(Files, RefusedWriteFailsTheCallThatMeetsIt) {
    TempDir dir;
    auto path = dir / "limited.bin";
    pid_t child = fork();
    if (child == 0) {
        // The default action of SIGXFSZ ends the process. Ignoring it turns the crossing of the
        // limit into an ordinary write error. The limit applies to a whole process, which is why
        // this runs in a child.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
        std::string chunk(8096, 'x');
        // Stays -1 if no write fails. The value 100 marks a failure with the wrong error, so
        // neither can pass for the expected index.
        int failedAt = -1;
        for (int i = 0; i < 20 && failedAt < 0; ++i) {
            DWORD n = 0;
            if (!WriteFile(h, chunk.data(), 8096, &n, nullptr)) failedAt = GetLastError() == ERROR_DISK_FULL ? i : 100;
        }
        CloseHandle(h);
        // 100000 / 8096 = 12. Writes 0 to 11 fill 97152 bytes, and write 12 would reach 105248, so
        // that call has to report the failure instead of leaving it to a later write or the close.
        _exit(failedAt == 100000 / 8096 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The refused write still put down the 2848 bytes that fitted, since 97152 + 2848 = 100000.
    EXPECT_EQ(SizeOf(path), 100000);
}

TEST(Files, BadHandlesFailCleanly) {
    DWORD n;
    char b;
    // Covers null, the value a failed open returns, and a number that was not obtained from an
    // open.
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x12345)}) {
        EXPECT_FALSE(ReadFile(bad, &b, 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(WriteFile(bad, &b, 1, &n, nullptr));
        EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CloseHandle(bad));
    }
    TempDir dir;
    HANDLE h = Open(dir / "x", GENERIC_WRITE, 0, OPEN_ALWAYS);
    ASSERT_TRUE(CloseHandle(h));
    // The variable keeps its old value after the close, so a stale handle has to be recognised and
    // refused.
    EXPECT_FALSE(CloseHandle(h));  // closed twice
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Files, PathsAreTakenLiterally) {
    TempDir dir;
    // Characters a shell or a glob would interpret are just characters.
    for (std::string name : {"a*b", "$(touch pwned)", "sp ace;x", "?"}) {
        HANDLE h = Open(dir / name, GENERIC_WRITE, 0, OPEN_ALWAYS);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
        CloseHandle(h);
        EXPECT_EQ(SizeOf(dir / name), 0) << name;
        EXPECT_TRUE(DeleteFileA((dir / name).c_str())) << name;
    }
    EXPECT_EQ(SizeOf(dir / "pwned"), -1);
}

// Converts in two passes: the first, with no buffer, asks for the size, and the second must fill
// exactly that many bytes. The length -1 makes the terminator count, so "ab" gives 3 and is
// trimmed back to 2. Both passes write usedDefault.
std::string Narrow(const std::wstring& wide, BOOL* usedDefault = nullptr) {
    int size = WideCharToMultiByte(CP_THREAD_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, usedDefault);
    std::string out(static_cast<size_t>(size), '\0');
    EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, wide.c_str(), -1, out.data(), size, nullptr, usedDefault), size);
    out.pop_back();  // the converted terminator
    return out;
}

// Lists a directory without its two dot entries. The names are sorted because readdir promises no
// order and the callers compare whole lists. A directory that cannot be opened gives an empty
// list.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A replacement is refused where it would not replace the one file (a second hard link, a name
// that no longer leads to the open file), commits only a replacement, and the clean-up takes
// only unheld leftovers of exactly its own pattern.
TEST(ReplacementFiles, RefusalsCommitAndCleanUp) {
    TempDir dir;
    const std::string file = dir / "f.bin";
    { std::FILE* f = std::fopen(file.c_str(), "w"); std::fputs("old", f); std::fclose(f); }
    HANDLE existing = Open(file, GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(existing, INVALID_HANDLE_VALUE);

    // With two links, replacing one name would leave the other leading to the old contents.
    ASSERT_EQ(::link(file.c_str(), (dir / "second").c_str()), 0);
    EXPECT_EQ(CreateReplacementFileA(file.c_str(), existing), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    ASSERT_EQ(::unlink((dir / "second").c_str()), 0);

    ASSERT_EQ(::rename(file.c_str(), (dir / "moved").c_str()), 0);
    { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }  // another file now
    EXPECT_EQ(CreateReplacementFileA(file.c_str(), existing), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // The rename puts the original back over the newcomer, so the name leads to the open handle's
    // file again.
    ASSERT_EQ(::rename((dir / "moved").c_str(), file.c_str()), 0);

    HANDLE plain = Open(dir / "plain", GENERIC_WRITE, 0, CREATE_NEW);
    // Commit takes over the handle even when it refuses it, so the caller must not close it
    // afterwards.
    EXPECT_FALSE(CommitReplacementFile(plain));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(CloseHandle(plain)) << "the handle was closed";
    ::unlink((dir / "plain").c_str());

    // Leftovers: two of the pattern (one held by a live replacement), and look-alikes.
    const auto touch = [&](const std::string& name) {
        std::FILE* f = std::fopen((dir / name).c_str(), "w");
        std::fclose(f);
    };
    // Makes the unnamed kind of replacement unavailable, which forces the fallback to a hidden
    // name in the same directory. It is switched off again right after the one call it is meant
    // for.
    SetUnnamedReplacementFault(EOPNOTSUPP);
    HANDLE live = CreateReplacementFileA(file.c_str(), existing);
    SetUnnamedReplacementFault(0);
    ASSERT_NE(live, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Names(dir / ""), (std::vector<std::string>{".f.bin.vantrel-0", "f.bin"}));
    // Only the first is a true leftover. The others miss the pattern by a number past 7, an extra
    // digit, no leading dot, or another file's name.
    for (const char* name : {".f.bin.vantrel-3", ".f.bin.vantrel-8", ".f.bin.vantrel-03", "f.bin.vantrel-1",
                             ".g.bin.vantrel-1"}) {
        touch(name);
    }
    // The name fits the pattern, but it is a symbolic link and not a regular file, so the clean-up
    // must leave it.
    ASSERT_EQ(::symlink(file.c_str(), (dir / ".f.bin.vantrel-5").c_str()), 0);
    EXPECT_TRUE(DeleteStaleReplacementFilesA(file.c_str()));
    // Of the leftovers just made only -3 is gone. The -0 file matches too but stays because the
    // live replacement holds it.
    std::vector<std::string> kept = {".f.bin.vantrel-0", ".f.bin.vantrel-03", ".f.bin.vantrel-5",
                                     ".f.bin.vantrel-8", ".g.bin.vantrel-1", "f.bin", "f.bin.vantrel-1"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Names(dir / ""), kept);

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(live, "new!", 4, &written, nullptr));
    EXPECT_TRUE(CommitReplacementFile(live));
    // The old contents were 3 bytes and the new ones are 4, so the size shows which version the
    // name leads to.
    EXPECT_EQ(SizeOf(file), 4);
    // Relies on the sort above: "-0" comes before "-03" and the rest, so it is the first entry.
    kept.erase(kept.begin());  // ".f.bin.vantrel-0" became f.bin
    EXPECT_EQ(Names(dir / ""), kept);
    // The open handle is the old version's now, which no name leads to: refused.
    EXPECT_EQ(CreateReplacementFileA(file.c_str(), existing), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_TRUE(CloseHandle(existing));
    // Reopening by name gets a handle on the committed version, which the next replacements need
    // in order to be accepted.
    existing = Open(file, GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(existing, INVALID_HANDLE_VALUE);

    // All eight hidden names taken: no hidden replacement is made (the caller writes in place),
    // while an unnamed one still gets a name of its own at the end.
    for (int i = 0; i < 8; ++i) {
        // Touching -5 would follow the link and empty f.bin itself.
        if (i != 5) touch(".f.bin.vantrel-" + std::to_string(i));  // -5 is the link already
    }
    SetUnnamedReplacementFault(EOPNOTSUPP);
    EXPECT_EQ(CreateReplacementFileA(file.c_str(), existing), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    SetUnnamedReplacementFault(0);
    HANDLE unnamed = CreateReplacementFileA(file.c_str(), existing);
    ASSERT_NE(unnamed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(unnamed, "newer", 5, &written, nullptr));
    EXPECT_TRUE(CommitReplacementFile(unnamed));
    EXPECT_EQ(SizeOf(file), 5);
    // Six names were kept and the loop added seven (0 to 7 without 5), making 13. A leftover
    // temporary name or an overwritten one would change the count.
    EXPECT_EQ(Names(dir / "").size(), kept.size() + 7);  // and none of the eight replaced
    EXPECT_TRUE(CloseHandle(existing));
}

TEST(ExtendedAttributes, SetGetRemoveOnAnOpenFile) {
    TempDir dir;
    auto path = dir / "tagged.bin";
    HANDLE h = Open(path, GENERIC_WRITE, 0, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string value = "\"v1-100\"";
    ASSERT_TRUE(SetFileExtendedAttribute(h, "user.test.etag", value.data(), static_cast<DWORD>(value.size())));

    char buffer[64] = {};
    // The size goes in as the buffer's capacity and comes out as the value's length, so it has to
    // be set again before each call.
    DWORD size = sizeof buffer;
    ASSERT_TRUE(GetFileExtendedAttribute(h, "user.test.etag", buffer, &size));
    EXPECT_EQ(std::string(buffer, size), value);
    char xbuffer[64] = {};
    // Reads by path while the handle is still open, so the attribute must already be on the file
    // under the same name and without an added terminator.
    ASSERT_EQ(::getxattr(path.c_str(), "user.test.etag", xbuffer, sizeof xbuffer), static_cast<ssize_t>(value.size()));

    // Too small a buffer reports the size needed; a null one asks for it.
    size = 3;
    EXPECT_FALSE(GetFileExtendedAttribute(h, "user.test.etag", buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The value is 8 bytes with its quotes. A caller can therefore allocate what was reported and
    // ask again.
    EXPECT_EQ(size, value.size());
    size = 0;
    EXPECT_FALSE(GetFileExtendedAttribute(h, "user.test.etag", nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, value.size());

    EXPECT_TRUE(RemoveFileExtendedAttribute(h, "user.test.etag"));
    size = sizeof buffer;
    EXPECT_FALSE(GetFileExtendedAttribute(h, "user.test.etag", buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_FALSE(RemoveFileExtendedAttribute(h, "user.test.etag"));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_LT(::getxattr(path.c_str(), "user.test.etag", xbuffer, sizeof xbuffer), 0);
}

TEST(ExtendedAttributes, OnlyRegularFilesAndInjectedFailures) {
    // A device never carries them: nothing reaches /dev/null.
    HANDLE device = Open("/dev/null", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetFileExtendedAttribute(device, "user.test", "x", 1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(CloseHandle(device));

    TempDir dir;
    auto path = dir / "plain.bin";
    HANDLE h = Open(path, GENERIC_WRITE, 0, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const struct { int err; DWORD win; } faults[] = {{ENOTSUP, ERROR_NOT_SUPPORTED}, {EPERM, ERROR_ACCESS_DENIED}};
    for (auto f : faults) {
        // The injected errno stays in force for set, get and remove until it is set back to 0, so
        // leaving it on would fail the later calls too.
        SetFileExtendedAttributeFault(f.err);
        EXPECT_FALSE(SetFileExtendedAttribute(h, "user.test", "x", 1));
        EXPECT_EQ(GetLastError(), f.win);
        char buffer[8];
        DWORD size = sizeof buffer;
        EXPECT_FALSE(GetFileExtendedAttribute(h, "user.test", buffer, &size));
        EXPECT_EQ(GetLastError(), f.win);
        EXPECT_FALSE(RemoveFileExtendedAttribute(h, "user.test"));
        EXPECT_EQ(GetLastError(), f.win);
        SetFileExtendedAttributeFault(0);
    }
    char names[256];
    EXPECT_EQ(::listxattr(path.c_str(), names, sizeof names), 0) << "an injected failure writes nothing";
    EXPECT_FALSE(SetFileExtendedAttribute(h, "", "x", 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(SetFileExtendedAttribute(h, "user.test", "x", 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CodePage, AnsiIsUtf8) {
    // wchar_t holds a full code point here, so U+1F600 fits in one unit. The surrogate pair must
    // join to the same character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate or a
    // value past 0x10FFFF becomes "?" and sets the flag.
    const struct { std::wstring wide; std::string narrow; bool substituted; } cases[] = {
        {L"plain.txt", "plain.txt", false},
        {L"caf\u00e9 \u65e5\u672c", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", false},
        {std::wstring(1, wchar_t(0x1F600)), "\xf0\x9f\x98\x80", false},
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xf0\x9f\x98\x80", false},  // a UTF-16 pair
        {std::wstring{L'a', wchar_t(0xD800), L'b'}, "a?b", true},                     // unpaired
        {std::wstring{wchar_t(0x110000)}, "?", true},
    };
    for (const auto& c : cases) {
        // Starts at neither TRUE nor FALSE, so a flag that was not written is caught.
        BOOL used = -1;
        EXPECT_EQ(Narrow(c.wide, &used), c.narrow);
        EXPECT_EQ(used, c.substituted ? TRUE : FALSE);
    }
    char small[2];
    // Three bytes do not fit in two, and the call returns 0 instead of a shortened result. The
    // explicit length 3 leaves the terminator out.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"abc", 3, small, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    wchar_t wide[16];
    int n = MultiByteToWideChar(CP_ACP, 0, "caf\xc3\xa9\xff", -1, wide, 16);
    // The stray 0xFF byte becomes U+FFFD instead of failing the call. The count is 6: five
    // characters and the terminator, which the -1 length includes.
    EXPECT_EQ(std::wstring(wide, static_cast<size_t>(n)), std::wstring(L"caf\u00e9\ufffd") + L'\0');
}

TEST(CodePage, NonAsciiPathRoundTrip) {
    TempDir dir;
    std::string path = dir / Narrow(L"t\u00e9l\u00e9chargement-\u4e0b\u8f7d.bin");
    HANDLE h = Open(path, GENERIC_WRITE, 0, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Checks the raw bytes of the name on disk. The literal is split because the "c" that follows
    // would otherwise be read as another digit of the \xa9 escape.
    EXPECT_EQ(SizeOf(dir / "t\xc3\xa9l\xc3\xa9" "chargement-\xe4\xb8\x8b\xe8\xbd\xbd.bin"), 0);
}

TEST(CriticalSection, IsRecursiveAndExcludesOthers) {
    CRITICAL_SECTION cs{};
    ASSERT_TRUE(InitializeCriticalSectionEx(&cs, 0, 0));
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // the same thread again
    bool otherGotIt = true;
    // The attempt has to come from another thread, since the owner would simply enter once more.
    std::thread([&] { otherGotIt = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(otherGotIt);
    LeaveCriticalSection(&cs);
    std::thread([&] { otherGotIt = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(otherGotIt);  // still held once
    LeaveCriticalSection(&cs);
    // Ownership belongs to the thread, so the one that gets in must also leave before it ends, or
    // the section would stay held.
    std::thread([&] {
        otherGotIt = TryEnterCriticalSection(&cs);
        if (otherGotIt) LeaveCriticalSection(&cs);
    }).join();
    EXPECT_TRUE(otherGotIt);
    ASSERT_TRUE(InitializeCriticalSectionEx(&cs, 0, 0));  // prepared anew
    DeleteCriticalSection(&cs);
}

TEST(Time, TickCountIsMonotonicAndSleepWaits) {
    ULONGLONG start = GetTickCount64();
    Sleep(30);
    // Only a lower bound is checked, as a busy machine may wake the thread much later than asked.
    EXPECT_GE(GetTickCount64() - start, 30u);
}

}  // namespace
