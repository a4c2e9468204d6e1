#include "platform/local_time.hpp"

#include <ctime>

namespace kestrum::platform {

std::optional<std::int64_t> local_utc_offset_seconds() {
    ::tzset();  // TZ is read again, so a change made before the first use counts
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &local) == nullptr) return std::nullopt;
    return static_cast<std::int64_t>(local.tm_gmtoff);
}

}  // namespace kestrum::platform
