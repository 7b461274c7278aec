// Write errors of the download file that surface only when the gathered bytes go to it: at
// the last flush when the file is closed, or in the middle of the body. A write() that fails
// with EIO after a given number of bytes is injected into a download running in a process of
// its own; the evidence is what is left on disk.
#include <filesystem>
#include <string>
#include <vector>

#include "library_test_util.h"
#include "support/servers.h"

namespace {

struct WriteErrorCase {
    const char* name;
    size_t size;           // of the body
    long long failAfter;   // bytes the file takes before write() fails with EIO
    ULONGLONG offset;      // resume offset (the file then holds that many bytes before)
    bool succeeds;
};

const WriteErrorCase kCases[] = {
    {"NoFault", 300000, 1ll << 40, 0, true},
    {"NoFaultWhileResuming", 300000, 1ll << 40, 5000, true},
    {"LastFlush", 300000, 100000, 0, false},
    {"LastFlushTakesNothing", 300000, 0, 0, false},
    {"LastFlushWhileResuming", 300000, 100000, 5000, false},
    {"MidBody", 3000000, 1000000, 0, false},
};

vtest::Nginx& SharedNginx()
{
    static vtest::Nginx nginx;
    return nginx;
}

class WriteError : public ::testing::TestWithParam<std::tuple<WriteErrorCase, bool>> {};

TEST_P(WriteError, FailsTheExchangeAndLeavesNoShortFile)
{
    const auto& [tc, async] = GetParam();
    const std::string name = std::string("eio-") + tc.name + ".bin";
    SharedNginx().AddBytesFile(name, tc.size, 41);
    vantrel_test::TempDir dir;
    const std::filesystem::path file = std::filesystem::canonical(dir.Path("")) / "download.bin";
    const std::string before = vtest::ExpectedBytes(tc.offset, 41);
    if (tc.offset != 0) {
        vtest::WriteFile(file.string(), before);
    }
    std::string output;
    const int code = vtest::RunCommand(
        {"env", std::string("LD_PRELOAD=") + VANTREL_EIO_SHIM, "VANTREL_EIO_FILE=" + file.string(),
         "VANTREL_EIO_AFTER=" + std::to_string(tc.failAfter),
         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", VANTREL_FAULT_CHILD,
         SharedNginx().Url("/" + name), file.string(), async ? "async" : "sync", std::to_string(tc.offset)},
        &output);
    ASSERT_NE(output.find("RESULT "), std::string::npos) << output;
    if (tc.succeeds) {
        EXPECT_EQ(code, 0) << output;
        EXPECT_EQ(vtest::FileSha256(file.string()), vtest::ExpectedBytesSha256(tc.size, 41)) << output;
        return;
    }
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("RESULT 8007045D"), std::string::npos) << output;  // EIO: ERROR_IO_DEVICE
    if (tc.offset == 0) {
        EXPECT_FALSE(std::filesystem::exists(file)) << "a short file was left";
    } else {
        EXPECT_EQ(vtest::ReadFile(file.string()), before) << "the resumed file was not cut back";
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, WriteError,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Async" : "Sync");
                         });

}  // namespace
