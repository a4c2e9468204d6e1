#pragma once
// A blocking wait for the device's submitted work with a time limit, for callers that
// must not hang on work that never finishes.
#include <chrono>

#include "gpu/device.hpp"

namespace kestrum::gpu {

enum class BoundedWait { Done, TimedOut, DeviceLost };

// Waits until every submission made so far has finished, at most `limit`, and delivers
// the completions that are due either way.
BoundedWait wait_within(const Device& device, std::chrono::nanoseconds limit);

}  // namespace kestrum::gpu
