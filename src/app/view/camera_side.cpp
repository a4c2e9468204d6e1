/*
 * Reads a side-view setting of the form "fraction,across,above" and places the orbit camera by it,
 * looking level across the flow at the finest grid box. The text is split and parsed first; the
 * resulting numbers are then turned into a target and distance from the domain's boxes. The report
 * line returned by apply_camera_side can go to print_camera_side_once, which drops immediate
 * repeats.
 */
#include "app/view/camera_side.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <vector>

namespace kestrum {
namespace {

// Tangent of the view's horizontal half-angle.
constexpr double kHalfWidth = 0.364;

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::optional<double> number_of(std::string_view text) {
    text = trimmed(text);
    // from_chars does not accept a leading plus sign.
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0.0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text, so "0.5x" is refused rather than read as 0.5.
    if (text.empty() || error != std::errc() || stop != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> pieces_of(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto comma = text.find(',', start);
        pieces.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return pieces;
        start = comma + 1;
    }
}

template <typename T, std::size_t N>
std::string vector_text(const std::array<T, N>& v) {
    return fmt::format("[{}]", fmt::join(v, ", "));
}

}  // namespace

std::optional<CameraSide> parse_camera_side(std::string_view text) {
    // There is at least one piece even for empty text, so pieces[0] exists.
    const auto pieces = pieces_of(text);
    const auto fraction = number_of(pieces[0]);
    // The negated form refuses NaN along with values out of range.
    if (!fraction || !(*fraction > 0.0 && *fraction <= 1.0)) return std::nullopt;
    CameraSide side;
    side.fraction = *fraction;
    // Only the fraction is required: in "0.5,,0.3" the empty middle piece keeps the default for
    // across, and pieces after the third are ignored.
    if (pieces.size() > 1) side.across = number_of(pieces[1]).value_or(side.across);
    if (pieces.size() > 2) side.above = number_of(pieces[2]).value_or(side.above);
    return side;
}

std::optional<std::string> apply_camera_side(Camera& camera, bool& orthographic, const CameraSide& side,
                                             const ViewDomain& domain, double aspect) {
    if (domain.levels.empty()) return std::nullopt;
    // Relies on the levels being ordered with the finest last.
    const LevelBox& finest = domain.levels.back();
    const double s = domain.scale;
    const auto& o = domain.origin;
    // The finest box fills the share `fraction` of the view's width.
    const double half = finest.size[0] * s * 0.5 / side.fraction;
    // across is the share of the view's width, from the left, at which the box's centre lies;
    // above is the share of its height, from the bottom, for the box's lower face. A box 100 cells
    // long with s = 0.01 and fraction 0.5 gives half = 1; across 0.25 then puts the target 0.5
    // right of the box's centre.
    camera.target[0] = static_cast<float>(s * (0.5 * finest.size[0] + finest.origin[0] - o[0]) +
                                          half * (1.0 - 2.0 * side.across));
    camera.target[1] = static_cast<float>(s * (finest.origin[1] - o[1]) + half / aspect * (1.0 - 2.0 * side.above));
    // A quarter turn puts the eye on the +z side, so +x points right on screen.
    camera.yaw = std::numbers::pi_v<float> / 2.0f;
    camera.pitch = 0.0f;
    // The orthographic view then shows exactly 2 × half across.
    camera.distance = static_cast<float>(half / kHalfWidth);
    // The distance only gives this width while kHalfWidth equals the constant used by the
    // projection in camera.cpp.
    orthographic = true;
    return fmt::format("Camera side: levels {} · finest box lo {} size {} (coarse cells, dx {:.4f} m, center {}) · "
                       "tunnel {} · aspect {:.3f} · half width {:.3f} m · target {}",
                       domain.levels.size(), vector_text(finest.origin), vector_text(finest.size), s, vector_text(o),
                       vector_text(domain.dims), aspect, half, vector_text(camera.target));
}

void print_camera_side_once(const std::string& line) {
    static std::mutex lock;
    static std::optional<std::string> last;
    const std::scoped_lock held(lock);
    // Only the last line is remembered: A, A, B, A prints A, B, A.
    if (last == line) return;
    fmt::print("{}\n", line);
    std::fflush(stdout);
    last = line;
}

}  // namespace kestrum
