#pragma once
// Small self-contained helpers of the frame: the image read-back of a GPU copy, moving a
// recording folder, a free file name in a folder, the mean-flow playback clock, the model
// copy for a saved loop, number texts with a dash for missing values, the merge of the
// solver's two step windows, recording and path names, URL percent-encoding, the GPU
// frame-time list and the console line of a notice.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/project/scene_source.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/mesh/placement.hpp"
#include "gpu/gpu.hpp"
#include "gpu/readback.hpp"
#include "platform/window.hpp"

namespace kestrum {

struct Settings;

// The longest the frame waits for an image read-back.
inline constexpr std::chrono::seconds kReadBackLimit{10};

// A tightly packed image, four bytes a pixel (R, G, B, A).
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The rows of an image copy (`padded_bytes_per_row` apart, four bytes a pixel) as RGBA with
// an opaque alpha: the BGRA formats have their first and third bytes swapped.
std::vector<std::uint8_t> rgba_from_rows(std::span<const std::byte> bytes, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t padded_bytes_per_row,
                                         gpu::TextureFormat format);

// Maps the whole buffer holding an image copy, waits for it at most `limit`, and returns
// the image; fails with the wait's error (a time-out among them), the mapping's error or a
// lost completion.
std::expected<RgbaImage, gpu::ReadbackError> read_back_buffer(const gpu::Buffer& buffer, std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint32_t padded_bytes_per_row,
                                                              gpu::TextureFormat format, const gpu::Device& device,
                                                              std::chrono::nanoseconds limit = kReadBackLimit);

// Moves a recording folder to `target`, by renaming it or else by copying and removing it;
// the error text of the first step that fails. An existing target is refused untouched.
std::optional<std::string> copy_recording_folder(const std::filesystem::path& source,
                                                 const std::filesystem::path& target);

// The first of base, base_{first}, … (index 0 stands for the bare base name) for the indices
// first ≤ i < end that does not exist in the folder; none when all do.
std::optional<std::filesystem::path> unique_path_in_folder(const std::filesystem::path& folder,
                                                           std::string_view base, std::uint32_t first,
                                                           std::uint32_t end);

// The mean-flow playback clock.
struct PlaybackClock {
    std::optional<std::chrono::steady_clock::time_point> last_call{};
    double carry = 0.0;
    double total = 0.0;
    bool active = true;
};

// Advances the clock by the time since its last call at `speed_factor` × 0.67 × `base_rate`
// per second, never more than 0.15 × `base_rate` a call; a pause longer than 1.5 s, an
// inactive clock or a cleared `active` flag only drop the carry. Returns the whole position.
std::uint64_t smoothed_rate(PlaybackClock& clock, bool active, double speed_factor, double base_rate,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The mesh's triangles centred on its bounding box, scaled and turned into tunnel axes.
std::vector<std::array<std::array<float, 3>, 3>> copy_model_for_view(const TriangleMesh& mesh, double scale,
                                                                      const Placement& placement);

// "{:.1}" of |x|, or "–" when x is not finite.
std::string format_abs_value(double x);
// "{:.3}" of x, or "–" when x is not finite.
std::string format_value_or_dash(double x);
// The system's message of an I/O error.
std::string format_display_text(const std::error_code& error);

// A range of the solver's steps: how many batches it spans, its first step and its end.
struct StepWindow {
    std::uint64_t count = 0;
    std::uint64_t first = 0;
    double end = 0.0;
};

struct MergedStepWindow {
    std::uint64_t count = 0;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    friend bool operator==(const MergedStepWindow&, const MergedStepWindow&) = default;
};

// One window from the solver's two: the counts added, the later first step and its length
// (end − first, at least 1; the second window's on a tie).
std::optional<MergedStepWindow> merge_step_windows(const std::optional<StepWindow>& a,
                                                   const std::optional<StepWindow>& b);

// The name of a recording: the loaded model file's stem, else "recording".
std::string recording_state_text(const std::optional<std::filesystem::path>& model_path);

// The project copy of a recording: with flow data on and a model loaded, project.wtproj and
// model.stl of the scene (no results, no view state) written into the recording folder
// under the project's name; nothing otherwise. The error is the writer's text.
std::expected<void, std::string> save_project_from_frame(const std::filesystem::path& folder,
                                                         const std::string& project_name,
                                                         const SceneSource* model, const Settings& settings,
                                                         bool record_data);

// Every byte outside A–Z, a–z, 0–9, "-", ".", "_" and "~" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// The GPU times of frames in milliseconds, shared with the thread that sees them finish.
struct FrameTimeList {
    std::mutex mutex;
    std::vector<double> milliseconds;
};

// Appends the time from the submission to now: called when the frame's GPU work is done.
void record_gpu_frame_time(FrameTimeList& list, std::chrono::steady_clock::time_point submitted,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// True for a name that is exactly "temp".
bool is_temp_name(const std::filesystem::path& name);

// True when the state byte is 3 and at least 2 s have passed since `since`.
bool two_seconds_elapsed(std::uint8_t state, const std::optional<std::chrono::steady_clock::time_point>& since,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The path as text, or the fallback when there is none.
std::string owned_path_text(const std::optional<std::filesystem::path>& path, std::string fallback);

// One range of a moving part's triangles in the model: first and last (exclusive).
struct PartRange {
    std::uint64_t part = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// The order of two moving parts: a part of at most `threshold` triangles comes before a
// larger one; otherwise the part whose bounding box has the smaller volume comes first, and
// equal volumes compare equal so that a stable sort keeps their order.
std::weak_ordering moving_part_order(std::uint64_t a, std::uint64_t b, std::span<const PartRange> ranges,
                                     std::span<const Triangle> triangles, std::uint64_t threshold);

// A notice of the window as one console line: "kestrum: ", the title, ": ", then the
// message's non-empty lines joined by " - ".
std::string notice_console_line(std::string_view title, std::string_view message);

}  // namespace kestrum
