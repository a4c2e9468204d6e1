#pragma once
// Local date-and-time stamps for folder and file names, and the copy of a folder tree.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kestrum {

// The local time as YYYY-MM-DD_HH-MM-SS: the UTC seconds (0 before 1970) plus the kept
// local offset, split into days by flooring.
std::string local_time_stamp();
std::string local_time_stamp_at(std::chrono::system_clock::time_point now, std::int64_t utc_offset_minutes);

// Copies the tree at `source` into `target` (created with its parents; an existing target
// is merged into, same-named files replaced). Only real folders are entered; every other
// entry, a link included, is copied as one file. The first error stops the copy with the
// system's text; what was copied before stays.
std::expected<void, std::string> copy_folder_recursive(const std::filesystem::path& source,
                                                       const std::filesystem::path& target);

}  // namespace kestrum
