#include "app/shell/menu_actions.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "app/project/model_import.hpp"
#include "app/project/new_scene.hpp"
#include "app/project/project_save.hpp"
#include "app/project/unsaved_work.hpp"
#include "app/shell/window_setup.hpp"

namespace kestrum {

namespace {

constexpr double kHalfWidth = 0.364;  // tangent of the horizontal half-angle of the view
constexpr float kResetYaw = 1.1868238f;     // 68°
constexpr float kResetPitch = 0.31415927f;  // 18°

double low_z(const ViewDomain& d) { return d.symmetric ? -static_cast<double>(d.dims[2]) : 0.0; }

// Runs an action that no longer waits: closing and New here; the others put their request
// back for the handlers later in the frame.
void run_action(AppState& state, const PendingAction& action) {
    switch (action.kind) {
        case PendingActionKind::CloseWindow: state.exit_requested = true; break;
        case PendingActionKind::NewScene: new_empty_scene(state); break;
        case PendingActionKind::OpenProject: state.open_project_request = true; break;
        case PendingActionKind::OpenOlderProject: state.open_old_project_request = true; break;
        case PendingActionKind::OpenProjectAt: state.open_recent_request = action.path; break;
        case PendingActionKind::OpenRecording: state.open_recording_request = true; break;
        case PendingActionKind::ImportModel: state.import_request = true; break;
    }
}

void answer_pending_action(AppState& state) {
    state.unsaved_reasons = has_unsaved_work(state);
    if (!state.unsaved_answer) return;
    const UnsavedAnswer answer = *std::exchange(state.unsaved_answer, std::nullopt);
    const PendingAction action = *std::exchange(state.pending_action, nullptr);
    if (answer == UnsavedAnswer::Cancel) return;
    if (answer == UnsavedAnswer::Save) {
        start_project_save(state, false);
        // A project without a name opened the name window instead of saving.
        if (has_unsaved_work(state).any()) {
            state.status = "Save the project first (give it a name), then try again.";
            return;
        }
    }
    run_action(state, action);
}

// The first guarded request present, taken and cleared; the others stay for later frames.
std::optional<PendingAction> take_guarded_request(AppState& state) {
    using K = PendingActionKind;
    if (std::exchange(state.open_project_request, false)) return PendingAction{K::OpenProject, {}};
    if (std::exchange(state.open_old_project_request, false)) return PendingAction{K::OpenOlderProject, {}};
    if (auto path = std::exchange(state.open_recent_request, std::nullopt)) return PendingAction{K::OpenProjectAt, *path};
    if (std::exchange(state.open_recording_request, false)) return PendingAction{K::OpenRecording, {}};
    if (std::exchange(state.import_request, false)) return PendingAction{K::ImportModel, {}};
    if (std::exchange(state.new_request, false)) return PendingAction{K::NewScene, {}};
    return std::nullopt;
}

}  // namespace

std::array<float, 3> tunnel_centre(const ViewDomain& d) {
    const double s = d.scale;
    return {static_cast<float>(s * (d.dims[0] / 2.0 - d.origin[0])),
            static_cast<float>(s * (d.dims[1] / 2.0 - d.origin[1])),
            static_cast<float>(s * ((d.dims[2] + low_z(d)) / 2.0 - d.origin[2]))};
}

Camera fitted_camera(const Camera& camera, const ViewDomain& d, float aspect) {
    const double s = d.scale;
    const double hx = s * d.dims[0] / 2.0, hy = s * d.dims[1] / 2.0, hz = s * (d.dims[2] - low_z(d)) / 2.0;
    const double r = std::sqrt(hx * hx + hy * hy + hz * hz);
    Camera fitted = camera;
    fitted.target = tunnel_centre(d);
    fitted.distance = static_cast<float>(r * (1.55 / (std::min(static_cast<double>(aspect), 1.0) * kHalfWidth) + 1.0));
    return fitted;
}

Camera reset_camera(const Camera& camera, const ViewDomain& d) {
    const double s = d.scale;
    const double span = std::max({s * d.dims[1] / 6.0, s * d.dims[0] / 10.0, s * (d.dims[2] - low_z(d)) / 6.0});
    Camera reset = camera;
    reset.target = tunnel_centre(d);
    reset.yaw = kResetYaw;
    reset.pitch = kResetPitch;
    reset.distance = static_cast<float>(span * 6.6 * 1.15 / kHalfWidth);
    return reset;
}

void take_close_request(AppState& state) {
    if (!std::exchange(state.close_request, false)) return;
    if (check_close_request(state)) state.exit_requested = true;
}

void handle_unsaved_work_question(AppState& state) {
    if (state.pending_action) {
        answer_pending_action(state);
        return;
    }
    if (state.unsaved_answer) {
        state.unsaved_answer.reset();
        return;
    }
    const std::optional<PendingAction> action = take_guarded_request(state);
    if (!action) return;
    if (has_unsaved_work(state).any()) {
        state.pending_action = std::make_shared<PendingAction>(*action);
    } else {
        run_action(state, *action);
    }
}

void take_import_answer(AppState& state, const std::optional<ImportAnswer>& answer) {
    if (!answer || !state.pending_import) return;
    PendingImport pending = std::move(*std::exchange(state.pending_import, std::nullopt));
    if (!answer->import) return;
    // The dialog offers only the tables' values; one it could not take keeps the setting.
    (void)state.settings.unit.set(pending.unit);
    (void)state.settings.up.set(pending.up);
    (void)state.settings.front.set(pending.front);
    pending.source.scale = answer->ratio;
    start_scene_build(state, std::move(pending.source));
}

void fit_view_to_tunnel(AppState& state, const std::optional<ViewDomain>& domain) {
    const bool asked = state.settings.fit_domain || state.fit_camera_requested;
    if (!asked || !state.graphics || !domain) return;
    state.settings.fit_domain = false;
    state.fit_camera_requested = false;
    const gpu::SurfaceConfiguration& c = state.graphics->surface_config;
    state.camera = fitted_camera(state.camera, *domain, window_aspect(c.width, c.height));
}

void reset_view(AppState& state, const std::optional<ViewDomain>& domain) {
    if (std::exchange(state.default_camera_request, false)) state.reset_view_pending = true;
    if (!state.reset_view_pending || !state.graphics || !domain) return;
    state.camera = reset_camera(state.camera, *domain);
    state.reset_view_pending = false;
}

}  // namespace kestrum
