#pragma once
// Workers the window lets go of before their job is done (a wheel search of a model that was
// replaced) end on their own; joining one on the window's thread would make the window wait
// for it. The reaper takes such workers and joins them on a thread of its own, so none is
// ever detached. It lives as long as the process and joins what is left when it ends.
#include <thread>

namespace kestrum {

// Hands `worker` to the reaper; never waits. A worker that is not joinable is let go of at once.
void hand_to_reaper(std::jthread worker);

}  // namespace kestrum
