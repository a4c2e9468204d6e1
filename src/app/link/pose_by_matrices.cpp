/*
 * Tries to hand one animation position to the running solver as motion records, and answers false
 * at the first condition that fails so the caller can take another route. The main path first
 * checks the heavy objects and the loaded model, then uses a worker's prepared pose or transforms
 * the objects here. Either way the per-group records are checked and published before the pose is
 * sent, and the job's view state changes only after the solver has taken it. The job carries a
 * per-object cache from call to call, keyed by the matrix last posed here, which spares standing
 * objects both the transform and the making of view vertices.
 */
#include "app/link/pose_by_matrices.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/link/frame_model_route.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/saturating_cast.hpp"
#include "core/shared_state.hpp"
#include "geometry/mesh/pose_verify_mesh.hpp"

namespace kestrum {

namespace {

using Rows = std::array<double, 12>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// [A⁻¹ | −A⁻¹t] of a matrix in the add-on's row order.
Rows inverse_rows(const AnimationMatrix& m) {
    // Expansion along the first row of the 3x3 part. A zero determinant is not caught here: the
    // divisions below then give infinities or NaN, which moving_parts_invertible looks for before
    // the records are published.
    const double det =
        m[2] * (m[4] * m[9] - m[8] * m[5]) + (m[0] * (m[5] * m[10] - m[6] * m[9]) - (m[4] * m[10] - m[6] * m[8]) * m[1]);
    // The adjugate over the determinant, already transposed, so a[3 * r + c] is row r, column c of
    // the inverse.
    const std::array<double, 9> a{(m[5] * m[10] - m[6] * m[9]) / det, (m[2] * m[9] - m[1] * m[10]) / det,
                                  (m[1] * m[6] - m[2] * m[5]) / det,  (m[6] * m[8] - m[4] * m[10]) / det,
                                  (m[0] * m[10] - m[2] * m[8]) / det, (m[2] * m[4] - m[0] * m[6]) / det,
                                  (m[4] * m[9] - m[8] * m[5]) / det,  (m[8] * m[1] - m[0] * m[9]) / det,
                                  (m[0] * m[5] - m[1] * m[4]) / det};
    // The translation is the fourth column, so it sits at every fourth element of the row order.
    const std::array<double, 3> t{m[3], m[7], m[11]};
    Rows rows{};
    for (int r = 0; r < 3; ++r) {
        rows[4 * r] = a[3 * r];
        rows[4 * r + 1] = a[3 * r + 1];
        rows[4 * r + 2] = a[3 * r + 2];
        rows[4 * r + 3] = -(a[3 * r] * t[0] + a[3 * r + 1] * t[1] + a[3 * r + 2] * t[2]);
    }
    return rows;
}

// (N ∘ inverse − [I | 0]) / seconds: a posed point's displacement until the next position
// over the position's flow time.
Rows velocity_rows(const AnimationMatrix& n, const Rows& inverse, double seconds) {
    Rows v{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            // Both matrices have an implied last row 0 0 0 1. That row adds nothing to columns 0
            // to 2 and adds the next matrix's own translation to column 3, hence the extra term
            // below.
            double sum = n[4 * r] * inverse[c] + n[4 * r + 1] * inverse[4 + c] + n[4 * r + 2] * inverse[8 + c];
            if (c == 3) sum += n[4 * r + 3];
            // Taking off the identity turns the next place of a point into its displacement. For a
            // pure shift from x = 1 to x = 1.5 in 0.25 s, the last column is −1 + 1.5 = 0.5 and
            // the velocity 2 per second; the diagonal cancels to 0.
            if (c == r) sum -= 1.0;
            v[4 * r + c] = sum / seconds;
        }
    }
    return v;
}

// The union of the rest boxes of group g's objects; +inf below and −inf above without one.
void widen_rest_box(MovingPart& part, const SweepBox& box) {
    for (int a = 0; a < 3; ++a) {
        // Each bound is tested by itself, so a NaN on one axis leaves that limit as it was and the
        // other axes still widen the box.
        if (!std::isnan(box.min[a])) part.rest_min[a] = std::min(part.rest_min[a], box.min[a]);
        if (!std::isnan(box.max[a])) part.rest_max[a] = std::max(part.rest_max[a], box.max[a]);
    }
}

// Builds the record of one group. The group must occur among the entries that part_numbers and
// moving_objects have in common, because `first` is dereferenced without a test;
// moving_parts_for_frame draws its groups from exactly that range.
MovingPart next_moving_part(const AnimationJob& job, std::uint64_t group, std::uint64_t position) {
    MovingPart part;
    part.rest_min = {kInf, kInf, kInf};
    part.rest_max = {-kInf, -kInf, -kInf};
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < job.part_numbers.size() && i < job.moving_objects.size(); ++i) {
        if (job.part_numbers[i] != group) continue;
        if (!first) first = i;
        // The list of rest boxes may be shorter than the list of objects; an object without one
        // still belongs to the group but does not widen its box.
        if (i < job.rest_boxes.size()) widen_rest_box(part, job.rest_boxes[i]);
    }
    // The group's first object speaks for the whole group: the matrices of the later ones are not
    // read, only their boxes.
    const std::vector<AnimationMatrix>& matrices = job.moving_objects[*first].matrices;
    part.to_rest = inverse_rows(matrices[position]);
    // The last position has no successor to take a displacement from, so the record keeps the
    // velocity it was created with.
    if (position + 1 < matrices.size()) {
        part.velocity = velocity_rows(matrices[position + 1], part.to_rest, job.flow_seconds_per_position);
    }
    return part;
}

