// Helpers shared by the library suites: private temporary folders, files, and handles that
// need no network.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/Vantrel.h"
#include "support/servers.h"

namespace vantrel_test {

// A folder of the test's own, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-lib-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path Path(const std::string& name) const { return m_path / name; }
    std::wstring WidePath(const std::string& name) const { return Path(name).wstring(); }

private:
    std::filesystem::path m_path;
};

inline std::vector<BYTE> PatternBytes(size_t size, unsigned seed = 1)
{
    std::vector<BYTE> bytes(size);
    unsigned x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<BYTE>(x >> 16);
    }
    return bytes;
}

inline void WriteFileBytes(const std::filesystem::path& path, const std::vector<BYTE>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<BYTE> ReadFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of that size without writing its bytes (a hole).
inline void MakeSparseFile(const std::filesystem::path& path, ULONGLONG size)
{
    { std::ofstream out(path, std::ios::binary | std::ios::trunc); }
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

inline ULONGLONG FileSize(const std::filesystem::path& path)
{
    return std::filesystem::file_size(path);
}

// Whether someone holds the file open without sharing: a no-sharing open fails with 32.
inline bool IsHeldOpen(const std::filesystem::path& path)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    CloseHandle(h);
    return false;
}

// The extended attribute's value on disk, or nullopt when the file has none of that name.
inline std::optional<std::string> Attribute(const std::filesystem::path& path, const char* name)
{
    char buffer[4096];
    const ssize_t n = getxattr(path.c_str(), name, buffer, sizeof buffer);
    if (n < 0) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<size_t>(n));
}

// The Last-Modified text that the project's test server sends for a /bytes body of this seed.
inline std::string TestServerLastModified(unsigned long long seed)
{
    const time_t t = static_cast<time_t>(1600000000 + (seed % 100000) * 3600);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
    return text;
}

// A session and connection to a loopback port; opening a request contacts nobody.
struct OfflineConnection {
    Vantrel::CSession session;
    Vantrel::CConnection connection;
    explicit OfflineConnection(DWORD flags = 0)
    {
        EXPECT_EQ(session.Initialize(L"vantrel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, flags), S_OK);
        EXPECT_EQ(connection.Initialize(session, L"127.0.0.1", 9), S_OK);
    }
};

inline HRESULT OpenRequest(Vantrel::CAsyncDownloader& request, const OfflineConnection& c,
                           LPCWSTR verb = L"GET")
{
    return request.Initialize(c.connection, L"/", verb, nullptr, nullptr, 0);
}

// The process trusts none of the servers' certificates (a CA comes only through the options
// under test) and reaches them directly. Register it with AddGlobalTestEnvironment.
class UntrustingEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("SSL_CERT_FILE", vtest::TestCerts::Shared().CertFile(vtest::CertKind::SelfSigned).c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
    }
};

}  // namespace vantrel_test
