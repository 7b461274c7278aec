// Blocking downloads against the Python test server and nginx: notification order,
// bodies of many shapes read in 8096-byte chunks, ranges, bodies cut short, 1xx,
// header queries.
#include "http_client.h"
#include "servers.h"

using namespace htest;

namespace {

// Runs blocking downloads along one path: a Session for a host and port, a Request on it, Send,
// Receive, then reads until a zero-byte read or an error. Expected bodies are recomputed from
// size, seed and offset instead of being stored. The Python server is shared between tests, so the
// test that inspects its log puts a unique tag in the query and finds its own requests by it.
// Failure checks read GetLastError straight after the failing call, because a later call could
// replace the value.
vtest::PythonServer& Py() { return vtest::PythonServer::Shared(); }

std::wstring Path(const std::string& p) { return W(p); }

TEST(HttpDownload, NotificationsOfFreshAndReusedConnection) {
    std::string tag = vtest::UniqueTag();
    Session s(L"127.0.0.1", Py().Port());
    // The two requests share the Session but each has its own recorder, and a Request ends with
    // its loop pass, so the events are copied out here for comparison afterwards.
    std::vector<std::vector<Event>> runs;
    for (int i = 0; i < 2; ++i) {
        Request r(s, Path("/bytes?size=100&tag=" + tag));
        ASSERT_TRUE(r.Send()) << GetLastError();
        ASSERT_TRUE(r.Receive()) << GetLastError();
        EXPECT_EQ(r.Status(), 200u);
        std::string body;
        // Reading to the end matters for the second pass: an HTTP/1.1 connection can carry the
        // next request only once the previous response has been consumed.
        EXPECT_EQ(r.ReadAll(body), 0u);
        EXPECT_EQ(body, vtest::ExpectedBytes(100, 0));
        runs.push_back(r.rec.Events());
    }
    const std::vector<DWORD> fresh = {
        WINHTTP_CALLBACK_STATUS_RESOLVING_NAME,   WINHTTP_CALLBACK_STATUS_NAME_RESOLVED,
        WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER, WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER,
        WINHTTP_CALLBACK_STATUS_SENDING_REQUEST,  WINHTTP_CALLBACK_STATUS_REQUEST_SENT,
        WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE, WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED,
    };
    // Entries 0 to 3 of the full list set up the connection and 4 to 7 make the exchange, so a
    // request on a kept connection reports just the last four.
    const std::vector<DWORD> reused(fresh.begin() + 4, fresh.end());
    for (int i = 0; i < 2; ++i) {
        std::vector<DWORD> got;
        for (auto& e : runs[i]) {
            // Closing concerns the life of a handle, not the exchange, so it stays out of the
            // compared sequence.
            if (e.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) continue;
            got.push_back(e.status);
            EXPECT_EQ(e.thread, std::this_thread::get_id());  // blocking: inside the caller's calls
            EXPECT_FALSE(IsCompletion(e.status));
        }
        EXPECT_EQ(got, i == 0 ? fresh : reused) << "request " << i;
    }
    // Payloads: the name, then the address; byte counts.
    EXPECT_EQ(runs[0][0].text, L"127.0.0.1");
    // The indices follow the fresh list: 1 is NAME_RESOLVED, 3 is CONNECTED_TO_SERVER, 5 is
    // REQUEST_SENT and 7 is RESPONSE_RECEIVED.
    EXPECT_EQ(runs[0][1].text, L"127.0.0.1");
    EXPECT_EQ(runs[0][3].text, L"127.0.0.1");
    // A lower bound, since header sizes vary: the request line up to the tag value, "GET
    // /bytes?size=100&tag=", already takes 24 bytes.
    EXPECT_GT(runs[0][5].value, 20u);
    EXPECT_GT(runs[0][7].value, 20u);
    auto log = Py().RequestLog(tag);
    ASSERT_EQ(log.size(), 2u);
    // The server's own view of the reuse: both requests arrived on one connection, and the second
    // was number 2 on it.
    EXPECT_EQ(log[0].conn, log[1].conn);
    EXPECT_EQ(log[1].connSeq, 2);
    EXPECT_FALSE(log[0].HasHeader("Expect"));
    EXPECT_EQ(log[0].Header("User-Agent"), "vantrel-test");
}

struct BodyCase {
    const char* name;
    std::string query;  // after /bytes?
    uint64_t size;
    DWORD chunk;
};

class HttpBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(HttpBodies, ReadWholeBodyInChunks) {
    const BodyCase& c = GetParam();
    Session s(L"127.0.0.1", Py().Port());
    // The case's query is appended as it stands, so a non-empty one has to begin with an
    // ampersand.
    Request r(s, Path("/bytes?seed=7&size=" + std::to_string(c.size) + c.query));
    ASSERT_TRUE(r.Send()) << GetLastError();
    ASSERT_TRUE(r.Receive()) << GetLastError();
    EXPECT_EQ(r.Status(), 200u);
    std::string body;
    ASSERT_EQ(r.ReadAll(body, c.chunk), 0u);
    EXPECT_EQ(body.size(), c.size);
    // Comparing digests keeps a mismatch in a body of several megabytes from filling the test
    // output.
    EXPECT_EQ(vtest::Sha256Hex(body), vtest::ExpectedBytesSha256(c.size, 7));
    // The end stays the end.
    char b[16];
    // The non-zero start shows that the call itself wrote the 0. Success with zero bytes marks the
    // end, and it has to repeat after ReadAll has already met it.
    DWORD n = 99;
    EXPECT_TRUE(WinHttpReadData(r.h, b, sizeof b, &n));
    EXPECT_EQ(n, 0u);
}

// The sizes sit around the read size: 8096 bytes end exactly on a full read, and 8097 leave one
// byte for another. With 7-byte reads, 5000 bytes make 714 full reads and a last one of 2.
INSTANTIATE_TEST_SUITE_P(Shapes, HttpBodies,
                         ::testing::Values(BodyCase{"empty", "", 0, 8096}, BodyCase{"one", "", 1, 8096},
                                           BodyCase{"exact", "", 8096, 8096}, BodyCase{"plusone", "", 8097, 8096},
                                           BodyCase{"big", "", 5 * 1024 * 1024 + 3, 8096},
                                           BodyCase{"chunked", "&chunked=1&chunk=1000", 100000, 8096},
                                           BodyCase{"nolength", "&nolength=1", 300000, 8096},
                                           BodyCase{"tinyreads", "", 5000, 7},
                                           BodyCase{"trickle", "&trickle=3000&trickle_ms=5", 30000, 8096}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BrokenCase {
    const char* name;
    std::string query;
    uint64_t delivered;  // bytes that arrive before the failure
};

class HttpBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(HttpBroken, CutShortFailsTheReadNeverZero) {
    const BrokenCase& c = GetParam();
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, Path("/bytes?seed=3&size=100000" + c.query));
    ASSERT_TRUE(r.Send()) << GetLastError();
    ASSERT_TRUE(r.Receive()) << GetLastError();
    std::string body;
    // A zero-byte success here would look like a normal end, and the caller would take a truncated
    // body for a whole one.
    EXPECT_EQ(r.ReadAll(body), ERROR_WINHTTP_CONNECTION_ERROR);
    EXPECT_EQ(body, vtest::ExpectedBytes(c.delivered, 3));
}

// For badchunk the delivered count equals the full 100000 bytes, yet the read must still fail:
// counting bytes would not reveal the broken framing.
INSTANTIATE_TEST_SUITE_P(Faults, HttpBroken,
                         ::testing::Values(BrokenCase{"cut", "&cut=5000", 5000},
                                           BrokenCase{"cutchunked", "&chunked=1&cut=5000", 5000},
                                           BrokenCase{"badchunk", "&chunked=1&chunk=1000&badchunk=1", 100000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpDownload, RangeAndHeaderQueries) {
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, Path("/bytes?seed=1&size=1000&header=X-Twice:a&header=X-Twice:b"));
    // The open range over 1000 bytes selects 100 to 999, which gives the 900 expected as
    // Content-Length and as body size below.
    ASSERT_TRUE(r.Send(L"Range: bytes=100-\r\n")) << GetLastError();
    ASSERT_TRUE(r.Receive());
    EXPECT_EQ(r.Status(), 206u);
    EXPECT_EQ(r.Header(L"Content-Range").value_or(L""), L"bytes 100-999/1000");

    // Content-Length as text, as the library asks for it.
    wchar_t text[32];
    // The length is in bytes both ways: capacity going in, text without the terminator coming out.
    // That is why it is divided by the size of wchar_t.
    DWORD len = sizeof text;
    ASSERT_TRUE(WinHttpQueryHeaders(r.h, WINHTTP_QUERY_CONTENT_LENGTH, nullptr, text, &len, nullptr));
    EXPECT_EQ(std::wstring(text, len / sizeof(wchar_t)), L"900");
    // Too small a buffer: the size needed, in bytes, with the terminator.
    DWORD small = 4;
    // "900" and its terminator are 4 characters, so the size reported back is four times the size
    // of wchar_t, unlike the successful call, which leaves the terminator out.
    EXPECT_FALSE(WinHttpQueryHeaders(r.h, WINHTTP_QUERY_CONTENT_LENGTH, nullptr, text, &small, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small, 4 * sizeof(wchar_t));
    // A number, and a number buffer too small.
    DWORD number = 0, numberLen = sizeof number;
    ASSERT_TRUE(WinHttpQueryHeaders(r.h, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &number, &numberLen, nullptr));
    EXPECT_EQ(number, 900u);
    numberLen = 2;
    EXPECT_FALSE(WinHttpQueryHeaders(r.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &number, &numberLen, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Missing header; repeated headers by index.
    EXPECT_FALSE(r.Header(L"X-Missing"));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);
    // The index goes in as the occurrence wanted and comes out advanced after a hit, so passing it
    // back walks the repeated headers.
    DWORD index = 0;
    std::vector<std::wstring> values;
    for (;;) {
        // Reset on each pass, because the previous call left the length of "a" here, which is too
        // small for "b" with its terminator.
        len = sizeof text;
        // The lower-case name must still find X-Twice, as header names ignore case. Failure is the
        // sole way out of the loop, so the error is checked after it to tell the end of the list
        // from another fault.
        if (!WinHttpQueryHeaders(r.h, WINHTTP_QUERY_CUSTOM, L"x-twice", text, &len, &index)) break;
        values.emplace_back(text, len / sizeof(wchar_t));
    }
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);
    EXPECT_EQ(values, (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(index, 2u);
    // Raw headers start with the status line and end with an empty line.
    wchar_t raw[8192];
    len = sizeof raw;
    ASSERT_TRUE(WinHttpQueryHeaders(r.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, raw, &len, nullptr));
    std::wstring rawText(raw, len / sizeof(wchar_t));
    EXPECT_EQ(rawText.rfind(L"HTTP/1.1 206", 0), 0u) << N(rawText);
    EXPECT_EQ(rawText.substr(rawText.size() - 4), L"\r\n\r\n");

    std::string body;
    EXPECT_EQ(r.ReadAll(body), 0u);
    // The third argument is the offset into the generated bytes, so this also shows that the
    // server did not restart the pattern at 0.
    EXPECT_EQ(body, vtest::ExpectedBytes(900, 1, 100));
}

TEST(HttpDownload, NginxFileAndRanges) {
    vtest::Nginx nginx;
    std::string sha = nginx.AddBytesFile("f.bin", 3 * 1024 * 1024 + 17, 5);
    Session s(L"127.0.0.1", nginx.Port());
    struct Case {
        std::wstring headers;
        DWORD status;
        uint64_t offset;
    };
    // The file has 3145745 bytes, so the ranges leave 3144745 and 745 bytes to be hashed.
    const Case cases[] = {{L"", 200, 0}, {L"Range: bytes=1000-\r\n", 206, 1000}, {L"Range: bytes=3145000-\r\n", 206, 3145000}};
    for (const auto& c : cases) {
        Request r(s, L"/f.bin");
        ASSERT_TRUE(r.Send(c.headers)) << GetLastError();
        ASSERT_TRUE(r.Receive());
        EXPECT_EQ(r.Status(), c.status);
        std::string body;
        ASSERT_EQ(r.ReadAll(body), 0u);
        EXPECT_EQ(vtest::Sha256Hex(body), vtest::ExpectedBytesSha256(3 * 1024 * 1024 + 17 - c.offset, 5, c.offset));
    }
    Request r(s, L"/f.bin");
    // The offset lies beyond the file. An HTTP error status is still a response, so Send and
    // Receive succeed and the refusal shows in the status.
    ASSERT_TRUE(r.Send(L"Range: bytes=99999999-\r\n"));
    ASSERT_TRUE(r.Receive());
    EXPECT_EQ(r.Status(), 416u);
    (void)sha;
}

TEST(HttpDownload, InformationalResponsesAreSkipped) {
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, L"/bytes?size=10&info=100,102");
    ASSERT_TRUE(r.Send());
    ASSERT_TRUE(r.Receive());
    EXPECT_EQ(r.Status(), 200u);
    std::vector<DWORD> codes;
    // The interim codes reach the caller through notifications, in order of arrival, while Status
    // reports the final response.
    for (auto& e : r.rec.Events())
        if (e.status == WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE) codes.push_back(e.value);
    EXPECT_EQ(codes, (std::vector<DWORD>{100, 102}));
}

TEST(HttpDownload, OversizedHeaderBlockFails) {
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, L"/bytes?size=10&bigheaders=1");
    // The failure may surface in either call. The short circuit skips Receive after a failed Send,
    // which would otherwise overwrite the error being checked.
    bool sent = r.Send();
    bool received = sent && r.Receive();
    EXPECT_FALSE(received);
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_SIZE_OVERFLOW);
}

TEST(HttpDownload, OutOfOrderCallsFailWithIncorrectState) {
    Session s(L"127.0.0.1", Py().Port());
    Request r(s, L"/bytes?size=10");
    char b[8];
    DWORD n = 0;
    EXPECT_FALSE(WinHttpReceiveResponse(r.h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    EXPECT_FALSE(WinHttpReadData(r.h, b, sizeof b, &n));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    EXPECT_FALSE(r.Status());
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    ASSERT_TRUE(r.Send());
    EXPECT_FALSE(WinHttpReadData(r.h, b, sizeof b, &n));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // The handle is now in a state that allows writing, so the refusal concerns the length and
    // gives a different error from the calls above.
    EXPECT_FALSE(WinHttpWriteData(r.h, "x", 1, &n));  // past the announced length (none)
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(r.Receive());
    // One send allows one receive; repeating it is a state error even though the response is
    // there.
    EXPECT_FALSE(WinHttpReceiveResponse(r.h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
}

TEST(HttpDownload, ConnectFailure) {
    struct Case {
        std::wstring host;
        int port;
        DWORD error;
    };
    const Case cases[] = {
        {L"127.0.0.1", vtest::FreePort(), ERROR_WINHTTP_CANNOT_CONNECT},
    };
    for (const auto& c : cases) {
        Session s(c.host, c.port);
        Request r(s, L"/");
        // Connecting happens inside Send in blocking mode, so the failure has to appear here and
        // not wait for Receive.
        EXPECT_FALSE(r.Send());
        EXPECT_EQ(GetLastError(), c.error) << N(c.host);
    }
}

}  // namespace
