/*
 * Draws the wheel list kept in AppState and lets the user switch, edit and search for wheels.
 * wheels_header words its line from the state of the search and, while open, calls wheels_group,
 * which gives each entry a row and a collapsible editor. Lengths stay in model units in the list:
 * the factor k multiplies them for display and is divided out again when an edit is accepted.
 * Switches and edits change the list's entries directly, whereas a search is asked for through a
 * flag.
 */
#include "app/panels/wheels_group.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "app/panels/number_fields.hpp"
#include "app/panels/panels.hpp"
#include "app/shell/app_state.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {
namespace {

constexpr std::array<ImU32, 8> kWheelDotPalette = {
    IM_COL32(46, 214, 255, 255),  IM_COL32(255, 166, 51, 255), IM_COL32(89, 235, 143, 255),
    IM_COL32(240, 115, 201, 255), IM_COL32(179, 166, 255, 255), IM_COL32(255, 224, 102, 255),
    IM_COL32(255, 107, 107, 255), IM_COL32(123, 223, 242, 255),
};

// The dot fills its box: twice the radius of 5 is the width of 10.
constexpr float kDotBox = 10.0f;
constexpr float kDotRadius = 5.0f;

// A whole number as the label shows it; what is not finite shows as such rather than as a
// wrapped integer.
std::string whole_number(double value) { return fmt::format("{:.0f}", std::round(value)); }

// One cell of the editor: the label over a drag field of the length in mm.
void wheel_length_cell(const char* name, double& stored, double k, bool must_be_positive) {
    ImGui::TableNextColumn();
    hint_text(fmt::format("{} (mm)", name));
    // The field works on a copy in millimetres. The stored length is touched only when number_drag
    // returns true, so drawing the field does not push a value through the conversion and back.
    double shown = stored * k;
    // The fields share the label "##mm"; the pushed name tells their ids apart.
    ImGui::PushID(name);
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    if (number_drag("##mm", shown, 1.0f, nullptr, nullptr, ShownNumber{.digits = 1}, false))
        stored = edited_wheel_length(stored, shown, k, must_be_positive);
    ImGui::PopID();
}

}  // namespace

double wheel_unit_factor(std::string_view unit_text) {
    const std::optional<double> metres = parse_f64_text(unit_text);
    // A text of 0.001 gives a factor of 1 and a text of 1 gives 1000; a text that is no number,
    // zero or a negative value falls back to 1. The factor must stay above 0 because
    // edited_wheel_length divides by it.
    if (!metres || !std::isfinite(*metres) || !(*metres > 0.0)) return 1.0;
    const double k = *metres * 1000.0;
    // A finite number can still overflow in the product: 1e306 times 1000 is infinite and gives 1
    // as well.
    return std::isfinite(k) && k > 0.0 ? k : 1.0;
}

ImU32 wheel_dot_colour(std::size_t index) { return kWheelDotPalette[index % kWheelDotPalette.size()]; }

std::string wheels_header_text(bool searching, const std::optional<std::string>& error,
                               const std::optional<std::vector<WheelEntry>>& wheels) {
    // The order sets what wins: a running search hides an earlier failure and an earlier list, and
    // a failure hides the list.
    if (searching) return "Wheels: searching\u2026";
    if (error) return fmt::format("Wheel search failed: {}", *error);
    if (!wheels || wheels->empty()) return "Wheels: none found";
    std::size_t rotating = 0;
    for (const WheelEntry& wheel : *wheels) rotating += wheel.second ? 1 : 0;
    return fmt::format("Wheels: {} of {} rotate with the ground", rotating, wheels->size());
}

std::string wheel_row_label(const VehicleWheel& wheel, std::size_t index, double k) {
    // A radius of 0.33 at index 0 with k = 1000 reads as wheel 1 with a diameter of 660 mm.
    return fmt::format("Wheel {} \u00b7 \u00d8 {} mm \u00b7 width {} mm", index + 1, whole_number(2.0 * wheel.radius * k),
                       whole_number(wheel.width * k));
}

