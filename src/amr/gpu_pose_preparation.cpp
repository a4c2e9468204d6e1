/*
 * Decides whether the moving parts of a run can be voxelised on the GPU and builds the state for
 * it, or gives back a one-line reason for refusing. prepare_gpu_pose settles the ranges, groups
 * and sweep box, then sets a process-wide worker cap under which prepare_capped does the long
 * work. That work places the static and moving triangles, checks the window, and only then
 * renumbers the records of request.level. Errors from the helpers travel up as text; a FatalError
 * from a lattice thread is thrown on instead.
 */
#include "amr/gpu_pose_preparation.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "amr/geometry_slot_layout.hpp"
#include "core/elapsed.hpp"
#include "core/fatal_error.hpp"
#include "core/heavy_parts.hpp"
#include "core/model_closed_cache.hpp"
#include "core/par.hpp"
#include "moving/gpu_voxel_window.hpp"
#include "moving/static_level.hpp"
#include "moving/vertex_clustering.hpp"
#include "platform/environment.hpp"
#include "platform/thread_name.hpp"
#include "refine/ahead/prefetch_stock.hpp"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxGroups = 4;

std::uint64_t whole_ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(seconds_since(start, Clock::now()) * 1000.0);
}

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The process-wide worker cap for the preparation's duration; no cap again on every way out.
class WorkerCapScope {
public:
    explicit WorkerCapScope(std::uint64_t cap) { set_par_worker_cap(cap); }
    // Sets the cap to 0, not to the value before, so a scope inside another would lift the outer
    // cap early.
    ~WorkerCapScope() { set_par_worker_cap(0); }
    WorkerCapScope(const WorkerCapScope&) = delete;
    WorkerCapScope& operator=(const WorkerCapScope&) = delete;
};

struct RangesAndGroups {
    std::vector<AnimationEntry> ranges;
    std::vector<std::uint32_t> groups;  // one per range
};

// The animation's pose lists when there are any (their box becomes the caller's sweep box),
// else the given ranges with the part-group list when it has one entry per range, else one
// group per range.
RangesAndGroups ranges_and_groups(std::span<const AnimationEntry> given, SweepBox& sweep_box) {
    if (auto lists = animation_pose_list_snapshot()) {
        // Writes through to the caller's request.sweep_box, so prepare_gpu_pose has to call this
        // before it places the sweep.
        sweep_box = lists->box;
        return {std::move(lists->entries), std::move(lists->groups)};
    }
    RangesAndGroups out{std::vector<AnimationEntry>(given.begin(), given.end()), {}};
    auto groups = animation_u32_list_store().with([](std::vector<std::uint32_t>& list) { return list; });
    if (groups && groups->size() == given.size()) {
        out.groups = std::move(*groups);
    } else {
        out.groups.resize(given.size());
        // Three ranges get groups 0, 1 and 2. Five ranges would give five groups, which kMaxGroups
        // refuses later.
        std::iota(out.groups.begin(), out.groups.end(), std::uint32_t{0});
    }
    return out;
}

bool ranges_inside(std::span<const AnimationEntry> ranges, std::uint64_t triangles) {
    return std::all_of(ranges.begin(), ranges.end(),
                       [&](const AnimationEntry& r) { return r.first <= r.end && r.end <= triangles; });
}

