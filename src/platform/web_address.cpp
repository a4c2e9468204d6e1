#include "platform/web_address.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.hpp"

extern char** environ;

namespace kestrum::platform {
namespace {

constexpr const char* kDesktopOpener = "xdg-open";

// The first executable `name` on PATH.
std::optional<std::string> find_on_path(const char* name) {
    const std::string dirs = env_value("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string_view dir = std::string_view(dirs).substr(start, end - start);
        if (!dir.empty()) {
            const std::string candidate = (std::filesystem::path(dir) / name).string();
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Runs in the forked intermediate: only calls that are safe after fork in a program with
// threads. Starts the opener in a second child, waits only until its exec succeeded or failed
// (the close-on-exec pipe tells), and leaves it to be reaped by the system.
[[noreturn]] void start_detached(const char* program, char* const* argv, int null_fd) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) ::_exit(1);
    const pid_t opener = ::fork();
    if (opener < 0) ::_exit(1);
    if (opener == 0) {
        ::close(report[0]);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        ::setsid();
        ::execve(program, argv, environ);
        const int error = errno;
        (void)!::write(report[1], &error, sizeof(error));
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    ::_exit(got > 0 ? 1 : 0);
}

std::mutex& opener_lock() {
    static std::mutex lock;
    return lock;
}

WebAddressOpener& current_opener() {
    static WebAddressOpener opener;
    return opener;
}

}  // namespace

bool open_with_desktop(std::string_view address) {
    const std::optional<std::string> program = find_on_path(kDesktopOpener);
    if (!program) return false;
    // Everything the children need is made before the fork.
    std::string name = kDesktopOpener;
    std::string argument(address);
    char* const argv[] = {name.data(), argument.data(), nullptr};
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return false;
    const pid_t intermediate = ::fork();
    if (intermediate == 0) start_detached(program->c_str(), argv, null_fd);
    ::close(null_fd);
    if (intermediate < 0) return false;
    // The intermediate ends as soon as the opener has started; the opener itself belongs to
    // the system from then on, so no child is left unreaped.
    int status = 0;
    pid_t ended = 0;
    do {
        ended = ::waitpid(intermediate, &status, 0);
    } while (ended < 0 && errno == EINTR);
    return ended == intermediate && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool open_web_address(std::string_view address) {
    WebAddressOpener opener;
    {
        const std::lock_guard guard(opener_lock());
        opener = current_opener();
    }
    return opener ? opener(address) : open_with_desktop(address);
}

WebAddressOpener replace_web_address_opener(WebAddressOpener opener) {
    const std::lock_guard guard(opener_lock());
    return std::exchange(current_opener(), std::move(opener));
}

}  // namespace kestrum::platform
