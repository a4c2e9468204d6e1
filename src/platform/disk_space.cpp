/*
 * One statvfs call supplies both the block count and its unit.
 */
#include "platform/disk_space.hpp"

#include <sys/statvfs.h>

namespace kestrum::platform {

std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path) {
    struct statvfs facts {};
    if (::statvfs(path.c_str(), &facts) != 0) return std::nullopt;
    // f_bsize stands in for a zero f_frsize, which would turn any free room into 0.
    const std::uint64_t fragment = facts.f_frsize != 0 ? facts.f_frsize : facts.f_bsize;
    return static_cast<std::uint64_t>(facts.f_bavail) * fragment;
}

}  // namespace kestrum::platform
