/*
 * Turns the bytes of a project into a LoadedProject, or into the text of the first error that
 * stops the open. The bytes pass the UTF-8, JSON and application checks, then the document is read
 * in the order settings, name, model, results, wheels; the name has to precede the model because
 * the folder of an unpacked model is named after it. A setting that is missing or of the wrong
 * type keeps its default and a broken wheel is dropped, while a model that cannot be found ends
 * the open. The disk is written only when the model carried in the document has to be unpacked.
 */
#include "app/project/project_reader.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/project/file_names.hpp"
#include "app/project/project_values.hpp"
#include "app/shell/float_text.hpp"
#include "core/decimal_text.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "platform/file_write.hpp"
#include "platform/private_files.hpp"
#include "platform/regular_file.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidBase64 = "Invalid base64 model data";
constexpr std::string_view kProjectApp = "rivo-vivuzo";

// The ranges the saved mean-flow speed exponent is held to: 2^-2 to 2^2.
constexpr double kLeastMeanSpeedExponent = -2.0;
constexpr double kMostMeanSpeedExponent = 2.0;

// Null stands for a missing key as well as for a value of another type, so callers need one test.
// The pointer leads into the JSON tree and must not outlive it.
const double* number_at(const JsonValue& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    return value ? value->as_number() : nullptr;
}

// For settings that must not become infinite: a literal such as 1e400 reads as infinity and counts
// as absent here.
std::optional<double> finite_number_at(const JsonValue& object, std::string_view key) {
    const double* value = number_at(object, key);
    if (value == nullptr || !std::isfinite(*value)) return std::nullopt;
    return *value;
}

const bool* bool_at(const JsonValue& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    return value ? value->as_bool() : nullptr;
}

const std::string* string_at(const JsonValue& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    return value ? value->as_string() : nullptr;
}

// No value, a value that is no object and an empty object all count as having no entries.
bool has_entries(const JsonValue* value) {
    return value != nullptr && value->as_object() != nullptr && !value->as_object()->empty();
}

