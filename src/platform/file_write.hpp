#pragma once
// Writing a whole file: created or truncated, then written; the error as the system's text.
// Files that must never be seen half written go through a temporary name beside the
// target, are forced to the disk and then renamed over it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum::platform {

// A text's bytes as the writers below take them (the text must outlive the span).
std::span<const std::uint8_t> text_bytes(std::string_view text);

// "{system text} (os error {errno})" when the file cannot be opened or written.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes);

// Writes all bytes to the descriptor, forces them to the disk and closes the descriptor
// (also on failure), so that a rename that follows never puts a file in place whose
// content is still missing. The error as write_whole_file's.
std::expected<void, std::string> write_sync_and_close(int fd, std::span<const std::uint8_t> bytes);

// Creates the file, which must not exist yet, writes all bytes and forces them to the disk
// before it closes the file. Anything standing at the path, a link included, is refused. The
// error as write_whole_file's.
std::expected<void, std::string> write_whole_file_synced(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> bytes);

// Writes the bytes over the file's own from its start, cuts the file to their length and
// forces it to the disk. No block of the file is given up before the bytes are down, so bytes
// no longer than the file need no free room, which another program could take meanwhile. The
// file must exist and not be a link. A kill or a failure part way leaves a mix of old and new
// bytes: this is for a disk too full for write_whole_file_synced's temporary file.
std::expected<void, std::string> overwrite_whole_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes);

// True for an error text of the writers here that says the disk, or the user's share of it,
// is full (ENOSPC, EDQUOT).
bool is_disk_full_error(std::string_view error);

// Renames `from` to `to` in one step, replacing a file that stands at `to`.
std::expected<void, std::string> rename_replacing(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

// Swaps the two names in one step (both must exist). False when the file system cannot
// swap names; the files are then as they were.
std::expected<bool, std::string> exchange_files(const std::filesystem::path& a, const std::filesystem::path& b);

// The system's exclusive lock of an open folder, tried without waiting: 0, or the error number.
int try_lock_open_folder(int fd);

// The file operations of a writer whose files must be whole after a kill at any moment: the
// system's own unless a test stands in for them to stop the writer between two steps.
struct FileSteps {
    std::function<std::expected<void, std::string>(const std::filesystem::path&, std::span<const std::uint8_t>)>
        write_synced = write_whole_file_synced;
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::filesystem::path&)>
        rename = rename_replacing;
    std::function<std::expected<bool, std::string>(const std::filesystem::path&, const std::filesystem::path&)>
        exchange = exchange_files;
    // Only for a disk too full for the temporary file, where a kill part way is the lesser harm.
    std::function<std::expected<void, std::string>(const std::filesystem::path&, std::span<const std::uint8_t>)>
        overwrite = overwrite_whole_file;
    // Takes the exclusive lock of an open folder without waiting: 0, or the error number
    // (EWOULDBLOCK while another holder has it).
    std::function<int(int fd)> try_lock = try_lock_open_folder;
};

// The whole file replaced in one step: the bytes go to a fresh temporary name of this
// writer's own (created exclusively), are forced to the disk, and the temporary file is
// renamed over `path`. On failure the
// file at `path` is untouched and the temporary file is removed, so a full disk keeps no
// half-written copy.
std::expected<void, std::string> replace_whole_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes,
                                                    const FileSteps& steps = {});

// Removes the file or link at `path` when there is one, never a folder; a failure leaves it
// (there is nothing better to do with a temporary file that cannot go).
void remove_if_present(const std::filesystem::path& path);

// A temporary name beside `path` that no other writer uses: the path, then "." with the
// process id, a serial of this process and a random number, then ".tmp". Two programs or
// two threads replacing one file never write into each other's temporary file.
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// An advisory lock on a folder, held while a writer reads, changes and replaces files in
// it, so that two programs saving into one folder take turns instead of mixing their files.
// Programs that do not ask for the lock are not held back. Moving hands the lock on.
// Where the file system cannot lock folders (some network file systems refuse an exclusive
// lock on a folder opened for reading) the lock holds nothing and says why: the writer goes
// on without it, as it would beside a program that does not ask.
class FolderLock {
public:
    explicit FolderLock(int fd) : fd_(fd) {}
    static FolderLock not_held(std::string reason) {
        FolderLock lock(-1);
        lock.not_held_reason_ = std::move(reason);
        return lock;
    }
    FolderLock(FolderLock&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), not_held_reason_(std::move(other.not_held_reason_)) {}
    FolderLock& operator=(FolderLock&&) = delete;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    bool held() const { return fd_ >= 0; }
    // Why the file system gave no lock; empty while the lock is held.
    const std::string& not_held_reason() const { return not_held_reason_; }

private:
    int fd_ = -1;
    std::string not_held_reason_;
};

// The longest a writer waits while another program saves into the same folder: one that is
// stuck in the middle of a save must not hold this program's save for good.
inline constexpr std::chrono::milliseconds kFolderLockWait{5000};

// Takes the folder's lock when no other holder has it, without waiting, and then removes the
// temporary files that ended processes left there; none while another holder has it. The
// folder must exist; a folder that cannot be opened is the error.
std::expected<std::optional<FolderLock>, std::string> try_lock_folder(const std::filesystem::path& folder,
                                                                      const FileSteps& steps = {});

// Waits at most `wait` until no other holder has the folder's lock, then takes it as
// try_lock_folder does. After the wait the error is folder_busy_text.
std::expected<FolderLock, std::string> lock_folder(const std::filesystem::path& folder,
                                                   std::chrono::milliseconds wait = kFolderLockWait,
                                                   const FileSteps& steps = {});

// "another program is still saving into {folder}; nothing was written": why a writer gave up
// waiting for the lock.
std::string folder_busy_text(const std::filesystem::path& folder);

}  // namespace kestrum::platform
