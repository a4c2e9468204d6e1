#include "app/shell/automation_outputs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/panels/forces_csv.hpp"
#include "app/project/folder_writes.hpp"
#include "app/record/png_writer.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/batch_jobs.hpp"
#include "app/shell/frame_stats.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/frame_target.hpp"
#include "app/shell/unsaved_work_checks.hpp"
#include "app/shell/window_setup.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/early_mean.hpp"
#include "app/view/time_mean_frame.hpp"
#include "platform/environment.hpp"
#include "platform/file_write.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {
namespace {

// The source columns (or rows) behind output pixel `i` of `out` along an axis of `in`.
std::pair<std::uint32_t, std::uint32_t> source_span(std::uint32_t i, std::uint32_t in, std::uint32_t out) {
    const auto lo = static_cast<std::uint32_t>(std::uint64_t{i} * in / out);
    const auto hi = static_cast<std::uint32_t>(std::uint64_t{i + 1} * in / out);
    return {lo, std::min(in, std::max(lo + 1, hi))};
}

}  // namespace

std::uint32_t preview_height(std::uint32_t width, std::uint32_t height) {
    const double rows = std::round(static_cast<double>(height) * kPreviewWidth / std::max<std::uint32_t>(width, 1));
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(rows));
}

std::vector<std::uint8_t> reduce_to_preview(std::uint32_t width, std::uint32_t height,
                                            std::span<const std::uint8_t> rgba) {
    const std::uint32_t out_h = preview_height(width, height);
    std::vector<std::uint8_t> out(std::size_t{kPreviewWidth} * out_h * 4);
    for (std::uint32_t y = 0; y < out_h; ++y) {
        const auto [y0, y1] = source_span(y, height, out_h);
        for (std::uint32_t x = 0; x < kPreviewWidth; ++x) {
            const auto [x0, x1] = source_span(x, width, kPreviewWidth);
            std::uint64_t sum[3] = {0, 0, 0};
            for (std::uint32_t sy = y0; sy < y1; ++sy) {
                for (std::uint32_t sx = x0; sx < x1; ++sx) {
                    const std::size_t at = (std::size_t{sy} * width + sx) * 4;
                    for (int c = 0; c < 3; ++c) sum[c] += rgba[at + c];
                }
            }
            const std::uint64_t count = std::uint64_t{y1 - y0} * (x1 - x0);
            std::uint8_t* pixel = &out[(std::size_t{y} * kPreviewWidth + x) * 4];
            for (int c = 0; c < 3; ++c) pixel[c] = count ? static_cast<std::uint8_t>(sum[c] / count) : 0;
            pixel[3] = 255;
        }
    }
    return out;
}

}  // namespace kestrum

