#pragma once
// The C library's view of local time.
#include <cstdint>
#include <optional>

namespace kestrum::platform {

// Seconds east of UTC that local time stands at now (TZ and the system's zone rules), or
// none when the C library cannot tell.
std::optional<std::int64_t> local_utc_offset_seconds();

}  // namespace kestrum::platform