// The position's objects posed on the window thread, standing ones taken from the cache.
struct PosedPosition {
    std::vector<Triangle> triangles;
    std::vector<PosedRange> ranges;
    std::uint64_t standing = 0;  // triangles reused untransformed
};

// Appends the objects one after another into one triangle list and notes where each landed. One
// range is pushed per object, cached or not, so range k stays paired with object k and cache entry
// k; the view code relies on that pairing.
std::optional<PosedPosition> pose_on_window_thread(AnimationJob& job, std::uint64_t position) {
    // A different object count means the entries no longer line up with the objects, so all are
    // dropped at once.
    if (job.moved_cache.size() != job.moving_objects.size()) {
        job.moved_cache.assign(job.moving_objects.size(), std::nullopt);
    }
    PosedPosition posed;
    const std::span<const Triangle> rest = job.base->triangles;
    for (std::size_t i = 0; i < job.moving_objects.size(); ++i) {
        const MovingObject& object = job.moving_objects[i];
        // An object without a matrix here ends the attempt. Entries already refreshed in this loop
        // can stay, since each is stored together with the matrix it was made from.
        if (position >= object.matrices.size()) return std::nullopt;
        const AnimationMatrix& m = object.matrices[position];
        std::optional<MovedCacheEntry>& entry = job.moved_cache[i];
        // The test is on the matrix, not on the position, so an entry stays usable however many
        // positions lie between, as long as the object is back at the matrix it was last posed
        // with.
        if (entry && matrices_equal(entry->matrix, m)) {
            const std::uint64_t start = posed.triangles.size();
            posed.triangles.insert(posed.triangles.end(), entry->triangles.begin(), entry->triangles.end());
            // The comparison keeps an empty or reversed range from wrapping the unsigned
            // difference into a huge count.
            posed.standing += object.end > object.first ? object.end - object.first : 0;
            posed.ranges.push_back(PosedRange{object.first, start, posed.triangles.size()});
            continue;
        }
        const PosedRange range = append_posed_object(posed.triangles, rest, object.first, object.end, m);
        const auto begin = posed.triangles.begin();
        // The fresh triangles are copied out of the shared list, as the entry outlives it. The
        // view vertices start empty because those of the former matrix no longer fit;
        // next_view_piece_cached fills them when the view asks.
        entry = MovedCacheEntry{std::vector<Triangle>(begin + static_cast<std::ptrdiff_t>(range.start),
                                                      begin + static_cast<std::ptrdiff_t>(range.end)),
                                std::nullopt, m};
        posed.ranges.push_back(range);
    }
    return posed;
}

