// The registry of live handles. A HINTERNET is a key into it, never a pointer that
// is dereferenced: keys are never reused, so a closed or foreign value finds nothing.
#pragma once

#include <memory>

#include "platform/http/handle_object.h"

namespace vantrel::http {

// Publishes the object under a fresh key and returns that key as the handle.
HINTERNET RegisterHandle(std::shared_ptr<HandleObject> object);
// The live object for handle, or null with the last error set: ERROR_INVALID_HANDLE
// for an unknown (null, closed, foreign) value.
std::shared_ptr<HandleObject> FindHandle(HINTERNET handle);
// As FindHandle, and ERROR_WINHTTP_INCORRECT_HANDLE_TYPE when it is of another kind.
template <typename T>
std::shared_ptr<T> FindHandleOf(HINTERNET handle, HandleKind kind);
// Removes the entry; the object lives on while work or callbacks still hold it.
std::shared_ptr<HandleObject> UnregisterHandle(HINTERNET handle);

// Handles not yet closed.
std::size_t LiveHandleCount();

// ---- implementation
std::shared_ptr<HandleObject> FindHandleOfKind(HINTERNET handle, HandleKind kind);

template <typename T>
std::shared_ptr<T> FindHandleOf(HINTERNET handle, HandleKind kind) {
    return std::static_pointer_cast<T>(FindHandleOfKind(handle, kind));
}

}  // namespace vantrel::http
