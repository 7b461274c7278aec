// Which objects a status notification may still reach (not public). Every CHandle is listed
// here from its construction until it detaches in its destructor; StatusCallbackThunk
// calls into an object only while it is listed, and counts the calls that are running, so
// that a destructor on one thread can wait for a callback of its object that runs on
// another. Request handles opened by an object that has gone are remembered (their handle
// values are never reused), so that a late notification of one cannot reach a newer object
// that happens to live at the same address.
#pragma once

#include <cstdint>

#include "platform/winhttp.h"

namespace Vantrel {
class CHandle;
}

namespace Vantrel::detail {

// Any thread. Lists the object; it receives notifications from now on.
void RegisterObject(const CHandle* pObject);
// Under the list's lock: no notification begins on the object from now on (it stays listed,
// so that DetachObject can still wait for the calls already running).
void BeginDetach(const CHandle* pObject);
// Takes the object out of the list under the list's lock, so that no notification begins
// on it afterwards, then waits until its callbacks running on other threads have returned.
// Callbacks of the object that run on this thread (the object destroyed from inside one of
// them) are not waited for; they are told through their frames. Idempotent.
void DetachObject(const CHandle* pObject);
// The object opened this request handle: should the object go first, a later notification
// of the handle reaches nobody.
void AddOwnedHandle(const CHandle* pObject, HINTERNET hInternet);

// One call of an object's handlers on this thread, innermost last. A frame marked destroyed
// means that the object was destroyed while the call ran: nothing of it may be touched.
class CCallbackFrame {
public:
    // bCounted: the frame stands for a running callback that a destructor on another thread
    // must wait for (the thunk's frames; not the nested ones of the end of an exchange).
    CCallbackFrame(const CHandle* pObject, bool bCounted) noexcept;
    ~CCallbackFrame();
    CCallbackFrame(const CCallbackFrame&) = delete;
    CCallbackFrame& operator=(const CCallbackFrame&) = delete;

    bool Destroyed() const noexcept { return m_bDestroyed; }

private:
    friend void DetachObject(const CHandle* pObject);
    const CHandle* m_pObject;
    bool m_bCounted;
    bool m_bDestroyed = false;
    CCallbackFrame* m_pOuter;  // the frame this one is nested in, on this thread
};

// The thunk's side. BeginCallback: whether the notification may reach the object; if so the
// call is counted as running until EndCallback, which takes the serial that it returned.
bool BeginCallback(const CHandle* pObject, HINTERNET hInternet, DWORD dwInternetStatus,
                   std::uint64_t& nSerial);
void EndCallback(const CHandle* pObject, std::uint64_t nSerial, HINTERNET hInternet,
                 DWORD dwInternetStatus);

}  // namespace Vantrel::detail
