#pragma once
// Free room on the volume that holds a path.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrum::platform {

// Bytes this user may still write on the volume of `path` (blocks available to unprivileged
// users times the fragment size); none when the volume cannot be asked.
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

}  // namespace kestrum::platform
