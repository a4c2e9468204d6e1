/*
 * Turns a model's bounds, the chosen unit and axes and an optional typed length into a scale
 * ratio, and shows the outcome in a modal that ends in an answer. In each frame with a waiting
 * import, import_dialog_modal keeps the popup open and import_model_dialog draws the rows, with
 * import_figures recomputing all numbers from the pending import. Only the choices and the typed
 * length live on between frames, in that pending import. The answer is merely returned: while
 * pending_import stays set, the next frame opens the popup again.
 */
#include "app/panels/import_dialog.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <cmath>
#include <filesystem>

#include "app/panels/panels.hpp"
#include "app/panels/top_bar.hpp"
#include "app/panels/unsaved_question.hpp"
#include "app/project/json.hpp"
#include "app/project/model_import.hpp"
#include "app/shell/app_state.hpp"
#include "core/decimal_text.hpp"
#include "geometry/mesh/placement.hpp"

namespace kestrum {
namespace {

constexpr const char* kModalId = "Check model dimensions##import";
constexpr const char* kFlatModel = "The model has no length along the flow axis.";

// A huge typed length can overflow the products in import_figures; one infinite or NaN side is
// enough to refuse the import.
bool finite_size(const std::array<double, 3>& size) {
    return std::isfinite(size[0]) && std::isfinite(size[1]) && std::isfinite(size[2]);
}

// The drag field editing D: 0.002 L a point, at most 8 decimals, no limits.
bool length_field(double& length, double natural_length) {
    const std::string shown = trimmed_decimals(length, 8);
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    // The step follows L, so a drag covers the same share of the model in any unit: 9 a point for
    // L = 4500, 0.009 for L = 4.5.
    return ImGui::DragScalar("##import length", ImGuiDataType_Double, &length,
                             static_cast<float>(0.002 * natural_length), nullptr, nullptr, shown.c_str());
}

}  // namespace

// A failed step returns early with the error set and no result, and the later fields keep their
// defaults. Example: g = 0.001 and placed extents of 4, 1.5 and 2 m give L = 4000; a typed D =
// 4400 gives r = 1.1 and a size of 4.4, 1.65 and 2.2 m.
ImportFigures import_figures(const std::array<float, 3>& min, const std::array<float, 3>& max, std::string_view unit,
                             std::string_view up, std::string_view front, std::optional<double> length_override) {
    ImportFigures f;
    f.unit_factor = parse_model_unit(unit);
    const auto up_axis = parse_axis(up);
    const auto front_axis = parse_axis(front);
    if (!up_axis || !front_axis) {
        f.error = std::string(message(MeshError::InvalidAxis));
        return f;
    }
    const auto placed = place_model(min, max, f.unit_factor, *up_axis, *front_axis);
    if (!placed) {
        f.error = std::string(message(placed.error()));
        return f;
    }
    // Negated so that a NaN extent is refused along with zero; L is the divisor of r below.
    if (!(placed->extents[0] > 0.0)) {
        f.error = kFlatModel;
        return f;
    }
    f.natural_length = placed->extents[0] / f.unit_factor;
    f.length = length_override.value_or(f.natural_length);
    f.ratio = f.length / f.natural_length;
    f.size = {f.unit_factor * f.length, placed->extents[1] * f.ratio, placed->extents[2] * f.ratio};
    // The drag field has no limits, so zero and negative lengths arrive here and fail r > 0. The
    // product g·r can underflow although both factors are positive, hence the test for a normal
    // number.
    const bool importable = f.ratio > 0.0 && std::isfinite(f.ratio) &&
                            std::fpclassify(f.unit_factor * f.ratio) == FP_NORMAL && finite_size(f.size);
    // A refused ratio sets no error: the length field stays visible for correction while the empty
    // result disables the import button.
    if (importable) f.result = f.ratio;
    return f;
}

std::string import_size_line(const ImportFigures& f) {
    return fmt::format("Length \u00d7 height \u00d7 width: {} \u00d7 {} \u00d7 {} m", fixed_decimals(f.size[0], 4),
                       fixed_decimals(f.size[1], 4),
                       fixed_decimals(f.size[2], 4));
}

void import_model_dialog(PendingImport& pending, std::optional<ImportAnswer>& answer) {
    ImGui::Dummy(ImVec2(kImportDialogWidth, 0));
    question_heading("Check model dimensions");
    const std::filesystem::path file = std::filesystem::path(pending.source.path).filename();
    if (!file.empty()) ImGui::TextUnformatted(utf8_lossy(file.native()).c_str());

    // Copies taken before the rows run, because combo_row edits the pending choices in place.
    const std::string unit = pending.unit, up = pending.up, front = pending.front;
    const auto any = [](std::string_view) { return true; };
    combo_row("import_unit", "File units", pending.unit, kUnitOptions, true, any);
    combo_row("import_up", "Up axis", pending.up, kUpOptions, true, any);
    combo_row("import_front", "Front faces", pending.front, kFrontOptions, true, any);
    // The typed length was in the old unit or along another axis.
    if (pending.unit != unit || pending.up != up || pending.front != front) pending.length_override.reset();

    const TriangleMesh* mesh = pending.source.mesh.get();
    ImportFigures figures;
    // Without a mesh there are no bounds. The error then selects the branch that does not touch
    // the mesh, which keeps the dereference in the length branch valid.
    if (mesh) {
        figures = import_figures(mesh->min, mesh->max, pending.unit, pending.up, pending.front, pending.length_override);
    } else {
        figures.error = kFlatModel;
    }
    if (figures.error) {
        ImGui::TextUnformatted(figures.error->c_str());
    } else {
        ImGui::TextUnformatted("Model length along flow (selected unit)");
        // The field edits a copy, and the override is set only when it reports a change. An
        // untouched dialog therefore keeps D = L and r = 1.
        double length = figures.length;
        if (length_field(length, figures.natural_length)) {
            pending.length_override = length;
            // Computed again so that the size line and the import button already match the new
            // length in this frame.
            figures = import_figures(mesh->min, mesh->max, pending.unit, pending.up, pending.front, length);
        }
        ImGui::TextUnformatted(import_size_line(figures).c_str());
        ImGui::TextUnformatted("Height and width scale proportionally.");
    }

    if (ImGui::Button("Cancel")) answer = ImportAnswer{false, 1.0};
    ImGui::SameLine();
    ImGui::BeginDisabled(!figures.result);
    if (ImGui::Button("Import model") && figures.result) answer = ImportAnswer{true, *figures.result};
    ImGui::EndDisabled();
}

std::optional<ImportAnswer> import_dialog_modal(AppState& state, int escape_presses) {
    if (!state.pending_import) {
        if (ImGui::IsPopupOpen(kModalId)) {
            // The import went away by other means: the modal goes with it.
            if (ImGui::BeginPopupModal(kModalId)) {
                // CloseCurrentPopup acts on the popup being drawn, so the modal has to be begun
                // once more to be closed.
                ImGui::CloseCurrentPopup();
                ImGui::EndPopup();
            }
        }
        return std::nullopt;
    }
    if (!ImGui::IsPopupOpen(kModalId)) ImGui::OpenPopup(kModalId);
    const ImVec2 screen = ImGui::GetIO().DisplaySize;
    // The pivot of one half centres the window itself, and repeating it every frame keeps it
    // centred while its automatic size changes.
    ImGui::SetNextWindowPos(ImVec2(screen.x * 0.5f, screen.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    std::optional<ImportAnswer> answer;
    if (!ImGui::BeginPopupModal(kModalId, nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove))
        return answer;
    // Asked inside the modal, this query looks for popups above it, such as an open list of
    // choices.
    const bool topmost = !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    const bool escape = escape_presses > 0 && ImGui::GetIO().KeyMods == 0;
    // Dear ImGui's modals do not close on their backdrop; the click is taken here.
    const bool should_close = topmost && (escape || pressed_outside_current_window());
    import_model_dialog(*state.pending_import, answer);
    // Runs after the contents so that it overwrites an import answer from the same frame.
    if (should_close) answer = ImportAnswer{false, 1.0};
    if (answer) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return answer;
}

}  // namespace kestrum
