/*
 * Turns a received animation message into the job that the window thread plays.
 * queue_blender_animation drives the path: the model block is read, the animation keys are
 * checked, the route decisions are taken and published, the mesh is handed to the loader, and only
 * then does the finished job replace app.animation. The order matters, because the decisions need
 * the received mesh that the load moves away, and a failed load has to withdraw the published
 * state again. The helpers above it parse single keys: a damaged matrix or range refuses the whole
 * message, while a missing or odd run option falls back to a default.
 */
#include "app/link/animation_queue.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/link/animation_route.hpp"
#include "app/link/blender_model_load.hpp"
#include "app/link/blender_model_message.hpp"
#include "app/link/frontal_image.hpp"
#include "app/link/link_json_kinds.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/console_output.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/heavy_parts.hpp"
#include "core/model_closed_cache.hpp"
#include "core/utf8.hpp"
#include "moving/gpu_voxel_window.hpp"

namespace kestrum {

namespace {

using Json = nlohmann::json;

bool non_empty_object(const Json& value) { return value.is_object() && !value.empty(); }

// The matrix is stored row by row, so the last column of the first three rows, elements 3, 7 and
// 11, holds the translation. Only these carry a length and need the unit; the others are plain
// factors.
bool is_translation(std::size_t element) { return element == 3 || element == 7 || element == 11; }

// Sixteen finite numbers; the translation is scaled to metres before it is checked, so a
// unit that overflows a translation is caught as well.
std::optional<AnimationMatrix> read_matrix(const Json& value, double unit_m) {
    if (!value.is_array() || value.size() != 16) return std::nullopt;
    AnimationMatrix m{};
    for (std::size_t e = 0; e < 16; ++e) {
        const auto number = link_json_number(value[e]);
        if (!number || !std::isfinite(*number)) return std::nullopt;
        m[e] = is_translation(e) ? *number * unit_m : *number;
        if (!std::isfinite(m[e])) return std::nullopt;
    }
    return m;
}

// The triangle range of the part that a moving entry names.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_part_range(const Json& parts, const Json& entry,
                                                                        std::uint64_t triangle_count) {
    // The entry names its part by index into the parts array, and the result is the half-open
    // range from first to first + count. A missing key, a value that is not an unsigned integer or
    // an index past the array gives nothing, which refuses the whole message.
    const Json* part = link_json_member(entry, "part");
    const auto p = part ? link_json_unsigned(*part) : std::nullopt;
    if (!p || *p >= parts.size()) return std::nullopt;
    const Json& part_entry = parts[*p];
    if (!non_empty_object(part_entry)) return std::nullopt;
    const Json* first = link_json_member(part_entry, "first");
    const auto f = first ? link_json_unsigned(*first) : std::nullopt;
    if (!f) return std::nullopt;
    const Json* count = link_json_member(part_entry, "count");
    const auto c = count ? link_json_unsigned(*count) : std::nullopt;
    if (!c) return std::nullopt;
    // The overflow test has to come before the sum. With first = 10 and count = 2^64 - 1 the sum
    // would wrap to 9 and pass as a range inside the mesh.
    if (*c > std::numeric_limits<std::uint64_t>::max() - *f || *f + *c > triangle_count) return std::nullopt;
    return std::pair{*f, *f + *c};
}

// One bad matrix drops the entry. An empty matrix list still passes here; read_animation_message
// refuses it later, because an animation needs at least two frames.
std::optional<MovingObject> read_moving_entry(const Json& parts, const Json& entry, std::uint64_t triangle_count,
                                              double unit_m) {
    if (!non_empty_object(entry)) return std::nullopt;
    const auto range = read_part_range(parts, entry, triangle_count);
    if (!range) return std::nullopt;
    const Json* matrices = link_json_member(entry, "matrices");
    if (!matrices || !matrices->is_array()) return std::nullopt;
    MovingObject object{range->first, range->second, {}};
    object.matrices.reserve(matrices->size());
    for (const Json& value : *matrices) {
        auto m = read_matrix(value, unit_m);
        if (!m) return std::nullopt;
        object.matrices.push_back(*m);
    }
    return object;
}

// An unsigned integer up to 2^63 - 1 or a negative integer; anything else is frame 1.
std::int64_t read_frame_start(const Json* value) {
    // The unsigned case is tested first because nlohmann also reports unsigned values as integers.
    // Without that order 2^63 would reach the signed conversion and come out negative instead of
    // giving frame 1.
    if (!value) return 1;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                          : 1;
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return 1;
}

// A missing, non-numeric, zero or negative rate becomes 24; a NaN fails the comparison and ends
// there as well.
double read_fps(const Json* value) {
    const auto fps = value ? link_json_number(*value) : std::nullopt;
    return fps && *fps > 0.0 ? *fps : 24.0;
}

// Trimming serves only to detect a blank path. The text returned is the original one, with its
// outer spaces kept.
std::optional<std::string> read_video_path(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    if (trim_unicode_space(text).empty()) return std::nullopt;
    return text;
}

// Nothing here can fail the message. Recording needs a boolean true and waiting needs exactly the
// string "wait"; other values count as not set. The id is kept as whatever JSON it came as, or
// null when it is missing.
void read_run_options(const Json& header, AnimationMessage& message) {
    const Json* id = link_json_member(header, "id");
    message.id = id ? *id : Json(nullptr);
    message.frame_start = read_frame_start(link_json_member(header, "frame_start"));
    const Json* record = link_json_member(header, "record");
    message.record = record && record->is_boolean() && record->get<bool>();
    message.fps = read_fps(link_json_member(header, "fps"));
    const Json* start = link_json_member(header, "start");
    message.wait_for_start = start && start->is_string() && start->get_ref<const std::string&>() == "wait";
    message.video_path = read_video_path(link_json_member(header, "video_path"));
}

// Only an explicit boolean false refuses. A missing key or a value of another type lets the
// message through.
bool refuses_free_domain(const Json& header) {
    const Json* fixed = link_json_member(header, "fixed_domain");
    return fixed && fixed->is_boolean() && !fixed->get<bool>();
}

// The route decisions and the published state: everything the solver side reads before the
// first position.
struct QueueDecisions {
    MotionGroups groups;
    // One entry per heavy motion group, naming the first object of that group, not one entry per
    // heavy object.
    std::vector<HeavyObject> heavy;
    PublishedAnimation published;
    SweepBox sweep;
};

// A cached value of 0 means open and 1 means closed. From 2 on there is no stored answer, and the
// edges of the received mesh are analysed instead, which takes time on a large model.
bool model_counts_as_closed(const TriangleMesh& received) {
    const std::uint8_t cached = cached_model_closed();
    if (cached < 2) return cached == 1;
    return route_closed_test(received);
}

// Both counts are motion groups, since the heavy list holds one object per group, so the
// subtraction gives the light groups and cannot drop below zero.
void report_heavy_objects(std::size_t heavy, std::uint64_t threshold, std::uint64_t groups, bool moving) {
    if (heavy == 0) return;
    print_line(fmt::format("Animation: {} heavy part(s) (over {} triangles) go by the CPU route while they move; the "
                           "GPU window holds the {} light part(s){}",
                           heavy, threshold, groups - heavy, moving ? " once the heavy ones stand still" : ""));
}

// Each decision feeds the next: the closed test and the swept box go into the memory estimate, the
// estimate picks the route, and the route sets the threshold that groups and heavy objects are
// sorted by. On the GPU route that threshold is the largest integer, so the heavy list stays
// empty. Grouping with the original threshold instead of the route's would split the two.
QueueDecisions take_queue_decisions(const AppState& app, const Json& header, const TriangleMesh& received,
                                    std::span<const MovingObject> objects, const StartFromRest& start) {
    QueueDecisions d;
    const std::uint64_t threshold = heavy_triangle_threshold();
    const bool closed = model_counts_as_closed(received);
    d.sweep = animation_sweep_box_of(objects, received);
    const bool fits = estimate_gpu_window(app, {header, received, objects, d.sweep, closed, start.runs_factor});
    const RouteChoice route = choose_heavy_route(fits, threshold);
    d.groups = order_motion_groups(objects, received, route.heavy_threshold);
    d.heavy = collect_heavy_objects(d.groups, objects, route.heavy_threshold);
    const bool heavy_moving = any_part_moves(d.heavy, objects);
    // Set on each queued animation, also to false, so that a value from the previous animation
    // does not linger.
    set_heavy_parts_moving(heavy_moving);
    report_heavy_objects(d.heavy.size(), route.heavy_threshold, d.groups.count, heavy_moving);
    d.published = publish_animation_state(objects, received, d.groups, d.heavy, d.sweep, start.from_rest);
    return d;
}

bool frontal_image_wanted() {
    return gpu_voxel_enabled() && !env_var_present("KESTRUM_NO_AHEAD") && !env_var_present("KESTRUM_FULL_FRAMES");
}

}  // namespace

