/*
 * One table ties each settings field to its keys in the project file, settings.json and `--set`
 * and to the member that holds its value. Key lookup and the text rendering both walk that table,
 * so a field without a row can be neither found by key nor seen in the text. A row's kind tells
 * the rendering which member pointer to follow, or which member to read by name. Changing the
 * speed unit works on the record directly and goes through the unit conversion, so that number and
 * unit move together.
 */
#include "app/shell/settings.hpp"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestrum {

namespace {

// Keys of one field: project key (and whether it sits in "native"), settings.json key,
// `--set` name.
struct Keys {
    // Rows fill these by position: project key, native flag, settings.json key, `--set` name.
    // Swapping two strings still compiles and silently moves a key to another form.
    std::string_view project;
    bool native = false;
    std::string_view json;
    std::string_view set;
};

// Sets the kind together with the one matching member pointer and leaves the other two null.
// settings_text follows the pointer that the kind names without a null check, so a row must never
// pair a kind with another kind's pointer.
constexpr SettingField option(std::string_view name, OptionSetting Settings::*member, Keys keys) {
    return {name, SettingKind::Option, keys.project, keys.native, keys.json, keys.set, member, nullptr, nullptr};
}

constexpr SettingField number(std::string_view name, double Settings::*member, Keys keys) {
    return {name, SettingKind::Number, keys.project, keys.native, keys.json, keys.set, nullptr, member, nullptr};
}

constexpr SettingField flag(std::string_view name, bool Settings::*member, Keys keys) {
    return {name, SettingKind::Flag, keys.project, keys.native, keys.json, keys.set, nullptr, nullptr, member};
}

// For fields that are neither an option, a double nor a bool. The three member pointers keep their
// null defaults, so code that walks the table has to handle these kinds before it follows a
// pointer.
constexpr SettingField special(std::string_view name, SettingKind kind, Keys keys) {
    return {name, kind, keys.project, keys.native, keys.json, keys.set};
}

constexpr bool kNative = true;
using S = Settings;

// The row order is the order of the text rendering, so moving a row changes that text even when no
// value changed. A new member of Settings needs its row here, at its declared place; nothing
// checks that one exists. Keys need not resemble the field name: shift_x travels as "modelShiftX"
// in the project, and lines_flow as "linesMode". Within one form a key must stay unique, because
// the lookup stops at the first match.
constexpr SettingField kFields[] = {
    option("solver_mode", &S::solver_mode, {"solverMode", false, "", "solver"}),
    number("speed", &S::speed, {"speed", false, "", "speed"}),
    option("speed_unit", &S::speed_unit, {"speedUnit", false, "speedUnit", "speedUnit"}),
    number("length", &S::length, {"length", false, "", ""}),
    option("cell_levels", &S::cell_levels, {"cellLevels", false, "", "levels"}),
    number("cell_min", &S::cell_min, {"cellMin", false, "", "cellMin"}),
    option("cell_preset", &S::cell_preset, {"cellPreset", false, "", "cellPreset"}),
    option("stop_when", &S::stop_when, {"stopWhen", false, "", "stopWhen"}),
    number("stop_n", &S::stop_n, {"stopN", false, "", "stopN"}),
    number("ref_margin", &S::ref_margin, {"refMargin", false, "", "refMargin"}),
    number("ref_len", &S::ref_len, {"refLen", false, "", "refLen"}),
    option("unit", &S::unit, {"unit", false, "", "unit"}),
    option("up", &S::up, {"up", false, "", "up"}),
    option("front", &S::front, {"front", false, "", "front"}),
    option("edge", &S::edge, {"edge", false, "", ""}),
    option("domain_preset", &S::domain_preset, {"domainPreset", false, "", "domainPreset"}),
    number("dom_front", &S::dom_front, {"domFront", false, "", "domFront"}),
    number("dom_back", &S::dom_back, {"domBack", false, "", "domBack"}),
    number("dom_side", &S::dom_side, {"domSide", false, "", "domSide"}),
    number("dom_top", &S::dom_top, {"domTop", false, "", "domTop"}),
    option("floor", &S::floor, {"floor", false, "", "floor"}),
    number("clearance", &S::clearance, {"clearance", false, "", ""}),
    number("shift_x", &S::shift_x, {"modelShiftX", false, "", ""}),
    number("shift_y", &S::shift_y, {"modelShiftY", false, "", ""}),
    number("shift_z", &S::shift_z, {"modelShiftZ", false, "", ""}),
    number("anchor_x", &S::anchor_x, {"domainAnchorX", false, "", ""}),
    number("anchor_y", &S::anchor_y, {"domainAnchorY", false, "", ""}),
    number("anchor_z", &S::anchor_z, {"domainAnchorZ", false, "", ""}),
    number("anchor_clearance", &S::anchor_clearance, {"domainAnchorClearance", false, "", ""}),
    option("sym", &S::sym, {"sym", false, "", "sym"}),
    option("view_mode", &S::view_mode, {"viewMode", false, "", ""}),
    option("color", &S::color, {"color", false, "", "color"}),
    option("plane", &S::plane, {"plane", false, "", "plane"}),
    number("position", &S::position, {"position", false, "", ""}),
    number("slice_opacity", &S::slice_opacity, {"sliceOpacity", false, "", ""}),
    option("color_map", &S::color_map, {"colorMap", false, "", "colorMap"}),
    option("pressure_scale", &S::pressure_scale, {"pressureScale", false, "", "pressureScale"}),
    option("contrast", &S::contrast, {"contrast", false, "", "contrast"}),
    flag("show_domain", &S::show_domain, {"", false, "", "showDomain"}),
    flag("fit_domain", &S::fit_domain, {"", false, "", "fitDomain"}),
    flag("show_refinement", &S::show_refinement, {"", false, "", "showRefinement"}),
    flag("orthographic", &S::orthographic, {"orthographic", kNative, "", "proj"}),
    option("voxels", &S::voxels, {"voxels", false, "", ""}),
    option("model", &S::model, {"model", false, "", ""}),
    number("vortex_q", &S::vortex_q, {"vortexQ", false, "", "vortexQ"}),
    number("vortex_count", &S::vortex_count, {"vortexCount", false, "", "vortexCount"}),
    number("vortex_life", &S::vortex_life, {"vortexLife", false, "", "vortexLife"}),
    number("vortex_size", &S::vortex_size, {"vortexSize", false, "", "vortexSize"}),
    option("vortex_region", &S::vortex_region, {"vortexRegion", false, "", ""}),
    flag("early_play", &S::early_play, {"earlyPlay", kNative, "", ""}),
    number("early_speed", &S::early_speed, {"meanSpeed", false, "", ""}),
    option("particle_flow", &S::particle_flow, {"particleFlow", false, "", "particleFlow"}),
    option("vortex_flow", &S::vortex_flow, {"vortexFlow", false, "", "vortexFlow"}),
    number("lines_count", &S::lines_count, {"linesCount", false, "", ""}),
    number("lines_count_y", &S::lines_count_y, {"linesCountY", false, "", ""}),
    option("lines_refresh", &S::lines_refresh, {"linesRefresh", false, "", "linesRefresh"}),
    option("lines_flow", &S::lines_flow, {"linesMode", false, "", "linesMode"}),
    special("wheels", SettingKind::Wheels, {"wheels", false, "", ""}),
    number("lines_every_du", &S::lines_every_du, {"linesEveryDu", false, "", ""}),
    number("lines_width", &S::lines_width, {"linesWidth", false, "", "linesWidth"}),
    number("trail_opacity", &S::trail_opacity, {"trailOpacity", false, "", ""}),
    special("particle_nozzle", SettingKind::Nozzle, {"particleNozzle", kNative, "", ""}),
    number("smoke_count", &S::smoke_count, {"smokeCount", false, "", ""}),
    number("particle_size", &S::particle_size, {"particleSize", false, "", "particleSize"}),
    number("particle_thickness", &S::particle_thickness, {"particleThickness", false, "", "particleThickness"}),
    number("ptrail_len", &S::ptrail_len, {"ptrailLen", kNative, "", "ptrailLen"}),
    number("play_speed", &S::play_speed, {"playSpeed", false, "", ""}),
    option("nav_preset", &S::nav_preset, {"navPreset", kNative, "navPreset", ""}),
    number("gpu_mem", &S::gpu_mem, {"gpuMemLimit", false, "gpuMem", ""}),
    number("ram_mem", &S::ram_mem, {"ramMemLimit", false, "ramMem", ""}),
    number("perf_prio", &S::perf_prio, {"perfPrio", kNative, "perfPrio", "perfPrio"}),
    number("clip_ram", &S::clip_ram, {"clipRam", kNative, "clipRam", ""}),
    number("clip_every", &S::clip_every, {"clipEvery", kNative, "clipEvery", ""}),
    option("clip_res", &S::clip_res, {"clipRes", false, "clipRes", ""}),
    number("clip_full_mb", &S::clip_full_mb, {"clipFullMB", false, "clipFullMb", ""}),
    flag("rec_video", &S::rec_video, {"", false, "recVideo", "recVideo"}),
    flag("cisco_h264", &S::cisco_h264, {"", false, "ciscoH264", ""}),
    flag("rec_panels", &S::rec_panels, {"", false, "recPanels", "recPanels"}),
    flag("rec_data", &S::rec_data, {"", false, "recData", "recData"}),
    number("rec_every", &S::rec_every, {"recEvery", false, "recEvery", ""}),
    number("rec_max", &S::rec_max, {"recMax", false, "recMax", ""}),
    flag("rec_sim_time", &S::rec_sim_time, {"", false, "recSimTime", "recSimTime"}),
    number("rec_du_per_s", &S::rec_du_per_s, {"", false, "recDuPerS", "recDuPerS"}),
    flag("proj_flow", &S::proj_flow, {"", false, "projFlow", ""}),
    flag("freeze_save", &S::freeze_save, {"includeFreeze", kNative, "includeFreeze", "freezeSave"}),
};

// Both project forms share project_key, and the native flag decides which of them sees it. For
// nav_preset, ProjectNative gives "navPreset" while ProjectValues gives an empty key, so a key
// placed in the wrong project object is not found.
std::string_view key_of(const SettingField& field, SettingForm form) {
    switch (form) {
        case SettingForm::ProjectValues: return field.project_native ? std::string_view() : field.project_key;
        case SettingForm::ProjectNative: return field.project_native ? field.project_key : std::string_view();
        case SettingForm::SettingsJson: return field.settings_json_key;
        case SettingForm::SetOption: return field.set_name;
    }
    // Reached only with a value outside the enumerators. The empty key then matches nothing, since
    // find_setting_field refuses empty keys first.
    return {};
}

// Kilometres per hour in one of the unit: 1 m/s is 3.6 km/h and 1 mph is 1.609344 km/h. "kmh" has
// no line of its own and takes the final 1.0, as does any unknown text.
double km_per_hour_per_unit(std::string_view unit) {
    if (unit == "ms") return 3.6;
    if (unit == "mph") return 1.609344;
    return 1.0;
}

// Appends to `out` rather than returning a string, and writes the separator before each wheel but
// the first. No wheels give "[]", so the field still shows up in the text.
void append_wheels(const std::vector<TunnelWheel>& wheels, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < wheels.size(); ++i) {
        const TunnelWheel& w = wheels[i];
        out += fmt::format("{}TunnelWheel {{ centre: [{}, {}, {}], radius: {}, axis: [{}, {}, {}], width: {} }}",
                           i == 0 ? "" : ", ", w.centre[0], w.centre[1], w.centre[2], w.radius, w.axis[0],
                           w.axis[1], w.axis[2], w.width);
    }
    out += ']';
}

}  // namespace

