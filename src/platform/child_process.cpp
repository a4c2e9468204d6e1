/*
 * Starts child processes with posix_spawn, either silenced and watched against a time limit or
 * connected to the parent by three pipes. Both ways build pointer arrays into local strings, which
 * must stay unchanged until the spawn call returns. Descriptors and the piped child's process id
 * sit in move-only owners, where -1 means nothing is held, so an early return releases what was
 * already acquired. A failed piped start comes back as error text, a failed quiet one as a result
 * not marked started.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/environment.hpp"

extern char** environ;

namespace kestrum::platform {
namespace {

std::string system_text(int code) { return std::strerror(code); }

// The argument vector of a child: the program path, then the arguments; the pointers
// refer into `text`.
std::vector<char*> argument_vector(std::vector<std::string>& text) {
    std::vector<char*> argv;
    argv.reserve(text.size() + 1);
    for (std::string& a : text) argv.push_back(a.data());
    // The spawn call finds the end of the list by this null pointer; the environment list has the
    // same form.
    argv.push_back(nullptr);
    return argv;
}

void ignore_broken_pipes() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Pipe {
    PipeEnd read;
    PipeEnd write;
};

std::expected<Pipe, std::string> make_pipe() {
    std::array<int, 2> fds{};
    // Close-on-exec is set as the pipe is created, leaving no moment in which a child started by
    // another thread could inherit the ends and hold the stream open.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    return Pipe{PipeEnd(fds[0]), PipeEnd(fds[1])};
}

// posix_spawn's file actions and attributes, released however the start ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    // A copy would destroy the same actions and attributes twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<std::filesystem::path, std::string> current_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(error.message());
    if (path.empty()) return std::unexpected(system_text(ENOENT));
    return path;
}

QuietChildResult run_quiet_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    std::vector<std::string> text = {exe.string()};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv = argument_vector(text);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno.
    const int spawned = posix_spawn(&pid, exe.c_str(), &setup.actions, nullptr, argv.data(), environ);
    QuietChildResult result;
    if (spawned != 0) return result;
    result.started = true;

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        // With WNOHANG the call gives 0 while the child runs, its pid once it has ended and been
        // reaped, and a negative value on failure.
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
            return result;
        }
        // The limit is tested only between sleeps, so it can be overrun by about one poll: with a
        // limit of 1000 ms and a poll of 300 ms, the kill comes near 1200 ms. The blocking wait
        // after the kill reaps the child.
        if (ended < 0 || std::chrono::steady_clock::now() - start >= limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return result;
        }
        std::this_thread::sleep_for(poll);
    }
}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and lose it.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void PipeEnd::close() {
    if (fd_ < 0) return;
    // Linux releases the descriptor even when close reports EINTR: it is never retried.
    ::close(fd_);
    // Forgetting the number makes a second close harmless; the system may already have given it to
    // another file.
    fd_ = -1;
}

std::expected<std::size_t, std::string> PipeEnd::read_some(std::span<char> buffer) {
    if (fd_ < 0) return std::unexpected(system_text(EBADF));
    for (;;) {
        // One read may return fewer bytes than asked for. An empty buffer also gives 0, which
        // looks the same as the end of the stream.
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EPIPE) return 0;
        return std::unexpected(system_text(errno));
    }
}

std::expected<void, std::string> PipeEnd::write_all(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(system_text(EBADF));
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        if (put == 0) return std::unexpected(std::string("failed to write whole buffer"));
        // A pipe may take only part of the bytes: if 65536 of 100000 are written, the loop goes on
        // with the remaining 34464. After an error, some bytes may already have been sent.
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

bool PipeEnd::wait_readable(std::chrono::milliseconds limit) {
    if (fd_ < 0) return false;
    pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
    // poll reports a hang-up even though only POLLIN is asked for, so a closed stream counts as
    // readable. A timeout, an interruption and a failure all give false; a negative limit waits
    // without end.
    const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    return ready > 0;
}

SpawnedChild& SpawnedChild::operator=(SpawnedChild&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed before the other one is taken over.
        kill_and_wait();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

void SpawnedChild::kill_and_wait() {
    // kill treats 0 and -1 as groups of processes, so an empty owner must never reach it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid can be reused by an unrelated process, so it must not be signalled
    // again.
    pid_ = -1;
}

std::expected<PipedChild, std::string> spawn_piped_child(const std::filesystem::path& exe,
                                                         const std::vector<std::string>& args,
                                                         std::string_view env_name, std::string_view env_value) {
    if (!exe.is_absolute()) return std::unexpected(system_text(EINVAL));
    ignore_broken_pipes();
    auto input = make_pipe();
    if (!input) return std::unexpected(input.error());
    auto output = make_pipe();
    if (!output) return std::unexpected(output.error());
    auto errors = make_pipe();
    if (!errors) return std::unexpected(errors.error());

    std::vector<std::string> text = {exe.string()};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv = argument_vector(text);
    std::vector<std::string> environment = environment_with(env_name, env_value);
    std::vector<char*> envp = argument_vector(environment);

    SpawnSetup setup;
    // dup2 leaves the copies open across exec; the originals close with it.
    posix_spawn_file_actions_adddup2(&setup.actions, input->read.fd(), STDIN_FILENO);
    // The parent's own copies of the child's ends close when this function returns. If a writing
    // end stayed open here, reading the output would never reach the end of the stream.
    posix_spawn_file_actions_adddup2(&setup.actions, output->write.fd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, errors->write.fd(), STDERR_FILENO);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so the child needs the default action restored
    // explicitly; the set takes effect only with the flag below.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (spawned != 0) return std::unexpected(system_text(spawned));
    // Members are destroyed in reverse order, so the pipes close before the child is killed.
    return PipedChild{.process = SpawnedChild(pid),
                      .input = std::move(input->write),
                      .output = std::move(output->read),
                      .errors = std::move(errors->read)};
}

}  // namespace kestrum::platform
