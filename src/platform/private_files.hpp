#pragma once
// Files that only the current user may see: a folder created with mode 0700 whose owner
// is checked, files created exclusively without following links, and a removal that never
// follows a link out of the tree it removes. Also the few process facts the clean-up of
// such folders needs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum::platform {

// The real user id of this process.
std::uint64_t current_user_id();

// True when a process with this id exists (also one of another user); false for 0 and
// for ids beyond what the system can hold.
bool process_is_running(std::uint64_t pid);

// A per-user base folder for private run-time files: $XDG_RUNTIME_DIR, else
// $XDG_CACHE_HOME, else ~/.cache, else the system temporary folder. Relative values of
// the variables are ignored.
std::filesystem::path private_base_folder();

// Creates the folder (mode 0700) when missing and checks that it is a real folder, not a
// link, owned by this user and closed to everybody else. The error text names the fault.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// Creates every missing folder of the path with mode 0700 (an absent ~/.cache, an
// XDG_RUNTIME_DIR that does not exist yet); folders that exist are left as they are.
std::expected<void, std::string> create_missing_folders(const std::filesystem::path& folder);

// Creates a new folder with mode 0700 named <stem><six random characters> in the parent,
// for when a fixed name is held by somebody else.
std::expected<std::filesystem::path, std::string> create_unique_folder(const std::filesystem::path& parent,
                                                                       std::string_view stem);

// Opens a new file for writing with mode 0600; fails when the name exists in any form,
// a dangling link included. Returns the file descriptor.
std::expected<int, std::string> create_file_exclusive(const std::filesystem::path& file);

// Creates a new file with mode 0600 named <stem><six random characters><suffix> in the
// folder, for a temporary file nobody can plant a link at beforehand. Returns the file
// descriptor and the path.
std::expected<std::pair<int, std::filesystem::path>, std::string> create_unique_file(
    const std::filesystem::path& folder, std::string_view stem, std::string_view suffix);

// Opens a file for reading; fails when the last part of the path is a link.
std::expected<int, std::string> open_for_reading_no_follow(const std::filesystem::path& file);

struct EntryFacts {
    std::uint64_t owner = 0;
    bool is_link = false;
    // Seconds since the last write; negative when it lies in the future.
    double age_seconds = 0.0;
    bool is_folder = false;  // a real folder, not a link to one
    // The last write in nanoseconds since 1970 (UTC), for comparisons that must be exact.
    std::int64_t written_ns = 0;
};

// Facts of a folder entry itself (a link is not followed); none when it cannot be read.
std::optional<EntryFacts> entry_facts(const std::filesystem::path& entry);

// Removes the entry; a folder with its contents, a link as a link. Errors are ignored:
// whatever could not be removed stays.
void remove_tree_no_follow(const std::filesystem::path& entry);

struct PhysicalMemory {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

// Total and available physical memory; none when the system does not say.
std::optional<PhysicalMemory> physical_memory_status();

}  // namespace kestrum::platform
