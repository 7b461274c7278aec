// The WWW-/Proxy-Authenticate parser: only schemes that can be answered are reported,
// the first offered is one of them, and splitting the same text differently across header
// lines never reports a scheme that no line offers.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/http/auth_header.h"
#include "platform/winhttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    // Lines of the input are the header values, as a response with several of them.
    std::vector<std::string> values;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            values.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    values.push_back(current);

    const vantrel::http::AuthChallenge all = vantrel::http::ParseAuthChallenges(values);
    constexpr DWORD kAnswerable = WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_NTLM |
                                  WINHTTP_AUTH_SCHEME_DIGEST | WINHTTP_AUTH_SCHEME_NEGOTIATE;
    FUZZ_CHECK((all.supported & ~kAnswerable) == 0, "reported 0x%x", static_cast<unsigned>(all.supported));
    FUZZ_CHECK((all.first == 0) == (all.supported == 0), "first 0x%x, supported 0x%x",
               static_cast<unsigned>(all.first), static_cast<unsigned>(all.supported));
    FUZZ_CHECK(all.first == 0 || ((all.first & (all.first - 1)) == 0 && (all.first & all.supported) != 0),
               "first 0x%x is not one offered scheme of 0x%x", static_cast<unsigned>(all.first),
               static_cast<unsigned>(all.supported));

    // The values one by one: together they report exactly the union, and the first of them
    // that offers anything gives the first scheme.
    DWORD unionOfOne = 0;
    DWORD firstOfOne = 0;
    for (const auto& v : values) {
        const auto one = vantrel::http::ParseAuthChallenges({v});
        unionOfOne |= one.supported;
        if (firstOfOne == 0) firstOfOne = one.first;
    }
    FUZZ_CHECK(unionOfOne == all.supported, "values one by one give 0x%x, together 0x%x",
               static_cast<unsigned>(unionOfOne), static_cast<unsigned>(all.supported));
    FUZZ_CHECK(firstOfOne == all.first, "first one by one 0x%x, together 0x%x", static_cast<unsigned>(firstOfOne),
               static_cast<unsigned>(all.first));
    return 0;
}
