#pragma once
// The wheels of a moving-ground run in the "Model & tunnel" panel: the header that tells the
// state of the wheel search, one row per found wheel with its rotates switch, an editor of
// its centre, radius and width in millimetres, and "Find wheels". The search itself belongs
// to the application tick; the group only asks for one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "moving/vehicle_wheel.hpp"

namespace kestrum {

struct AppState;

using WheelEntry = std::pair<VehicleWheel, bool>;  // the wheel and whether it turns with the ground

// Millimetres per model unit from the unit text (metres per model unit): the text read as a
// number × 1000, or 1 unless it reads as a finite number above 0, so that lengths show in
// model units and edits stay finite.
double wheel_unit_factor(std::string_view unit_text);

// The dot colour of the wheel at `index`; the eight colours repeat.
ImU32 wheel_dot_colour(std::size_t index);

// The header line: searching, the failure, none found, or how many of the wheels rotate.
std::string wheels_header_text(bool searching, const std::optional<std::string>& error,
                               const std::optional<std::vector<WheelEntry>>& wheels);

// The hover text of the header when no wheel was found.
inline constexpr std::string_view kNoWheelsHint = "No wheels were found: the model stands still on the moving ground.";

// "Wheel {} · Ø {} mm · width {} mm" for the wheel at `index` (counted from 0), lengths × k.
std::string wheel_row_label(const VehicleWheel& wheel, std::size_t index, double k);

// A length edited in millimetres: `edited_mm` / k unless it is not finite, or (for a radius
// or a width) not above 0; then the stored value stays.
double edited_wheel_length(double stored, double edited_mm, double k, bool must_be_positive);

// The wheels header with its group beneath while open; the open state follows
// `wheels_open`, and a click on the header toggles it.
void wheels_header(AppState& state, double k);

// The rows of the wheel list and "Find wheels".
void wheels_group(AppState& state, double k);

// One line of the list: the rotates switch, the coloured dot and the label.
void wheel_row(WheelEntry& wheel, std::size_t index, double k);

// The edit grid of one wheel: centre X, Y, Z, radius and width in mm.
void wheel_editor(VehicleWheel& wheel, std::size_t index, double k);

}  // namespace kestrum
