// Owning wrappers for curl's handles: each frees what it holds when it goes, and gives it
// up only through Reset or a move. Thread rules are the handle's own (an easy handle is
// used and freed on its engine's I/O thread).
#pragma once

#include <curl/curl.h>

#include <utility>

namespace vantrel::http {

template <typename T, void (*Free)(T*)>
class CurlOwned {
public:
    CurlOwned() noexcept = default;
    explicit CurlOwned(T* p) noexcept : m_p(p) {}
    ~CurlOwned() { Reset(); }
    CurlOwned(const CurlOwned&) = delete;
    CurlOwned& operator=(const CurlOwned&) = delete;
    CurlOwned(CurlOwned&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    CurlOwned& operator=(CurlOwned&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.m_p, nullptr));
        return *this;
    }

    T* Get() const noexcept { return m_p; }
    // The handle as curl's calls take it; it stays owned here.
    operator T*() const noexcept { return m_p; }
    // Gives up what is held without freeing it.
    T* Release() noexcept { return std::exchange(m_p, nullptr); }
    // For a call that hands out a new one through T**: what is held is freed first.
    T** Out() noexcept {
        Reset();
        return &m_p;
    }
    // Frees what is held and takes p.
    void Reset(T* p = nullptr) noexcept {
        if (T* old = std::exchange(m_p, p)) Free(old);
    }

private:
    T* m_p = nullptr;
};

inline void FreeSlist(curl_slist* list) { curl_slist_free_all(list); }
inline void FreeText(char* text) { curl_free(text); }

using CurlEasy = CurlOwned<CURL, curl_easy_cleanup>;
using CurlUrl = CurlOwned<CURLU, curl_url_cleanup>;
// A string curl made (curl_url_get, curl_easy_escape ...).
using CurlText = CurlOwned<char, FreeText>;

// A header list for CURLOPT_HTTPHEADER or CURLOPT_PROXYHEADER. An append that fails (no
// memory) keeps the lines taken so far.
class CurlHeaderList : public CurlOwned<curl_slist, FreeSlist> {
public:
    bool Append(const char* line) {
        curl_slist* grown = curl_slist_append(Get(), line);
        if (!grown) return false;
        Release();  // the old head, if any, is a node of the grown list
        Reset(grown);
        return true;
    }
};

}  // namespace vantrel::http
