/*
 * Turns each message that a session forwarded into a change of the application state and exactly
 * one reply. handle_link_message takes the id from the header, handle_by_type picks the handler by
 * the type, and link_reply makes an ack or an error of the handler's result. A model message first
 * tries to keep the running model and is loaded only when that does not apply; the test rests on
 * the id and mesh that remember_blender_model_id stored after an earlier load. The frame step
 * passes these handlers to the link service and afterwards pushes the window's own updates.
 */
#include "app/link/link_message_handling.hpp"

#include "app/link/animation_job.hpp"
#include "app/link/animation_queue.hpp"
#include "app/link/blender_model_load.hpp"
#include "app/link/blender_model_message.hpp"
#include "app/link/blender_settings_message.hpp"
#include "app/link/link_json_kinds.hpp"
#include "app/link/restart_arguments.hpp"
#include "app/link/link_json.hpp"
#include "app/link/link_service.hpp"
#include "app/link/link_session.hpp"
#include "app/link/link_updates.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/window_events.hpp"
#include "app/sim/solver_args.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/console_output.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/shared_state.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace kestrum {

namespace {

using Result = std::expected<void, std::string>;

// The add-on may name the held model again only while that very mesh is what the window
// has loaded and runs; an equal copy elsewhere does not count.
bool holds_running_model(const AppState& state, const nlohmann::json& header) {
    // remember_blender_model_id stores null for a model sent without an id, so a null here must
    // not count as a match.
    const nlohmann::json* reuse_id = link_json_member(header, "reuse_model_id");
    if (!reuse_id || reuse_id->is_null()) return false;
    if (!state.blender_model_id || !link_json_equal(*state.blender_model_id, *reuse_id)) return false;
    // With an animation present the message has to take the load path, since only load_new_model
    // clears the animation.
    if (state.animation) return false;
    if (!state.scene_source || !state.scene_source->shared_mesh) return false;
    if (state.scene_source->shared_mesh != state.blender_model_mesh) return false;
    // run_unchanged dereferences the solver without a check of its own and relies on this one.
    return state.solver != nullptr;
}

// Whether settings `s` would run the same solver as the running one, apart from what the
// running solver takes in place; the wind speed must match as well.
bool run_unchanged(const AppState& state, const Settings& s) {
    // Settings that give no arguments count as changed, so the message goes on to a full load
    // instead of failing here.
    const auto args = settings_to_args(kBlenderModelName, s, 1.0);
    if (!args) return false;
    if (restart_relevant_args(*args) != restart_relevant_args(state.solver->args)) return false;
    // The tolerance absorbs rounding from the trip through JSON: a difference of 1e-10 still
    // counts as the same speed, one of 0.001 forces a load.
    return std::abs(s.speed - state.settings.speed) < 1e-9;
}

// None: the held model cannot simply be kept and has to be loaded anew. The settings the
// message carries are only compared: the running flow goes on with the old ones.
std::optional<Result> reuse_running_model(AppState& state, const nlohmann::json& header) {
    // The outer optional tells whether this path decided the message, the inner result is its
    // answer. An error is therefore final and does not fall back to a load.
    if (!holds_running_model(state, header)) return std::nullopt;
    Settings s = state.settings;
    if (const nlohmann::json* settings = link_json_member(header, "settings")) {
        if (auto applied = apply_blender_settings(s, *settings); !applied) {
            return Result(std::unexpected(applied.error()));
        }
    }
    if (!run_unchanged(state, s)) return std::nullopt;
    const nlohmann::json* run_member = link_json_member(header, "run");
    // Only a JSON true counts; a missing member, a number or a string reads as false.
    const bool run = run_member && run_member->is_boolean() && run_member->get<bool>();
    // The message can ask for a run but not end one: with run false, a flow that was already
    // wanted stays wanted.
    state.run_wanted = state.run_wanted || run;
    state.status_message =
        run ? "Model from Blender: already loaded · flow continues" : "Model from Blender: already loaded";
    print_line(fmt::format("Model from Blender: already loaded (reuse), nothing rebuilt; run {}", run));
    end_startup_timeline("model already loaded (reuse)");
    return Result{};
}

// A new model replaces whatever animation was shown or queued.
void clear_animation(AppState& state) {
    // The setters take no state, so resetting state.animation alone would not undo what they were
    // given before.
    set_moving_parts({});
    set_window_sweep_box(std::nullopt);
    set_animation_entries({});
    set_animation_sweep_box(std::nullopt);
    state.animation.reset();
}

// Clears, reads, loads, then stores the id, in that order. The animation is gone even when reading
// or loading fails afterwards, and the id is stored last because it is tied to the mesh the load
// has put into the scene.
Result load_new_model(AppState& state, const LinkMessage& message) {
    clear_animation(state);
    auto received = read_blender_model_message(state, message.header, message.payload);
    if (!received) return std::unexpected(received.error());
    log_startup_step(fmt::format("model read ({} triangles{})", received->triangle_count,
                                 received->reused ? ", kept from the earlier message" : ""));
    // Taken before the load, and as a share, so the old id stays readable even if the one in the
    // state is reset meanwhile.
    const std::shared_ptr<const nlohmann::json> earlier_id = state.blender_model_id;
    auto loaded = load_blender_model(state, message.header, std::move(received->mesh), received->triangle_count);
    if (!loaded) return std::unexpected(loaded.error());
    if (!received->reused) {
        remember_blender_model_id(state, message.header);
    } else if (earlier_id) {
        // A kept mesh stays known under its earlier id, not under this message's: a model held as
        // "A" and sent again with id "B" is still "A". Storing it again ties that id to the mesh
        // the scene holds after the load.
        remember_blender_model_id(state, nlohmann::json{{"id", *earlier_id}});
    }
    // Only the hand-over to the background build ends the timeline here; a load done in the window
    // logs a step and leaves the timeline open.
    if (*loaded) {
        end_startup_timeline("model update handed to the background build");
    } else {
        log_startup_step("model loaded in the window (domain, settings)");
    }
    return {};
}

// Asks the reuse path first and loads only when it gives no decision, so `result` is set by the
// time it is dereferenced. The time measured covers whichever path was taken.
Result handle_model_message(AppState& state, const LinkMessage& message) {
    const auto t0 = std::chrono::steady_clock::now();
    start_startup_timeline("model message from Blender received");
    std::optional<Result> result = reuse_running_model(state, message.header);
    if (!result) result = load_new_model(state, message);
    // The presence of the variable switches the line on; its value is not looked at.
    if (std::getenv("KESTRUM_SWAP_TIMING") != nullptr) {
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - t0;
        print_line(fmt::format("SWAP TIMING window thread: model message {:.3f} s", seconds.count()));
    }
    return *result;
}

// The settings object is applied to a copy, so a failing key leaves the settings whole; the
// applied settings are what the add-on has now seen, so nothing is sent back for them.
std::expected<void, std::string> apply_settings_message(AppState& state, const nlohmann::json& header) {
    Settings applied = state.settings;
    // Here the header itself is read for the setting keys, whereas a model message has them in its
    // "settings" member.
    if (auto result = apply_blender_settings(applied, header); !result) return std::unexpected(result.error());
    LinkWindowSide& link = link_side(state);
    // Written from the applied settings, not copied from the message, so it records the values as
    // they now stand in the window.
    link.last_sent_settings_text = write_link_json(settings_to_blender_json(applied));
    // Text still waiting describes the settings from before this message; sending it would set the
    // add-on back to them.
    link.pending_settings_text.reset();
    state.settings = std::move(applied);
    return {};
}

// Releases the job that waits for a start with this id; a video path with some text in it
// replaces the job's, as written.
Result start_waiting_animation(AppState& state, const nlohmann::json& header) {
    const nlohmann::json* animation_id = link_json_member(header, "animation_id");
    // A start without an id is compared as null, the same stand the job's id is put to.
    const nlohmann::json aid = animation_id ? *animation_id : nlohmann::json(nullptr);
    AnimationJob* job = state.animation.get();
    if (!job || !job->wait_for_start || !link_json_equal(job->id, aid)) {
        return std::unexpected(std::string("No loaded animation with this id."));
    }
    // Nothing here clears wait_for_start, so a second start with the same id passes the check
    // again and is acked too.
    job->started = true;
    const nlohmann::json* video_path = link_json_member(header, "video_path");
    if (video_path && video_path->is_string() &&
        !trim_unicode_space(video_path->get_ref<const std::string&>()).empty()) {
        job->video_path = video_path->get<std::string>();
    }
    return {};
}

// A header that is no object, or whose type is missing or not a string, also counts as success and
// is acked without effect.
std::expected<void, std::string> handle_by_type(AppState& state, const LinkMessage& message) {
    const nlohmann::json& header = message.header;
    if (!header.is_object()) return {};
    const auto type = header.find("type");
    if (type == header.end() || !type->is_string()) return {};
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "settings") return apply_settings_message(state, header);
    if (name == "model") return handle_model_message(state, message);
    if (name == "animation") return queue_blender_animation(state, header, message.payload);
    if (name == "animation_start") return start_waiting_animation(state, header);
    return {};
}