// The static triangles near the window's cross-section (10 cells below to 11 above it on y
// and z), placed by `workers` threads named "lattice worker", concatenated in chunk order.
std::expected<std::vector<Triangle>, std::string> static_lattice(const TriangleMesh& mesh,
                                                                 std::span<const AnimationEntry> ranges,
                                                                 const PlacementTransform& transform,
                                                                 const CellBox& window, std::size_t workers) {
    std::vector<IndexRange> excluded;
    for (const AnimationEntry& r : ranges) excluded.push_back({r.first, r.end});
    const TriangleWindow near{static_cast<float>(window.lo[1] - 10), static_cast<float>(window.hi[1] + 11),
                              static_cast<float>(window.lo[2] - 10), static_cast<float>(window.hi[2] + 11)};
    const std::uint64_t n = mesh.triangles.size();
    // Keeps the chunk size at 1 or more; calling the same division with it then gives the number
    // of chunks, and each chunk gets one thread.
    const std::uint64_t chunk = std::max<std::uint64_t>(1, par_chunk_size(n, workers));
    const std::uint64_t threads = par_chunk_size(n, chunk);

    using Chunk = std::expected<std::vector<Triangle>, VoxelError>;
    // Thread k writes only element k of results and failures, so no lock is needed, and the join
    // makes the writes visible to this thread.
    std::vector<std::optional<Chunk>> results(threads);
    std::vector<std::exception_ptr> failures(threads);
    std::vector<std::thread> started;
    started.reserve(threads);  // no reallocation once threads run
    bool start_failed = false;
    for (std::uint64_t k = 0; k < threads; ++k) {
        try {
            // k is captured by value because the loop changes it while the thread runs; the rest
            // is captured by reference and lives until the joins below.
            started.emplace_back([&, k] {
                try {
                    platform::name_calling_thread("lattice worker");
                    results[k].emplace(place_window_triangles(excluded, mesh.triangles, near, k * chunk, chunk, n,
                                                              transform));
                } catch (...) {
                    // An exception that left the thread function would end the process, so it is
                    // stored here and handled after the join.
                    failures[k] = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // Only leaves the loop: the threads already started must be joined first, because
            // destroying a joinable std::thread ends the process.
            start_failed = true;
            break;
        }
    }
    for (std::thread& t : started) t.join();
    if (start_failed) return refuse("GPU voxels: a lattice worker could not start");

    std::vector<Triangle> lattice;
    // Going through the chunks in index order makes the triangle order, and the error reported
    // when several chunks fail, independent of thread timing.
    for (std::uint64_t k = 0; k < threads; ++k) {
        if (failures[k]) {
            try {
                std::rethrow_exception(failures[k]);
            } catch (const FatalError&) {
                throw;
            } catch (...) {
                return refuse("GPU voxels: a lattice worker failed");
            }
        }
        // results[k] is filled here, since a thread that stored no failure has reached the
        // emplace.
        if (!*results[k]) return refuse(std::string(message(results[k]->error())));
        lattice.insert(lattice.end(), (*results[k])->begin(), (*results[k])->end());
    }
    return lattice;
}

// The moving triangles in lattice coordinates, each with the group of its range.
std::expected<std::vector<GroupedTriangle>, std::string> grouped_moving_triangles(const GpuPoseRequest& request,
                                                                                  const RangesAndGroups& rg) {
    const auto placed = place_moving_triangles(request.mesh, rg.ranges, request.placement);
    if (!placed) return refuse(std::string(message(placed.error())));
    std::vector<GroupedTriangle> grouped;
    grouped.reserve(placed->size());
    // next runs through placed across all ranges, which relies on place_moving_triangles giving
    // one triangle per index in range order. For ranges [4,6) and [10,13), placed 0 and 1 take the
    // first range's group and 2 to 4 the second's.
    std::size_t next = 0;
    for (std::size_t r = 0; r < rg.ranges.size(); ++r) {
        const std::uint32_t group = r < rg.groups.size() ? rg.groups[r] : 0;
        for (std::uint64_t i = rg.ranges[r].first; i < rg.ranges[r].end; ++i) grouped.push_back({(*placed)[next++], group});
    }
    return grouped;
}

// Vertex clustering in lattice cells when the cluster size allows it, with its line.
std::vector<GroupedTriangle> clustered(std::vector<GroupedTriangle> moving, const GridPlacement& placement) {
    // A reference length of 4 over a resolution of 400 gives 10 mm cells; a cluster size of 2.5 mm
    // is then 0.25 cells, the unit the placed triangles are in.
    const double cell_mm = placement.reference_length * 1000.0 / placement.resolution;
    const std::optional<double> size_mm = cluster_size_mm(cell_mm);
    if (!size_mm) return moving;
    const double cells = *size_mm / cell_mm;
    const auto started = Clock::now();
    std::vector<GroupedTriangle> out = cluster_grouped_triangles(moving, static_cast<float>(cells));
    fmt::print("GPU voxels: vertex clustering {:.2f} mm ({:.3f} cell): {} -> {} moving triangles in {} ms\n", *size_mm,
               cells, moving.size(), out.size(), seconds_since(started, Clock::now()) * 1000.0);
    std::fflush(stdout);
    return out;
}

struct OpenModelSolids {
    std::vector<std::uint32_t> mask;  // the static part on the CPU, 1 for a solid cell
    bool parts_closed = true;
};

// The static solids of an open model and whether its moving parts are closed.
std::expected<OpenModelSolids, std::string> open_model_solids(const GpuPoseRequest& request,
                                                              std::span<const AnimationEntry> ranges) {
    OpenModelSolids out;
    const auto parts_closed =
        mesh_is_closed(mesh_with_model_bounds(request.mesh, collect_range_triangles(request.mesh, ranges)));
    if (!parts_closed) return refuse(std::string(message(parts_closed.error())));
    out.parts_closed = *parts_closed;

    // Marks the triangles of the moving ranges so that only the others reach the static mesh. The
    // fills do not check bounds; prepare_capped has run ranges_inside before calling this.
    std::vector<std::uint8_t> flags(request.mesh.triangles.size(), 0);
    for (const AnimationEntry& r : ranges)
        std::fill(flags.begin() + static_cast<std::ptrdiff_t>(r.first), flags.begin() + static_cast<std::ptrdiff_t>(r.end),
                  std::uint8_t{1});
    const TriangleMesh statics = mesh_with_model_bounds(request.mesh, collect_unmarked_triangles(request.mesh, flags));
    const auto started = Clock::now();
    const GridSize grid{static_cast<std::int32_t>(request.dims[0]), static_cast<std::int32_t>(request.dims[1]),
                        static_cast<std::int32_t>(request.dims[2])};
    auto lattice = voxelize_into_lattice(statics, grid, request.placement, request.level.symmetry != 0, WheelPlinths{},
                                         kFillOpen);
    if (!lattice) return refuse(std::string(message(lattice.error())));
    out.mask = std::move(lattice->mask);
    fmt::print("GPU voxels: open model, static solids from the CPU voxelizer in {} ms{}\n", whole_ms_since(started),
               out.parts_closed ? "" : "; moving parts open: surface cells + outside fill");
    std::fflush(stdout);
    return out;
}

std::vector<MovingTriangle> as_moving_triangles(std::span<const GroupedTriangle> grouped) {
    std::vector<MovingTriangle> out;
    out.reserve(grouped.size());
    for (const GroupedTriangle& g : grouped) out.push_back({g.triangle, g.group});
    return out;
}

// Steps after the worker cap is set; the caller holds the cap for their duration.
std::expected<GpuPoseState, std::string> prepare_capped(const GpuPoseRequest& request, const RangesAndGroups& rg,
                                                        std::uint64_t groups, const CellBox& swept,
                                                        Clock::time_point started, std::uint64_t cap) {
    const auto transform = placement_transform(request.mesh, request.placement);
    if (!transform) return refuse(std::string(message(transform.error())));

    const std::size_t workers = std::min<std::size_t>(cap, processor_count());
    auto statics = static_lattice(request.mesh, rg.ranges, *transform, swept, workers);
    if (!statics) return refuse(std::move(statics.error()));
    fmt::print("GPU voxels: static lattice {} ms ({} triangles)\n", whole_ms_since(started), statics->size());
    std::fflush(stdout);

    // Has to precede the steps that index by the ranges: grouped_moving_triangles and the flag
    // fill in open_model_solids.
    if (!ranges_inside(rg.ranges, request.mesh.triangles.size()))
        return refuse("GPU voxels: a moving range lies outside the model");
    auto moving = grouped_moving_triangles(request, rg);
    if (!moving) return refuse(std::move(moving.error()));
    // Kept from before clustering, because the route below is chosen by this count while the
    // messages print the clustered one.
    const std::uint64_t moving_before = moving->size();
    const std::vector<GroupedTriangle> moving_now = clustered(std::move(*moving), request.placement);

    bool model_closed = false;
    // 0 and 1 are known answers; with any other value the whole mesh is tested here.
    switch (cached_model_closed()) {
        case 0: model_closed = false; break;
        case 1: model_closed = true; break;
        default: {
            const auto closed = mesh_is_closed(request.mesh);
            if (!closed) return refuse(std::string(message(closed.error())));
            model_closed = *closed;
        }
    }
    // Stays empty for a closed model, and the window check then gets no static mask. Otherwise it
    // must outlive that call, which receives a span into solids->mask.
    std::optional<OpenModelSolids> solids;
    if (!model_closed) {
        auto open = open_model_solids(request, rg.ranges);
        if (!open) return refuse(std::move(open.error()));
        solids = std::move(*open);
    }
    const bool parts_closed = !solids || solids->parts_closed;

    auto window = check_gpu_voxel_window(
        *statics, as_moving_triangles(moving_now), request.dims, request.level.symmetry != 0, request.level.mask, swept,
        request.sharp_cosine, request.sharp_option,
        solids ? std::optional<std::span<const std::uint32_t>>(solids->mask) : std::nullopt);
    if (!window) return refuse(std::move(window.error()));
    if (!parts_closed) window->fill = 1;

    // TriMode sets fill whether or not the parts are closed, while Bricks leaves fill as the steps
    // above set it.
    switch (moving_triangle_route(model_closed, moving_before, gpu_voxel_triangle_threshold())) {
        case MovingTriangleRoute::Cpu:
            return refuse(
                fmt::format("GPU voxels: {} moving triangles in a closed model (CPU route)", moving_now.size()));
        case MovingTriangleRoute::TriMode:
            window->tri = 1;
            window->fill = 1;
            fmt::print("GPU voxels: tri mode ({} moving triangles)\n", moving_now.size());
            std::fflush(stdout);
            break;
        case MovingTriangleRoute::Bricks: break;
    }

    window->contact = request.plinths_on ? 1 : 0;
    if (request.plinths.size() > gpu_voxel_max_plinths) return refuse("GPU voxels: more than 8 wheel plinths");
    // The quotient is cells per unit of length, 100 for a resolution of 400 over a length of 4,
    // the inverse of the cell size.
    window->plinths = plinth_gpu_records(request.plinths, request.placement.resolution / request.placement.reference_length,
                                         request.placement.origin);

    // Both edge checks come before the records are laid out, so a refusal here leaves
    // request.level as it was.
    if (window_reaches_forbidden_cell(request.forbidden, window->lo, window->dims, request.dims))
        return refuse("GPU voxels: a moving part comes too close to the edge of the finest level");
    if (!window_clear_of_domain_edge(window->lo, window->dims, request.dims, request.level.floor != 0,
                                     request.level.symmetry != 0))
        return refuse("GPU voxels: a moving part comes too close to the edge of the domain");
    fmt::print("GPU voxels: window prepared after {} ms\n", whole_ms_since(started));
    std::fflush(stdout);

    // win_lo and win_hi count from the window's corner, while the layout needs level cells. A
    // corner at 40 with win_lo 2 and win_hi 18 gives [42, 58). The sum is taken in 64 bits.
    std::array<std::int64_t, 3> inner_lo{};
    std::array<std::int64_t, 3> inner_hi{};
    for (int a = 0; a < 3; ++a) {
        inner_lo[a] = std::int64_t{window->lo[a]} + window->win_lo[a];
        inner_hi[a] = std::int64_t{window->lo[a]} + window->win_hi[a];
    }
    // This first change to request.level rewrites its mask values and record order, so
    // check_gpu_voxel_window has to read the mask before it. The refusal for a singular placement
    // below comes after it and leaves the new numbering in place.
    const auto base = lay_out_pose_window_records(request.level, request.dims, inner_lo, inner_hi);
    if (!base) return refuse(base.error());
    // The first box slot: the records of boundary cells outside the inner box occupy the slots
    // below it.
    window->slot_base = *base;

    // inner_matrix is the inverse of outer_matrix, so the two must be changed together.
    window->outer_matrix = model_to_window_matrix(*transform, window->lo);
    const auto inverse = invert_pose_matrix(window->outer_matrix);
    if (!inverse) return refuse("GPU voxels: singular placement");
    window->inner_matrix = *inverse;
    window->part_transforms = copy_part_transforms(request.parts, groups);

    GpuPoseState state;
    state.window = std::move(*window);
    state.placement = request.placement;
    state.mesh_min = request.mesh.min;
    state.mesh_max = request.mesh.max;
    state.sharp_cosine = request.sharp_cosine;
    return state;
}

}  // namespace

std::expected<GpuPoseState, std::string> prepare_gpu_pose(const GpuPoseRequest& request) {
    if (heavy_parts_moving()) return refuse("GPU voxels: off while a heavy part moves");
    const RangesAndGroups rg = ranges_and_groups(request.ranges, request.sweep_box);
    // The result of max_element below is dereferenced, which needs at least one group.
    if (rg.groups.empty()) return refuse("GPU voxels: no light moving part");
    // Counts up to the highest index, not the distinct values: groups 0 and 2 give 3. Widening to
    // 64 bits before the + 1 keeps the largest index from wrapping to 0.
    const std::uint64_t groups = std::uint64_t{*std::max_element(rg.groups.begin(), rg.groups.end())} + 1;
    if (groups > kMaxGroups || groups > request.parts.size())
        return refuse(fmt::format("GPU voxels: {} moving parts, {} ranges in {} groups (at most {})",
                                  request.parts.size(), rg.ranges.size(), groups, kMaxGroups));
    // A grid with a zero dimension never reaches part_frame_placement and ends in the same refusal
    // as a sweep that cannot be placed.
    const bool has_cells = request.dims[0] != 0 && request.dims[1] != 0 && request.dims[2] != 0;
    const std::optional<CellBox> swept =
        has_cells ? part_frame_placement(request.mesh, request.placement, request.dims, request.sweep_box) : std::nullopt;
    if (!swept) return refuse("GPU voxels: sweep outside the level");

    const auto started = Clock::now();
    const std::uint64_t cap = gpu_pose_worker_cap(platform::env_value("KESTRUM_GV_FREE"), processor_count());
    // The cap is set only after the quick refusals; the scope object lasts through prepare_capped
    // and lifts it on a return or a throw.
    const WorkerCapScope capped(cap);
    return prepare_capped(request, rg, groups, *swept, started, cap);
}

}  // namespace kestrum
