/*
 * Decides whether a posed animation model goes straight into the running flow or is given back as
 * a copy for a full load. The frame's wheels are placed first, then the frame's solver arguments
 * are compared with those of the run, and a run description is sent to the solver. Only after a
 * successful send are the application's settings, scene source and link state switched to the new
 * model. A refusal before that point leaves these three untouched here.
 */
#include "app/link/frame_model_route.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/link/blender_model_load.hpp"
#include "app/link/blender_wheels.hpp"
#include "app/link/link_json_kinds.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/link/link_service.hpp"
#include "app/link/restart_arguments.hpp"
#include "app/project/model_import.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_args.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/diagnostic_logs.hpp"

namespace kestrum {

namespace {

using Json = nlohmann::json;

// The frame's wheels go into its settings and the application's list whatever route follows.
void place_frame_wheels(AppState& app, const Json& header, const TriangleMesh& posed, Settings& s) {
    const Json* wheels = link_json_member(header, "wheels");
    if (!wheels) return;
    const std::vector<VehicleWheel> found = read_blender_wheels(posed.triangles, link_json_member(header, "parts"), wheels);
    // When no wheels are found, the frame settings and the application's list both keep the wheels
    // they had.
    if (found.empty()) return;
    auto list = enabled_wheels(found);
    s.wheels = wheels_in_tunnel_frame(posed, s, 1.0, list);
    app.wheel_list = std::move(list);
}

// Hands the posed model to the running flow; false when the run cannot take it as it is.
bool hand_frame_to_running_flow(AppState& app, const std::shared_ptr<const TriangleMesh>& posed, const Settings& s) {
    if (!app.animation_frame_hand_over || !app.scene_source || app.opened_recording || !app.domain_record) return false;
    if (env_var_present("KESTRUM_NO_AHEAD") || !app.solver) return false;
    auto args = settings_to_args(kBlenderModelName, s, 1.0);
    if (!args) return false;
    // A difference in these arguments cannot be followed by the running solver, so the frame is
    // refused. The comparison has to come before args is moved into the send.
    if (restart_relevant_args(*args) != restart_relevant_args(app.solver->args)) return false;
    auto sent = send_run_description(*app.solver, posed, s, std::move(*args), app.animation_frame_due_step);
    if (!sent) {
        fmt::print("Animation frame: {}; the full model route is used\n", sent.error());
        return false;
    }
    return true;
}

}  // namespace

TriangleMesh clone_triangle_model(const TriangleMesh& model) {
    TriangleMesh copy;
    copy.triangles.reserve(model.triangles.size());
    copy.triangles.assign(model.triangles.begin(), model.triangles.end());
    copy.min = model.min;
    copy.max = model.max;
    return copy;
}

FrameModelRoute apply_animation_frame_model(AppState& app, const Json& header, std::shared_ptr<const TriangleMesh> posed,
                                            std::optional<Settings> frame_settings, std::uint64_t triangle_count) {
    if (!frame_settings) return clone_triangle_model(*posed);
    Settings s = std::move(*frame_settings);
    // Has to come before the hand-over, which builds the solver arguments from s and sends s,
    // wheels included.
    place_frame_wheels(app, header, *posed, s);
    if (!hand_frame_to_running_flow(app, posed, s)) return clone_triangle_model(*posed);

    // The hand-over passes the due step along with the description, so it may be cleared only once
    // that has succeeded.
    app.animation_frame_due_step.reset();
    app.domain_record->clearance = s.clearance;
    fmt::print("Blender model moved inside the finest level: domain kept, shift {:.4f} {:.4f} {:.4f} m, "
               "clearance {:.4f} m (animation frame)\n",
               s.shift_x, s.shift_y, s.shift_z, s.clearance);
    // Last use of s: the clearance and the shifts are read above, before it is moved away.
    app.settings = std::move(s);
    log_startup_step("domain and settings worked out (animation frame)");
    SceneSource source;
    source.path = std::string(kBlenderModelName);
    // The source's mesh is replaced, never changed in place, while it has a shared mesh.
    source.mesh = std::const_pointer_cast<TriangleMesh>(posed);
    source.shared_mesh = posed;
    start_scene_build(app, std::move(source), true);
    app.applied_settings = app.settings;
    LinkWindowSide& link = link_side(app);
    const Json* id = link_json_member(header, "id");
    link.domain_model_id = id ? *id : Json(nullptr);
    link.last_sent_domain_text.clear();
    app.planned_domain.reset();
    const Json* run = link_json_member(header, "run");
    // A "run" that is missing, false or not a boolean leaves run_wanted as it is; a frame can ask
    // for a run but cannot cancel one.
    if (run && run->is_boolean() && run->get<bool>()) app.run_wanted = true;
    app.status_message = fmt::format("Model from Blender: {} triangles · flow continues", triangle_count);
    return FrameInPlace{};
}

}  // namespace kestrum