bool finite3(const std::array<double, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Values go through their text form, so a number and a string that spells one are read alike. Text
// that does not parse, or is not finite, leaves the setting as it was.
void read_number_keys(Settings& settings, const JsonValue& values) {
    for (const std::string_view key : kProjectNumberKeys) {
        const auto text = json_value_text(values, key);
        if (!text) continue;
        const auto number = parse_float_text(*text);
        // The field lookup is used unchecked: every key in kProjectNumberKeys needs a number field
        // in the ProjectValues form.
        if (number && std::isfinite(*number)) settings.*find_setting_field(SettingForm::ProjectValues, key)->number = *number;
    }
}

void read_option_keys(Settings& settings, const JsonValue& values) {
    for (const std::string_view key : kProjectOptionKeys) {
        const auto text = json_value_text(values, key);
        // An option takes only a text of its own set.
        if (text) (settings.*find_setting_field(SettingForm::ProjectValues, key)->option).set(*text);
    }
    // Runs after the loop so that it has the last word: a project that says "avg" opens with
    // "early", whatever the loop made of that text.
    if (json_value_text(values, "particleFlow") == "avg") settings.particle_flow.set("early");
}

void read_mean_speed(Settings& settings, const JsonValue& values) {
    const auto text = json_value_text(values, kMeanSpeedKey);
    if (!text) return;
    const auto exponent = parse_float_text(*text);
    // "nan" reads as a number but gives no speed: the setting stays.
    if (!exponent || std::isnan(*exponent)) return;
    // The document stores the exponent, the setting the factor: 1 gives a speed of 2, while 5 is
    // held to 2 and gives 4. Infinities are caught by the clamp too, at 0.25 and 4.
    settings.early_speed = std::exp2(std::clamp(*exponent, kLeastMeanSpeedExponent, kMostMeanSpeedExponent));
}

void read_native_settings(Settings& s, const JsonValue& native) {
    if (const JsonValue* nozzle = json_object_get(native, "particleNozzle"); nozzle && nozzle->as_array()) {
        const JsonArray& items = *nozzle->as_array();
        // Stops at the shorter of the two lengths, so extra items are ignored and missing ones
        // keep their defaults. An array of 0.1, null, 0.3 sets the first and third positions only.
        for (std::size_t k = 0; k < std::min(items.size(), s.particle_nozzle.size()); ++k) {
            // A nozzle position that is no finite number would place the particles nowhere.
            const double* v = items[k].as_number();
            if (v && std::isfinite(*v)) s.particle_nozzle[k] = *v;
        }
    }
    if (auto v = finite_number_at(native, "ptrailLen")) s.ptrail_len = *v;
    if (const bool* v = bool_at(native, "orthographic")) s.orthographic = *v;
    if (const bool* v = bool_at(native, "earlyPlay")) s.early_play = *v;
    if (const bool* v = bool_at(native, "includeFreeze")) s.freeze_save = *v;
    if (auto v = finite_number_at(native, "perfPrio")) s.perf_prio = *v;
    if (auto v = finite_number_at(native, "clipRam")) s.clip_ram = *v;
    if (auto v = finite_number_at(native, "clipEvery")) s.clip_every = *v;
    if (const std::string* v = string_at(native, "navPreset")) s.nav_preset.set(*v);
}

// Zero, negative, infinite and missing scales all become 1, so the scale handed on is a positive
// finite number.
double read_model_scale(const JsonValue* native) {
    if (!has_entries(native)) return 1.0;
    const auto scale = finite_number_at(*native, "modelScale");
    return scale && *scale > 0.0 ? *scale : 1.0;
}

// The last component of a path as text; a trailing separator does not count.
std::string last_component(const fs::path& path) {
    // "/a/b/" has an empty filename, so its parent "/a/b" supplies "b". The root "/" has no
    // relative part and yields an empty text, which sends read_project_name on to its next choice.
    fs::path name = path.filename();
    if (name.empty() && path.has_relative_path()) name = path.parent_path().filename();
    return utf8_lossy(name.string());
}

std::string read_project_name(const JsonValue& root, const std::optional<fs::path>& folder,
                              const fs::path& chosen_path) {
    // An empty name would name no folder and no recording: it counts as no name.
    if (const std::string* name = string_at(root, "projectName"); name && !name->empty()) return *name;
    // The folder's name comes before the stem of the chosen file: project.wtproj in "/jobs/car"
    // opens as "car", not as "project". Only a project without a usable folder name takes the
    // stem.
    if (folder) {
        if (std::string name = last_component(*folder); !name.empty()) return name;
    }
    if (std::string stem = utf8_lossy(chosen_path.stem().string()); !stem.empty()) return stem;
    return std::string(default_project_name());
}

// A sanitized name that cannot step out of its folder.
std::string safe_name(std::string_view name, std::string_view fallback) {
    std::string safe = sanitize_file_name(name);
    return safe == "." || safe == ".." ? std::string(fallback) : safe;
}

// Writes the model copy of an older project into a folder of its own, created afresh, so
// that no other open (of this or another process) can replace the file later.
std::expected<fs::path, std::string> unpack_model(const fs::path& base, std::string_view project_name,
                                                  std::string_view file_name, const std::vector<std::uint8_t>& bytes) {
    // Each step needs the one before it: the parents of the base, the base itself, a new folder
    // inside it, and last the file.
    if (auto made = platform::create_missing_folders(base.parent_path()); !made) return std::unexpected(made.error());
    if (auto made = platform::ensure_private_folder(base); !made) return std::unexpected(made.error());
    auto folder = platform::create_unique_folder(base, safe_name(project_name, "project"));
    if (!folder) return std::unexpected(folder.error());
    const fs::path file = *folder / safe_name(file_name, "model.stl");
    auto fd = platform::create_file_exclusive(file);
    if (!fd) return std::unexpected(fd.error());
    if (auto written = platform::write_sync_and_close(*fd, bytes); !written) return std::unexpected(written.error());
    return file;
}

// The model a project opens with: the file that names it and the bytes it is made of.
struct FoundModel {
    fs::path path;
    std::vector<std::uint8_t> bytes;
};

// The folder's model.stl, unless the document carries a model of its own that differs from
// it: a save stopped between its two renames leaves the next model beside the earlier
// document, and the model that belongs to a document is the one it carries. The folder's file
// is read once, since another program's save may replace it at any moment: the bytes compared
// are the bytes the project opens with and saves again.
std::expected<FoundModel, std::string> find_model(const JsonValue& root, const std::optional<fs::path>& folder,
                                                  std::string_view project_name, const fs::path& unpack_base) {
    const JsonValue* stl = json_object_get(root, "stl");
    const std::string* data = stl ? string_at(*stl, "data") : nullptr;
    // Three states: empty when the document has no model data, an error when the data does not
    // decode, and otherwise the bytes. A decoding error is held back here, since the folder's
    // model.stl may still serve.
    std::optional<std::expected<std::vector<std::uint8_t>, std::string>> carried;
    if (data) carried = decode_model_base64(*data);
    const bool carries_model = carried && carried->has_value();
    if (folder) {
        std::error_code ec;
        const fs::path model = *folder / "model.stl";
        if (fs::is_regular_file(model, ec)) {
            auto on_disk = read_stl_file_bytes(model);
            // An unreadable model.stl ends the open only when the document has no usable copy;
            // with one, control falls through to the unpacking below.
            if (!carries_model && !on_disk) return std::unexpected(message(on_disk.error()));
            // The folder's file is taken when there is nothing to compare it with or when it
            // matches byte for byte. If it differs, the carried model wins and is unpacked
            // elsewhere, leaving model.stl as it is.
            if (on_disk && (!carries_model || *on_disk == **carried)) return FoundModel{model, std::move(*on_disk)};
        }
    }
    // From here on the folder gave no model, so the carried one is required and its faults become
    // errors. The test for missing data must come before the next one: `carried` is filled only
    // when there is data.
    if (stl == nullptr) return std::unexpected("The model is not stored in this project (only STL models are supported).");
    if (data == nullptr) return std::unexpected("Missing model data");
    if (!*carried) return std::unexpected(carried->error());
    const std::string* name = string_at(*stl, "name");
    auto unpacked = unpack_model(unpack_base, project_name, name ? std::string_view(*name) : "model.stl", **carried);
    if (!unpacked) return std::unexpected(unpacked.error());
    // The bytes are moved out only now, after unpack_model has written them, so the file and the
    // returned bytes hold the same model.
    return FoundModel{std::move(*unpacked), std::move(**carried)};
}

// The optional wheel list of an array of wheel objects.
std::vector<WheelCandidate> wheel_list(const JsonArray& items, bool use_flags) {
    std::vector<WheelCandidate> list;
    for (const JsonValue& item : items) {
        auto wheel = read_wheel_entry(item);
        // A wheel that cannot be read is left out by itself; the rest of the list still loads.
        if (!wheel) continue;
        // A missing "on", or one that is no boolean, counts as enabled. Without `use_flags` all
        // wheels are on, because the list they come from holds enabled wheels only.
        const bool* on = use_flags ? bool_at(item, "on") : nullptr;
        list.emplace_back(*wheel, on ? *on : true);
    }
    return list;
}

// A missing value becomes NaN instead of 0, so it cannot pass for a computed zero.
double number_or_nan(const JsonValue& object, std::string_view key) {
    const double* v = number_at(object, key);
    return v ? *v : std::nan("");
}

// A number in the shortest form that reads back as the same value.
std::string shortest_text(double value) {
    return std::isfinite(value) ? project_number_text(value) : fmt::format("{}", value);
}

bool is_project_root(const JsonValue& root) {
    const JsonValue* app = json_object_get(root, "app");
    const std::string* name = app ? app->as_string() : nullptr;
    return name != nullptr && *name == kProjectApp;
}

}  // namespace