// Without a window this is an empty function: answer_messages tests for that before calling it,
// and start_link puts a do-nothing function in its place.
LinkRedraw window_redraw(const AppState& state) {
    if (!state.window) return {};
    return make_request_window_redraw(state.window->redraw_requester());
}

}  // namespace

// The reference holds only as long as state.link keeps this object.
LinkWindowSide& link_side(AppState& state) {
    if (!state.link) state.link = std::make_shared<LinkWindowSide>();
    return *state.link;
}

// The prefix is how a handler marks an error that needs a code of its own: "reuse_unknown: no such
// model" is sent with code "reuse_unknown" and message "no such model". Other errors carry no
// code.
nlohmann::json link_reply(const nlohmann::json& id, const std::expected<void, std::string>& result) {
    if (result) return link_ack(id);
    const std::string& text = result.error();
    if (text.starts_with(kReuseUnknownPrefix)) {
        return nlohmann::json{{"code", "reuse_unknown"},
                              {"id", id},
                              {"message", text.substr(kReuseUnknownPrefix.size())},
                              {"type", "error"}};
    }
    return link_error_reply(id, text);
}

// The id falls back to null when the header has none or is no object, so such a message still gets
// its reply.
nlohmann::json handle_link_message(AppState& state, const LinkMessage& message) {
    const nlohmann::json& header = message.header;
    nlohmann::json id = nullptr;
    if (header.is_object()) {
        if (const auto member = header.find("id"); member != header.end()) id = *member;
    }
    return link_reply(id, handle_by_type(state, message));
}

