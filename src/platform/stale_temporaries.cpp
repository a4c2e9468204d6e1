/*
 * Deletes leftover temporary files by reading the writer's process id from each name in a folder
 * and probing that process. A file goes only when its whole name fits the pattern and the process
 * no longer exists; doubt on either point keeps it.
 */
#include "platform/stale_temporaries.hpp"

#include <signal.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_write.hpp"

namespace kestrum::platform {
namespace {

// The process id in a name made by temporary_path_for ("<target>.<pid>-<serial>-<8 hex>.tmp"),
// or none for any other name.
std::optional<long> temporary_name_owner(const std::string& name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
    const std::string stem = name.substr(0, name.size() - kSuffix.size());
    // The last dot counts, as the target may contain dots: "a.json.812-3-0f9c21ab.tmp" leaves the
    // tail "812-3-0f9c21ab" and owner 812.
    const std::size_t dot = stem.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string tail = stem.substr(dot + 1);
    const std::size_t first = tail.find('-');
    const std::size_t second = first == std::string::npos ? std::string::npos : tail.find('-', first + 1);
    if (second == std::string::npos || tail.size() - second - 1 != 8) return std::nullopt;
    const auto digits = [](std::string_view text, bool hex) {
        return !text.empty() && text.find_first_not_of(hex ? "0123456789abcdef" : "0123456789") == std::string_view::npos;
    };
    const std::string_view view = tail;
    // At most nine digits for the process id keep stol from overflowing and the value within
    // pid_t.
    if (!digits(view.substr(0, first), false) || !digits(view.substr(first + 1, second - first - 1), false) ||
        !digits(view.substr(second + 1), true) || first > 9)
        return std::nullopt;
    return std::stol(tail.substr(0, first));
}

// Signal 0 only tests for existence. EPERM means the process lives under another user, so only
// ESRCH counts as gone.
bool process_is_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto owner = temporary_name_owner(it->path().filename().string());
        if (owner && process_is_gone(*owner)) remove_if_present(it->path());
    }
}

}  // namespace kestrum::platform
