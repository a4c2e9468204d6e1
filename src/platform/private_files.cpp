/*
 * Wraps POSIX file calls so that private files and folders are created, checked and removed
 * without following a link at the name in question. Creation leaves the test for an existing name
 * to the kernel, in the same step that creates the entry, so nothing can slip in between.
 * create_missing_folders has to run before ensure_private_folder when parents may be absent,
 * because the latter creates only the last folder. Failures come back as error text or an empty
 * optional, except in the removal, which stays silent.
 */
#include "platform/private_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "platform/environment.hpp"

namespace kestrum::platform {

namespace {

// The text comes from errno as it stands, so call this straight after the failed system call.
std::string errno_text(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// An unset, empty or relative value gives none; an empty string fails the '/' test because its
// first character is the terminator.
std::optional<std::filesystem::path> absolute_env_path(const char* name) {
    const std::optional<std::string> value_env = platform::env_value(name);
    const char* value = value_env ? value_env->c_str() : nullptr;
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

// Names are resolved against the open parent descriptor, so renaming a folder higher up cannot
// lead the removal elsewhere. Each level of recursion holds one more descriptor open.
void remove_at(int parent, const char* name) {
    struct stat st {};
    // A link to a folder is seen as a link here and unlinked itself; its target is not entered.
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(parent, name, 0);
        return;
    }
    // O_NOFOLLOW covers the gap since fstatat: if the folder was swapped for a link meanwhile, the
    // open fails and the entry stays.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // On success the DIR owns fd and closedir closes it; only a failed fdopendir leaves it to be
    // closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    // The contents go first, since AT_REMOVEDIR removes only an empty folder.
    while (const dirent* item = ::readdir(dir)) {
        const std::string_view child = item->d_name;
        // Following these two would recurse into the folder itself or climb out of the tree.
        if (child == "." || child == "..") continue;
        remove_at(::dirfd(dir), item->d_name);
    }
    ::closedir(dir);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Reads triples such as "MemAvailable: 2048 kB", which gives 2048. Reading stops where that
// pattern breaks, so a key after such a place is not found.
std::optional<std::uint64_t> meminfo_kib(std::string_view key) {
    std::ifstream in("/proc/meminfo");
    std::string label;
    std::uint64_t value = 0;
    std::string unit;
    while (in >> label >> value >> unit) {
        // The length and the colon make the match exact: the key "Mem" does not match "MemFree:".
        if (label.size() == key.size() + 1 && label.starts_with(key) && label.back() == ':') return value;
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t current_user_id() { return static_cast<std::uint64_t>(::getuid()); }

bool process_is_running(std::uint64_t pid) {
    // kill() gives 0 and negative ids a meaning of their own (process groups), so 0 and values
    // that would not fit pid_t must not reach it.
    if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 delivers nothing; the kernel only checks that the process exists and may be
    // signalled.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;  // exists, but belongs to somebody else
}

std::filesystem::path private_base_folder() {
    if (auto runtime = absolute_env_path("XDG_RUNTIME_DIR")) return *runtime;
    if (auto cache = absolute_env_path("XDG_CACHE_HOME")) return *cache;
    if (auto home = absolute_env_path("HOME")) return *home / ".cache";
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : temp;
}

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
    // An existing entry is no error yet: the checks below decide whether it will do.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(errno_text("cannot create folder", folder));
    }
    struct stat st {};
    // lstat, not stat: a link to a proper folder must fail the next test.
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text("cannot inspect", folder));
    if (!S_ISDIR(st.st_mode)) return std::unexpected("not a folder: " + folder.string());
    if (static_cast<std::uint64_t>(st.st_uid) != current_user_id()) {
        return std::unexpected("folder belongs to another user: " + folder.string());
    }
    // 0077 covers the group and other bits: mode 0750 leaves 0050 and is refused, 0700 leaves 0.
    if ((st.st_mode & 0077) != 0) return std::unexpected("folder is open to other users: " + folder.string());
    return {};
}

std::expected<void, std::string> create_missing_folders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    // For /a/b the loop tries "/", "/a" and "/a/b"; those already there answer EEXIST and are
    // passed over.
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(errno_text("cannot create folder", partial));
        }
    }
    return {};
}

std::expected<std::filesystem::path, std::string> create_unique_folder(const std::filesystem::path& parent,
                                                                       std::string_view stem) {
    // mkdtemp overwrites the six X in place, so the string must be writable and afterwards holds
    // the real path.
    std::string name = (parent / stem).string() + "XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(errno_text("cannot create a folder in", parent));
    return std::filesystem::path(name);
}

std::expected<int, std::string> create_file_exclusive(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text("cannot create", file));
    return fd;
}

std::expected<std::pair<int, std::filesystem::path>, std::string> create_unique_file(
    const std::filesystem::path& folder, std::string_view stem, std::string_view suffix) {
    // The six X must stand directly before the suffix, whose length is passed along: "run-" and
    // ".tmp" give "run-XXXXXX.tmp" and 4.
    std::string name = (folder / stem).string();
    name += "XXXXXX";
    name += suffix;
    // mkostemps creates with O_CREAT | O_EXCL and mode 0600: an existing name, a link
    // included, is never opened.
    const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text("cannot create a file in", folder));
    return std::pair{fd, std::filesystem::path(name)};
}

std::expected<int, std::string> open_for_reading_no_follow(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text("cannot open", file));
    return fd;
}

std::optional<EntryFacts> entry_facts(const std::filesystem::path& entry) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const double written = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    const double current = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    // Kept in integers because a double of present-day seconds resolves only about a quarter of a
    // microsecond.
    const std::int64_t written_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return EntryFacts{static_cast<std::uint64_t>(st.st_uid), S_ISLNK(st.st_mode), current - written,
                      S_ISDIR(st.st_mode), written_ns};
}

void remove_tree_no_follow(const std::filesystem::path& entry) {
    // A bare name has no parent path, and opening an empty path would fail, so the current folder
    // stands in.
    const std::filesystem::path parent = entry.has_parent_path() ? entry.parent_path() : ".";
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    remove_at(fd, entry.filename().c_str());
    ::close(fd);
}

std::optional<PhysicalMemory> physical_memory_status() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::nullopt;
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    PhysicalMemory memory;
    memory.total_bytes = static_cast<std::uint64_t>(info.totalram) * unit;
    // MemAvailable also counts cache the kernel can reclaim, which sysinfo does not report; the
    // fallback therefore tends to be lower.
    if (auto available = meminfo_kib("MemAvailable")) {
        memory.available_bytes = *available * 1024;
    } else {
        memory.available_bytes = (static_cast<std::uint64_t>(info.freeram) + info.bufferram) * unit;
    }
    return memory;
}

}  // namespace kestrum::platform
