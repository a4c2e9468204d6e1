/*
 * Widens getpid's result so that callers need no pid_t.
 */
#include "platform/process_id.hpp"

#include <unistd.h>

namespace kestrum::platform {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace kestrum::platform
