/*
 * Collects helpers for the frame loop: reading images back, moving recordings and choosing free
 * names, pacing playback, placing the model, ordering its parts and making display texts. Most
 * work on their arguments alone; smoothed_rate and record_gpu_frame_time keep their state in
 * objects the caller passes in. read_back_buffer checks the sizes that rgba_from_rows relies on,
 * and moving_part_order builds on the triangle counts and box volumes computed just above it.
 */
#include "app/shell/frame_utilities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/project/json.hpp"
#include "app/project/model_import.hpp"
#include "app/project/project_folder.hpp"
#include "app/project/stamps_and_copy.hpp"
#include "core/decimal_text.hpp"
#include "core/saturating_cast.hpp"

namespace kestrum {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDash = "\u2013";
// A longer gap between two calls of smoothed_rate counts as a pause, so playback does not try to
// catch up after it.
constexpr double kLongestPauseSeconds = 1.5;

bool is_bgra(gpu::TextureFormat format) {
    return format == gpu::TextureFormat::Bgra8Unorm || format == gpu::TextureFormat::Bgra8UnormSrgb;
}

std::uint64_t window_length(const StepWindow& w) {
    // The length is at least 1, even when the end lies before the first step. First 100 and end
    // 120.7 give 20.
    return truncate_to_u64(std::max(w.end - static_cast<double>(w.first), 1.0));
}

bool unreserved(unsigned char c) {
    // Explicit ranges keep the result independent of the locale, and bytes above 127 are always
    // encoded.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::vector<std::uint8_t> rgba_from_rows(std::span<const std::byte> bytes, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t padded_bytes_per_row,
                                         gpu::TextureFormat format) {
    const bool swap = is_bgra(format);
    std::vector<std::uint8_t> out;
    // Widening before the multiplication keeps large images from overflowing 32 bits.
    out.reserve(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Rows start at multiples of the padded length, so the padding is skipped: 100 pixels take
        // 400 bytes, and with rows padded to 512 row 2 starts at byte 1024.
        const std::size_t row = std::size_t{y} * padded_bytes_per_row;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t p = row + std::size_t{x} * 4;
            const auto byte = [&](std::size_t i) { return std::to_integer<std::uint8_t>(bytes[p + i]); };
            out.push_back(byte(swap ? 2 : 0));
            out.push_back(byte(1));
            out.push_back(byte(swap ? 0 : 2));
            // The stored alpha is dropped and each pixel becomes opaque.
            out.push_back(255);
        }
    }
    return out;
}

std::expected<RgbaImage, gpu::ReadbackError> read_back_buffer(const gpu::Buffer& buffer, std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint32_t padded_bytes_per_row,
                                                              gpu::TextureFormat format, const gpu::Device& device,
                                                              std::chrono::nanoseconds limit) {
    auto bytes = gpu::read_buffer_blocking_within(device, gpu::BufferSlice{buffer, 0, 0}, limit);
    if (!bytes) return std::unexpected(bytes.error());
    // A buffer too small for the image would be read past its end.
    const std::size_t needed =
        height == 0 ? 0 : std::size_t{height - 1} * padded_bytes_per_row + std::size_t{width} * 4;
    // The last row needs only its pixels, not its padding: width 100, height 3 and 512 bytes per
    // row need 2 × 512 + 400 = 1424 bytes. Rows shorter than their pixels are refused too, since
    // they would overlap.
    if (bytes->size() < needed || padded_bytes_per_row < std::size_t{width} * 4)
        return std::unexpected(gpu::MappedRangeError::OutOfRange);
    return RgbaImage{width, height, rgba_from_rows(*bytes, width, height, padded_bytes_per_row, format)};
}

