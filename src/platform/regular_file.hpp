#pragma once
// Reading a whole file that comes from outside the program (a model, a shader, a cache,
// later projects and recordings): only a regular file is read, never more bytes than the
// caller allows or memory can hold, and every failure comes back as a value that names its
// reason. Nothing here throws.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::platform {

enum class FileReadError : std::uint8_t {
    NotFound,
    PermissionDenied,
    IsFolder,
    NotRegularFile,  // a device, a FIFO, a socket
    IsLink,          // only when links are refused
    ForeignOwner,    // only when the file must belong to this user
    TooLarge,        // above the caller's limit
    OutOfMemory,     // above what memory can hold
    OpenFailed,
    ReadFailed,
};

std::string_view message(FileReadError error);

struct FileReadFailure {
    FileReadError error = FileReadError::ReadFailed;
    int os_error = 0;  // errno of a failed open or read; 0 when the reason is ours
};

// The reason, with the operating system's text for open and read errors.
std::string message(const FileReadFailure& failure);

struct FileReadOptions {
    // False: a link as the last part of the path is refused (IsLink).
    bool follow_link = true;
    // True: a file of another user is refused (ForeignOwner).
    bool owned_by_user = false;
};

// The whole content of the regular file at `path`, at most `max_bytes` long. The file is
// checked before it is opened and again through the open descriptor, so a FIFO never
// blocks and a device is never read. Memory comes through operator new: an allocation
// failure becomes OutOfMemory where the allocator throws (see FallibleAllocationScope).
std::expected<std::vector<std::uint8_t>, FileReadFailure> read_regular_file(const std::filesystem::path& path,
                                                                            std::uint64_t max_bytes,
                                                                            FileReadOptions options = {});

// The first bytes of a regular file and its whole size, with the checks read_regular_file
// makes: enough to judge a file before all of it is read.
struct FileStart {
    std::vector<std::uint8_t> bytes;  // at most the count asked for; fewer when the file is shorter
    std::uint64_t size = 0;
};

std::expected<FileStart, FileReadFailure> read_regular_file_start(const std::filesystem::path& path,
                                                                  std::size_t count, FileReadOptions options = {});

}  // namespace kestrum::platform
