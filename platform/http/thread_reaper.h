// Threads of the layer that were told to stop by themselves (the last handle of a
// session went on its own I/O or callback thread) cannot join themselves. They are
// handed over here and joined by a reaper thread as soon as they end; at process exit
// the reaper waits for them before the TLS library cleans up, so none outlives the
// process's teardown.
#pragma once

#include <thread>

namespace vantrel::http {

// Any thread, typically the one being handed over; never waits.
void AdoptStoppingThread(std::thread thread);
// After curl and OpenSSL are initialised, so the exit handler runs before theirs
// (also installed by the first hand-over).
void InstallThreadReaper();

}  // namespace vantrel::http
