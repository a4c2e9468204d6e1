#pragma once
// The "values" object of a project file: the run and view settings as one flat object of
// 70 text entries in a fixed order (numbers as their exact decimal text, options as their
// option text, the mean-flow speed as its base-2 logarithm, five fixed entries last).
#include <array>
#include <string>
#include <string_view>

#include "app/project/json.hpp"
#include "app/shell/settings.hpp"

namespace kestrum {

// The keys of the number settings, in the object's order.
inline constexpr std::array<std::string_view, 38> kProjectNumberKeys{
    "speed",        "length",          "cellMin",      "stopN",         "refMargin",
    "refLen",       "domFront",        "domBack",      "domSide",       "domTop",
    "clearance",    "modelShiftX",     "modelShiftY",  "modelShiftZ",   "domainAnchorX",
    "domainAnchorY", "domainAnchorZ",  "domainAnchorClearance",          "position",
    "sliceOpacity", "vortexQ",         "vortexCount",  "vortexLife",    "vortexSize",
    "linesCount",   "linesCountY",     "linesEveryDu", "linesWidth",    "smokeCount",
    "particleSize", "particleThickness", "trailOpacity", "playSpeed",   "gpuMemLimit",
    "ramMemLimit",  "clipFullMB",      "recEvery",     "recMax"};

// The keys of the option settings, in the object's order.
inline constexpr std::array<std::string_view, 26> kProjectOptionKeys{
    "solverMode", "speedUnit", "cellLevels",   "cellPreset",    "stopWhen",    "unit",         "up",
    "front",      "edge",      "domainPreset", "floor",         "sym",         "viewMode",     "color",
    "plane",      "colorMap",  "pressureScale", "linesRefresh", "linesMode",   "contrast",     "voxels",
    "model",      "vortexRegion", "particleFlow", "vortexFlow", "clipRes"};

// The key of the mean-flow speed, stored as log2 of `early_speed`.
inline constexpr std::string_view kMeanSpeedKey = "meanSpeed";

// A number as the values object writes it: the shortest round-trip positional digits, or
// the text "null" when it is not finite.
std::string project_number_text(double value);

// The 70 entries, every value a JSON string.
JsonValue write_project_json(const Settings& settings);

}  // namespace kestrum