// The run, the model and the job are ready for a pose; the loaded model's shared mesh then.
std::shared_ptr<const TriangleMesh> pose_ready_model(const AppState& app, const AnimationJob& job) {
    if (!job.frontal_raster || !app.solver || !app.solver->pose_window || app.opened_recording) return nullptr;
    if (!app.scene_source || !app.scene_source->shared_mesh) return nullptr;
    std::shared_ptr<const TriangleMesh> loaded = app.scene_source->shared_mesh;
    // Object ranges index into the job's base mesh and are later written over the loaded one, so
    // the two must at least have the same number of triangles.
    if (loaded->triangles.size() != job.base->triangles.size()) return nullptr;
    return loaded;
}

// The worker's result for this position, waited for; none without a worker, with a worker
// that failed or prepared nothing, and under KESTRUM_POSE_VERIFY.
std::optional<PoseAheadResult> take_prepared_pose(const AnimationJob& job, std::uint64_t position) {
    // The check mesh is built from triangles posed on the window thread, so with this variable set
    // the worker's result is passed over.
    if (env_var_present("KESTRUM_POSE_VERIFY")) return std::nullopt;
    std::optional<PoseAheadWorker> worker;
    {
        // The lock covers only the removal from the list. The join further down may wait long, and
        // holding the lock through it would block whoever else needs the list.
        PendingPoseStore::Guard guard = pending_pose_list().lock();
        if (!guard.poisoned()) worker = take_pending_pose(pose_owner(*job.base), position, guard.value());
    }
    if (!worker) return std::nullopt;
    std::optional<std::optional<PoseAheadResult>> result = worker->join();
    // The outer optional is empty when the worker failed, the inner one when it ran but had
    // nothing to give; both lead to posing on the window thread.
    if (!result || !*result) return std::nullopt;
    return std::move(**result);
}

// The position's records, also published for the solver side; none when a group's matrix
// has no finite inverse.
std::optional<std::vector<MovingPart>> publish_parts(const AnimationJob& job, std::uint64_t position) {
    std::vector<MovingPart> parts = moving_parts_for_frame(job, position);
    // The check stands before the publication, so records that are not finite leave the ones
    // published earlier in place.
    if (!moving_parts_invertible(parts)) return std::nullopt;
    set_moving_parts(parts);
    return parts;
}

bool send_pose(AppState& app, const AnimationJob& job, std::shared_ptr<const TriangleMesh> loaded,
               std::vector<MovingPart> parts, double frontal_area) {
    const std::optional<std::uint64_t> step = frame_target_step(job);
    // The call gets a local copy of the settings, so app.settings is not reachable through this
    // argument.
    Settings settings = app.settings;
    const auto sent = send_pose_to_solver(*app.solver, std::move(loaded), settings, step, std::move(parts), frontal_area);
    if (sent) return true;
    fmt::print("Animation: position by matrices not possible ({}); the full frame route is used\n", sent.error());
    return false;
}

// The prepared result supplies the frontal area and the view pieces; the motion records are still
// made here, from the job's matrices.
bool send_prepared_pose(AppState& app, AnimationJob& job, std::uint64_t position,
                        const std::shared_ptr<const TriangleMesh>& loaded, PoseAheadResult prepared) {
    std::optional<std::vector<MovingPart>> parts = publish_parts(job, position);
    if (!parts) return false;
    if (!send_pose(app, job, loaded, std::move(*parts), prepared.frontal_area)) return false;
    job.pending_view = std::move(prepared.pieces);
    // A view that takes no triangles draws from the matrices of `position`, so the prepared pieces
    // are dropped in favour of the position number.
    if (view_bytes_unset()) {
        job.pending_view.reset();
        job.view_matrix_frame = position;
    }
    // Started only once the solver has taken this pose. The worker shares ownership of the loaded
    // mesh through the pointer it is given.
    spawn_pose_ahead_worker(app.settings, job, position, loaded);
    return true;
}

// The loaded model with every posed range written over its triangles at the range's first.
void store_pose_verify_mesh(const TriangleMesh& loaded, const PosedPosition& posed) {
    // The loaded mesh is shared and const, so the posed triangles go into a clone. Triangles
    // outside every range keep their loaded coordinates.
    TriangleMesh mesh = clone_triangle_model(loaded);
    for (const PosedRange& range : posed.ranges) {
        std::copy(posed.triangles.begin() + static_cast<std::ptrdiff_t>(range.start),
                  posed.triangles.begin() + static_cast<std::ptrdiff_t>(range.end),
                  mesh.triangles.begin() + static_cast<std::ptrdiff_t>(range.first));
    }
    set_pose_verify_mesh(std::move(mesh));
}

}  // namespace

