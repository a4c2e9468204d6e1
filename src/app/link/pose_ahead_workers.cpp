/*
 * Keeps a window of positions posed in advance, one worker thread per position. Starting workers
 * first prunes the shared list, then fills the gaps ahead at the job's stride; each worker poses
 * the moving objects into one triangle list, measures the frontal area and may cut the list into
 * view pieces. Results are claimed by taking the entry for an owner and position out of the list.
 * Workers touch only their own input, so the lock covers the list and not the posing.
 */
#include "app/link/pose_ahead_workers.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "core/diagnostic_logs.hpp"

namespace kestrum {

namespace {

// The whole text must be consumed: "2.5" gives 2.5, while "2.5m" stops before the "m" and gives 1,
// as does "+2", since from_chars takes no plus sign. Zero and negative numbers pass through here
// and are left for the placement to reject.
double unit_or_one(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || ptr != end) return 1.0;
    return value;
}

bool is_view_axis(std::string_view text) {
    return text.size() == 2 && (text[0] == '+' || text[0] == '-') && (text[1] == 'x' || text[1] == 'y' || text[1] == 'z');
}

// Compares the position alone, which is enough only after prune has left no other owner's entries
// in the list.
bool is_pending(const PendingPoseList& list, std::uint64_t position) {
    return std::any_of(list.begin(), list.end(), [&](const PendingPose& p) { return p.position == position; });
}

// Moves out every entry that is not this owner's and ahead of `position`; the caller lets
// them go once the lock is released.
PendingPoseList prune(PendingPoseList& list, std::uint64_t owner, std::uint64_t position) {
    PendingPoseList kept;
    PendingPoseList dropped;
    for (PendingPose& entry : list) {
        // The entry at `position` itself is dropped as well: with position 10, entries at 10 and
        // below go and 11 stays. An entry to be used must therefore be taken out before the list
        // is pruned for its position.
        if (entry.owner == owner && entry.position > position) {
            kept.push_back(std::move(entry));
        } else {
            dropped.push_back(std::move(entry));
        }
    }
    list = std::move(kept);
    return dropped;
}

}  // namespace

ViewPlacement view_placement(std::string_view unit, std::string_view up, std::string_view front) {
    ViewPlacement placement;
    placement.unit = unit_or_one(unit);
    if (is_view_axis(up) && is_view_axis(front)) {
        if (auto axes = parse_model_axes(up, front)) placement.axes = *axes;
    }
    return placement;
}

ViewPlacement view_placement(const Settings& settings) {
    return view_placement(settings.unit.value(), settings.up.value(), settings.front.value());
}

std::expected<std::vector<float>, std::string> posed_view_vertices(const TriangleMesh& loaded,
                                                                   std::span<const Triangle> posed, double unit,
                                                                   AxisChoice axes) {
    // Only the box comes from the loaded model. A box measured on the posed triangles would change
    // with the pose, and the placement would shift from one position to the next.
    TriangleMesh placed_by_loaded;
    placed_by_loaded.triangles.assign(posed.begin(), posed.end());
    placed_by_loaded.min = loaded.min;
    placed_by_loaded.max = loaded.max;
    return transform_model_triangles(placed_by_loaded, unit, axes);
}

std::optional<ViewPiece> next_view_piece(ViewPieceWalk& walk) {
    while (walk.index < walk.ranges.size()) {
        // The index moves on before the attempt, so a range that fails is not tried again and the
        // loop always ends.
        const PosedRange& range = walk.ranges[walk.index++];
        auto vertices = posed_view_vertices(*walk.loaded, walk.posed.subspan(range.start, range.end - range.start),
                                            walk.unit, walk.axes);
        if (vertices) return ViewPiece{range.first, std::move(*vertices)};
    }
    return std::nullopt;
}

// Needs `end` to lie within `rest`, and `rest` must not view `posed`, which may reallocate on
// insert. With 4 triangles already in the list, first 10 and end 13 give the range {10, 4, 7}; an
// empty object gives a range whose start and end are equal.
PosedRange append_posed_object(std::vector<Triangle>& posed, std::span<const Triangle> rest, std::uint64_t first,
                               std::uint64_t end, const AnimationMatrix& m) {
    const std::uint64_t start = posed.size();
    if (end > first) {
        posed.insert(posed.end(), rest.begin() + static_cast<std::ptrdiff_t>(first),
                     rest.begin() + static_cast<std::ptrdiff_t>(end));
        // The span is taken after the insert, when the storage has settled, and skips the earlier
        // objects so that they are not posed twice.
        pose_triangles(std::span<Triangle>(posed).subspan(start), m);
    }
    return PosedRange{first, start, posed.size()};
}

