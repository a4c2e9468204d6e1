/*
 * Decides how the moving parts of a queued animation reach the solver, and publishes what the
 * solver side reads about them. Objects with equal motion are merged into groups, the memory for a
 * GPU window is estimated from the swept box and triangle counts, and the chosen route fixes from
 * which size a group counts as heavy. The published state is process-wide, so each new animation
 * overwrites it and a failed load clears it. The calls build on each other: estimate, route,
 * groups, heavy objects, publishing. Object indices always follow the message order, while group
 * numbers follow the sorted order.
 */
#include "app/link/animation_route.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "app/link/blender_settings_message.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/vram.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/console_output.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/elapsed.hpp"
#include "core/heavy_parts.hpp"
#include "core/saturating_cast.hpp"
#include "geometry/mesh/edge_analysis.hpp"
#include "lbm/soft_start.hpp"
#include "moving/gpu_voxel_window.hpp"
#include "moving/vertex_clustering.hpp"
#include "platform/environment.hpp"

namespace kestrum {

namespace {

Point3 widened(const Vertex& v) { return {v[0], v[1], v[2]}; }

SweepBox box_union(SweepBox a, const SweepBox& b) {
    for (int a_axis = 0; a_axis < 3; ++a_axis) {
        a.min[a_axis] = std::min(a.min[a_axis], b.min[a_axis]);
        a.max[a_axis] = std::max(a.max[a_axis], b.max[a_axis]);
    }
    return a;
}

std::uint64_t moving_triangles(std::span<const MovingObject> objects) {
    std::uint64_t sum = 0;
    for (const MovingObject& o : objects) sum += o.end - o.first;
    return sum;
}

// NaN to 0, beyond the range to its nearest end.
std::int64_t cell_index(double x) {
    // Casting a NaN or an out-of-range double to an integer is undefined in C++, so these cases
    // are settled before the cast.
    if (std::isnan(x)) return 0;
    if (x >= 9.223372036854775e18) return std::numeric_limits<std::int64_t>::max();
    if (x < -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

std::uint64_t mix(std::uint64_t h) {
    constexpr std::uint64_t kM = 0xbf58476d1ce4e5b9ULL;
    return (h ^ (h >> 29)) * kM;
}

// The object's index goes into the hash, so two objects with corners in the same cell count as two
// clusters. Negative cells become large unsigned values, and the arithmetic wraps in a defined
// way. The last line folds the upper half into the lower, because count_vertex_clusters reads only
// low bits.
std::uint64_t corner_hash(std::uint64_t object, const std::array<std::int64_t, 3>& cell) {
    constexpr std::uint64_t kK = 0x632be59bd9b4e019ULL;
    constexpr std::uint64_t kG = 0x9e3779b97f4a7c15ULL;
    std::uint64_t h = (static_cast<std::uint64_t>(cell[0]) + kK) ^ (object * kG);
    h = mix(h) ^ (static_cast<std::uint64_t>(cell[1]) + kK);
    h = mix(h) ^ (static_cast<std::uint64_t>(cell[2]) + kK);
    h = mix(h);
    return h ^ (h >> 32);
}

// The tolerance grows with the value: 1e-9 around 0, about 1e-7 around 100. A NaN matches nothing,
// not even itself.
bool element_matches(double a, double b) { return std::abs(a - b) <= (std::abs(a) + 1.0) * 1e-9; }

bool matrix_matches(const AnimationMatrix& a, const AnimationMatrix& b) {
    for (std::size_t e = 0; e < a.size(); ++e) {
        if (!element_matches(a[e], b[e])) return false;
    }
    return true;
}

// The light moving objects in message order, with their ranges, groups and swept box; none
// when their box holds nothing.
std::optional<AnimationPoseLists> light_pose_lists(std::span<const MovingObject> objects,
                                                   const TriangleMesh& received, const MotionGroups& groups,
                                                   std::span<const HeavyObject> heavy) {
    // Marked by group rather than by object, because the heavy list names only the first object of
    // each group. Testing the object index alone would leave the other members of a heavy group
    // among the light ones.
    std::vector<bool> heavy_group(groups.count, false);
    for (const HeavyObject& h : heavy) heavy_group[groups.part_numbers[h.object]] = true;
    AnimationPoseLists lists;
    std::vector<std::size_t> light;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (heavy_group[groups.part_numbers[i]]) continue;
        light.push_back(i);
        lists.entries.push_back({objects[i].first, objects[i].end});
        lists.groups.push_back(static_cast<std::uint32_t>(groups.part_numbers[i]));
    }
    lists.box = swept_box(objects, received, light);
    if (box_counts_as_empty(lists.box)) return std::nullopt;
    return lists;
}

MovingPart part_at_rest(const SweepBox& rest) {
    MovingPart part;
    // The identity as three rows of four, with a translation of zero: the part stands where the
    // received mesh has it.
    part.to_rest = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    part.rest_min = rest.min;
    part.rest_max = rest.max;
    return part;
}

}  // namespace

// Decides between joining the running flow and starting a new run. The factor returned multiplies
// the run's memory in estimate_gpu_window, 1 when the run goes on and 2 from rest. Because this
// may destroy app.solver, callers must not hold on to it across the call.
StartFromRest start_from_rest(AppState& app, const nlohmann::json& header) {
    const auto start = header.is_object() ? header.find("start") : header.end();
    const bool waits = header.is_object() && start != header.end() && start->is_string() && *start == "wait";
    if (waits || env_var_present("KESTRUM_NO_FROM_REST")) {
        // Overwrites the ramp length that an earlier animation from rest may have left.
        ramp_steps_override.store(0);
        return {false, 1.0};
    }
    ramp_steps_override.store(kRampStepsFromRest);
    if (app.solver) {
        // The thread is stopped before the handle is released. A start from rest is reported as
        // such even when no solver was running; only the console line is left out.
        stop_solver_thread(*app.solver);
        app.solver.reset();
        print_line("Animation: recorded from air at rest (new run)");
    }
    return {true, 2.0};
}

std::uint64_t heavy_triangle_threshold() { return env_unsigned("KESTRUM_GV_HEAVY").value_or(kDefaultHeavyTriangles); }

bool route_closed_test(const TriangleMesh& received) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto analysis = analyze_mesh_edges_cached(received);
    // A failed analysis counts as closed, while a mesh without edges counts as open. Closed makes
    // estimate_gpu_window answer no, so the doubtful case avoids the GPU window unless the
    // environment asks for it.
    const bool closed = !analysis || (analysis->edges > 0 && analysis->closed);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    print_line(fmt::format("Animation: model closed test for the route {:.0f} ms ({})", ms,
                           closed ? "closed" : "open"));
    return closed;
}

// The range is half open and is not checked here, so end must not exceed the mesh's triangles. An
// empty range returns the empty box.
SweepBox triangle_range_box(const TriangleMesh& mesh, std::uint64_t first, std::uint64_t end) {
    SweepBox box = empty_box();
    for (std::uint64_t t = first; t < end; ++t) {
        for (const Vertex& v : mesh.triangles[t].v) widen_box(box, widened(v));
    }
    return box;
}

// Poses the corners of each object's rest box instead of its vertices, which costs a few points
// per matrix however large the part is. An affine pose keeps the triangles inside the hull of the
// posed corners, so the result holds them all but can be larger than the tightest box, for example
// when a part turns. Only the listed matrices count, not the path between them.
SweepBox swept_box(std::span<const MovingObject> objects, const TriangleMesh& received,
                   std::span<const std::size_t> which) {
    SweepBox box = empty_box();
    for (const std::size_t i : which) {
        const MovingObject& o = objects[i];
        // Without a matrix the object adds nothing, not even its rest box.
        if (o.matrices.empty()) continue;
        const auto corners = box_corners(triangle_range_box(received, o.first, o.end));
        for (const AnimationMatrix& m : o.matrices) {
            for (const Point3& c : corners) widen_box(box, pose_point(m, c));
        }
    }
    return box;
}

SweepBox animation_sweep_box_of(std::span<const MovingObject> objects, const TriangleMesh& received) {
    std::vector<std::size_t> all(objects.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    return swept_box(objects, received, all);
}

// Estimates the number of distinct occupied cells per object by linear counting, without storing
// the cells. Each corner sets one of 2^27 bits, so a corner shared by several triangles sets the
// same bit again, and the share of bits still clear gives the count: with half of them set the
// result is 2^27 × ln 2, about 93 million. The bitmap takes 16 MiB whatever the size of the mesh.
// The cell is in metres, like the vertices, and must be positive.
double count_vertex_clusters(std::span<const MovingObject> objects, const TriangleMesh& received, double cell) {
    constexpr std::uint64_t kBits = std::uint64_t{1} << 27;
    constexpr std::uint64_t kWords = std::uint64_t{1} << 21;
    std::vector<std::uint64_t> bitmap(kWords, 0);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        for (std::uint64_t t = objects[i].first; t < objects[i].end; ++t) {
            for (const Vertex& v : received.triangles[t].v) {
                const std::array<std::int64_t, 3> c = {cell_index(std::floor(double{v[0]} / cell)),
                                                       cell_index(std::floor(double{v[1]} / cell)),
                                                       cell_index(std::floor(double{v[2]} / cell))};
                const std::uint64_t h = corner_hash(i, c);
                // The low 6 bits pick the bit and the next 21 the word, 27 bits in all, matching
                // the size of the bitmap.
                bitmap[((h & 0xffffffffULL) >> 6) & (kWords - 1)] |= std::uint64_t{1} << (h & 63);
            }
        }
    }
    std::uint64_t set = 0;
    for (const std::uint64_t w : bitmap) set += static_cast<std::uint64_t>(std::popcount(w));
    // A full bitmap is treated as having one clear bit, since the logarithm of zero would make the
    // estimate infinite.
    const std::uint64_t zero = kBits - set == 0 ? 1 : kBits - set;
    return -static_cast<double>(kBits) * std::log(static_cast<double>(zero) / static_cast<double>(kBits));
}

// Answers whether the GPU memory budget holds the run, the moving triangles and a window over the
// swept box. It changes nothing but the console. A no is also given when the grid size is unknown,
// the box is empty or the model is closed.
bool estimate_gpu_window(const AppState& app, const GpuWindowInputs& in) {
    std::optional<AnimationGridEstimate> given;
    if (app.grid_report) given = AnimationGridEstimate{app.grid_report->finest_cell_mm, app.grid_report->gpu_bytes, 0.0};
    // The summary is wrapped twice, and the pointer stays null unless both layers hold a value.
    const SetupSummary* summary = app.setup_summary && app.setup_summary->has_value() ? &**app.setup_summary : nullptr;
    const auto estimate = animation_job_settings(given, app.settings, summary, in.header, in.received);
    if (!estimate) {
        print_line("Animation: no run yet (grid size unknown); heavy parts go by the CPU route while they move");
        return false;
    }
    if (box_counts_as_empty(in.sweep) || in.closed) return false;
    const double cell = estimate->finest_cell_mm / 1000.0;
    double cells = 1.0;
    // Twelve cells are added on each axis. A cube of 1 m at 10 mm cells gives 112 per axis and
    // about 1.4 million cells, which at 150 bytes each comes to some 0.21 GB below.
    for (int a = 0; a < 3; ++a) cells *= (in.sweep.max[a] - in.sweep.min[a]) / cell + 12.0;
    if (app.settings.sym.value() == "1") cells *= 0.5;

    const std::uint64_t moving = moving_triangles(in.objects);
    std::uint64_t solver_triangles = moving;
    if (const auto cluster_mm = cluster_size_mm(estimate->finest_cell_mm)) {
        const double clusters = count_vertex_clusters(in.objects, in.received, *cluster_mm / 1000.0);
        const double k = env_number("KESTRUM_CLUSTER_K").value_or(2.0);
        // A triangle surface has roughly twice as many triangles as vertices, which fits the
        // default factor of 2. Clustering cannot raise the count, hence the minimum: 3 million
        // moving triangles with 400,000 clusters are taken as 800,000.
        solver_triangles = std::min(moving, truncate_to_u64(k * clusters));
        print_line(fmt::format(
            "Animation: vertex clustering {:.2f} mm: {} moving triangles -> about {} for the solver ({:.0f} clusters)",
            *cluster_mm, moving, solver_triangles, clusters));
    }
    // Everything is summed in bytes, and the budget, given in GB, is brought to bytes below. The
    // comparison is strict, so a need equal to the budget does not fit.
    const double need = in.runs_factor * static_cast<double>(estimate->memory) +
                        static_cast<double>(solver_triangles) * 120.0 + cells * 150.0 + 500'000'000.0 +
                        estimate->reserve;
    const double available = gpu_memory_budget(app.settings.gpu_mem) * 1e9;
    print_line(fmt::format("Animation: GPU window for heavy parts needs about {:.1f} GB with the run(s), {:.1f} GB "
                           "available",
                           need / 1e9, available / 1e9));
    return available > need;
}

// The texts "gpu" and "cpu" settle the route by themselves, and "cpu" wins even over
// KESTRUM_GV_TRI. Any other text behaves like "auto" and follows that variable or the estimate.
RouteChoice choose_heavy_route(bool fits, std::uint64_t heavy_threshold) {
    const std::string text = platform::env_value("KESTRUM_ROUTE").value_or("auto");
    RouteChoice choice{HeavyRoute::Cpu, heavy_threshold};
    const bool gpu = text == "gpu" || (text != "cpu" && (env_var_present("KESTRUM_GV_TRI") || fits));
    // No triangle count can exceed the largest integer, so on this route collect_heavy_objects
    // finds nothing and the caller needs no separate case.
    if (gpu) choice = {HeavyRoute::Gpu, std::numeric_limits<std::uint64_t>::max()};
    print_line(fmt::format("Animation: route for heavy parts: {} ({})", gpu ? "GPU" : "CPU", text));
    return choice;
}

// Lists of different length never match; two empty lists do.
bool matrices_match(std::span<const AnimationMatrix> a, std::span<const AnimationMatrix> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (!matrix_matches(a[k], b[k])) return false;
    }
    return true;
}

