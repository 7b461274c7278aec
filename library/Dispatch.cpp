#include "library/Dispatch.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Vantrel::detail {

namespace {

// Handles kept per listed object; a long-lived object that opens a request per transfer
// keeps only its latest ones (an older one has long delivered its last notification).
constexpr size_t kMaxOwnedHandles = 64;
// Handles of gone objects that are remembered per shard; past this the oldest is forgotten.
constexpr size_t kMaxDeadHandles = 1024;
constexpr size_t kShardCount = 16;

struct Entry {
    std::uint64_t nSerial = 0;  // tells this listing from a later one at the same address
    int nRunning = 0;           // callbacks of the object running now, on any thread
    bool bDetaching = false;    // no callback begins any more
    std::vector<HINTERNET> handles;  // request handles it opened that may still notify
};

// A late notification carries the gone object's address as its context, so it meets the
// handles that object left behind in the same shard.
struct Shard {
    std::mutex mutex;                    // guards everything below
    std::condition_variable settled;     // a callback of a detaching object has returned
    std::unordered_map<const CHandle*, Entry> live;
    std::unordered_set<HINTERNET> dead;  // handles of gone objects that may still notify
    std::deque<HINTERNET> deadOrder;     // the same, oldest first (may hold forgotten ones)

    void Bury(HINTERNET hInternet)
    {
        if (!dead.insert(hInternet).second) {
            return;
        }
        deadOrder.push_back(hInternet);
        if (deadOrder.size() > kMaxDeadHandles) {
            dead.erase(deadOrder.front());
            deadOrder.pop_front();
        }
    }
};

Shard& ShardOf(const CHandle* pObject)
{
    // Lives to process exit: objects may be destroyed after main returns.
    static auto* shards = new std::array<Shard, kShardCount>();
    const auto key = reinterpret_cast<std::uintptr_t>(pObject);
    return (*shards)[(key >> 4) % kShardCount];
}

std::atomic<std::uint64_t> g_nextSerial{1};

thread_local CCallbackFrame* t_pInnermost = nullptr;

void Forget(std::vector<HINTERNET>& handles, HINTERNET hInternet)
{
    for (auto it = handles.begin(); it != handles.end(); ++it) {
        if (*it == hInternet) {
            handles.erase(it);
            return;
        }
    }
}

}  // namespace

CCallbackFrame::CCallbackFrame(const CHandle* pObject, bool bCounted) noexcept
    : m_pObject(pObject), m_bCounted(bCounted), m_pOuter(t_pInnermost)
{
    t_pInnermost = this;
}

CCallbackFrame::~CCallbackFrame()
{
    t_pInnermost = m_pOuter;
}

void RegisterObject(const CHandle* pObject)
{
    Shard& shard = ShardOf(pObject);
    std::lock_guard lock(shard.mutex);
    Entry& entry = shard.live[pObject];
    entry = Entry{};
    entry.nSerial = g_nextSerial.fetch_add(1, std::memory_order_relaxed);
}

void BeginDetach(const CHandle* pObject)
{
    Shard& shard = ShardOf(pObject);
    std::lock_guard lock(shard.mutex);
    auto it = shard.live.find(pObject);
    if (it != shard.live.end()) {
        it->second.bDetaching = true;
    }
}

void DetachObject(const CHandle* pObject)
{
    Shard& shard = ShardOf(pObject);
    std::unique_lock lock(shard.mutex);
    auto it = shard.live.find(pObject);
    if (it == shard.live.end()) {
        return;
    }
    Entry& entry = it->second;  // stays valid while other entries come and go
    entry.bDetaching = true;
    // The calls of this object that this thread is inside: they go on after the object has
    // gone and must not touch it, and nobody waits for them.
    int nOwnThread = 0;
    for (CCallbackFrame* pFrame = t_pInnermost; pFrame != nullptr; pFrame = pFrame->m_pOuter) {
        if (pFrame->m_pObject == pObject) {
            pFrame->m_bDestroyed = true;
            nOwnThread += pFrame->m_bCounted ? 1 : 0;
        }
    }
    shard.settled.wait(lock, [&] { return entry.nRunning <= nOwnThread; });
    try {
        for (HINTERNET hInternet : entry.handles) {
            shard.Bury(hInternet);
        }
    } catch (...) {
        // Out of memory: the handles are forgotten, which only loses the guard against a
        // later object at this address.
    }
    shard.live.erase(it);
}

void AddOwnedHandle(const CHandle* pObject, HINTERNET hInternet)
{
    if (hInternet == nullptr) {
        return;
    }
    Shard& shard = ShardOf(pObject);
    std::lock_guard lock(shard.mutex);
    auto it = shard.live.find(pObject);
    if (it == shard.live.end()) {
        return;
    }
    std::vector<HINTERNET>& handles = it->second.handles;
    if (handles.size() >= kMaxOwnedHandles) {
        handles.erase(handles.begin());
    }
    handles.push_back(hInternet);
}

bool BeginCallback(const CHandle* pObject, HINTERNET hInternet, DWORD dwInternetStatus,
                   std::uint64_t& nSerial)
{
    Shard& shard = ShardOf(pObject);
    std::lock_guard lock(shard.mutex);
    const bool bLast = dwInternetStatus == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING;
    if (hInternet != nullptr && shard.dead.count(hInternet) != 0) {
        if (bLast) {
            shard.dead.erase(hInternet);  // nothing of it follows
        }
        return false;  // its object has gone
    }
    auto it = shard.live.find(pObject);
    if (it == shard.live.end()) {
        return false;
    }
    Entry& entry = it->second;
    if (entry.bDetaching) {
        if (bLast) {
            Forget(entry.handles, hInternet);
        }
        return false;
    }
    ++entry.nRunning;
    nSerial = entry.nSerial;
    return true;
}

void EndCallback(const CHandle* pObject, std::uint64_t nSerial, HINTERNET hInternet,
                 DWORD dwInternetStatus)
{
    Shard& shard = ShardOf(pObject);
    std::lock_guard lock(shard.mutex);
    const bool bLast = dwInternetStatus == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING;
    auto it = shard.live.find(pObject);
    if (it == shard.live.end() || it->second.nSerial != nSerial) {
        // Destroyed from inside this call; its running count went with it.
        if (bLast && hInternet != nullptr) {
            shard.dead.erase(hInternet);
        }
        return;
    }
    Entry& entry = it->second;
    --entry.nRunning;
    if (bLast) {
        Forget(entry.handles, hInternet);
    }
    if (entry.bDetaching) {
        shard.settled.notify_all();
    }
}

}  // namespace Vantrel::detail