// `id` points into `named`, and the stored id is reset before the copy is made. `named` must
// therefore not live inside the stored id unless the caller holds a share of it.
void remember_blender_model_id(AppState& state, const nlohmann::json& named) {
    const nlohmann::json* id = link_json_member(named, "id");
    std::shared_ptr<const TriangleMesh> mesh = state.scene_source ? state.scene_source->shared_mesh : nullptr;
    state.blender_model_id.reset();
    state.blender_model_mesh.reset();
    if (!mesh) return;
    state.blender_model_id = std::make_shared<const nlohmann::json>(id ? *id : nlohmann::json(nullptr));
    // Holding a share keeps the mesh's address from being given to another mesh, which is what
    // makes the pointer comparison in holds_running_model reliable.
    state.blender_model_mesh = std::move(mesh);
}

void run_blender_link_service(AppState& state) {
    LinkWindowSide& link = link_side(state);
    run_link_service(link, LinkServiceFrame{state.link_listen, state.link_port, state.link_restart_requested,
                                            state.link_status},
                     [&](const LinkMessage& message) { return handle_link_message(state, message); },
                     window_redraw(state));
    // Comes after the messages, so the plan and the updates go by the settings and the model these
    // have left behind.
    keep_view_domain_plan(state);
    push_link_updates(state);
}

}  // namespace kestrum
