/*
 * Starts a solver as a child process and turns its piped text output into the events that the
 * window receives. One thread reads the child's error stream and keeps its last non-blank line;
 * another splits standard output into lines, parses the progress lines and sends them over the
 * channel, asking for a redraw after each event. Requests go the other way, as text lines written
 * to the child's input. When the output ends, its reader waits for the error reader, so that the
 * final stop event can carry the child's last error line. Killing the child is what ends both
 * readers on shutdown.
 */
#include "app/sim/solver_process.hpp"

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/sim/run_setup.hpp"
#include "core/utf8.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::string_view kGridTag = "UI_GRID ";
constexpr std::string_view kBatchTag = "UI_BATCH ";
constexpr std::string_view kProgressError = "Invalid solver progress message.";
constexpr std::string_view kGridError = "Invalid grid report.";

std::expected<double, std::string> float_word(std::string_view word) {
    const auto value = parse_f64_text(word);
    if (!value) return std::unexpected(std::string("invalid float literal"));
    return *value;
}

// Takes the words after the tag: "UI_GRID 2.5 1000 4096" gives a finest cell of 2.5 mm, 1000 cells
// and 4096 GPU bytes. A wrong word count is an error, so a new field has to be added here and in
// the solver's output together.
std::expected<std::optional<SolverEvent>, std::string> grid_report(const std::vector<std::string_view>& values) {
    if (values.size() != 3) return std::unexpected(std::string(kGridError));
    const auto mm = parse_f64_text(values[0]);
    if (!mm) return std::unexpected(std::string("Invalid cell size report."));
    const auto cells = parse_u64_text(values[1]);
    const auto bytes = parse_u64_text(values[2]);
    if (!cells || !bytes) return std::unexpected(std::string(kGridError));
    return SolverEvent{GridReport{.finest_cell_mm = *mm, .cells = *cells, .gpu_bytes = *bytes}};
}

// The words are step, drag, lift, cd and cl, in that order. "UI_BATCH 64 12.5 3.0 0.31 0.07" gives
// step 64, drag 12.5 N, lift 3.0 N, cd 0.31 and cl 0.07.
std::expected<std::optional<SolverEvent>, std::string> batch_done(const std::vector<std::string_view>& values) {
    if (values.size() != 5) return std::unexpected(std::string(kProgressError));
    const auto step = parse_u64_text(values[0]);
    if (!step) return std::unexpected(std::string(kProgressError));
    std::array<double, 4> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const auto value = float_word(values[i + 1]);
        if (!value) return std::unexpected(value.error());
        numbers[i] = *value;
    }
    return SolverEvent{
        BatchDone{.drag_n = numbers[0], .lift_n = numbers[1], .step = *step, .cd = numbers[2], .cl = numbers[3]}};
}

// Reads a stream in chunks into lines until its end, an error or `on_line` says stop;
// `on_chunk_end` is asked after every chunk whether to go on. False when the reading
// stopped for a read error.
template <class OnLine, class OnChunkEnd>
bool read_lines(platform::PipeEnd& stream, LineGatherer& lines, OnLine&& on_line, OnChunkEnd&& on_chunk_end) {
    std::array<char, kReadChunk> buffer{};
    for (;;) {
        const auto got = stream.read_some(buffer);
        if (!got) return false;
        if (*got == 0) break;
        for (LineGatherer::Line& line : lines.feed(std::string_view(buffer.data(), *got))) {
            // A stop asked for by the callback returns true; false is kept for a failed read.
            if (!on_line(line)) return true;
        }
        if (!on_chunk_end()) return true;
    }
    // Text after the last newline still counts as a line when the stream ends normally. After a
    // read error it is dropped.
    if (auto last = lines.finish()) on_line(*last);
    return true;
}

// Everything the output reader does between the lines: send, redraw, stop.
struct OutputReader {
    Sender<SolverEvent>& events;
    RedrawRequest& redraw;
    bool open = true;

    // False when the window has gone.
    bool send(SolverEvent event) {
        open = events.send(std::move(event));
        // The redraw comes after the send, so the event is already queued when the window wakes.
        if (open && redraw) redraw();
        return open;
    }

    // A malformed line stops the run; the reading goes on until the window drops the handle.
    bool take(const LineGatherer::Line& line) {
        if (line.overlong || !is_valid_utf8(line.text)) return fail();
        auto parsed = parse_progress_line(line.text);
        if (!parsed) return send(Stopped{parsed.error()});
        // Ordinary solver output without a progress tag parses to an empty optional and is
        // skipped.
        if (!*parsed) return true;
        return send(std::move(**parsed));
    }

    // A line that cannot be read as text ends the reading with a stop of its own, so that
    // the run does not end as if the child had finished.
    bool fail() {
        send(Stopped{std::string(kProgressError)});
        // With `open` false, read_solver_process_output sends no second stop after this one.
        open = false;
        return false;
    }
};

}  // namespace

