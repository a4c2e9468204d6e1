#pragma once
// The one record of user and run settings, with the value sets of its option fields and
// the keys under which settings.json, the project file and the command line carry them.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amr/run_settings.hpp"

namespace kestrum {

// One choice of an option setting: the text that files and the command line use, and
// the label the panels show.
struct SettingOption {
    std::string_view value;
    std::string_view label;
};

// An option field: always one of its set's values. Setting a text outside the set is
// refused and keeps the current value.
class OptionSetting {
public:
    constexpr OptionSetting(std::span<const SettingOption> options, std::string_view initial)
        : options_(options), index_(find(options, initial)) {}

    constexpr std::string_view value() const { return options_[index_].value; }
    constexpr std::string_view label() const { return options_[index_].label; }
    constexpr std::span<const SettingOption> options() const { return options_; }

    // Takes `text` when it is one of the set's values (compared byte for byte).
    constexpr bool set(std::string_view text) {
        const std::size_t found = find(options_, text);
        if (found == options_.size()) return false;
        index_ = found;
        return true;
    }

    friend constexpr bool operator==(const OptionSetting& a, std::string_view b) { return a.value() == b; }
    friend constexpr bool operator==(const OptionSetting& a, const OptionSetting& b) {
        return a.value() == b.value();
    }

private:
    static constexpr std::size_t find(std::span<const SettingOption> options, std::string_view text) {
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (options[i].value == text) return i;
        }
        return options.size();
    }

    std::span<const SettingOption> options_;
    std::size_t index_;
};

inline constexpr SettingOption kSolverModeOptions[] = {{"fast", "Fast"}, {"mid", "Mid"}, {"precise", "Precise"}};
inline constexpr SettingOption kSpeedUnitOptions[] = {{"kmh", "km/h"}, {"ms", "m/s"}, {"mph", "mph"}};
inline constexpr SettingOption kCellLevelsOptions[] = {{"0", "0"}, {"1", "1"}, {"2", "2"}, {"3", "3"},
                                                       {"4", "4"}, {"5", "5"}, {"6", "6"}};
inline constexpr SettingOption kCellPresetOptions[] = {{"preview", "Preview · about 3 M cells"},
                                                       {"standard", "Standard · about 10 M cells"},
                                                       {"fine", "Fine · about 25 M cells"},
                                                       {"custom", "Custom"}};
inline constexpr SettingOption kStopWhenOptions[] = {{"never", "Never"},
                                                     {"conv", "When converged"},
                                                     {"time", "After time"},
                                                     {"pass", "After flow-throughs"},
                                                     {"steps", "At step"}};
inline constexpr SettingOption kUnitOptions[] = {
    {"0.001", "millimeter"}, {"0.01", "centimeter"}, {"1", "meter"}, {"0.0254", "inch"}};
inline constexpr SettingOption kUpOptions[] = {{"+z", "+Z (Blender, CAD)"}, {"+y", "+Y"}, {"-z", "−Z"},
                                               {"-y", "−Y"}, {"+x", "+X"}, {"-x", "−X"}};
inline constexpr SettingOption kFrontOptions[] = {{"-y", "−Y (Blender front)"}, {"+y", "+Y"}, {"-x", "−X"},
                                                  {"+x", "+X"}, {"+z", "+Z"}, {"-z", "−Z"}};
inline constexpr SettingOption kEdgeOptions[] = {
    {"block", "Staircase (voxel) · halfway bounce-back"},
    {"smooth", "Smooth · interpolated (Bouzidi) to the true surface"}};
inline constexpr SettingOption kDomainPresetOptions[] = {
    {"auto", "Auto · approx. 5% blockage"}, {"small", "Small · approx. 9% blockage"}, {"custom", "Custom"}};
inline constexpr SettingOption kFloorOptions[] = {{"0", "None · free-flight"},
                                                  {"1", "Stationary ground · no-slip"},
                                                  {"2", "Moving ground (rolling road)"},
                                                  {"3", "Stationary ground · wall model (log law)"}};
inline constexpr SettingOption kSymOptions[] = {
    {"0", "Off · full model"}, {"1", "On · half model, 2× faster (model must be left/right symmetric)"}};