double edited_wheel_length(double stored, double edited_mm, double k, bool must_be_positive) {
    if (!std::isfinite(edited_mm) || (must_be_positive && !(edited_mm > 0.0))) return stored;
    // With k = 1000 an edit to 350 stores 0.35. The quotient is tested again because a small k can
    // push a finite edit beyond the range of a double.
    const double value = edited_mm / k;
    return std::isfinite(value) ? value : stored;
}

void wheels_header(AppState& state, double k) {
    const std::string text = wheels_header_text(state.wheel_search_running, state.wheel_message, state.wheel_list);
    // The same condition under which wheels_header_text says "none found"; the two must change
    // together, or the hint would appear under another text.
    const bool none_found = !state.wheel_search_running && !state.wheel_message &&
                            (!state.wheel_list || state.wheel_list->empty());
    // The id stays while the text changes, so the header keeps its place and state.
    ImGui::SetNextItemOpen(state.wheels_open, ImGuiCond_Always);
    // ImGuiCond_Always makes `wheels_open` override ImGui's own memory of the header, and the
    // return value brings a click of this frame back into it.
    state.wheels_open = ImGui::CollapsingHeader((text + "###wheels").c_str());
    // The hover test refers to the item drawn last, so it has to come before the group draws its
    // own items.
    if (none_found && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(kNoWheelsHint).c_str());
    if (state.wheels_open) wheels_group(state, k);
}

void wheels_group(AppState& state, double k) {
    if (state.wheel_list) {
        for (std::size_t i = 0; i < state.wheel_list->size(); ++i) {
            // The rows use the same id for their checkbox; the pushed index keeps them apart.
            ImGui::PushID(static_cast<int>(i));
            // A reference, so that the checkbox and the editor change the list itself.
            WheelEntry& wheel = (*state.wheel_list)[i];
            wheel_row(wheel, i, k);
            if (ImGui::CollapsingHeader(fmt::format("Edit###wheelEdit{}", i).c_str())) wheel_editor(wheel.first, i, k);
            ImGui::PopID();
        }
    }
    // A request made while a search runs is dropped by the tick; the button stays enabled.
    if (ImGui::Button("Find wheels")) state.wheel_search_request = true;
}

void wheel_row(WheelEntry& wheel, std::size_t index, double k) {
    ImGui::Checkbox("##rotates", &wheel.second);
    ImGui::SameLine();
    const float row = ImGui::GetFrameHeight();
    // The position is read before Dummy moves the cursor on. Dummy reserves the room in the
    // layout, and the draw list then paints the dot into it without affecting the layout.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(kDotBox, row));
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + kDotBox / 2.0f, at.y + row / 2.0f), kDotRadius,
                                                wheel_dot_colour(index));
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(wheel_row_label(wheel.first, index, k).c_str());
}

void wheel_editor(VehicleWheel& wheel, std::size_t index, double k) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5.0f, 2.0f));
    const bool shown = ImGui::BeginTable(fmt::format("wheelEditGrid{}", index).c_str(), 3,
                                         ImGuiTableFlags_SizingStretchSame | ImGuiTableFlags_NoPadOuterX);
    // BeginTable has taken the padding over by now, and popping it before the early return keeps
    // push and pop balanced when the table is not shown.
    ImGui::PopStyleVar();
    if (!shown) return;
    // Three columns put the centre in the first row and radius and width in the second. A centre
    // may be zero or negative; radius and width must be above 0.
    wheel_length_cell("Centre X", wheel.center[0], k, false);
    wheel_length_cell("Centre Y", wheel.center[1], k, false);
    wheel_length_cell("Centre Z", wheel.center[2], k, false);
    wheel_length_cell("Radius", wheel.radius, k, true);
    wheel_length_cell("Width", wheel.width, k, true);
    ImGui::EndTable();
}

}  // namespace kestrum
