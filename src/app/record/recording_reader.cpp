/*
 * Parses the text of recording.json into frames, level dimensions, interval and frame size, and
 * reads step numbers out of frame file names. It is lenient by design of its checks: only text
 * that does not parse is an error, while unusable frames or levels are dropped and absent members
 * keep their defaults. Numbers arrive as doubles and are saturated into integer types, and a
 * frame's file must pass a path check before the frame is accepted.
 */
#include "app/record/recording_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace kestrum {
namespace {

// The number converted toward zero and saturated at the type's ends; NaN gives 0.
template <class Integer>
Integer saturated(double value) {
    if (std::isnan(value)) return 0;
    constexpr double lowest = static_cast<double>(std::numeric_limits<Integer>::lowest());
    // 2^64 and 2^63 are exact doubles; anything at or above them saturates.
    constexpr double beyond = static_cast<double>(std::numeric_limits<Integer>::max()) + 1.0;
    // Both ends are settled before the cast, which would be undefined out of range. For 32
    // unsigned bits, -3 gives 0, 12.9 gives 12 and 5e9 gives 4,294,967,295.
    if (value <= lowest) return std::numeric_limits<Integer>::lowest();
    if (value >= beyond) return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(value);
}

// Absent, null and non-numeric members all give NaN, which reverses the null written for a
// non-finite force.
double number_or_nan(const JsonValue& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    const double* number = value ? value->as_number() : nullptr;
    return number ? *number : std::numeric_limits<double>::quiet_NaN();
}

const double* number_member(const JsonValue& root, std::string_view key) {
    const JsonValue* value = json_object_get(root, key);
    return value ? value->as_number() : nullptr;
}

}  // namespace

// Checks the text alone, part by part between slashes: "frames/f_000000001.bin" passes, while
// "/a", "../a", "a//b" and "a/" are refused.
bool is_inside_recording(std::string_view file) {
    if (file.empty() || file.front() == '/') return false;
    for (std::size_t start = 0;;) {
        const std::size_t end = file.find('/', start);
        // For the last part `end` is npos, which as a length takes the rest of the text.
        const std::string_view part = file.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::optional<RecordingFrame> recording_frame_from_json(const JsonValue& element) {
    if (!element.as_object()) return std::nullopt;
    const JsonValue* file = json_object_get(element, "file");
    const std::string* text = file ? file->as_string() : nullptr;
    // A frame without a usable path or a numeric step is dropped whole, since it could be neither
    // loaded nor placed in time.
    if (!text || !is_inside_recording(*text)) return std::nullopt;
    const double* step = number_member(element, "step");
    if (!step) return std::nullopt;
    RecordingFrame frame;
    frame.file = *text;
    frame.step = saturated<std::int64_t>(*step);
    // Set even when no force member is present; the values are then NaN, which the label shows as
    // dashes and the chart history treats as it does a frame without forces.
    frame.forces = true;
    frame.cd = number_or_nan(element, "cd");
    frame.cl = number_or_nan(element, "cl");
    frame.drag_n = number_or_nan(element, "dragN");
    frame.lift_n = number_or_nan(element, "liftN");
    return frame;
}

std::optional<std::array<std::uint32_t, 3>> recording_level_from_json(const JsonValue& element) {
    if (!element.as_object()) return std::nullopt;
    const JsonValue* dims = json_object_get(element, "dims");
    const JsonArray* values = dims ? dims->as_array() : nullptr;
    // A level needs exactly three numbers. Dropping one shortens the list, so the later comparison
    // with the grid can fail on it.
    if (!values || values->size() != 3) return std::nullopt;
    std::array<std::uint32_t, 3> level{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const double* number = (*values)[axis].as_number();
        if (!number) return std::nullopt;
        level[axis] = saturated<std::uint32_t>(*number);
    }
    return level;
}

// The inverse of recording_frame_file_name: "f_000001200.bin" gives 1200 and "f_-00000005.bin"
// gives -5.
std::optional<std::int64_t> recording_frame_step_from_name(std::string_view name) {
    constexpr std::string_view prefix = "f_", suffix = ".bin";
    // The name must be longer than prefix and suffix together, so "f_.bin" is refused and
    // `digits.front()` below has a character to read.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    bool negative = false;
    // from_chars takes no sign for an unsigned type, so one sign is removed by hand; a second one,
    // as in "f_+-5.bin", fails to parse.
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max();
    // The negative side reaches one further: 9,223,372,036,854,775,808 is accepted only with a
    // minus sign.
    if (magnitude > most + (negative ? 1 : 0)) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // The lowest value is returned directly because its magnitude does not fit the signed type and
    // could not be negated.
    return magnitude == most + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::expected<RecordingDescription, std::string> read_recording_description(std::string_view text) {
    auto root = parse_json_document(text);
    if (!root) return std::unexpected(root.error());
    RecordingDescription description;
    const JsonValue* frames = json_object_get(*root, "frames");
    // An absent "frames", or one that is not an array, leaves the list empty without an error;
    // "levels" below works the same way.
    if (const JsonArray* list = frames ? frames->as_array() : nullptr) {
        for (const JsonValue& element : *list)
            if (auto frame = recording_frame_from_json(element)) description.frames.push_back(std::move(*frame));
    }
    const JsonValue* levels = json_object_get(*root, "levels");
    if (const JsonArray* list = levels ? levels->as_array() : nullptr) {
        for (const JsonValue& element : *list)
            if (auto level = recording_level_from_json(element)) description.levels.push_back(*level);
    }
    // The interval is kept at 1 or more: 0.5 truncates to 0 and becomes 1, as does a negative
    // number.
    if (const double* every = number_member(*root, "everySteps"))
        description.every = std::max<std::uint64_t>(saturated<std::uint64_t>(*every), 1);
    // A negative size saturates to 0, the value for which check_opened_recording_grid skips its
    // size comparison.
    if (const double* bytes = number_member(*root, "frameBytes"))
        description.frame_bytes = saturated<std::uint64_t>(*bytes);
    return description;
}

}  // namespace kestrum