// The system call fails when the environment names a temporary folder that does not exist; /tmp
// then takes its place.
fs::path older_projects_folder() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    return (ec ? fs::path("/tmp") : temp) / "kestrum-projects";
}

std::string_view default_project_name() { return "project"; }

// Null, arrays and objects give no text, just like a missing key, so the setting readers leave the
// default in place for them.
std::optional<std::string> json_value_text(const JsonValue& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    if (value == nullptr) return std::nullopt;
    if (const bool* b = value->as_bool()) return *b ? "true" : "false";
    if (const double* n = value->as_number()) return project_number_text(*n);
    if (const std::string* s = value->as_string()) return *s;
    return std::nullopt;
}

void read_project_settings(Settings& settings, const JsonValue& values) {
    read_number_keys(settings, values);
    read_option_keys(settings, values);
    read_mean_speed(settings, values);
}

// The line appears only when all five averages are numbers; one missing value drops the whole
// text, not just its part.
std::optional<std::string> saved_result_text(const JsonValue& results) {
    const JsonValue* averaged = json_object_get(results, "averaged");
    if (averaged == nullptr || averaged->as_object() == nullptr) return std::nullopt;
    const bool* stable = bool_at(results, "stable");
    const double* cd = number_at(*averaged, "cd");
    const double* cl = number_at(*averaged, "cl");
    const double* fx = number_at(*averaged, "fx");
    const double* fy = number_at(*averaged, "fy");
    const double* over = number_at(*averaged, "overConvective");
    if (!cd || !cl || !fx || !fy || !over) return std::nullopt;
    // The sign of the lift moves into the word: -12.34 reads "Downforce 12.3 N", and 12.34 reads
    // "Lift 12.3 N". A missing "stable" counts as not converged.
    return fmt::format(
        "Saved result · Cd {} · Cl {} · Drag {} N · {} {} N · averaged over {} D/U ({}) · press Start "
        "to recompute",
        fixed_decimals(*cd, 3), fixed_decimals(*cl, 3), fixed_decimals(*fx, 1), *fy < 0.0 ? "Downforce" : "Lift",
        fixed_decimals(std::abs(*fy), 1), shortest_text(*over),
        stable && *stable ? "converged" : "not converged");
}

