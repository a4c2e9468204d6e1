#pragma once
// "Check model dimensions": after a model file was read, the user confirms its unit, up axis
// and front axis, may correct its length along the flow (scaling it as a whole) and answers
// Import or Cancel. The dialog only answers; the frame imports or drops the model.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/project/scene_source.hpp"

namespace kestrum {

struct AppState;

inline constexpr float kImportDialogWidth = 420.0f;

// The dialog's answer: Cancel, or Import with the scale ratio r.
struct ImportAnswer {
    bool import = false;
    double ratio = 1.0;
    friend bool operator==(const ImportAnswer&, const ImportAnswer&) = default;
};

// What the dialog shows for the model's bounds and its choices.
struct ImportFigures {
    std::optional<std::string> error{};  // shown in place of the length and size lines
    double unit_factor = 0.001;          // g: metres per file unit
    double natural_length = 0.0;         // L: the placed length along the flow in file units
    double length = 0.0;                 // D: the typed length, else L
    double ratio = 0.0;                  // r = D / L
    std::array<double, 3> size{};        // length, height and width in metres, scaled by r
    std::optional<double> result{};      // r when the model can be imported with it
};

// The unit text read as a number (0.001 when it does not read); axes of exactly a sign and a
// letter; the placement of the bounds; then L, D, r and the scaled size. There is a result
// only for r > 0 and finite, g·r normal, and a finite scaled size.
ImportFigures import_figures(const std::array<float, 3>& min, const std::array<float, 3>& max, std::string_view unit,
                             std::string_view up, std::string_view front, std::optional<double> length_override);

// "Length × height × width: {:.4} × {:.4} × {:.4} m".
std::string import_size_line(const ImportFigures& figures);

// The dialog's contents in the current window; a button writes the answer. A changed unit, up
// or front choice drops the typed length.
void import_model_dialog(PendingImport& pending, std::optional<ImportAnswer>& answer);

// While an import waits, shows the dialog as a modal window over everything and returns its
// answer: a click beside it or Escape (when it is the topmost modal) answers Cancel, whatever
// else was clicked in that frame.
std::optional<ImportAnswer> import_dialog_modal(AppState& state, int escape_presses);

}  // namespace kestrum