// The span views the static table, so it and pointers to its rows stay valid for the whole run.
std::span<const SettingField> setting_fields() { return kFields; }

const SettingField* find_setting_field(SettingForm form, std::string_view key) {
    // Fields that a form does not carry have an empty key there. Without this line an empty `key`
    // would match the first such row: under SettingsJson that is solver_mode.
    if (key.empty()) return nullptr;
    for (const SettingField& field : kFields) {
        if (key_of(field, form) == key) return &field;
    }
    return nullptr;
}

// Builds one line that starts `Settings { solver_mode: "fast", ` for a default record.
std::string settings_text(const Settings& settings) {
    std::string out = "Settings { ";
    bool first = true;
    for (const SettingField& field : kFields) {
        out += first ? "" : ", ";
        first = false;
        out += field.name;
        out += ": ";
        // The kind has to be tested before a member pointer is used, because the pointers of the
        // other kinds are null.
        switch (field.kind) {
            // Shortest round-trip digits, so that different values never render alike.
            case SettingKind::Number: out += fmt::format("{}", settings.*field.number); break;
            case SettingKind::Flag: out += settings.*field.flag ? "true" : "false"; break;
            // Writes the stored value, not the panel label, so rewording a label leaves the text
            // as it was. The quotes need no escaping, as no value in the option sets contains one.
            case SettingKind::Option: out += fmt::format("\"{}\"", (settings.*field.option).value()); break;
            // Nozzle and wheels have no member pointer in their rows, so these two cases read
            // their members by name.
            case SettingKind::Nozzle: out += fmt::format("[{}]", fmt::join(settings.particle_nozzle, ", ")); break;
            case SettingKind::Wheels: append_wheels(settings.wheels, out); break;
        }
    }
    out += " }";
    return out;
}

// Goes through km/h, then rounds to hundredths: 216 km/h to m/s is 216 * 1 / 3.6 = 60, and 100
// km/h to mph is 62.137..., kept as 62.14. The rounding can lose small speeds for good: 0.01 km/h
// becomes 0 m/s, and converting back gives 0.
double convert_speed_value(double value, std::string_view from_unit, std::string_view to_unit) {
    // std::round rounds halves away from zero.
    return std::round(value * km_per_hour_per_unit(from_unit) / km_per_hour_per_unit(to_unit) * 100.0) / 100.0;
}

bool change_speed_unit(Settings& settings, std::string_view unit) {
    // Read before set(), which replaces the current choice. The view points at the option set's
    // text and not into the field, so it still names the old unit afterwards.
    const std::string_view old_unit = settings.speed_unit.value();
    // set() comes before the speed is touched, so a refused unit leaves both fields as they were
    // and the pair stays consistent.
    if (!settings.speed_unit.set(unit)) return false;
    settings.speed = convert_speed_value(settings.speed, old_unit, unit);
    return true;
}

}  // namespace kestrum