std::vector<ForceSample> read_force_series(const JsonValue& results) {
    std::vector<ForceSample> series;
    const JsonValue* items = json_object_get(results, "series");
    if (items == nullptr || items->as_array() == nullptr) return series;
    for (const JsonValue& item : *items->as_array()) {
        // The time is the one value a sample cannot do without; a sample lacking a finite time is
        // skipped, while its other values may be missing and become NaN.
        const auto t = finite_number_at(item, "t");
        if (!t) continue;
        series.push_back({*t, number_or_nan(item, "cd"), number_or_nan(item, "cl"), number_or_nan(item, "fx"),
                          number_or_nan(item, "fy"), 0.0});
    }
    return series;
}

std::optional<double> averaging_start(const JsonValue& results) {
    const double* convective = number_at(results, "convective");
    const JsonValue* averaged = json_object_get(results, "averaged");
    const double* over = averaged ? number_at(*averaged, "overConvective") : nullptr;
    if (convective == nullptr || over == nullptr) return std::nullopt;
    const double start = *convective - *over;
    // A run of 20 D/U averaged over its last 5 starts at 15; a window longer than the run starts
    // at 0. Two infinities subtract to NaN, which std::max would hand back as its first argument,
    // hence the separate test.
    return std::isnan(start) ? 0.0 : std::max(start, 0.0);
}

// Takes exactly three numbers, neither fewer nor more. Infinite components get through, so a
// caller that needs finite ones checks them itself, as read_wheel_entry does.
std::optional<std::array<double, 3>> json_vec3(const JsonValue& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    const JsonArray* items = value ? value->as_array() : nullptr;
    if (items == nullptr || items->size() != 3) return std::nullopt;
    std::array<double, 3> v{};
    for (std::size_t i = 0; i < 3; ++i) {
        const double* n = (*items)[i].as_number();
        if (n == nullptr) return std::nullopt;
        v[i] = *n;
    }
    return v;
}

// Center, axis, radius and width are required. The score may be missing and is then 0, but a score
// that is present and infinite rejects the wheel.
std::optional<VehicleWheel> read_wheel_entry(const JsonValue& entry) {
    const auto center = json_vec3(entry, "center");
    const auto axis = json_vec3(entry, "axis");
    const double* radius = number_at(entry, "radius");
    const double* width = number_at(entry, "width");
    if (!center || !axis || !radius || !width) return std::nullopt;
    const double* score = number_at(entry, "score");
    VehicleWheel wheel{*center, *axis, *radius, *width, score ? *score : 0.0};
    // An infinite size or position (1e400 reads as one) would reach the run's wheel records.
    if (!finite3(wheel.center) || !finite3(wheel.axis) || !std::isfinite(wheel.radius) ||
        !std::isfinite(wheel.width) || !std::isfinite(wheel.score))
        return std::nullopt;
    return wheel;
}

// "cands" goes first because it also keeps the disabled wheels; "wheels" is read only when there
// is no "cands" array. An empty "cands" array still decides, giving an empty list, whereas no
// result means that nothing was saved about wheels.
std::optional<std::vector<WheelCandidate>> read_wheels_json(const JsonValue& wheels) {
    if (wheels.as_object() == nullptr) return std::nullopt;
    if (const JsonValue* cands = json_object_get(wheels, "cands"); cands && cands->as_array())
        return wheel_list(*cands->as_array(), true);
    if (const JsonValue* enabled = json_object_get(wheels, "wheels"); enabled && enabled->as_array())
        return wheel_list(*enabled->as_array(), false);
    return std::nullopt;
}