std::optional<double> posed_frontal_area(const FrontalRaster& image, std::span<const Triangle> posed) {
    // Drawing changes the raster, so a copy keeps the static image free of the moving objects for
    // further positions.
    FrontalRaster raster = image;
    if (!rasterize_frontal_triangles(raster, posed)) return std::nullopt;
    return frontal_raster_area(raster);
}

std::optional<PoseAheadResult> pose_ahead_thread(const PoseAheadInput& input) {
    std::vector<Triangle> posed;
    std::vector<PosedRange> ranges;
    ranges.reserve(input.moving_objects.size());
    for (const MovingObject& object : input.moving_objects) {
        // One object without a matrix here voids the whole position, since an area without that
        // object would be wrong.
        if (input.position >= object.matrices.size()) return std::nullopt;
        ranges.push_back(
            append_posed_object(posed, input.base->triangles, object.first, object.end, object.matrices[input.position]));
    }
    const std::optional<double> area = posed_frontal_area(input.image, posed);
    if (!area) return std::nullopt;
    PoseAheadResult result;
    result.frontal_area = *area;
    if (input.view) {
        // The walk holds views into `ranges` and `posed`, so it is built only once both have
        // stopped growing. `loaded` must not be null when view pieces are asked for. Pieces stay
        // unset without a view, which differs from an empty list, where no range could be placed.
        ViewPieceWalk walk{ranges, input.loaded.get(), posed, input.unit, input.axes};
        std::vector<ViewPiece> pieces;
        while (std::optional<ViewPiece> piece = next_view_piece(walk)) pieces.push_back(std::move(*piece));
        result.pieces = std::move(pieces);
    }
    return result;
}

PendingPoseStore& pending_pose_list() {
    // Never destroyed: a dropped entry hands its worker to the list of threads left running,
    // which may already be gone while statics are destroyed at exit. Workers still listed
    // then end with the process.
    static PendingPoseStore* const list = new PendingPoseStore;
    return *list;
}

std::uint64_t pose_owner(const TriangleMesh& base) { return base.generation.value(); }

std::uint64_t pose_ahead_count() { return env_unsigned("KESTRUM_POSE_AHEAD").value_or(kDefaultPoseAhead); }

// Takes the bare list, so for the shared store the caller has to hold the lock. The worker is
// moved out before the erase, which destroys the entry.
std::optional<PoseAheadWorker> take_pending_pose(std::uint64_t owner, std::uint64_t position, PendingPoseList& list) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const PendingPose& p) {
        return p.owner == owner && p.position == position;
    });
    if (found == list.end()) return std::nullopt;
    PoseAheadWorker worker = std::move(found->worker);
    list.erase(found);
    return worker;
}

void spawn_pose_ahead_worker(const Settings& settings, const AnimationJob& job, std::uint64_t position,
                             std::shared_ptr<const TriangleMesh> loaded, PendingPoseStore& list) {
    const std::uint64_t n = pose_ahead_count();
    // Returns before the prune, so entries already in the list stay there.
    if (!job.frontal_raster || n == 0) return;
    const ViewPlacement placement = view_placement(settings);
    const bool view = placement.axes.has_value() && env_var_present("KESTRUM_VIEW_BYTES");
    const std::uint64_t owner = pose_owner(*job.base);
    // A stride of 0 would yield the same candidate on every step.
    const std::uint64_t stride = std::max<std::uint64_t>(job.stride, 1);

    // Declared outside the locked block so that the pruned workers are let go after the guard has
    // released the lock.
    PendingPoseList dropped;
    {
        PendingPoseStore::Guard guard = list.lock();
        if (guard.poisoned()) return;
        PendingPoseList& pending = guard.value();
        dropped = prune(pending, owner, position);
        std::uint64_t candidate = position;
        for (std::uint64_t k = 0; k < n; ++k) {
            // With position 10, stride 2, a count of 6 and 17 positions, the candidates are 12, 14
            // and 16, and 18 ends the loop. A sum that overflows ends it as well instead of
            // wrapping round to an early position.
            if (__builtin_add_overflow(candidate, stride, &candidate) || candidate >= job.position_count) break;
            // A pending position still uses up one of the n steps, so n bounds how far ahead the
            // workers reach, not how many start per call.
            if (is_pending(pending, candidate)) continue;
            PoseAheadInput input{view,
                                 placement.axes.value_or(AxisChoice{}),
                                 placement.unit,
                                 job.moving_objects,
                                 *job.frontal_raster,
                                 job.base,
                                 loaded,
                                 candidate};
            try {
                pending.push_back(PendingPose{owner, candidate, PoseAheadWorker::start([input = std::move(input)] {
                                                  return pose_ahead_thread(input);
                                              })});
            } catch (const std::system_error&) {
                // Without a thread the position is posed on the window thread when it is due.
                break;
            }
        }
    }
    // The pruned workers run on to their end; their results are never read.
    dropped.clear();
}

}  // namespace kestrum
