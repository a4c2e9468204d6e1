#pragma once
// The actions the frame carries out for the menus and dialogs right after the GUI pass:
// the close request, the unsaved-work question, fitting the view to the tunnel, resetting
// the view, and finishing a model load.
#include <optional>

#include "app/panels/import_dialog.hpp"
#include "app/shell/app_state.hpp"
#include "app/view/camera.hpp"
#include "app/view/view_domain.hpp"

namespace kestrum {

// The tunnel's centre in view units: (s (nx/2 − ox), s (ny/2 − oy), s ((nz + zlow)/2 − oz)),
// zlow = −nz for a tunnel mirrored at its symmetry plane, else 0.
std::array<float, 3> tunnel_centre(const ViewDomain& domain);

// The camera looking at the whole tunnel from its own direction: centred on the tunnel, at
// r (1.55 / (min(aspect, 1) × 0.364) + 1) for the tunnel's half diagonal r.
Camera fitted_camera(const Camera& camera, const ViewDomain& domain, float aspect);

// The start view of a tunnel: centred on it, yaw 68°, pitch 18°, far enough to show the
// largest of its height, a sixth of its length and its width.
Camera reset_camera(const Camera& camera, const ViewDomain& domain);

// The close request: taken and cleared; the window closes when the close check allows it
// (otherwise the check has made closing the pending action of the unsaved-work question).
void take_close_request(AppState& state);

// The unsaved-work question: a pending action is carried out, dropped or kept by its answer
// (the reasons refreshed every frame while it waits); without one, the first guarded request
// (open project, open older project file, open project at a path, open recording, import,
// new scene) becomes the pending action when work is unsaved, else it runs at once.
void handle_unsaved_work_question(AppState& state);

// The import dialog's answer: Cancel drops the waiting model; Import writes the dialog's unit,
// up and front choices into the settings, then builds the model scaled by the answer's ratio.
void take_import_answer(AppState& state, const std::optional<ImportAnswer>& answer);

// Fits the view to the tunnel once when asked (the fit setting, or the new model's fit);
// waits while the window's GPU state or the domain is missing.
void fit_view_to_tunnel(AppState& state, const std::optional<ViewDomain>& domain);

// The reset of the view asked in the panel; waits for a tunnel domain.
void reset_view(AppState& state, const std::optional<ViewDomain>& domain);

}  // namespace kestrum
