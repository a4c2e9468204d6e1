/*
 * Reads regular files, whole or only their start, and refuses other kinds of entry with an error
 * code. Both readers go through open_regular_file, which checks the path before opening and the
 * descriptor after, then hands over the descriptor and the size fstat gave. The whole-file reader
 * tests that size against the caller's limit and the available memory, then keeps counting while
 * it reads, since the file may grow. The start reader needs no limit, as it takes no more than the
 * count asked for. A failure carries its code and, where a system call failed, the errno, which
 * message() turns into text.
 */
#include "platform/regular_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/private_files.hpp"

namespace kestrum::platform {
namespace {

// Size of the stack buffer for bytes past the stated size, and so the most one such read can
// bring.
constexpr std::size_t kProbeBytes = 8192;

// std::unexpected converts to any std::expected with this error type, so functions with different
// results can share this helper.
std::unexpected<FileReadFailure> fail(FileReadError error, int os_error = 0) {
    return std::unexpected(FileReadFailure{error, os_error});
}

// Serves both the look before opening and the open itself. ELOOP counts as a link only when links
// are not followed; otherwise it means a chain of links that does not end, which is reported as a
// plain open failure.
std::unexpected<FileReadFailure> open_failure(int os_error, bool follow_link) {
    switch (os_error) {
        case ENOENT:
        case ENOTDIR: return fail(FileReadError::NotFound, os_error);
        case EACCES:
        case EPERM: return fail(FileReadError::PermissionDenied, os_error);
        case EISDIR: return fail(FileReadError::IsFolder, os_error);
        case ELOOP:
            if (!follow_link) return fail(FileReadError::IsLink, os_error);
            break;
        case ENXIO: return fail(FileReadError::NotRegularFile, os_error);  // a socket or a FIFO without writer
        default: break;
    }
    return fail(FileReadError::OpenFailed, os_error);
}

// Runs on the path's facts and again on the descriptor's. Links and folders are tested before the
// general case so that they get their own error.
std::optional<FileReadFailure> check_kind(const struct stat& st, const FileReadOptions& options) {
    if (S_ISLNK(st.st_mode)) return FileReadFailure{FileReadError::IsLink};
    if (S_ISDIR(st.st_mode)) return FileReadFailure{FileReadError::IsFolder};
    if (!S_ISREG(st.st_mode)) return FileReadFailure{FileReadError::NotRegularFile};
    if (options.owned_by_user && static_cast<std::uint64_t>(st.st_uid) != current_user_id()) {
        return FileReadFailure{FileReadError::ForeignOwner};
    }
    return std::nullopt;
}

// The caller's limit comes first: a file of 10 bytes with a limit of 8 is too large, however
// little memory there is.
std::optional<FileReadFailure> check_size(std::uint64_t size, std::uint64_t max_bytes) {
    if (size > max_bytes) return FileReadFailure{FileReadError::TooLarge};
    if (size > std::numeric_limits<std::size_t>::max()) return FileReadFailure{FileReadError::OutOfMemory};
    // When the available memory is unknown or reported as 0, this test is skipped and the
    // allocation itself decides.
    if (auto memory = physical_memory_status(); memory && memory->available_bytes > 0 && size > memory->available_bytes) {
        return FileReadFailure{FileReadError::OutOfMemory};
    }
    return std::nullopt;
}

// Owns one file descriptor and closes it on every way out; -1 means it owns none.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor does not close what the caller now owns.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Reads to the end of the file; `expected` is the size fstat gave. More than `max_bytes`
// is refused however the file came to hold them.
std::expected<std::vector<std::uint8_t>, FileReadFailure> read_to_end(int fd, std::uint64_t expected,
                                                                      std::uint64_t max_bytes) {
    std::vector<std::uint8_t> bytes;
    try {
        // The whole stated size is allocated at once; if that fails, the handlers below turn the
        // exception into OutOfMemory.
        bytes.resize(static_cast<std::size_t>(expected));
        std::size_t done = 0;
        for (;;) {
            // Past the size fstat gave (files of /proc, a file being appended to) the rest
            // comes through a small buffer, so a file of the stated size is never copied.
            std::uint8_t more[kProbeBytes];
            // bytes.size() is never below done. With a stated size of 10 and a file grown to 15,
            // the first 10 bytes land in the vector, the next 5 come through the buffer and are
            // appended, and the following read returns 0.
            const bool past_size = done == bytes.size();
            std::uint8_t* into = past_size ? more : bytes.data() + done;
            const std::size_t room = past_size ? sizeof more : bytes.size() - done;
            const ssize_t n = ::read(fd, into, room);
            // A signal interrupted the read before any byte came, so it is simply tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(FileReadError::ReadFailed, errno);
            // room is never 0, so a result of 0 can only mean the end of the file.
            if (n == 0) break;
            // done never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 100
            // and 90 bytes read, 11 more are refused and 10 are accepted.
            if (static_cast<std::uint64_t>(n) > max_bytes - done) return fail(FileReadError::TooLarge);
            if (past_size) bytes.insert(bytes.end(), more, more + n);
            done += static_cast<std::size_t>(n);
        }
        // Cuts the unread tail when the file shrank: a stated size of 10 with 6 bytes read leaves
        // 6.
        bytes.resize(done);
    } catch (const std::bad_alloc&) {
        return fail(FileReadError::OutOfMemory);
    } catch (const std::length_error&) {
        return fail(FileReadError::OutOfMemory);
    }
    return bytes;
}

}  // namespace

std::string_view message(FileReadError error) {
    switch (error) {
        case FileReadError::NotFound: return "no such file";
        case FileReadError::PermissionDenied: return "permission denied";
        case FileReadError::IsFolder: return "is a folder";
        case FileReadError::NotRegularFile: return "not a regular file";
        case FileReadError::IsLink: return "is a symbolic link";
        case FileReadError::ForeignOwner: return "belongs to another user";
        case FileReadError::TooLarge: return "file too large";
        case FileReadError::OutOfMemory: return "not enough memory to read the file";
        case FileReadError::OpenFailed: return "cannot be opened";
        case FileReadError::ReadFailed: return "read error";
    }
    // Reached only by a value that none of the cases lists.
    return "read error";
}

std::string message(const FileReadFailure& failure) {
    std::string text(message(failure.error));
    // These two errors name no cause of their own, so the system's text is added; for the others
    // the fixed wording already says it.
    const bool with_os_text =
        failure.error == FileReadError::OpenFailed || failure.error == FileReadError::ReadFailed;
    if (with_os_text && failure.os_error != 0) text += std::string(": ") + std::strerror(failure.os_error);
    return text;
}

namespace {

struct OpenedFile {
    int fd = -1;
    std::uint64_t size = 0;
};

// Opens a regular file with every check the readers make; the descriptor is the caller's.
std::expected<OpenedFile, FileReadFailure> open_regular_file(const std::filesystem::path& path,
                                                             const FileReadOptions& options) {
    // Looked at before opening, so that no device is opened at all.
    struct stat named {};
    // lstat shows a link as itself, so check_kind can refuse it; stat describes its target.
    const int looked = options.follow_link ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
    if (looked != 0) return open_failure(errno, options.follow_link);
    if (auto refused = check_kind(named, options)) return std::unexpected(*refused);

    // O_NONBLOCK: a FIFO put in the file's place meanwhile must not hang the open.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // Catches a link put in place since the look above: the open then fails with ELOOP, reported
    // as IsLink.
    if (!options.follow_link) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return open_failure(errno, options.follow_link);
    // From here on each early return closes the descriptor.
    Descriptor owned(fd);

    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return fail(FileReadError::ReadFailed, errno);
    // The name may have come to mean another file since the first look; this check is on the file
    // really opened.
    if (auto refused = check_kind(opened, options)) return std::unexpected(*refused);
    // The flag was wanted for the open alone, so it is cleared before any read.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    // A negative size would wrap to a huge number in the cast, so it counts as 0.
    const std::uint64_t size = opened.st_size > 0 ? static_cast<std::uint64_t>(opened.st_size) : 0;
    return OpenedFile{owned.release(), size};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, FileReadFailure> read_regular_file(const std::filesystem::path& path,
                                                                            std::uint64_t max_bytes,
                                                                            FileReadOptions options) {
    auto opened = open_regular_file(path, options);
    if (!opened) return std::unexpected(opened.error());
    Descriptor fd(opened->fd);
    // Has to come before read_to_end, which allocates the stated size straight away.
    if (auto refused = check_size(opened->size, max_bytes)) return std::unexpected(*refused);
    return read_to_end(fd.get(), opened->size, max_bytes);
}

std::expected<FileStart, FileReadFailure> read_regular_file_start(const std::filesystem::path& path,
                                                                  std::size_t count, FileReadOptions options) {
    auto opened = open_regular_file(path, options);
    if (!opened) return std::unexpected(opened.error());
    Descriptor fd(opened->fd);
    FileStart start;
    start.size = opened->size;
    // Asking for 4096 bytes of a 100-byte file reserves 100. A file that states size 0 gives no
    // bytes here, even if a read would yield some.
    start.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, opened->size)));
    std::size_t done = 0;
    // One read may return less than asked, so the loop goes on until the buffer is full or the
    // file ends.
    while (done < start.bytes.size()) {
        const ssize_t n = ::read(fd.get(), start.bytes.data() + done, start.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(FileReadError::ReadFailed, errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    // If the file shrank, only the bytes really read are kept, while start.size stays at what
    // fstat gave.
    start.bytes.resize(done);
    return start;
}

}  // namespace kestrum::platform
