#include "platform/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestrum::platform {
namespace {

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

}  // namespace

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return std::unexpected(os_error_text(error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace kestrum::platform
