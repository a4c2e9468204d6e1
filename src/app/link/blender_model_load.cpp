/*
 * Takes a model received from Blender into the application. The message's settings are laid over
 * the current ones, then the recorded domain is tried for the new model; if it does not hold, a
 * new one is sized and recorded. A "domain" message is answered at this point and loads nothing.
 * Otherwise the settings are stored, a running solver is offered the model so that its flow can go
 * on, and a scene build is started in either case. The domain record in the application state
 * links one message to the next.
 */
#include "app/link/blender_model_load.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/link/blender_settings_message.hpp"
#include "app/link/blender_wheels.hpp"
#include "app/link/domain_message.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/link/restart_arguments.hpp"
#include "app/project/model_import.hpp"
#include "app/project/model_placement_check.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_args.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/diagnostic_logs.hpp"

namespace kestrum {

namespace {

using Json = nlohmann::json;

// The finest level's lower cell bound in y up to which the level counts as on the ground.
constexpr double kGroundedCells = 1e-9;

// The pointer refers into the header and is valid only as long as the header is. A header that is
// not an object counts as having no members.
const Json* header_member(const Json& header, const char* key) {
    if (!header.is_object()) return nullptr;
    const auto member = header.find(key);
    return member == header.end() ? nullptr : &*member;
}

// "mode" as a string; any other value counts as absent.
std::optional<std::string> header_mode(const Json& header) {
    const Json* mode = header_member(header, "mode");
    if (!mode || !mode->is_string()) return std::nullopt;
    return mode->get<std::string>();
}

// "run" as a boolean; any other value counts as absent.
std::optional<bool> header_run(const Json& header) {
    const Json* run = header_member(header, "run");
    if (!run || !run->is_boolean()) return std::nullopt;
    return run->get<bool>();
}

}  // namespace

std::expected<Settings, std::string> blender_settings(const Settings& current, const Json* settings_object) {
    // Work is done on a copy, so a message with settings that cannot be applied leaves the
    // caller's settings unchanged.
    Settings s = current;
    s.unit.set("1");
    s.up.set("+z");
    s.front.set("-y");
    if (settings_object) {
        if (auto applied = apply_blender_settings(s, *settings_object); !applied) {
            return std::unexpected(applied.error());
        }
    }
    // Zeroed after the message is applied, so neither earlier values nor any from the message
    // survive. When the domain is kept, keep_domain fills in the shift and anchor again.
    s.shift_x = s.shift_y = s.shift_z = 0.0;
    s.anchor_x = s.anchor_y = s.anchor_z = 0.0;
    s.anchor_clearance = 0.0;
    return s;
}

// Tests whether the recorded domain still holds for the new model. No result means a new domain is
// needed; a result may still carry a refusal, which the caller must check before using the
// settings for a load.
std::optional<KeptDomain> keep_domain(const DomainRecord& record, const Settings& s, const TriangleMesh& model) {
    Settings probe = s;
    probe.anchor_x = record.extents[0];
    probe.anchor_y = record.extents[1];
    probe.anchor_z = record.extents[2];
    probe.anchor_clearance = record.clearance_at_creation;
    // Custom distances stay as the settings give them; for other presets the recorded distances go
    // in before the domain is sized.
    if (s.domain_preset != "custom") {
        probe.dom_front = record.distances[0];
        probe.dom_back = record.distances[1];
        probe.dom_side = record.distances[2];
        probe.dom_top = record.distances[3];
    }
    auto_size_domain(probe, model, 1.0);
    // Compared before the shift and the checked clearance are written into the probe, so a mere
    // move of the model is not itself taken for a changed domain.
    if (placement_text(probe) != record.key) return std::nullopt;
    const auto check = check_model_placement(record, probe, model);
    if (!check) return std::nullopt;
    probe.shift_x = check->shift[0];
    probe.shift_y = check->shift[1];
    probe.shift_z = check->shift[2];
    // Without a floor the clearance stays at the value it had at creation.
    if (probe.floor != "0") probe.clearance = check->clearance;
    return KeptDomain{std::move(probe), check->message};
}

namespace {

// The record of a newly worked-out domain; none when the domain cannot be planned or the
// model cannot be placed.
std::optional<DomainRecord> new_domain_record(const Settings& s, const TriangleMesh& model) {
    const auto plan = plan_domain_levels(s, model, 1.0);
    const auto placement = place_model(model.min, model.max, 1.0, kBlenderUp, kBlenderFront);
    if (!plan || !placement) return std::nullopt;

    std::array<double, 3> lo{};
    // With no refinement levels the whole grid serves as the finest level.
    std::array<double, 3> hi{static_cast<double>(plan->dims[0]), static_cast<double>(plan->dims[1]),
                             static_cast<double>(plan->dims[2])};
    if (!plan->levels.empty()) {
        const LevelBox& finest = plan->levels.back();
        for (int a = 0; a < 3; ++a) {
            lo[a] = finest.origin[a];
            hi[a] = finest.origin[a] + finest.size[a];
        }
    }
    DomainRecord record;
    record.key = placement_text(s);
    for (int a = 0; a < 3; ++a) {
        // Turns grid cells into lengths relative to the plan's origin: cell 40 with origin 100 and
        // scale 0.02 gives -1.2.
        record.level_lo[a] = (lo[a] - plan->origin[a]) * plan->scale;
        record.level_hi[a] = (hi[a] - plan->origin[a]) * plan->scale;
        record.ref_centre[a] = (double{model.min[a]} + double{model.max[a]}) * 0.5;
    }
    // A half model's grid starts at the symmetry plane; its level reaches as far to the other side.
    if (plan->symmetric) record.level_lo[2] = -record.level_hi[2];
    // The lower bound is in grid cells. With no refinement levels it is 0, so the floor setting
    // alone decides.
    record.grounded = s.floor != "0" && lo[1] <= kGroundedCells;
    // Each level halves the cell: scale 0.04 with 3 levels gives 0.005.
    record.cell = std::ldexp(plan->scale, -static_cast<int>(plan->levels.size()));
    record.extents = placement->extents;
    record.ref_rotation = placement->axes;
    record.clearance_at_creation = s.clearance;
    record.clearance = s.clearance;
    record.distances = {s.dom_front, s.dom_back, s.dom_side, s.dom_top};
    return record;
}

// The running solver keeps its flow and takes the model when the settings differ from its
// run at most in what a running flow can follow (clearance, shift, anchor, wind, wheels).
bool hand_to_running_flow(AppState& app, const std::shared_ptr<const TriangleMesh>& mesh) {
    if (!app.scene_source || app.opened_recording || !app.solver) return false;
    auto args = settings_to_args(kBlenderModelName, app.settings, 1.0);
    if (!args) return false;
    // Any other difference needs a restart, so the solver is left alone and the due step stays
    // set.
    if (restart_relevant_args(*args) != restart_relevant_args(app.solver->args)) return false;
    // A position of a running animation takes effect at its own step, not whenever it is built.
    const std::optional<std::uint64_t> due_step = std::exchange(app.animation_frame_due_step, std::nullopt);
    auto sent = send_run_description(*app.solver, mesh, app.settings, std::move(*args), due_step);
    if (!sent) {
        fmt::print("Model update restarts the run: {}\n", sent.error());
        return false;
    }
    return true;
}

}  // namespace

// Returns true only when the running flow took the model; false means a domain answer or a load
// without a continuing flow. The error for a model too large for the GPU comes after the scene
// build has started, so an error does not always mean that nothing was loaded.
std::expected<bool, std::string> load_blender_model(AppState& app, const Json& header, TriangleMesh model,
                                                    std::uint64_t triangle_count) {
    auto worked_out = blender_settings(app.settings, header_member(header, "settings"));
    if (!worked_out) return std::unexpected(worked_out.error());
    Settings s = std::move(*worked_out);
    const Json* id_member = header_member(header, "id");
    const Json id = id_member ? *id_member : Json(nullptr);
    const std::optional<std::string> mode = header_mode(header);
    const std::optional<bool> run = header_run(header);

    std::optional<KeptDomain> kept;
    if (app.domain_record) kept = keep_domain(*app.domain_record, s, model);
    if (kept) {
        s = kept->settings;
    } else {
        auto_size_domain(s, model, 1.0);
    }

    // Answered before the refusal check and before any settings or record are stored, so a domain
    // request gets its reply even for a model that would be refused.
    if (mode == "domain") {
        const auto plan = plan_domain_levels(s, model, 1.0);
        if (!plan) return std::unexpected(plan.error());
        link_side(app).outbox.push_back(build_domain_reply(*plan, model, id, s.floor != "0"));
        return false;
    }
    if (kept && kept->refusal) {
        app.status_message = fmt::format("Model from Blender not loaded · {}", *kept->refusal);
        return std::unexpected(*kept->refusal);
    }

    if (kept) {
        // Only the current clearance changes; the clearance at creation must stay, because
        // keep_domain sizes its probe with it.
        app.domain_record->clearance = s.clearance;
        fmt::print("Blender model moved inside the finest level: domain kept, shift {:.4f} {:.4f} {:.4f} m, "
                   "clearance {:.4f} m\n",
                   s.shift_x, s.shift_y, s.shift_z, s.clearance);
    } else {
        // This may store no record, in which case the next message works out its domain afresh.
        app.domain_record = new_domain_record(s, model);
    }

    // The wheels and the memory check need the model's data, so both come before the model is
    // moved into the shared mesh.
    const std::vector<VehicleWheel> wheels =
        read_blender_wheels(model.triangles, header_member(header, "parts"), header_member(header, "wheels"));
    const auto fits = check_gpu_memory(s, model, 1.0);
    const std::optional<std::string> too_large = fits ? std::nullopt : std::optional<std::string>(fits.error());

    app.settings = s;
    remember_placement(app);
    const auto mesh = std::make_shared<const TriangleMesh>(std::move(model));

    // A message without a mode counts as a fresh send, which does not keep the camera or the flow.
    const bool update = mode && *mode != "send";
    const std::optional<Camera> camera =
        update && app.scene_source && app.model_view ? std::optional<Camera>(app.camera) : std::nullopt;
    // The hand-over reads app.settings, so the new settings must be stored first. The earlier
    // conditions stop the solver from receiving a model that is too large or whose domain changed.
    const bool flow_continues = kept && update && !too_large && hand_to_running_flow(app, mesh);

    log_startup_step("domain and settings worked out");
    SceneSource source;
    source.path = std::string(kBlenderModelName);
    // The source's mesh is replaced, never changed in place, while it has a shared mesh.
    source.mesh = std::const_pointer_cast<TriangleMesh>(mesh);
    source.shared_mesh = mesh;
    // The scene build forgets the wheels found on the old model; the add-on's wheels outlive
    // a message that brings none.
    auto earlier_wheels = app.wheel_list;
    start_scene_build(app, std::move(source), flow_continues);
    if (flow_continues) app.applied_settings = app.settings;
    LinkWindowSide& link = link_side(app);
    link.domain_model_id = id;
    link.last_sent_domain_text.clear();
    app.planned_domain.reset();
    // The view copied before the build replaces the automatic fit, so an update does not make the
    // camera jump.
    if (camera) {
        app.fit_camera_requested = false;
        app.restore_camera = camera;
    }
    app.wheel_list = wheels.empty() ? std::move(earlier_wheels) : enabled_wheels(wheels);

    if (too_large) {
        app.status_message = fmt::format("Model from Blender loaded, not started · {}", *too_large);
        return std::unexpected(*too_large);
    }
    if (flow_continues) {
        // While the flow continues, a false or missing "run" leaves the wish to run as it was;
        // without a continuing flow, a missing one counts as false.
        if (run == true) app.run_wanted = true;
        app.status_message = fmt::format("Model from Blender: {} triangles · flow continues", triangle_count);
        return true;
    }
    app.run_wanted = run.value_or(false);
    app.status_message = fmt::format("Model from Blender: {} triangles{}", triangle_count,
                                     app.run_wanted ? " · starting" : " · press Start");
    return false;
}

}  // namespace kestrum
