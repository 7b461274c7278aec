/*
 * Holds what the requests of one session share: settings, parsed proxy lists, I/O engines and the
 * callback pool. Settings are read and written under m_mutex and the engine list under
 * m_engineMutex, while the configuration and proxy lists are fixed at construction and read
 * without a lock. A request takes its engine through AssignEngine() and gives its place back
 * through UnassignRequest(); the counts kept this way steer later choices.
 */
#include "platform/http/session.h"

#include <algorithm>
#include <thread>

#include "platform/http/callback_pool.h"
#include "platform/http/engine.h"

namespace vantrel::http {

// The base class is initialised before the members, so it reads config and pool before they are
// moved from.
Session::Session(SessionConfig config, std::shared_ptr<CallbackPool> pool)
    : HandleObject(HandleKind::Session, (config.flags & WINHTTP_FLAG_ASYNC) != 0, pool),
      m_config(std::move(config)),
      m_pool(std::move(pool)) {
    if (m_config.accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        ParseProxyList(m_config.proxy, m_proxies);
        ParseBypassList(m_config.bypass, m_bypass);
    }
}

// Parses into throwaway objects; a proxy list that parses but names no proxy is refused too.
bool ValidProxySettings(const std::wstring& proxy, const std::wstring& bypass) {
    std::vector<ProxyEntry> entries;
    ProxyBypass b;
    return ParseProxyList(proxy, entries) && !entries.empty() && ParseBypassList(bypass, b);
}

std::optional<std::string> Session::ProxyFor(bool secure, const std::string& host) const {
    switch (m_config.accessType) {
    case WINHTTP_ACCESS_TYPE_NO_PROXY:
        return std::string();
    case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
        // The bypass list is asked first, so a match goes direct even when a proxy fits the
        // scheme.
        if (BypassMatches(m_bypass, host)) return std::string();
        return SelectProxy(m_proxies, secure);
    default:
        return std::nullopt;
    }
}

Session::~Session() {
    // Runs wherever the last holder lets go: a caller's thread, a callback thread or
    // the I/O thread. Stop() and Shutdown() hand their own thread to the reaper
    // instead of joining themselves.
    std::vector<std::shared_ptr<Engine>> engines;
    {
        std::lock_guard<std::mutex> lock(m_engineMutex);
        // Emptying the list under the lock lets Stop() run without m_engineMutex held.
        engines.swap(m_engines);
    }
    for (auto& engine : engines) engine->Stop();
    if (m_pool) m_pool->Shutdown();
}

Timeouts Session::GetTimeouts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timeouts;
}

void Session::SetTimeouts(const Timeouts& t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeouts = t;
}

void Session::GetRedirectSettings(DWORD& policy, DWORD& maximum) {
    std::lock_guard<std::mutex> lock(m_mutex);
    policy = m_redirectPolicy;
    maximum = m_maxRedirects;
}

void Session::SetRedirectPolicy(DWORD policy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_redirectPolicy = policy;
}

void Session::SetMaxRedirects(DWORD maximum) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxRedirects = maximum;
}

void Session::SetCaFile(std::string path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_caFile = std::move(path);
}

void Session::SetCaDirectory(std::string path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_caDirectory = std::move(path);
}

void Session::GetCaLocations(std::string& file, std::string& directory) {
    std::lock_guard<std::mutex> lock(m_mutex);
    file = m_caFile;
    directory = m_caDirectory;
}

std::size_t Session::MaxEngines() {
    // hardware_concurrency() may return 0 when unknown; that, like a single core, gives 0 and is
    // raised to 1. Six cores give 3.
    static const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kMaxEngines);
    return n;
}

void Session::UnassignRequest(Engine& engine) { engine.Unassign(); }

std::size_t Session::RunningTransfers() {
    std::lock_guard<std::mutex> lock(m_engineMutex);
    std::size_t n = 0;
    for (auto& engine : m_engines) n += engine->RunningTransfers();
    return n;
}

std::shared_ptr<Engine> Session::AssignEngine() {
    // Caller's thread, at a request's first send.
    std::lock_guard<std::mutex> lock(m_engineMutex);
    std::shared_ptr<Engine> chosen;
    // The first engine is preferred while below the threshold, even if another carries less, so
    // requests gather there again as load falls.
    if (!m_engines.empty() && m_engines.front()->Assigned() < kEngineSpreadFrom) {
        chosen = m_engines.front();
    } else {
        for (auto& engine : m_engines)
            if (!chosen || engine->Assigned() < chosen->Assigned()) chosen = engine;
        // Starts another engine only when even the least loaded one has reached the threshold. If
        // the start fails, chosen keeps that engine, or stays null when there is none.
        if ((!chosen || chosen->Assigned() >= kEngineSpreadFrom) && m_engines.size() < MaxEngines()) {
            if (auto started = Engine::Start()) {
                m_engines.push_back(started);
                chosen = std::move(started);
            }
        }
    }
    if (chosen) {
        // Counted before the lock is released, so the next caller sees this load.
        chosen->Assign();
        CountUnsent(-1);
    }
    return chosen;
}

Connect::Connect(std::shared_ptr<Session> session, std::wstring server, INTERNET_PORT port)
    : HandleObject(HandleKind::Connect, session->IsAsync(), session->Pool()),
      m_session(std::move(session)),
      m_server(std::move(server)),
      m_port(port) {}

}  // namespace vantrel::http
