#pragma once
// Writing a whole file: created or truncated, then written; the error as the system's text.
// Files that must never be seen half written go through a temporary name beside the
// target, are forced to the disk and then renamed over it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum::platform {

// A text's bytes as the writers below take them (the text must outlive the span).
std::span<const std::uint8_t> text_bytes(std::string_view text);

// "{system text} (os error {errno})" when the file cannot be opened or written.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes);

// Creates or truncates the file, writes all bytes and forces them to the disk before it
// closes the file. A link at the path is refused rather than followed.
std::expected<void, std::string> write_whole_file_synced(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> bytes);

// Renames `from` to `to` in one step, replacing a file that stands at `to`.
std::expected<void, std::string> rename_replacing(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

// Swaps the two names in one step (both must exist). False when the file system cannot
// swap names; the files are then as they were.
std::expected<bool, std::string> exchange_files(const std::filesystem::path& a, const std::filesystem::path& b);

// The file operations of a writer whose files must be whole after a kill at any moment: the
// system's own unless a test stands in for them to stop the writer between two steps.
struct FileSteps {
    std::function<std::expected<void, std::string>(const std::filesystem::path&, std::span<const std::uint8_t>)>
        write_synced = write_whole_file_synced;
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::filesystem::path&)>
        rename = rename_replacing;
    std::function<std::expected<bool, std::string>(const std::filesystem::path&, const std::filesystem::path&)>
        exchange = exchange_files;
};

// The whole file replaced in one step: the bytes go to "<path>.tmp" (created or truncated),
// are forced to the disk, and the temporary file is renamed over `path`. On failure the
// file at `path` is untouched and the temporary file is removed, so a full disk keeps no
// half-written copy.
std::expected<void, std::string> replace_whole_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes,
                                                    const FileSteps& steps = {});

// Removes the file or link at `path` when there is one, never a folder; a failure leaves it
// (there is nothing better to do with a temporary file that cannot go).
void remove_if_present(const std::filesystem::path& path);

// The temporary name replace_whole_file writes first: the path with ".tmp" appended.
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

}  // namespace kestrum::platform
