/*
 * Turns a clock time and a UTC offset into a text stamp that sorts by time, and copies a folder
 * tree by recursion, handing the first file-system error up as text.
 */
#include "app/project/stamps_and_copy.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/shell/local_time_offset.hpp"

namespace kestrum {

namespace fs = std::filesystem;

std::string local_time_stamp_at(std::chrono::system_clock::time_point now, std::int64_t utc_offset_minutes) {
    const auto since_epoch = now.time_since_epoch();
    const std::int64_t utc =
        since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // The offset is added before the split, so the date moves too: 23:30 UTC with 60 minutes gives
    // 00:30 of the next day.
    const CivilTime t = civil_time_of(utc + utc_offset_minutes * 60);
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string local_time_stamp() {
    return local_time_stamp_at(std::chrono::system_clock::now(), local_utc_offset_minutes());
}

std::expected<void, std::string> copy_folder_recursive(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(ec.message());
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path to = target / it->path().filename();
        // The link itself is examined, not its target, so a link to a parent folder cannot send
        // the recursion in circles.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return std::unexpected(ec.message());
        if (status.type() == fs::file_type::directory) {
            if (auto copied = copy_folder_recursive(it->path(), to); !copied) return copied;
            continue;
        }
        fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(ec.message());
    }
    // A failed increment turns the iterator into the end iterator; this check tells that from a
    // finished listing.
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace kestrum
