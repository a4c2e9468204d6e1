#pragma once
// Scheduling priority of the calling thread.

namespace kestrum::platform {

// Moves the calling thread one step above the priority the process started with.
// Returns false when the system refuses (an unprivileged user may not raise priorities).
bool raise_calling_thread_priority();

}  // namespace kestrum::platform
