#pragma once
#include <cstdint>

namespace kestrum::platform {

// The operating system's number of this process.
std::uint64_t current_process_id();

}  // namespace kestrum::platform