std::string animation_damaged_error() { return "The animation data is incomplete or damaged."; }

// The checks run from the outside in: header, parts and moving arrays, each moving entry, number
// of frames, then flow time. A message that is damaged in several ways is answered by the first of
// these. The run options are read last, once nothing can fail any more.
std::expected<AnimationMessage, std::string> read_animation_message(const Json& header, std::uint64_t triangle_count) {
    if (!non_empty_object(header)) return std::unexpected(animation_damaged_error());
    const Json* unit = link_json_member(header, "unit_m");
    // A missing or non-numeric unit counts as metres.
    const double unit_m = unit ? link_json_number(*unit).value_or(1.0) : 1.0;
    const Json* parts = link_json_member(header, "parts");
    const Json* moving = link_json_member(header, "moving");
    if (!parts || !parts->is_array() || !moving || !moving->is_array()) {
        return std::unexpected(animation_damaged_error());
    }
    AnimationMessage message;
    for (const Json& entry : *moving) {
        auto object = read_moving_entry(*parts, entry, triangle_count, unit_m);
        if (!object) return std::unexpected(animation_damaged_error());
        // The first object sets the number of frames and the others must match it, because one
        // position index later picks a matrix from each object. Lists of 50, 50 and 49 matrices
        // refuse the message.
        if (!message.moving_objects.empty() && object->matrices.size() != message.frame_count) {
            return std::unexpected(animation_damaged_error());
        }
        message.frame_count = object->matrices.size();
        message.moving_objects.push_back(std::move(*object));
    }
    if (message.moving_objects.empty() || message.frame_count < 2) return std::unexpected(std::string(kNothingMovesText));
    const Json* flow = link_json_member(header, "flow_seconds_per_frame");
    const auto seconds = flow ? link_json_number(*flow) : std::nullopt;
    // Written as a negated comparison so that a NaN is refused together with zero and negative
    // times.
    if (!seconds || !(*seconds > 0.0) || !std::isfinite(*seconds)) return std::unexpected(animation_damaged_error());
    message.flow_seconds_per_frame = *seconds;
    read_run_options(header, message);
    return message;
}

