#pragma once
// The separate solver executable as a transport of a run: the child is started with the
// run's argument list, asked for each batch with one "step" line on its standard input, and
// its progress lines on standard output become the same events the solver thread sends.
// Two reader threads per child, one per output stream; the handle's drop kills the child
// and joins them.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/sim/solver_handle.hpp"
#include "app/sim/solver_thread.hpp"
#include "platform/child_process.hpp"

namespace kestrum {

// The longest line a reader gathers: a longer progress line is a protocol failure, a longer
// error line keeps its start.
inline constexpr std::size_t kMaxSolverLineBytes = 64 * 1024;

// The `ChildProcess` transport: the child and the writing end of its standard input. The
// output reader owns the error reader and joins it before it ends.
class ChildProcessTransport {
public:
    ChildProcessTransport(platform::SpawnedChild process, platform::PipeEnd input, std::thread output_reader);
    ChildProcessTransport(const ChildProcessTransport&) = delete;
    ChildProcessTransport& operator=(const ChildProcessTransport&) = delete;
    // Kills the child, closes its input, reaps it and joins the readers, which end with
    // their pipes.
    ~ChildProcessTransport();

    // One batch request: "step\n". Errors: "Solver connection: {}" with the system's text.
    std::expected<void, std::string> request_step();

    pid_t process_id() const { return process_.id(); }

private:
    platform::SpawnedChild process_;
    platform::PipeEnd input_;
    std::thread output_reader_;
};

// Gathers lines from chunks of a stream: "\n" ends a line and a "\r" before it goes. A
// line longer than the cap keeps its first `cap` bytes and is marked overlong.
class LineGatherer {
public:
    explicit LineGatherer(std::size_t cap) : cap_(cap) {}

    struct Line {
        std::string text;
        bool overlong = false;
    };

    // The lines that end in `chunk`, in order. An overlong line is cut at a character
    // boundary.
    std::vector<Line> feed(std::string_view chunk);
    // The last line when the stream ended without a line feed.
    std::optional<Line> finish();
    // Whether the line being gathered is past the cap already.
    bool overlong() const { return overlong_; }

private:
    std::size_t cap_;
    std::string pending_;
    bool overlong_ = false;
};

// What one line of the child's standard output means: an event, nothing (another line) or
// the text that stops the run.
std::expected<std::optional<SolverEvent>, std::string> parse_progress_line(std::string_view line);

// Thread body: reads the child's standard error to its end and gives its last line that is
// not blank; none without one or when the stream could not be read.
std::optional<std::string> read_solver_process_errors(platform::PipeEnd errors);

// The thread reading the child's standard error and the line it found; the thread is
// joined before `line` is read, at the latest by the destructor.
struct ErrorReader {
    std::jthread thread;
    std::optional<std::string> line;
};

// Thread body: reads the child's standard output, sends its events with a redraw after
// each, and at the end joins the error reader and sends `Stopped` with its line or "Solver
// stopped.".
void read_solver_process_output(platform::PipeEnd output, Sender<SolverEvent> events, RedrawRequest redraw,
                                std::shared_ptr<ErrorReader> errors);

// Starts `program` with `args` and KESTRUM_UI_BATCH_PIPE=1, and the readers of its output.
// Errors: "Could not start {program}: {system text}".
std::expected<std::unique_ptr<SolverHandle>, std::string> start_solver_process(const std::filesystem::path& program,
                                                                             std::vector<std::string> args,
                                                                             RedrawRequest redraw);

}  // namespace kestrum