// Compares with the first member of each group only. Matching within a tolerance does not carry
// over from one pair to the next, so comparing with the latest member could let a group drift
// apart.
std::optional<std::size_t> find_motion_group(std::span<const MovingObject> objects,
                                             std::span<const std::size_t> representatives, std::size_t object) {
    for (std::size_t g = 0; g < representatives.size(); ++g) {
        if (matrices_match(objects[representatives[g]].matrices, objects[object].matrices)) return g;
    }
    return std::nullopt;
}

// Works in two numberings. Objects first join groups in the order these are met, then the groups
// are sorted and renumbered, and part_numbers translates each object to the final number. Rest
// boxes and triangle sums are stored in the final order, so a part number indexes them directly.
MotionGroups order_motion_groups(std::span<const MovingObject> objects, const TriangleMesh& received,
                                 std::uint64_t heavy_threshold) {
    std::vector<std::size_t> representatives;
    std::vector<std::size_t> met(objects.size());  // group of each object in the order first met
    std::vector<SweepBox> boxes;
    std::vector<std::uint64_t> triangles;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const SweepBox rest = triangle_range_box(received, objects[i].first, objects[i].end);
        const auto found = find_motion_group(objects, representatives, i);
        const std::size_t g = found ? *found : representatives.size();
        if (!found) {
            representatives.push_back(i);
            boxes.push_back(empty_box());
            triangles.push_back(0);
        }
        met[i] = g;
        boxes[g] = box_union(boxes[g], rest);
        triangles[g] += objects[i].end - objects[i].first;
    }
    std::vector<PartRange> ranges;
    ranges.reserve(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) ranges.push_back({met[i], objects[i].first, objects[i].end});
    std::vector<std::size_t> order(representatives.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Being stable, the sort leaves groups that compare equal in the order they were met, so the
    // same message gives the same numbers each time.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return moving_part_order(a, b, ranges, received.triangles, heavy_threshold) < 0;
    });
    MotionGroups groups;
    groups.count = order.size();
    std::vector<std::uint64_t> number_of(order.size());
    for (std::size_t position = 0; position < order.size(); ++position) {
        // Builds the inverse of the order. With order {2, 0, 1} group 2 becomes number 0, group 0
        // number 1 and group 1 number 2, so objects met as {0, 1, 2, 1} get the part numbers {1,
        // 2, 0, 2}.
        number_of[order[position]] = position;
        groups.rest_boxes.push_back(boxes[order[position]]);
        groups.triangles.push_back(triangles[order[position]]);
    }
    groups.part_numbers.reserve(objects.size());
    for (const std::size_t g : met) groups.part_numbers.push_back(number_of[g]);
    if (groups.count < objects.size()) {
        print_line(fmt::format("Animation: {} moving objects in {} part(s) (equal motion moves as one)",
                               objects.size(), groups.count));
    }
    return groups;
}

