#include "platform/http/handle_table.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/kernel.h"

namespace vantrel::http {

namespace {

struct Table {
    std::shared_mutex mutex;  // guards both members; lookups, by far the most calls, share it
    std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> entries;
    // Keys step by 4 from an odd-looking base, so they never look like small integers
    // or like aligned heap pointers; they are never reused.
    std::uintptr_t next = 0x5A0010;
};

Table& TheTable() {
    static Table* table = new Table();  // lives to process exit: handles may outlive main
    return *table;
}

}  // namespace

HINTERNET RegisterHandle(std::shared_ptr<HandleObject> object) {
    Table& t = TheTable();
    std::lock_guard<std::shared_mutex> lock(t.mutex);
    std::uintptr_t key = t.next;
    t.next += 4;
    auto handle = reinterpret_cast<HINTERNET>(key);
    object->SetHandle(handle);
    t.entries.emplace(key, std::move(object));
    return handle;
}

std::shared_ptr<HandleObject> FindHandle(HINTERNET handle) {
    Table& t = TheTable();
    {
        std::shared_lock<std::shared_mutex> lock(t.mutex);
        auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it != t.entries.end()) return it->second;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

std::shared_ptr<HandleObject> FindHandleOfKind(HINTERNET handle, HandleKind kind) {
    auto object = FindHandle(handle);
    if (object && object->Kind() != kind) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return object;
}

std::size_t LiveHandleCount() {
    Table& t = TheTable();
    std::shared_lock<std::shared_mutex> lock(t.mutex);
    return t.entries.size();
}

std::shared_ptr<HandleObject> UnregisterHandle(HINTERNET handle) {
    Table& t = TheTable();
    std::shared_ptr<HandleObject> object;
    {
        std::lock_guard<std::shared_mutex> lock(t.mutex);
        auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it != t.entries.end()) {
            object = std::move(it->second);
            t.entries.erase(it);
        }
    }
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

}  // namespace vantrel::http
