#pragma once
// Child processes of the program itself: quiet ones watched with a time limit, and ones
// driven over pipes on their three standard streams.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::platform {

// The path of the running executable, or the system's text of why it is not known.
std::expected<std::filesystem::path, std::string> current_executable();

struct QuietChildResult {
    bool started = false;
    // The exit code when the child ended by itself with one; none when it was killed,
    // died of a signal or could not be waited for.
    std::optional<int> exit_code{};
};

// Starts `exe` with `args` (argv[0] is the path), standard input inherited and both
// output streams on the null device, then tests every `poll` whether it has ended; a
// child still running after `limit` is killed.
QuietChildResult run_quiet_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit, std::chrono::milliseconds poll);

// One end of a pipe (or another stream descriptor); closed by its destructor.
class PipeEnd {
public:
    PipeEnd() = default;
    explicit PipeEnd(int fd) : fd_(fd) {}
    PipeEnd(PipeEnd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PipeEnd& operator=(PipeEnd&& other) noexcept;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
    ~PipeEnd() { close(); }

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    // Up to `buffer.size()` bytes; 0 at the end of the stream, where a broken pipe counts
    // as the end too. An interrupted read is repeated.
    std::expected<std::size_t, std::string> read_some(std::span<char> buffer);

    // Writes every byte; a write that takes none is the error "failed to write whole buffer".
    std::expected<void, std::string> write_all(std::string_view bytes);

    // Whether a read would not wait (data or the end of the stream) within `limit`.
    bool wait_readable(std::chrono::milliseconds limit);

private:
    int fd_ = -1;
};

// A started child process. The destructor kills one that was not waited for and reaps it.
class SpawnedChild {
public:
    SpawnedChild() = default;
    explicit SpawnedChild(pid_t pid) : pid_(pid) {}
    SpawnedChild(SpawnedChild&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    SpawnedChild& operator=(SpawnedChild&& other) noexcept;
    SpawnedChild(const SpawnedChild&) = delete;
    SpawnedChild& operator=(const SpawnedChild&) = delete;
    ~SpawnedChild() { kill_and_wait(); }

    pid_t id() const { return pid_; }

    // Ends the child with SIGKILL (the system cannot give it a chosen exit code) and waits
    // for it; nothing happens once it was waited for.
    void kill_and_wait();

private:
    pid_t pid_ = -1;
};

// A child with its three standard streams on pipes: `input` is the parent's writing end of
// the child's standard input, `output` and `errors` the reading ends of its output streams.
struct PipedChild {
    SpawnedChild process;
    PipeEnd input;
    PipeEnd output;
    PipeEnd errors;
};

// Starts the program at the absolute path `exe` with `args` (argv[0] is the path) directly,
// without a shell or a search of PATH, in this process's environment with `env_name` set to
// `env_value` (replacing an inherited value). The parent's pipe ends are not inherited by
// later children. SIGPIPE is ignored in this process from the first start on, so that a
// write to a child that has gone is an error rather than the end of the program; the child
// gets the default action back. Errors: the system's text.
std::expected<PipedChild, std::string> spawn_piped_child(const std::filesystem::path& exe,
                                                         const std::vector<std::string>& args,
                                                         std::string_view env_name, std::string_view env_value);

}  // namespace kestrum::platform
