// The curl-to-WinHTTP error table, driven by real failures against loopback servers that
// misbehave on purpose, plus the codes no loopback peer can provoke.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/curl_errors.h"
#include "platform/winhttp.h"
#include "support/servers.h"

namespace {

using vantrel::http::WinHttpErrorFromCurl;

// Accepts on a free loopback port; on each connection reads the request head, writes
// `reply`, then closes or (stall) holds the connection open until the server goes.
class RawServer {
 public:
    RawServer(std::string reply, bool stall) : reply_(std::move(reply)), stall_(stall) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listen_, 16) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("RawServer: cannot listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });  // hand-off: connections are served on this thread
    }
    ~RawServer() {
        stop_ = true;
        thread_.join();
        for (int fd : held_) close(fd);
        close(listen_);
    }
    int Port() const { return port_; }

 private:
    void Run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 50) <= 0) continue;
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            for (size_t off = 0; off < reply_.size();) {
                ssize_t n = send(fd, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            if (stall_) held_.push_back(fd);
            else close(fd);
        }
    }

    std::string reply_;
    bool stall_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;  // stalled connections, owned by the server thread until the end
    std::thread thread_;
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }
size_t RefuseWrite(char*, size_t, size_t, void*) { return 0; }
int AbortProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 1; }
size_t TenBytes(char* buf, size_t size, size_t n, void* user) {
    auto* left = static_cast<size_t*>(user);
    size_t k = std::min(*left, size * n);
    std::fill(buf, buf + k, 'x');
    *left -= k;
    return k;
}

struct Case {
    const char* what;
    const char* reply;  // nullptr: nothing listens on the port
    bool stall;
    std::function<void(CURL*)> setup;
    CURLcode curlCode;
    DWORD error;
};

std::string BigHeaderReply() {
    return "HTTP/1.1 200 OK\r\nX-Big: " + std::string(150 * 1024, 'a') + "\r\nContent-Length: 0\r\n\r\n";
}

TEST(CurlErrors, RealFailuresMapToTheirWinHttpError) {
    static size_t postLeft;
    const std::string big = BigHeaderReply();
    const Case cases[] = {
        {"nothing listens", nullptr, false, {}, CURLE_COULDNT_CONNECT, ERROR_WINHTTP_CANNOT_CONNECT},
        {"closed without a reply", "", false, {}, CURLE_GOT_NOTHING, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
        {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, {}, CURLE_UNSUPPORTED_PROTOCOL,
         ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
        {"bad status line", "HTTP/1.1 abc\r\n\r\n", false, {}, CURLE_UNSUPPORTED_PROTOCOL,
         ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, {}, CURLE_PARTIAL_FILE,
         ERROR_WINHTTP_CONNECTION_ERROR},
        {"broken chunked framing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, {},
         CURLE_RECV_ERROR, ERROR_WINHTTP_CONNECTION_ERROR},
        {"stalled past the timeout", "", true, [](CURL* e) { curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 200L); },
         CURLE_OPERATION_TIMEDOUT, ERROR_WINHTTP_TIMEOUT},
        {"cancelled from the progress callback", "", true,
         [](CURL* e) {
             curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
             curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, AbortProgress);
         },
         CURLE_ABORTED_BY_CALLBACK, ERROR_WINHTTP_OPERATION_CANCELLED},
        {"write callback refused", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
         [](CURL* e) { curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, RefuseWrite); }, CURLE_WRITE_ERROR,
         ERROR_WINHTTP_OPERATION_CANCELLED},
        {"redirect loop", "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         false,
         [](CURL* e) {
             curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
             curl_easy_setopt(e, CURLOPT_MAXREDIRS, 3L);
         },
         CURLE_TOO_MANY_REDIRECTS, ERROR_WINHTTP_REDIRECT_FAILED},
        {"streamed body to resend after a 307",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false,
         [](CURL* e) {
             postLeft = 10;
             curl_easy_setopt(e, CURLOPT_POST, 1L);
             curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(10));
             curl_easy_setopt(e, CURLOPT_READFUNCTION, TenBytes);
             curl_easy_setopt(e, CURLOPT_READDATA, &postLeft);
             curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
         },
         CURLE_SEND_FAIL_REWIND, ERROR_WINHTTP_RESEND_REQUEST},
        // curl refuses a single header line over 100 KiB as an allocation failure; the engine
        // must count header bytes itself to report HEADER_SIZE_OVERFLOW.
        {"header line over 100 KiB", big.c_str(), false, {}, CURLE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<RawServer> server;
        int port = vtest::FreePort();
        if (c.reply) {
            server = std::make_unique<RawServer>(c.reply, c.stall);
            port = server->Port();
        }
        CURL* easy = curl_easy_init();
        ASSERT_NE(easy, nullptr);
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
        if (c.setup) c.setup(easy);
        CURLcode got = curl_easy_perform(easy);
        curl_easy_cleanup(easy);
        EXPECT_EQ(got, c.curlCode) << curl_easy_strerror(got);
        EXPECT_EQ(WinHttpErrorFromCurl(got), c.error);
    }
}

// Codes a loopback peer cannot provoke (or only through a network we may not use).
TEST(CurlErrors, TheRestOfTheTable) {
    const std::pair<CURLcode, DWORD> rows[] = {
        {CURLE_OK, ERROR_SUCCESS},
        {CURLE_COULDNT_RESOLVE_HOST, ERROR_WINHTTP_NAME_NOT_RESOLVED},
        {CURLE_COULDNT_RESOLVE_PROXY, ERROR_WINHTTP_NAME_NOT_RESOLVED},
        {CURLE_URL_MALFORMAT, ERROR_WINHTTP_INVALID_URL},
        {CURLE_WEIRD_SERVER_REPLY, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
        {CURLE_SEND_ERROR, ERROR_WINHTTP_CONNECTION_ERROR},
        {CURLE_PEER_FAILED_VERIFICATION, ERROR_WINHTTP_SECURE_FAILURE},
        {CURLE_SSL_CONNECT_ERROR, ERROR_WINHTTP_SECURE_FAILURE},
        {CURLE_SSL_CLIENTCERT, ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED},
        {CURLE_LOGIN_DENIED, ERROR_WINHTTP_LOGIN_FAILURE},
        {CURLE_READ_ERROR, ERROR_WINHTTP_OPERATION_CANCELLED},
        {CURLE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {CURLE_FAILED_INIT, ERROR_WINHTTP_INTERNAL_ERROR},
        {CURLE_BAD_FUNCTION_ARGUMENT, ERROR_WINHTTP_INTERNAL_ERROR},
        {CURLE_RECURSIVE_API_CALL, ERROR_WINHTTP_INTERNAL_ERROR},
    };
    for (const auto& [code, error] : rows) {
        EXPECT_EQ(WinHttpErrorFromCurl(code), error) << curl_easy_strerror(code);
    }
    // Every code maps to some WinHTTP or Windows error; nothing reads as success but CURLE_OK.
    for (int code = 1; code < CURL_LAST; ++code) {
        EXPECT_NE(WinHttpErrorFromCurl(code), ERROR_SUCCESS) << code;
    }
    EXPECT_EQ(WinHttpErrorFromCurl(-1), ERROR_WINHTTP_INTERNAL_ERROR);
    EXPECT_EQ(WinHttpErrorFromCurl(CURL_LAST + 50), ERROR_WINHTTP_INTERNAL_ERROR);
}

}  // namespace