inline constexpr SettingOption kViewModeOptions[] = {{"smoke", "Particles"},
                                                     {"lines", "Streamlines"},
                                                     {"slice", "Slice plane"},
                                                     {"pressure", "Surface pressure"},
                                                     {"vortex", "Vortex particles"}};
inline constexpr SettingOption kColorOptions[] = {{"0", "Velocity magnitude"}, {"1", "Pressure coefficient Cp"}};
inline constexpr SettingOption kPlaneOptions[] = {
    {"0", "Vertical · XY"}, {"1", "Horizontal · XZ"}, {"2", "Cross · YZ (front/back)"}};
inline constexpr SettingOption kColorMapOptions[] = {{"0", "Default"}, {"1", "Rainbow"}, {"2", "Cool–warm"},
                                                     {"3", "Viridis"}, {"4", "Turbo"},   {"5", "kestrum"},
                                                     {"6", "Smoke"}};
inline constexpr SettingOption kPressureScaleOptions[] = {{"0", "Suction / neutral / stagnation"},
                                                          {"1", "Teal / neutral / copper"},
                                                          {"2", "Violet / neutral / green"}};
inline constexpr SettingOption kContrastOptions[] = {{"normal", "Normal"}, {"high", "High"}};
inline constexpr SettingOption kVoxelsOptions[] = {{"0", "Solid"}, {"1", "Wireframe"}, {"2", "Off"}};
inline constexpr SettingOption kModelOptions[] = {{"1", "Show"}, {"0", "Hide"}};
inline constexpr SettingOption kVortexRegionOptions[] = {
    {"0", "Around model (auto)"}, {"1", "Finest refined region"}, {"2", "Whole tunnel"}};
inline constexpr SettingOption kParticleFlowOptions[] = {
    {"live", "Instantaneous"}, {"flow1", "Flow 1"}, {"early", "Flow 2"}};
inline constexpr SettingOption kVortexFlowOptions[] = {{"live", "Instantaneous"}, {"avg", "Mean flow"}};
inline constexpr SettingOption kLinesRefreshOptions[] = {{"manual", "Manual (Update)"},
                                                         {"interval", "Every N D/U"}};
inline constexpr SettingOption kLinesFlowOptions[] = {{"live", "Flow · instantaneous"},
                                                      {"avg", "Flow · time-averaged"}};
inline constexpr SettingOption kNavPresetOptions[] = {{"default", "Default"},       {"blender", "Blender"},
                                                      {"rhino", "Rhino"},           {"fusion", "Fusion 360"},
                                                      {"solidworks", "SolidWorks"}, {"maya", "Maya"}};
inline constexpr SettingOption kClipResOptions[] = {{"auto", "Auto (full up to the frame limit)"},
                                                    {"1", "Full"},
                                                    {"2", "Half (1/8 data)"},
                                                    {"4", "Quarter (1/64 data)"}};

