// The one-call header brings no Windows-style name into a program: this file defines its own
// DWORD, HRESULT, S_OK and the rest at global scope, and includes nothing else of the library,
// so it builds only while the header includes standard headers alone.
#include "library/Fetch.h"

#include <gtest/gtest.h>

#include <type_traits>

struct DWORD {};
struct HRESULT {};
struct BOOL {};
struct HANDLE {};
struct HINTERNET {};
struct LPCWSTR {};
struct BYTE {};
struct ULONGLONG {};
struct INTERNET_PORT {};
struct URL_COMPONENTS {};
[[maybe_unused]] constexpr int S_OK = 7;
[[maybe_unused]] constexpr int E_FAIL = 7;
[[maybe_unused]] constexpr int INFINITE = 7;
[[maybe_unused]] constexpr int WINHTTP_FLAG_ASYNC = 7;
[[maybe_unused]] constexpr int ERROR_WINHTTP_TIMEOUT = 7;
static int WinHttpOpen() { return 7; }
static int GetLastError() { return 7; }

TEST(FetchHeader, StandsAlone)
{
    Vantrel::CFetchOptions options;
    EXPECT_TRUE(options.sUrl.empty());
    EXPECT_TRUE(options.bFollowRedirects);
    EXPECT_FALSE(options.cancel.IsCancelled());
    const Vantrel::CFetchCancel copy = options.cancel;
    copy.Cancel();
    EXPECT_TRUE(options.cancel.IsCancelled());  // copies share one cancel
    static_assert(std::is_same_v<decltype(Vantrel::CFetchResult::hr), std::int32_t>);
    EXPECT_EQ(WinHttpOpen() + GetLastError(), 14);
}