namespace kestrum {
namespace {

constexpr std::uint32_t kScreenshotFrames = 4;
constexpr std::uint32_t kScreenshotFramesWithOpen = 40;
// How long the playback a screenshot waits for runs before it is taken.
constexpr std::chrono::duration<double> kPlaybackBeforeScreenshot{2.0};
constexpr std::uint32_t kFramesWithRecordingPrompt = 5;

bool run_reached_command_line_state(const AppState& s) {
    const std::uint64_t batches = batches_taken(s);
    if (!s.switch_modes.empty() && s.run_wanted) return false;
    return !(s.start_batches && s.run_wanted && batches < *s.start_batches);
}

bool wheels_settled(const AppState& s) {
    if (s.wheel_search_running) return false;
    return !(s.settings.floor == "2" && s.scene_source && !s.wheel_list);
}

bool playback_ran_long_enough(const AppState& s) {
    return s.playback_started && std::chrono::steady_clock::now() - *s.playback_started >= kPlaybackBeforeScreenshot;
}

// Recordings, the Freeze loop and the exports keep the screenshot back until they end.
bool nothing_else_waits(const AppState& s) {
    if (!s.rec_at) {
        if (s.recording_prompt || s.recording_prompt_answer) return false;
    } else if (s.rec_phase != 3 || s.recording_prompt_answer) {
        return false;
    } else if (is_temp_name(s.rec_at->first)) {
        // A recording left in the temporary folder is shown with its question for a while.
        if (s.recording_prompt_frames < kFramesWithRecordingPrompt) return false;
    } else if (s.recording_prompt) {
        return false;
    }
    if (s.save_at || s.anim_at || s.animation_export) return false;
    // An opened recording is shown playing, as a Freeze loop is.
    if (s.recording_path && !playback_ran_long_enough(s)) return false;
    if (s.freeze_at && !two_seconds_elapsed(s.freeze_phase, s.playback_started)) return false;
    // A time mean that shows something waits for enough samples to look settled.
    return !time_means_hold_screenshot(s.avg_mean.get(), s.early_mean.get());
}

// A --frame-stats measurement that runs, or that starts in this frame with the run's steps,
// prints its lines before the job ends.
bool frame_stats_pending(const AppState& s) {
    if (!s.frame_stats_enabled) return false;
    if (s.frame_stats && s.frame_stats->done) return false;
    if (s.frame_stats && s.frame_stats->start) return true;
    return s.run_info && s.run_info->steps > 0;
}

// In a job file, which job an output line belongs to: ", queue job N" after other facts.
std::string job_suffix(const AppState& s) {
    return s.job_number > 0 ? fmt::format(", queue job {}", s.job_number) : std::string();
}

// The same alone: " (queue job N)".
std::string job_note(const AppState& s) {
    return s.job_number > 0 ? fmt::format(" (queue job {})", s.job_number) : std::string();
}

void write_csv_output(AppState& s) {
    const auto csv = export_forces_csv(s);
    if (!csv) {
        fmt::print(stderr, "CSV failed: no run{}\n", job_note(s));
        s.outputs_failed = true;
        return;
    }
    if (auto written = platform::write_whole_file(*s.csv_path, platform::text_bytes(csv->text)); !written) {
        fmt::print(stderr, "CSV failed: {} ({}{})\n", written.error(), *s.csv_path, job_suffix(s));
        s.outputs_failed = true;
        return;
    }
    fmt::print("CSV written: {} ({})\n", *s.csv_path, csv->file_name);
}

void print_memory_report(const AppState& s) {
    if (!platform::env_present("KESTRUM_MEMREPORT") || !s.graphics) return;
    const auto report = s.graphics->view_device.generate_allocator_report();
    if (!report) return;
    for (const std::string& line : memory_report_lines(*report)) fmt::print("{}\n", line);
}

void print_check_lines(const AppState& s) {
    const GeometryCacheCounters& cache = geometry_cache_counters();
    fmt::print("Check end {} ({}); geometry cache (hits, misses) ({}, {})\n", s.settings.solver_mode.value(),
               status_line(s), cache.hits.load(), cache.misses.load());
    if (s.solver) {
        for (const std::string& arg : s.solver->args) {
            if (arg.size() >= 7 && arg.starts_with("--wheel")) fmt::print("Check run {}\n", arg);
        }
    }
    if (s.setup_summary && *s.setup_summary) {
        const SetupSummary& summary = **s.setup_summary;
        for (const std::string& warning : summary.warnings) fmt::print("Check domain warning: {}\n", warning);
        fmt::print("Check domain details: {}\n", summary.summary);
        fmt::print("Check vram: estimate {} B, solver {} B, cells {}\n", summary.gpu_bytes,
                   s.grid_report ? s.grid_report->gpu_bytes : 0, summary.total_cells);
    }
}

void write_screenshot_output(AppState& s, const std::expected<RgbaImage, std::string>& image) {
    if (!image) {
        fmt::print(stderr, "Screenshot failed: {} ({}{})\n", image.error(), *s.screenshot_path, job_suffix(s));
        s.outputs_failed = true;
        return;
    }
    const std::vector<std::uint8_t> png = encode_png(image->width, image->height, image->pixels);
    if (auto written = platform::write_whole_file(*s.screenshot_path, png); !written) {
        fmt::print(stderr, "Screenshot failed: {} ({}{})\n", written.error(), *s.screenshot_path, job_suffix(s));
        s.outputs_failed = true;
        return;
    }
    fmt::print("Screenshot written: {}\n", *s.screenshot_path);
}

// The error that ended a run or a job is the one it is told with: what fails later on the way
// out (a save of a scene that never opened, say) is a consequence, not the reason.
void keep_first_error(std::optional<std::string>& kept, std::string error) {
    if (!kept) kept = std::move(error);
}

// The window's loop ends after this frame, or after the next one when asked between frames.
void end_the_process(AppState& s) {
    s.exit_requested = true;
    if (s.window) s.window->request_redraw();
}

// The next job of a job file starts, or the process ends. A run that could not open what it
// named (a shown window has taken its screenshot of the notice by now) ends the process with
// its error: no later job starts under it.
void end_job(AppState& s) {
    if (s.exit_error) return end_the_process(s);
    start_next_queue_job(s);
}

void report_preview_failure(const std::string& reason) { fmt::print(stderr, "preview.png failed: {}\n", reason); }

// The run that --start asked for ended with an error (refused settings, a stopped or
// diverged solver): the reason goes to standard error, where the failure is looked for.
void report_failed_run(AppState& s) {
    if (!s.start_batches || !s.last_error) return;
    fmt::print(stderr, "Run failed: {}{}\n", *s.last_error, job_note(s));
    s.outputs_failed = true;
}

}  // namespace

ScreenshotReadback record_screenshot_copy(const gpu::Device& device, gpu::CommandEncoder& encoder,
                                          const FrameTarget& target) {
    ScreenshotReadback r;
    r.bytes_per_row = gpu::padded_bytes_per_row(target.width, target.format);
    r.width = target.width;
    r.height = target.height;
    r.format = target.format;
    r.buffer = device.create_buffer({"screenshot readback", std::uint64_t{r.bytes_per_row} * r.height,
                                     gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    encoder.copy_texture_to_buffer({target.texture, 0, {}, gpu::TextureAspect::All},
                                   {r.buffer, {0, r.bytes_per_row, std::nullopt}}, {r.width, r.height, 1});
    return r;
}

std::expected<RgbaImage, std::string> read_back_screenshot(const ScreenshotReadback& r, const gpu::Device& device) {
    // The copy waits behind the solver's batches already on the queue, which on the software
    // driver can take minutes; the limit only guards against a GPU that never finishes.
    constexpr std::chrono::seconds kScreenshotLimit{300};
    auto image = read_back_buffer(r.buffer, r.width, r.height, r.bytes_per_row, r.format, device, kScreenshotLimit);
    if (!image) return std::unexpected(gpu::message(image.error()));
    return std::move(*image);
}

std::vector<std::string> memory_report_lines(const gpu::AllocatorReport& report) {
    struct Group {
        std::string name;
        std::uint64_t bytes = 0;
        std::uint64_t count = 0;
    };
    std::map<std::string, Group> by_name;
    for (const gpu::AllocationReportEntry& entry : report.allocations) {
        std::string name;
        for (char c : entry.name) {
            if (c < '0' || c > '9') name += c;
        }
        Group& g = by_name[name];
        g.name = name;
        g.bytes += entry.size;
        ++g.count;
    }
    std::vector<Group> groups;
    for (auto& [name, group] : by_name) groups.push_back(std::move(group));
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.bytes > b.bytes; });

    constexpr double kMb = 1e6;
    constexpr std::size_t kMostGroups = 40;
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Check memreport total allocated {:.1f} MB, reserved {:.1f} MB",
                                static_cast<double>(report.total_allocated_bytes) / kMb,
                                static_cast<double>(report.total_reserved_bytes) / kMb));
    for (std::size_t i = 0; i < std::min(groups.size(), kMostGroups); ++i) {
        lines.push_back(fmt::format("Check memreport {:9.1f} MB  x{:4} {}", static_cast<double>(groups[i].bytes) / kMb,
                                    groups[i].count, groups[i].name));
    }
    return lines;
}

