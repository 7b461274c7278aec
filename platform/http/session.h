// Session and connection handles. A session owns its I/O engines and, when
// asynchronous, its callback pool; they end when the last handle that holds the
// session is gone.
#pragma once

#include <atomic>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/handle_object.h"
#include "platform/http/limits.h"
#include "platform/http/proxy_list.h"

namespace vantrel::http {

class Engine;

// WinHTTP's timeouts in milliseconds; 0 means none (resolve's default).
struct Timeouts {
    int resolve = 0;
    int connect = kDefaultConnectTimeoutMs;
    int send = kDefaultSendTimeoutMs;
    int receive = kDefaultReceiveTimeoutMs;
};

struct SessionConfig {
    std::wstring agent;
    DWORD accessType = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    std::wstring proxy;   // NAMED_PROXY: WinHTTP's list format, checked at open
    std::wstring bypass;  // NAMED_PROXY: the bypass list, checked at open
    DWORD flags = 0;
};

class Session : public HandleObject {
public:
    Session(SessionConfig config, std::shared_ptr<CallbackPool> pool);
    ~Session() override;

    const SessionConfig& Config() const { return m_config; }

    // Settings that later handles copy at creation (m_mutex).
    Timeouts GetTimeouts();
    void SetTimeouts(const Timeouts& t);
    void GetRedirectSettings(DWORD& policy, DWORD& maximum);
    void SetRedirectPolicy(DWORD policy);
    void SetMaxRedirects(DWORD maximum);
    // The certificate authorities set in code (UTF-8 paths; "" when not set).
    void SetCaFile(std::string path);
    void SetCaDirectory(std::string path);
    void GetCaLocations(std::string& file, std::string& directory);

    // The I/O engine for a request's transfers, chosen at its first send; null if none can
    // start. Requests share the first engine, and with it its connections, until it
    // carries kSpreadFrom of them; past that they go to the least loaded of up to
    // MaxEngines(), so that many transfers at once use more than one core.
    // The request leaves the unsent ones (its first send) on success.
    std::shared_ptr<Engine> AssignEngine();
    void UnassignRequest(Engine& engine);
    // The requests that share the session's receive budget; any thread, without a lock (the
    // receive buffers follow them on every block). Receiving: an exchange was sent and has
    // not ended. Unsent: open and never sent (a client opens its requests before it sends
    // them). A request whose exchange has ended takes no share, whether or not its handle is
    // still open.
    std::size_t ReceivingRequests() const { return m_receivingRequests.load(std::memory_order_relaxed); }
    std::size_t ContendingRequests() const {
        return ReceivingRequests() + m_unsentRequests.load(std::memory_order_relaxed);
    }
    void CountReceiving(int delta) { m_receivingRequests.fetch_add(static_cast<std::size_t>(delta), std::memory_order_relaxed); }
    void CountUnsent(int delta) { m_unsentRequests.fetch_add(static_cast<std::size_t>(delta), std::memory_order_relaxed); }
    // Transfers in the I/O loops of the session's engines now (any thread).
    std::size_t RunningTransfers();
    // The proxy for a request to host: nullopt = curl's reading of the environment,
    // "" = direct, else a curl proxy URL.
    std::optional<std::string> ProxyFor(bool secure, const std::string& host) const;
    const std::shared_ptr<CallbackPool>& Pool() const { return m_pool; }

private:
    const SessionConfig m_config;
    const std::shared_ptr<CallbackPool> m_pool;  // async sessions only; shut down in the destructor
    std::vector<ProxyEntry> m_proxies;           // NAMED_PROXY, parsed at open
    ProxyBypass m_bypass;

    Timeouts m_timeouts;                                              // m_mutex
    DWORD m_redirectPolicy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;  // m_mutex
    DWORD m_maxRedirects = kDefaultMaxRedirects;                      // m_mutex
    std::string m_caFile, m_caDirectory;                              // m_mutex

    std::atomic<std::size_t> m_receivingRequests{0};
    std::atomic<std::size_t> m_unsentRequests{0};
    static std::size_t MaxEngines();  // half the cores, 1 to 8

    std::mutex m_engineMutex;                       // guards m_engines only
    std::vector<std::shared_ptr<Engine>> m_engines;  // stopped in the destructor
};

class Connect : public HandleObject {
public:
    Connect(std::shared_ptr<Session> session, std::wstring server, INTERNET_PORT port);

    const std::shared_ptr<Session>& GetSession() const { return m_session; }
    const std::wstring& Server() const { return m_server; }
    INTERNET_PORT Port() const { return m_port; }

private:
    const std::shared_ptr<Session> m_session;  // kept until every request of the connection is gone
    const std::wstring m_server;
    const INTERNET_PORT m_port;                // 0: the scheme's default, chosen per request
};

}  // namespace vantrel::http

namespace vantrel::http {
// NAMED_PROXY settings in WinHTTP's list formats: false when either is malformed.
bool ValidProxySettings(const std::wstring& proxy, const std::wstring& bypass);
}  // namespace vantrel::http