// The user and run settings in declared order (the order of the text rendering). Copies
// are whole and deep.
struct Settings {
    OptionSetting solver_mode{kSolverModeOptions, "fast"};
    double speed = 216.0;  // in the unit of speed_unit
    OptionSetting speed_unit{kSpeedUnitOptions, "kmh"};
    double length = 1.0;  // reference length, metres
    OptionSetting cell_levels{kCellLevelsOptions, "0"};
    double cell_min = 50.0;  // smallest cell, millimetres
    OptionSetting cell_preset{kCellPresetOptions, "custom"};
    OptionSetting stop_when{kStopWhenOptions, "never"};
    double stop_n = 10.0;
    double ref_margin = 1.0;
    double ref_len = 1.0;
    OptionSetting unit{kUnitOptions, "0.001"};  // metres per model file unit
    OptionSetting up{kUpOptions, "+z"};
    OptionSetting front{kFrontOptions, "-y"};
    OptionSetting edge{kEdgeOptions, "smooth"};
    OptionSetting domain_preset{kDomainPresetOptions, "auto"};
    double dom_front = 2.5;  // tunnel distances in model lengths
    double dom_back = 6.5;
    double dom_side = 2.5;
    double dom_top = 2.5;
    OptionSetting floor{kFloorOptions, "3"};
    double clearance = 0.0;  // metres
    double shift_x = 0.0;
    double shift_y = 0.0;
    double shift_z = 0.0;
    double anchor_x = 0.0;
    double anchor_y = 0.0;
    double anchor_z = 0.0;
    double anchor_clearance = 0.0;
    OptionSetting sym{kSymOptions, "1"};
    OptionSetting view_mode{kViewModeOptions, "smoke"};
    OptionSetting color{kColorOptions, "0"};
    OptionSetting plane{kPlaneOptions, "0"};
    double position = 3.0;
    double slice_opacity = 1.0;
    OptionSetting color_map{kColorMapOptions, "5"};
    OptionSetting pressure_scale{kPressureScaleOptions, "0"};
    OptionSetting contrast{kContrastOptions, "normal"};
    bool show_domain = true;
    bool fit_domain = false;
    bool show_refinement = false;
    bool orthographic = false;
    OptionSetting voxels{kVoxelsOptions, "2"};
    OptionSetting model{kModelOptions, "1"};
    double vortex_q = 1.5;
    double vortex_count = 0.5;
    double vortex_life = 5.0;
    double vortex_size = 3.5;
    OptionSetting vortex_region{kVortexRegionOptions, "0"};
    bool early_play = true;
    double early_speed = 1.0;
    OptionSetting particle_flow{kParticleFlowOptions, "live"};
    OptionSetting vortex_flow{kVortexFlowOptions, "live"};
    double lines_count = 10.0;
    double lines_count_y = 10.0;
    OptionSetting lines_refresh{kLinesRefreshOptions, "manual"};
    OptionSetting lines_flow{kLinesFlowOptions, "live"};
    std::vector<TunnelWheel> wheels;  // the run's wheels in the tunnel frame
    double lines_every_du = 1.0;
    double lines_width = 2.0;
    double trail_opacity = 0.3;
    std::array<double, 5> particle_nozzle{0.08, 0.3, 0.5, 0.48, 0.45};
    double smoke_count = 0.5;
    double particle_size = 4.0;
    double particle_thickness = 0.35;
    double ptrail_len = 24.0;
    double play_speed = 2.301;  // log10 of coarse steps per second
    OptionSetting nav_preset{kNavPresetOptions, "default"};
    double gpu_mem = 0.0;  // GB, 0 = automatic
    double ram_mem = 0.0;  // GB, 0 = automatic
    double perf_prio = 2.0 / 3.0;
    double clip_ram = 1.0;  // GB
    double clip_every = 0.0;
    OptionSetting clip_res{kClipResOptions, "auto"};
    double clip_full_mb = 100.0;
    bool rec_video = false;
    bool cisco_h264 = false;
    bool rec_panels = false;
    bool rec_data = false;
    double rec_every = 0.0;
    double rec_max = 20.0;  // GB
    bool rec_sim_time = false;
    double rec_du_per_s = 1.0;
    bool proj_flow = false;
    bool freeze_save = false;
};

enum class SettingKind { Option, Number, Flag, Nozzle, Wheels };

// One field with its key in each outside form; an empty key means the form does not
// carry it. Keys that the forms transform rather than copy: the project's `meanSpeed`
// holds log2 of early_speed, and the command line's `proj` is the inverse of orthographic.
struct SettingField {
    std::string_view name;
    SettingKind kind;
    std::string_view project_key;
    bool project_native = false;  // in the project's "native" object, else in "values"
    std::string_view settings_json_key;
    std::string_view set_name;  // the name of a `--set` pair
    OptionSetting Settings::*option = nullptr;
    double Settings::*number = nullptr;
    bool Settings::*flag = nullptr;
};

// Every field in declared order.
std::span<const SettingField> setting_fields();

enum class SettingForm { ProjectValues, ProjectNative, SettingsJson, SetOption };

// The field that a form carries under `key` (exact, case-sensitive); none when unknown.
const SettingField* find_setting_field(SettingForm form, std::string_view key);

// The record as its name and every field in declared order with its value; equal texts
// mean equal settings.
std::string settings_text(const Settings& settings);

// The wind speed rescaled from one unit to another, rounded half away from zero to 0.01;
// a unit other than "ms" or "mph" counts as km/h.
double convert_speed_value(double value, std::string_view from_unit, std::string_view to_unit);

// Sets the speed unit, rescaling `speed` so the physical wind speed stays (the rounding
// applies also when the unit does not change). A unit outside the set changes nothing.
bool change_speed_unit(Settings& settings, std::string_view unit);

}  // namespace kestrum