bool end_of_run_outputs_asked(const AppState& s) {
    // Without a screenshot, a --start run that asked for its forces ends once its batches
    // are done.
    return s.screenshot_path || (s.csv_path && s.start_batches);
}

bool end_of_run_due(AppState& s) {
    if (s.job_frames < std::numeric_limits<std::uint32_t>::max()) ++s.job_frames;
    if (!end_of_run_outputs_asked(s)) return false;
    if (s.job_frames < (s.open_target_given ? kScreenshotFramesWithOpen : kScreenshotFrames)) return false;
    // A shown run that could not open what it named waits for nothing more than the notice on
    // its screenshot: no run, recording or check will come.
    if (s.exit_error) return !s.exit_requested;
    if (check_lines_pending(s) || frame_stats_pending(s)) return false;
    return wheels_settled(s) && run_reached_command_line_state(s) && nothing_else_waits(s);
}

void end_job_after_check_runs(AppState& s) {
    if (end_of_run_outputs_asked(s) || !open_check_runs_finished(s)) return;
    // Done with: the next job starts without them.
    s.check_new.reset();
    s.check_new_save = false;
    s.ask_close.reset();
    end_job(s);
}

void end_unattended_run(AppState& s, std::string error) {
    // The rest of the frame still runs on the job's scene: the next job starts at its end.
    if (s.job_number > 1) {
        keep_first_error(s.job_error, std::move(error));
        if (s.window) s.window->request_redraw();
        return;
    }
    keep_first_error(s.exit_error, std::move(error));
    end_the_process(s);
}

