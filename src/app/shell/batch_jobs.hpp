#pragma once
// Batch job files: one process runs a series of unattended jobs, one a line. A line holds the
// words of a command line separated by TABs, plus "ENV:NAME=VALUE" words that set environment
// variables for that job alone. `--queue` reads the file inside the command-line parse and
// runs the first job at once; the frame starts each further job once the previous one has
// written its end-of-run outputs.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_state.hpp"

namespace kestrum {

// A job file read whole, taken one line at a time. Lines end at LF; a CR right before it (or
// at the end of the last line) is dropped.
struct QueueLines {
    std::string_view text;
    std::size_t at = 0;
};

// The next job of the file: each line is trimmed of Unicode white space; empty lines and lines
// beginning with "#" are skipped; any other line is split at every TAB into its words (empty
// words kept). None once the lines are exhausted.
std::optional<std::vector<std::string>> queue_job_lines(QueueLines& lines);

// How deep job files may name job files inside one another (a file queueing itself).
inline constexpr std::uint32_t kQueueNestingLimit = 16;

// `--queue FILE`: reads the file (UTF-8), makes its jobs the queue and runs the first as job 1.
// Named by a job of a queue, the file's jobs go in that job's place, before the rest of the
// queue, one level deeper. Its error is the error of the whole parse (of that job).
std::expected<void, std::string> run_queue_file(AppState& state, std::string_view file);

// Removes the variables of the previous job, sets this job's "ENV:" variables, prints
// "Queue job {}: {}" and applies the other words as a command line.
std::expected<void, std::string> run_queue_job(AppState& state, const std::vector<std::string>& job);

// "Queue job N failed: {error}" on standard error; the process's exit code becomes 1.
void report_failed_job(AppState& state, std::string_view error);

// After the end-of-run outputs: the exit when no job remains, else the next job from a clean
// scene. A failing job is reported on standard error and the one after it follows at once.
void start_next_queue_job(AppState& state);

}  // namespace kestrum