// Takes the standard and the URL-safe alphabet, and skips spaces, line ends and "=" wherever they
// stand; any other character is an error. Each character adds 6 bits, and a byte leaves as soon as
// 8 are there. For "TWFu", T and W (19 and 22) make 1238 in 12 bits: 77 goes out and 6 stays in 4
// bits. F then brings out 97 and u 110.
std::expected<std::vector<std::uint8_t>, std::string> decode_model_base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        std::uint32_t value = 0;
        if (c >= 'A' && c <= 'Z') value = static_cast<std::uint32_t>(c - 'A');
        else if (c >= 'a' && c <= 'z') value = static_cast<std::uint32_t>(c - 'a') + 26;
        else if (c >= '0' && c <= '9') value = static_cast<std::uint32_t>(c - '0') + 52;
        else if (c == '+' || c == '-') value = 62;
        else if (c == '/' || c == '_') value = 63;
        else if (c == ' ' || c == '\n' || c == '\r' || c == '=') continue;
        else return std::unexpected(std::string(kInvalidBase64));
        bits = (bits << 6) | value;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
            // Drops the bits already written out, so `bits` never holds more than 12. Bits left at
            // the end make no whole byte and are discarded: "TQ==" gives the single byte 77.
            bits &= (1u << count) - 1;
        }
    }
    return out;
}

std::expected<LoadedProject, std::string> read_project_document(const JsonValue& root,
                                                                 const std::optional<fs::path>& project_folder,
                                                                 const fs::path& chosen_path,
                                                                 const fs::path& unpack_base) {
    LoadedProject loaded;
    Settings& settings = loaded.settings;
    if (const JsonValue* values = json_object_get(root, "values")) {
        read_project_settings(settings, *values);
        // Values that name no domain preset are marked "custom" instead of keeping the preset the
        // default settings start with. A document without any "values" keeps that default.
        if (!has_entries(values) || json_object_get(*values, "domainPreset") == nullptr) settings.domain_preset.set("custom");
    }
    // Read after the values, so the mode at the root wins over anything they may have set.
    if (const std::string* mode = string_at(root, "solverMode")) settings.solver_mode.set(*mode);
    const JsonValue* native = json_object_get(root, "native");
    if (has_entries(native)) read_native_settings(settings, *native);
    loaded.model_scale = read_model_scale(native);
    loaded.project_name = read_project_name(root, project_folder, chosen_path);
    loaded.project_folder = project_folder;

    auto model = find_model(root, project_folder, loaded.project_name, unpack_base);
    if (!model) return std::unexpected(model.error());
    loaded.model_path = std::move(model->path);
    // The bytes are kept in a shared constant buffer, in the form a project save takes, so a save
    // can write the model as it was opened even if the file has changed since.
    loaded.model_bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(model->bytes));

    if (const JsonValue* results = json_object_get(root, "results")) {
        loaded.saved_result = saved_result_text(*results);
        loaded.force_history = read_force_series(*results);
        loaded.averaging_from = averaging_start(*results);
    }
    if (const JsonValue* wheels = json_object_get(root, "wheels")) loaded.wheel_candidates = read_wheels_json(*wheels);
    // Kept whole, because the camera, window and chart entries in it are not read here.
    if (native) loaded.native = *native;
    return loaded;
}

// Judges a file by its first bytes, before the rest is read. No error means only that the start
// does not rule out JSON: blanks alone decide nothing, and a start such as "+" or "e" is left to
// the full parse.
std::optional<std::string> project_start_error(std::span<const std::uint8_t> start) {
    const std::string_view text(reinterpret_cast<const char*>(start.data()), start.size());
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos) return std::nullopt;
    constexpr std::string_view kValueStarts = "\"[{ntf+-.0123456789eE";
    if (kValueStarts.find(text[first]) != std::string_view::npos) return std::nullopt;
    // No JSON value begins with this byte: the reader's own error for it, from these bytes alone.
    auto parsed = parse_json_document(text.substr(0, first + 1));
    return parsed ? std::nullopt : std::optional<std::string>(parsed.error());
}

std::expected<LoadedProject, std::string> read_project_bytes(std::span<const std::uint8_t> bytes,
                                                             const std::optional<fs::path>& project_folder,
                                                             const fs::path& chosen_path, const fs::path& unpack_base) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Checked before parsing, so broken text gets this message and not a JSON error.
    if (utf8_error(text)) return std::unexpected("stream did not contain valid UTF-8");
    auto root = parse_json_document(text);
    if (!root) return std::unexpected(root.error());
    // Must come before the document is read, since reading it may unpack a model: JSON of another
    // kind is turned away with nothing written to disk.
    if (!is_project_root(*root)) return std::unexpected("Not a wind tunnel project file.");
    return read_project_document(*root, project_folder, chosen_path, unpack_base);
}

}  // namespace kestrum