// Returns the lines completed by this chunk and keeps the unfinished rest for the next call:
// "a\nb" returns "a" and holds "b". Once a line passes the cap, its further bytes are discarded up
// to the newline, so `pending_` never stays longer than `cap_`.
std::vector<LineGatherer::Line> LineGatherer::feed(std::string_view chunk) {
    std::vector<Line> lines;
    while (!chunk.empty()) {
        const std::size_t end = chunk.find('\n');
        const std::string_view part = chunk.substr(0, end);
        if (!overlong_) {
            // Cannot wrap below zero, since `pending_` is at most `cap_` here. With a cap of 10
            // and 7 bytes pending, a part of 5 leaves room for 3: 4 are appended, the line is
            // marked overlong and the text is cut back to at most 10.
            const std::size_t room = cap_ - pending_.size();
            // The byte after the cap tells whether the cut falls inside a character.
            pending_.append(part.substr(0, room + 1));
            if (part.size() > room) {
                overlong_ = true;
                pending_.resize(utf8_prefix(pending_, cap_).size());
            }
        }
        if (end == std::string_view::npos) break;
        chunk.remove_prefix(end + 1);
        // Looking at `pending_` instead of `part` also catches a carriage return that arrived in
        // the chunk before its newline.
        if (!overlong_ && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        lines.push_back(Line{std::move(pending_), overlong_});
        // A moved-from string has unspecified content, so it is cleared before the next line
        // starts.
        pending_.clear();
        overlong_ = false;
    }
    return lines;
}

std::optional<LineGatherer::Line> LineGatherer::finish() {
    if (pending_.empty() && !overlong_) return std::nullopt;
    Line last{std::move(pending_), overlong_};
    pending_.clear();
    overlong_ = false;
    return last;
}

// Three outcomes: an empty optional for a line without a known tag, an error for a tagged line
// that does not parse, else the event.
std::expected<std::optional<SolverEvent>, std::string> parse_progress_line(std::string_view line) {
    const bool batch = line.starts_with(kBatchTag);
    if (!batch && !line.starts_with(kGridTag)) return std::optional<SolverEvent>();
    std::vector<std::string_view> words = split_unicode_space(line);
    // The tag check guarantees a first word, so the erase is valid even when no values follow.
    words.erase(words.begin());
    return batch ? batch_done(words) : grid_report(words);
}

std::optional<std::string> read_solver_process_errors(platform::PipeEnd errors) {
    LineGatherer lines(kMaxSolverLineBytes);
    std::optional<std::string> last;
    bool readable = true;
    const bool read = read_lines(
        errors, lines,
        [&](LineGatherer::Line& line) {
            // Unreadable text gives up the whole result, including a good line seen earlier. An
            // overlong line, in contrast, is kept in its shortened form.
            if (!is_valid_utf8(line.text)) {
                readable = false;
                return false;
            }
            if (!trim_unicode_space(line.text).empty()) last = std::move(line.text);
            return true;
        },
        [] { return true; });
    errors.close();
    if (!read || !readable) return std::nullopt;
    return last;
}

void read_solver_process_output(platform::PipeEnd output, Sender<SolverEvent> events, RedrawRequest redraw,
                                std::shared_ptr<ErrorReader> errors) {
    LineGatherer lines(kMaxSolverLineBytes);
    OutputReader reader{events, redraw};
    const bool read = read_lines(
        output, lines, [&](const LineGatherer::Line& line) { return reader.take(line); },
        [&] { return !lines.overlong() || reader.fail(); });
    (void)read;
    output.close();
    // `errors->line` is written by the other thread, so it may be read only after this join.
    if (errors->thread.joinable()) errors->thread.join();
    if (!reader.open) return;
    reader.send(Stopped{errors->line.value_or("Solver stopped.")});
}

ChildProcessTransport::ChildProcessTransport(platform::SpawnedChild process, platform::PipeEnd input,
                                             std::thread output_reader)
    : process_(std::move(process)), input_(std::move(input)), output_reader_(std::move(output_reader)) {}

ChildProcessTransport::~ChildProcessTransport() {
    // The kill must precede the join: the output reader blocks on the pipe until the child's end
    // closes.
    process_.kill_and_wait();
    input_.close();
    if (output_reader_.joinable()) output_reader_.join();
}

// Only writes the request; the answer arrives later as an event from the output reader.
std::expected<void, std::string> ChildProcessTransport::request_step() {
    const auto written = input_.write_all("step\n");
    if (!written) return std::unexpected(fmt::format("Solver connection: {}", written.error()));
    return {};
}

std::expected<std::unique_ptr<SolverHandle>, std::string> start_solver_process(const std::filesystem::path& program,
                                                                             std::vector<std::string> args,
                                                                             RedrawRequest redraw) {
    const auto refusal = [&](std::string_view text) {
        return std::unexpected(fmt::format("Could not start {}: {}", program.string(), text));
    };
    auto child = platform::spawn_piped_child(program, args, "KESTRUM_UI_BATCH_PIPE", "1");
    if (!child) return refusal(child.error());
    auto [sender, receiver] = make_channel<SolverEvent>();
    auto errors = std::make_shared<ErrorReader>();
    std::thread output_reader;
    try {
        // The thread gets a plain pointer, because a shared one could make it the last owner of
        // the object that holds and joins it. The output reader's shared copy keeps that object
        // alive until its own join.
        errors->thread = std::jthread([stream = std::move(child->errors), reader = errors.get()]() mutable {
            reader->line = read_solver_process_errors(std::move(stream));
        });
        output_reader = std::thread(read_solver_process_output, std::move(child->output), std::move(sender),
                                    std::move(redraw), errors);
    } catch (const std::system_error& error) {
        // The child goes first, so that a reader already running sees the end of its pipe
        // and the last owner of `errors` can join it.
        child->process.kill_and_wait();
        return refusal(error.code().message());
    }
    auto handle = std::make_unique<SolverHandle>();
    handle->child = std::make_unique<ChildProcessTransport>(std::move(child->process), std::move(child->input),
                                                            std::move(output_reader));
    handle->events = std::move(receiver);
    handle->args = std::move(args);
    return handle;
}

}  // namespace kestrum