// The unit is fixed at 1.0 whatever the message said, in step with the matrix translations that
// read_matrix has already scaled to metres. The parts are fetched with at(), which throws when the
// key is missing, so call this only after read_animation_message has accepted the header.
Json animation_job_header(const Json& message_header) {
    const Json* id = link_json_member(message_header, "id");
    Json header = {{"id", id ? *id : Json(nullptr)},
                   {"mode", "update"},
                   {"run", true},
                   {"unit_m", 1.0},
                   {"parts", message_header.at("parts")}};
    if (const Json* settings = link_json_member(message_header, "settings")) header["settings"] = *settings;
    if (const Json* wheels = link_json_member(message_header, "wheels")) header["wheels"] = *wheels;
    return header;
}

std::expected<void, std::string> queue_blender_animation(AppState& app, const Json& header,
                                                         std::span<const std::uint8_t> payload) {
    if (refuses_free_domain(header)) return std::unexpected(std::string(kAnimationFixedDomainText));
    auto received = read_blender_model_message(app, header, payload);
    if (!received) return std::unexpected(received.error());
    // Sharing the pointer keeps the earlier id alive across the load. It is needed afterwards when
    // the message reused the model already held, so that the id remembered is still the one that
    // model came with.
    const std::shared_ptr<const Json> kept_id = app.blender_model_id;
    auto message = read_animation_message(header, received->triangle_count);
    if (!message) return std::unexpected(message.error());

    AnimationJob job;
    job.header = animation_job_header(header);
    // This must come before the solver is looked at. A start from rest stops and drops the running
    // solver, and the job then keeps its default queue step and pending count instead of those of
    // a run that is gone.
    const StartFromRest start = start_from_rest(app, header);
    if (app.solver) {
        job.queue_step = app.solver->last_step;
        job.pending_count = app.solver->model_applied_count;
    }
    Json loader_header = job.header;
    // Without a scene there is nothing to update, so this first load goes out as a plain send. The
    // job's own header keeps "update" for its later positions.
    if (!app.scene_source) loader_header["mode"] = "send";
    // A view into the message's list, also read by the decisions, the worker start and the console
    // line below. The list must therefore stay in the message until it is moved into the job at
    // the end.
    const std::span<const MovingObject> objects = message->moving_objects;
    QueueDecisions decisions = take_queue_decisions(app, header, received->mesh, objects, start);

    auto loaded = load_blender_model(app, loader_header, std::move(received->mesh), received->triangle_count);
    if (!loaded) {
        // The state just published describes an animation that will not play; the old job
        // would run on against it.
        clear_published_animation_state();
        app.animation.reset();
        return std::unexpected(loaded.error());
    }
    // The loader answers true when the running solver takes the model as an update and false when
    // a new run has to start; the job waits for one or the other.
    job.pending_kind = *loaded ? PendingUpdateKind::UpdateAwaited : PendingUpdateKind::NewRunAwaited;
    if (received->reused && kept_id) {
        remember_blender_model_id(app, Json{{"id", *kept_id}});
    } else {
        remember_blender_model_id(app, header);
    }
    // The job shares ownership of the loaded mesh, so its base outlives a later change of the
    // scene. The mesh's generation tells the job which model it is waiting for.
    if (app.scene_source && app.scene_source->shared_mesh) {
        job.base = app.scene_source->shared_mesh;
        job.pending_model = job.base->generation.value();
    }
    job.rest_boxes = bounds_per_part(objects, *job.base);
    // Started after the base is set, because the worker is built from that mesh.
    if (frontal_image_wanted()) job.frontal_worker = spawn_frontal_image_thread(job.base, objects, decisions.sweep);

    app.run_wanted = true;
    app.status_message =
        fmt::format("Animation from Blender: {} frames · loading the first frame", message->frame_count);
    print_line(fmt::format("Animation: {} frames, {:.6f} s flow per frame, {} moving part(s)", message->frame_count,
                           message->flow_seconds_per_frame, objects.size()));

    job.part_numbers = std::move(decisions.groups.part_numbers);
    job.heavy_objects = std::move(decisions.heavy);
    job.window_parts = std::move(decisions.published.window_parts);
    job.gpu_window_state = decisions.published.gpu_window_state;
    // At this point one position equals one Blender frame, and the flow time per position is that
    // of a whole frame. Both change together if playback later cuts the frames finer.
    job.position_count = message->frame_count;
    job.flow_seconds_per_position = message->flow_seconds_per_frame;
    job.id = std::move(message->id);
    job.frame_start = message->frame_start;
    job.record = message->record;
    job.fps = message->fps;
    job.wait_for_start = message->wait_for_start;
    job.video_path = std::move(message->video_path);
    job.from_rest = start.from_rest;
    job.moving_objects = std::move(message->moving_objects);
    // The old job's workers are left to end on their own; nothing waits for them.
    app.animation = std::make_shared<AnimationJob>(std::move(job));
    return {};
}

}  // namespace kestrum