std::vector<HeavyObject> collect_heavy_objects(const MotionGroups& groups, std::span<const MovingObject> objects,
                                               std::uint64_t heavy_threshold) {
    std::vector<HeavyObject> heavy;
    for (std::uint64_t g = 0; g < groups.count; ++g) {
        // A group with exactly the threshold's triangles is still light. The sum covers the whole
        // group, so several small objects with equal motion can be heavy together.
        if (groups.triangles[g] <= heavy_threshold) continue;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (groups.part_numbers[i] == g) {
                heavy.push_back({i, 0});
                break;
            }
        }
    }
    return heavy;
}

// Each matrix is compared with the first one, not with its predecessor, so a slow drift with steps
// below the tolerance is still seen as motion. Testing one object per group is enough, as the
// other members move alike.
bool any_part_moves(std::span<const HeavyObject> listed, std::span<const MovingObject> objects) {
    for (const HeavyObject& h : listed) {
        const auto& matrices = objects[h.object].matrices;
        for (std::size_t k = 1; k < matrices.size(); ++k) {
            if (!matrix_matches(matrices[k], matrices[0])) return true;
        }
    }
    return false;
}

// Overwrites the shared state of the previous animation. The part numbers and the entries are both
// in message order, one per object, and must stay aligned; the window parts are one per group,
// indexed by part number.
PublishedAnimation publish_animation_state(std::span<const MovingObject> objects, const TriangleMesh& received,
                                           const MotionGroups& groups, std::span<const HeavyObject> heavy,
                                           const SweepBox& sweep, bool from_rest) {
    std::vector<std::uint32_t> numbers;
    numbers.reserve(groups.part_numbers.size());
    for (const std::uint64_t n : groups.part_numbers) numbers.push_back(static_cast<std::uint32_t>(n));
    set_animation_u32_list(std::move(numbers));
    // Parts and window box are emptied first, so that an animation that does not set them again
    // leaves no old ones behind.
    set_moving_parts({});
    set_window_sweep_box(std::nullopt);

    PublishedAnimation published;
    for (const SweepBox& rest : groups.rest_boxes) published.window_parts.push_back(part_at_rest(rest));

    std::vector<AnimationEntry> entries;
    entries.reserve(objects.size());
    for (const MovingObject& o : objects) entries.push_back({o.first, o.end});
    set_animation_entries(std::move(entries));
    set_animation_sweep_box(box_counts_as_empty(sweep) ? std::nullopt : std::optional<SweepBox>(sweep));

    // Separate lists for the light parts are needed only when heavy ones take another route;
    // otherwise the full entries already describe everything that moves.
    set_animation_pose_lists(heavy.empty() ? std::nullopt : light_pose_lists(objects, received, groups, heavy));

    bool wanted = gpu_voxel_enabled() && !env_var_present("KESTRUM_NO_AHEAD");
    if (wanted && from_rest) {
        // A new run starts with the parts at rest, so the window is prepared with that run.
        set_moving_parts(published.window_parts);
        wanted = false;
    }
    // Done means that the job has no window to request: either it is switched off or, from rest,
    // the parts have just been published for the new run.
    published.gpu_window_state = wanted ? GpuWindowState::NotRequested : GpuWindowState::Done;
    return published;
}

// An object whose range does not fit the mesh gets an empty box instead of being skipped, so that
// box i still belongs to object i.
std::vector<SweepBox> bounds_per_part(std::span<const MovingObject> objects, const TriangleMesh& mesh) {
    std::vector<SweepBox> boxes;
    boxes.reserve(objects.size());
    for (const MovingObject& o : objects) {
        const bool inside = o.first <= o.end && o.end <= mesh.triangles.size();
        boxes.push_back(inside ? triangle_range_box(mesh, o.first, o.end) : empty_box());
    }
    return boxes;
}

// Undoes publish_animation_state and also resets the heavy-parts flag, which is set separately
// while the queue decisions are taken. State added to the publishing step needs its reset here
// too.
void clear_published_animation_state() {
    set_moving_parts({});
    set_window_sweep_box(std::nullopt);
    set_animation_entries({});
    set_animation_u32_list({});
    set_animation_pose_lists(std::nullopt);
    set_animation_sweep_box(std::nullopt);
    set_heavy_parts_moving(false);
}

}  // namespace kestrum