bool end_failed_queue_job(AppState& s) {
    const std::optional<std::string> error = std::exchange(s.job_error, std::nullopt);
    if (!error) return false;
    report_failed_job(s, *error);
    start_next_queue_job(s);
    return true;
}

void report_failed_output(AppState& s, const std::string& failure) {
    if (s.job_number > 0) fmt::print(stderr, "Queue job {} failed: {}\n", s.job_number, failure);
    else fmt::print(stderr, "{}\n", failure);
    std::fflush(stderr);
    s.outputs_failed = true;
}

void fail_startup_open(AppState& s, std::string error) {
    if (s.hidden || !s.screenshot_path) return end_unattended_run(s, std::move(error));
    keep_first_error(s.exit_error, std::move(error));
}

void write_end_of_run_outputs(AppState& s, const std::optional<std::expected<RgbaImage, std::string>>& screenshot) {
    std::fflush(stdout);
    // A run whose project or model could not be opened was never started: its error says why.
    if (!s.exit_error) report_failed_run(s);
    // A run whose project or model could not be opened has no forces to write.
    if (s.csv_path && !s.exit_error) write_csv_output(s);
    print_memory_report(s);
    print_check_lines(s);
    if (s.screenshot_path) {
        write_screenshot_output(s, screenshot ? *screenshot
                                              : std::expected<RgbaImage, std::string>(std::unexpected("no image")));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    end_job(s);
}

void finish_project_preview(AppState& s, bool screenshot_was_due, const FrameReadBack& read_back) {
    const std::optional<std::string> folder = std::exchange(s.project_preview_request, std::nullopt);
    if (!folder || screenshot_was_due || !read_back) return;
    const std::expected<RgbaImage, std::string> frame = read_back();
    if (!frame) {
        fmt::print(stderr, "preview.png failed: {}\n", frame.error());
        return;
    }
    const std::vector<std::uint8_t> pixels = reduce_to_preview(frame->width, frame->height, frame->pixels);
    std::vector<std::uint8_t> png = encode_png(kPreviewWidth, preview_height(frame->width, frame->height), pixels);
    // Replaced whole, as the project's pair is, inside the folder's lock: a full disk or a kill
    // keeps the earlier preview instead of a truncated one.
    const std::filesystem::path file = std::filesystem::path(*folder) / "preview.png";
    const auto write = [file, png = std::move(png)] {
        if (auto written = platform::replace_whole_file(file, png); !written) report_preview_failure(written.error());
    };
    write_in_folder(s.folder_writes, {{*folder}, write, report_preview_failure});
}

}  // namespace kestrum
