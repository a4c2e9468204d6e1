#pragma once
// The actions the frame carries out for the menus and dialogs right after the GUI pass:
// the close request, the unsaved-work question, the file and project requests with their
// dialogs, fitting the view to the tunnel, resetting the view, finishing a model load and the
// camera a project open kept.
#include <filesystem>
#include <optional>
#include <string>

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

// The frame's menu and dialog actions right after the GUI pass, in their order: the close
// request, the unsaved-work question (not while a request already past it waits in the
// in-program path dialog), the file and project requests, the next try of the writes that
// wait for their folders, the import answer, fitting and resetting the view, finishing a
// model load, and the camera a project open kept.
void carry_out_menu_actions(AppState& state, const std::optional<ImportAnswer>& import_answer,
                            const std::optional<ViewDomain>& domain);

// The file, project and recording requests in their fixed order (projects folder, open
// project, open recording, close recording, open older project file, open a recent project,
// CSV export, save, Save As with its name, the project `--rec` saves, import), each cleared
// and carried out with its dialog. A request whose question waits in the in-program path
// dialog is kept for the frame that has the answer, and a save that waits for its folder for
// the next frame. True when any request was handled.
bool carry_out_requests(AppState& state);

// While a question waits in the in-program path dialog, the requests wait with it: the
// unsaved-work question is not asked again for the request that is already past it.
bool dialog_in_progress(const AppState& state);

// Save As into the projects folder under `name` passed through sanitize_file_name; refused
// with its status line when anything exists at the target already.
void save_project_as(AppState& state, const std::string& name);

// The folder an opened recording is read from: the chosen path itself when it is a folder
// (not a link) or has no parent, else the folder holding the chosen file.
std::filesystem::path chosen_recording_folder(const std::filesystem::path& chosen);

// The camera a project open kept replaces the view's camera once the window exists; it is
// dropped either way.
void apply_kept_camera(AppState& state);

// The import dialog's answer: Cancel drops the waiting model; Import writes the dialog's unit,
// up and front choices into the settings, then builds the model scaled by the answer's ratio.
void take_import_answer(AppState& state, const std::optional<ImportAnswer>& answer);

// Fits the view to the tunnel once when asked (the fit setting, or the new model's fit);
// waits while the window's GPU state or the domain is missing.
void fit_view_to_tunnel(AppState& state, const std::optional<ViewDomain>& domain);

// The reset of the view asked in the panel; waits for a tunnel domain.
void reset_view(AppState& state, const std::optional<ViewDomain>& domain);

}  // namespace kestrum
