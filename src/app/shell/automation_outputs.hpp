#pragma once
// What an unattended run leaves behind when its frame ends: the screenshot test of every
// frame, the project preview, the forces CSV, the Check lines, the screenshot file, the
// frame statistics of `--frame-stats`, then the next job or the exit.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "app/shell/frame_utilities.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

// Rows of the project preview for a w × h frame (640 columns wide).
inline constexpr std::uint32_t kPreviewWidth = 640;
std::uint32_t preview_height(std::uint32_t width, std::uint32_t height);

// The preview: 640 × preview_height pixels, each the integer mean of its source box per
// colour channel, alpha 255.
std::vector<std::uint8_t> reduce_to_preview(std::uint32_t width, std::uint32_t height,
                                            std::span<const std::uint8_t> rgba);

}  // namespace kestrum

namespace kestrum {

struct AppState;
struct FrameTarget;

// The "screenshot readback" buffer of a frame and the layout of the image in it: rows of the
// width × 4 bytes rounded up to a multiple of 256.
struct ScreenshotReadback {
    gpu::Buffer buffer;
    std::uint32_t bytes_per_row = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    gpu::TextureFormat format = gpu::TextureFormat::Undefined;
};

// Makes the buffer and records the copy of the whole target into it; the caller records it
// as the encoder's last command.
ScreenshotReadback record_screenshot_copy(const gpu::Device& device, gpu::CommandEncoder& encoder,
                                          const FrameTarget& target);

// Waits for the copy and returns the image, or the error as text.
std::expected<RgbaImage, std::string> read_back_screenshot(const ScreenshotReadback& readback,
                                                           const gpu::Device& device);

// Whether the job ends with end-of-run outputs: a screenshot path, or a CSV path and a
// --start batch count.
bool end_of_run_outputs_asked(const AppState& state);

// Counts the frame of the job (first), then tells whether the job ends in it with its
// end-of-run outputs: outputs asked for, the job's 4th frame (40th with --open), no check run
// or frame measurement with lines still to print, no wheel search, the run at the state the
// command line asked for, and no recording, Freeze loop or export still waiting; a shown run
// that could not open what it named (fail_startup_open) waits only for its 4th frame. Called
// at the start of the frame, before the frame's check lines.
bool end_of_run_due(AppState& state);

// A job without end-of-run outputs whose check runs (--check-new, --ask-close) have printed
// their lines ends: the next job of a job file starts, or the program exits.
void end_job_after_check_runs(AppState& state);

// Ends an unattended run that cannot go on: `error` is printed as the process's error, unless
// the run already ends with an earlier one, and the exit code is 1. A later job of a job file
// fails alone instead: at the frame's end (end_failed_queue_job) its failure line, the first
// of the job, is printed and the next job starts.
void end_unattended_run(AppState& state, std::string error);

// A later queued job that end_unattended_run failed: "Queue job N failed: …" on standard
// error and the next job (or the exit); true then, when the frame writes no other output.
bool end_failed_queue_job(AppState& state);

// An output that the run could not write (a project `--save-at` saves, the recording `--rec`
// asked for): `failure` on standard error, as "Queue job N failed: …" in a job file, and the
// exit code 1; the run goes on to its other outputs.
void report_failed_output(AppState& state, const std::string& failure);

// A start-up project or model that cannot be opened, in a run that ends by itself: a hidden
// run, or one without a screenshot, ends at once with `error`; a shown window still takes the
// screenshot it was asked for, which shows the notice that says why, writes no CSV, starts no
// run and then ends with `error` and the exit code 1, starting none of the later jobs of a job
// file. The first error that ends a run is the one it ends with: a later one never replaces it.
void fail_startup_open(AppState& state, std::string error);

// The "Check memreport" lines of an allocator report: the totals, then at most 40 groups of
// allocations whose names are equal once their digits are removed, largest first.
std::vector<std::string> memory_report_lines(const gpu::AllocatorReport& report);

// The outputs of the frame that ends the job, in order: the reason of a failed --start run
// on standard error, the forces CSV, the memory report (with KESTRUM_MEMREPORT set), the
// Check lines, the screenshot file when one was asked (`screenshot` is its image); then the
// next job of a job file, or the exit (always the exit after a start-up open that failed). A failed output, or a run that `--start` asked for
// and that ended with an error, makes the exit code 1.
void write_end_of_run_outputs(AppState& state,
                              const std::optional<std::expected<RgbaImage, std::string>>& screenshot);

// Reads the frame back for the caller; none when the frame made no read-back buffer.
using FrameReadBack = std::function<std::expected<RgbaImage, std::string>()>;

// Takes the pending project preview (cleared in every case). When the frame rendered for it
// alone (no screenshot was due) and has a read-back, preview.png goes into the requested
// folder, or waits in the folder writes while another program saves into it; a failure
// prints "preview.png failed: …" on standard error.
void finish_project_preview(AppState& state, bool screenshot_was_due, const FrameReadBack& read_back);

}  // namespace kestrum