std::optional<std::string> copy_recording_folder(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    // exists() follows links, so a link whose target is gone is found only by the second test.
    if (fs::exists(target, ec) || fs::is_symlink(target, ec))
        return fmt::format("{} already exists", target.string());
    if (target.has_parent_path()) {
        // A rename does not create missing parent folders.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return ec.message();
    }
    fs::rename(source, target, ec);
    if (!ec) return std::nullopt;
    // Across file systems a rename fails: copy the tree, then remove the original.
    if (auto copied = copy_folder_recursive(source, target); !copied) return copied.error();
    // The original goes only after the whole copy succeeded. An error text from this step means
    // that the target is complete but something of the source may remain.
    fs::remove_all(source, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

std::optional<fs::path> unique_path_in_folder(const fs::path& folder, std::string_view base, std::uint32_t first,
                                              std::uint32_t end) {
    for (std::uint32_t i = first; i < end; ++i) {
        // Number 0 stands for the bare name: base "run" from 0 tries "run", "run_1", "run_2" and
        // so on, with `end` itself excluded.
        const fs::path candidate = folder / (i == 0 ? std::string(base) : fmt::format("{}_{}", base, i));
        std::error_code ec;
        (void)fs::symlink_status(candidate, ec);
        if (ec) return candidate;
    }
    return std::nullopt;
}

std::uint64_t smoothed_rate(PlaybackClock& clock, bool active, double speed_factor, double base_rate,
                            std::chrono::steady_clock::time_point now) {
    const double dt = clock.last_call ? std::chrono::duration<double>(now - *clock.last_call).count() : 0.0;
    // Updated on inactive calls too, so the time spent inactive is not counted when playback
    // resumes.
    clock.last_call = now;
    if (!active || !clock.active || dt > kLongestPauseSeconds) {
        // A pause drops the backlog but keeps the total, so the returned position never jumps
        // back.
        clock.carry = 0.0;
    } else {
        const double rate = std::max(speed_factor * 0.67 * base_rate, 0.0);
        const double g = dt * rate + clock.carry;
        // One call advances by at most 0.15 × base_rate, and the rest waits in carry. With base
        // rate 100, speed 1 and dt 0.5 the rate is 67 and g is 33.5: 15 is taken and 18.5 carried.
        // At dt 0.1, g is 6.7 and is taken whole.
        const double take = std::isnan(g) ? 0.15 * base_rate : std::min(0.15 * base_rate, g);
        // The backlog is limited to one second's worth at the current rate, so a slow stretch
        // cannot pile up without bound.
        clock.carry = std::min(rate, std::max(0.0, g - take));
        clock.total += take;
    }
    // The result is the running total, not the advance of this call; the fraction cut off here
    // stays in clock.total.
    return truncate_to_u64(clock.total);
}

std::vector<std::array<std::array<float, 3>, 3>> copy_model_for_view(const TriangleMesh& mesh, double scale,
                                                                      const Placement& placement) {
    std::vector<std::array<std::array<float, 3>, 3>> out;
    if (mesh.triangles.empty()) return out;
    std::array<double, 3> centre{};
    // The middle of the bounding box becomes the origin, so the model turns and scales about its
    // own centre.
    for (int a = 0; a < 3; ++a) centre[a] = (double{mesh.min[a]} + double{mesh.max[a]}) * 0.5;
    out.reserve(mesh.triangles.size());
    for (const Triangle& t : mesh.triangles) {
        std::array<std::array<float, 3>, 3> placed{};
        for (int k = 0; k < 3; ++k)
            for (int r = 0; r < 3; ++r) {
                double sum = 0.0;
                // Row r of the axes gives output coordinate r. With unit axes, scale 0.5 and a box
                // from (0,0,0) to (4,2,2), the corner (4,2,2) lands at (1, 0.5, 0.5).
                for (int a = 0; a < 3; ++a) sum += placement.axes[r][a] * (double{t.v[k][a]} - centre[a]);
                placed[k][r] = static_cast<float>(scale * sum);
            }
        out.push_back(placed);
    }
    return out;
}

std::string format_abs_value(double x) {
    // NaN and infinities show as a dash; -12.34 shows as "12.3".
    if (!std::isfinite(x)) return kDash;
    return fixed_decimals(std::abs(x), 1);
}

std::string format_value_or_dash(double x) {
    if (!std::isfinite(x)) return kDash;
    return fixed_decimals(x, 3);
}

std::string format_display_text(const std::error_code& error) { return error.message(); }

std::optional<MergedStepWindow> merge_step_windows(const std::optional<StepWindow>& a,
                                                   const std::optional<StepWindow>& b) {
    if (!a && !b) return std::nullopt;
    if (!b) return MergedStepWindow{a->count, a->first, window_length(*a)};
    if (!a) return MergedStepWindow{b->count, b->first, window_length(*b)};
    // The counts add up, but the position and length come from the window that starts later, and b
    // wins a tie. Windows 100 to 150 with count 50 and 120 to 180 with count 60 give count 110,
    // first 120 and length 60.
    const StepWindow& later = a->first > b->first ? *a : *b;
    return MergedStepWindow{a->count + b->count, later.first, window_length(later)};
}

std::string recording_state_text(const std::optional<fs::path>& model_path) {
    // A path ending in a separator has no file name and gets the general text; "runs/car.stl"
    // gives "car".
    if (!model_path || !model_path->has_filename()) return "recording";
    return utf8_lossy(model_path->stem().string());
}

std::expected<void, std::string> save_project_from_frame(const fs::path& folder, const std::string& project_name,
                                                         const SceneSource* model, const Settings& settings,
                                                         bool record_data) {
    // Having nothing to save counts as success, so the caller sees an error only when writing was
    // tried.
    if (!record_data || model == nullptr) return {};
    ProjectFolderWrite input;
    input.folder = folder;
    input.project_name = project_name;
    take_scene_model(input, *model);
    return write_project_files(settings, std::move(input));
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        // Plain char may be signed, and a negative value would not format as two hex digits. A
        // space becomes "%20" and a UTF-8 "é" becomes "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

void record_gpu_frame_time(FrameTimeList& list, std::chrono::steady_clock::time_point submitted,
                           std::chrono::steady_clock::time_point now) {
    const double ms = std::chrono::duration<double, std::milli>(now - submitted).count();
    // Callbacks may append from another thread while the window thread copies the list, so both
    // sides take this mutex.
    std::lock_guard lock(list.mutex);
    list.milliseconds.push_back(ms);
}

// The whole path is compared, not its last part, so "runs/temp" does not match.
bool is_temp_name(const fs::path& name) { return utf8_lossy(name.string()) == "temp"; }

bool two_seconds_elapsed(std::uint8_t state, const std::optional<std::chrono::steady_clock::time_point>& since,
                         std::chrono::steady_clock::time_point now) {
    // Exactly two seconds already count; without a start time the answer is false.
    return state == 3 && since && now - *since >= std::chrono::seconds(2);
}

std::string owned_path_text(const std::optional<fs::path>& path, std::string fallback) {
    if (!path) return fallback;
    return utf8_lossy(path->string());
}

namespace {

std::uint64_t part_triangle_count(std::uint64_t part, std::span<const PartRange> ranges) {
    std::uint64_t sum = 0;
    // Ranges exclude `last`, and one part may own several: 0 to 10 and 30 to 35 give 15. The
    // comparison keeps an inverted range from wrapping the unsigned difference.
    for (const PartRange& range : ranges)
        if (range.part == part && range.last > range.first) sum += range.last - range.first;
    return sum;
}

// The volume of the box around every vertex of the part's ranges; coordinates that are not
// a number are passed over and a missing or flat extent counts as 0.
double part_box_volume(std::uint64_t part, std::span<const PartRange> ranges, std::span<const Triangle> triangles) {
    // The box starts inverted, so the first vertex sets both bounds. If no vertex is found, each
    // extent is minus infinity and the volume becomes 0.
    std::array<double, 3> lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::infinity()};
    std::array<double, 3> hi{-lo[0], -lo[1], -lo[2]};
    for (const PartRange& range : ranges) {
        if (range.part != part) continue;
        // Ranges may reach past the triangle list, so the end is cut to its size.
        const std::uint64_t end = std::min<std::uint64_t>(range.last, triangles.size());
        for (std::uint64_t t = range.first; t < end; ++t)
            for (const auto& v : triangles[t].v)
                for (int a = 0; a < 3; ++a) {
                    if (std::isnan(v[a])) continue;
                    lo[a] = std::min(lo[a], double{v[a]});
                    hi[a] = std::max(hi[a], double{v[a]});
                }
    }
    double volume = 1.0;
    for (int a = 0; a < 3; ++a) volume *= std::max(hi[a] - lo[a], 0.0);
    return volume;
}

}  // namespace

std::weak_ordering moving_part_order(std::uint64_t a, std::uint64_t b, std::span<const PartRange> ranges,
                                     std::span<const Triangle> triangles, std::uint64_t threshold) {
    const bool a_small = part_triangle_count(a, ranges) <= threshold;
    const bool b_small = part_triangle_count(b, ranges) <= threshold;
    // Parts with at most `threshold` triangles come first whatever their size, and volume decides
    // only within a group. With threshold 100, a part of 80 triangles and volume 5 comes before
    // one of 500 triangles and volume 1.
    if (a_small != b_small) return a_small ? std::weak_ordering::less : std::weak_ordering::greater;
    // strong_order ranks NaN as well, which an infinite extent times a flat one produces; a plain
    // comparison would leave such parts unordered.
    const std::strong_ordering by_volume =
        std::strong_order(part_box_volume(a, ranges, triangles), part_box_volume(b, ranges, triangles));
    return by_volume;
}

// Joins the non-empty lines of the message into one: title "Export" with "Disk full", an empty
// line and "Free some space" gives "kestrum: Export: Disk full - Free some space".
std::string notice_console_line(std::string_view title, std::string_view message) {
    std::string line = fmt::format("kestrum: {}:", title);
    std::string_view separator = " ";
    while (!message.empty()) {
        const std::size_t end = std::min(message.find('\n'), message.size());
        const std::string_view part = message.substr(0, end);
        // The last line has no break after it, so the step past the break is limited to what is
        // left; removing more than the size is undefined.
        message.remove_prefix(std::min(end + 1, message.size()));
        if (part.empty()) continue;
        line += separator;
        line += part;
        separator = " - ";
    }
    return line;
}

}  // namespace kestrum
