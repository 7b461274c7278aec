// One status notification as it waits in a handle's queue, with its payload kept
// alive until the callback has returned.
#pragma once

#include <string>

#include "platform/winhttp.h"

namespace vantrel::http {

struct Notification {
    enum class Payload { None, Dword, Text, Handle, AsyncResult, Buffer };

    DWORD status = 0;
    Payload payload = Payload::None;
    DWORD value = 0;                // Dword
    std::wstring text;              // Text (length in characters)
    WINHTTP_ASYNC_RESULT result{};  // AsyncResult
    void* buffer = nullptr;         // Buffer: the caller's read buffer
    DWORD length = 0;               // Buffer: bytes in it

    // A completion ends the call that is outstanding. A blocking caller consumes it
    // instead of having it delivered; error 0 means success.
    bool completion = false;
    DWORD error = 0;

    static Notification Plain(DWORD status) {
        Notification n;
        n.status = status;
        return n;
    }
    static Notification Number(DWORD status, DWORD value) {
        Notification n;
        n.status = status;
        n.payload = Payload::Dword;
        n.value = value;
        return n;
    }
    static Notification Wide(DWORD status, std::wstring text) {
        Notification n;
        n.status = status;
        n.payload = Payload::Text;
        n.text = std::move(text);
        return n;
    }
};

}  // namespace vantrel::http
