#pragma once
// Writing a whole file: created or truncated, then written; the error as the system's text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace kestrum::platform {

// "{system text} (os error {errno})" when the file cannot be opened or written.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes);

}  // namespace kestrum::platform