bool heavy_groups_stand_still(const AnimationJob& job, std::uint64_t position) {
    for (const HeavyObject& heavy : job.heavy_objects) {
        const std::vector<AnimationMatrix>& matrices = job.moving_objects[heavy.object].matrices;
        const std::uint64_t n = matrices.size();
        // With 10 matrices, position 12 and reference 10 both lie past the end and count as
        // standing, while position 12 and reference 3 count as moved. An object without any
        // matrices therefore stands at all positions.
        if (position >= n) {
            if (heavy.reference_frame < n) return false;
            continue;
        }
        // The range test comes first, as the reference matrix may be indexed only when it exists.
        if (heavy.reference_frame >= n || !matrices_equal(matrices[position], matrices[heavy.reference_frame])) {
            return false;
        }
    }
    return true;
}

std::vector<MovingPart> moving_parts_for_frame(const AnimationJob& job, std::uint64_t position) {
    const std::size_t count = std::min(job.part_numbers.size(), job.moving_objects.size());
    // The set removes duplicates and sorts, which gives one record per group in ascending order.
    // Only entries with both a number and an object go in, so each group has a first object for
    // next_moving_part to find.
    const std::set<std::uint64_t> groups(job.part_numbers.begin(),
                                         job.part_numbers.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<MovingPart> parts;
    parts.reserve(groups.size());
    for (const std::uint64_t group : groups) parts.push_back(next_moving_part(job, group, position));
    return parts;
}

bool moving_parts_invertible(std::span<const MovingPart> parts) {
    return std::all_of(parts.begin(), parts.end(), [](const MovingPart& part) {
        // Division by a zero determinant yields an infinity for a nonzero cofactor and NaN for a
        // zero one, and isfinite rejects both. An empty list of parts passes.
        return std::all_of(part.to_rest.begin(), part.to_rest.end(), [](double v) { return std::isfinite(v); });
    });
}

std::optional<std::uint64_t> frame_target_step(const AnimationJob& job) {
    if (!job.playback_start_step) return std::nullopt;
    std::uint64_t c = job.pending_position;
    // With nothing pending, the step is worked out for the last position of the coming stride.
    // Next position 10 and stride 4 give 13 when there are 100 positions, but 11 when there are
    // 12.
    if (job.pending_kind == PendingUpdateKind::Nothing) {
        const std::uint64_t past = saturating_add(job.next_position, job.stride);
        // Next position and stride both 0 would wrap at past − 1, hence the test. position_count −
        // 1 cannot wrap, since it is reached only when some position is below the count.
        c = job.next_position < job.position_count ? std::min(job.position_count - 1, past == 0 ? 0 : past - 1)
                                                   : job.position_count;
    }
    return position_due_step(job, c);
}

std::optional<std::uint64_t> position_due_step(const AnimationJob& job, std::uint64_t position) {
    if (!job.playback_start_step) return std::nullopt;
    // Half the distance is rounded and then doubled, which makes the offset even. With 3 steps per
    // position, position 3 gives 4.5, rounded to 5 and doubled to 10; a start at step 100 makes it
    // due at 110.
    const std::uint64_t n =
        truncate_to_u64(std::round(job.steps_per_position * static_cast<double>(position) * 0.5));
    // The doubling is capped at the largest value, because a wrapped product would put a far
    // position close to the start.
    const std::uint64_t twice = n > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : 2 * n;
    // A position that is already late is moved up: with the last landing at step 200, the due step
    // of 110 becomes 202.
    return std::max(saturating_add(job.landed_step, 2), saturating_add(*job.playback_start_step, twice));
}

bool view_bytes_unset() { return !env_var_present("KESTRUM_VIEW_BYTES"); }

std::optional<ViewPiece> next_view_piece_cached(ViewPieceWalk& walk,
                                                std::span<std::optional<MovedCacheEntry>> moved_cache) {
    while (walk.index < walk.ranges.size()) {
        // The index moves on before the range is tried, so a range whose vertices cannot be made
        // is skipped once and not met again by the loop.
        const std::size_t k = walk.index++;
        const PosedRange& range = walk.ranges[k];
        std::optional<MovedCacheEntry>* entry = k < moved_cache.size() ? &moved_cache[k] : nullptr;
        // The piece gets a copy, so the entry can serve later positions while the object stands.
        if (entry && *entry && (*entry)->view_vertices) return ViewPiece{range.first, *(*entry)->view_vertices};
        auto vertices = posed_view_vertices(*walk.loaded, walk.posed.subspan(range.start, range.end - range.start),
                                            walk.unit, walk.axes);
        if (!vertices) continue;
        // The cache takes its copy before the vertices are moved into the piece; the other order
        // would store an emptied vector.
        if (entry && *entry) (*entry)->view_vertices = *vertices;
        return ViewPiece{range.first, std::move(*vertices)};
    }
    return std::nullopt;
}

std::vector<ViewPiece> collect_pose_items(std::span<const PosedRange> ranges, AnimationJob& job,
                                          const TriangleMesh& loaded, std::span<const Triangle> posed, double unit,
                                          AxisChoice axes) {
    ViewPieceWalk walk{ranges, &loaded, posed, unit, axes};
    std::vector<ViewPiece> pieces;
    while (std::optional<ViewPiece> piece = next_view_piece_cached(walk, job.moved_cache)) {
        pieces.push_back(std::move(*piece));
    }
    return pieces;
}

void record_posed_view(AnimationJob& job, const ViewPlacement& placement, std::span<const PosedRange> ranges,
                       const TriangleMesh& loaded, std::span<const Triangle> posed, std::uint64_t position) {
    const bool unset = view_bytes_unset();
    std::optional<std::vector<ViewPiece>> pieces;
    if (!unset && placement.axes) pieces = collect_pose_items(ranges, job, loaded, posed, placement.unit, *placement.axes);
    // At most one of the two is set: the position for drawing by matrices, or the pieces. When the
    // view takes triangles but the axes are not valid, both end up empty, which also clears what
    // an earlier position left.
    job.view_matrix_frame = unset ? std::optional<std::uint64_t>(position) : std::nullopt;
    job.pending_view = std::move(pieces);
}

bool pose_moving_parts_by_matrices(AppState& app, AnimationJob& job, std::uint64_t position) {
    if (!heavy_groups_stand_still(job, position)) return false;
    const std::shared_ptr<const TriangleMesh> loaded = pose_ready_model(app, job);
    if (!loaded) return false;
    // A prepared pose settles the matter: if sending it fails, the answer is false and no second
    // attempt is made on the window thread.
    if (std::optional<PoseAheadResult> prepared = take_prepared_pose(job, position)) {
        return send_prepared_pose(app, job, position, loaded, std::move(*prepared));
    }

    const std::optional<PosedPosition> posed = pose_on_window_thread(job, position);
    if (!posed) return false;
    if (posed->standing > 0 && env_var_present("KESTRUM_ANIM_TIMING")) {
        fmt::print("Animation: frame {}: {} standing triangles reused (not transformed)\n", position, posed->standing);
    }
    // The area comes before the records are published, so a pose without one leaves the published
    // records as they were.
    const std::optional<double> area = posed_frontal_area(*job.frontal_raster, posed->triangles);
    if (!area) return false;
    std::optional<std::vector<MovingPart>> parts = publish_parts(job, position);
    if (!parts) return false;
    if (env_var_present("KESTRUM_POSE_VERIFY")) store_pose_verify_mesh(*loaded, *posed);
    if (!send_pose(app, job, loaded, std::move(*parts), *area)) return false;
    // The view is recorded after the send, so a refused pose leaves the job's view fields alone.
    // The cache entries filled while posing are still in step with these ranges.
    record_posed_view(job, view_placement(app.settings), posed->ranges, *loaded, posed->triangles, position);
    spawn_pose_ahead_worker(app.settings, job, position, loaded);
    return true;
}

}  // namespace kestrum
