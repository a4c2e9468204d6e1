#pragma once
// Worker threads that pose the coming positions of an animation that goes by matrices: each
// poses all moving objects at one position, draws them into a copy of the static model's
// frontal image and, when the 3D view takes triangles, makes their view vertices. The workers
// wait in one process-wide list under the animation's rest model and their position until the
// window thread poses that position and takes its worker's result.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/link/animation_job.hpp"
#include "app/project/model_import.hpp"
#include "app/shell/settings.hpp"
#include "app/sim/watched_worker.hpp"
#include "app/view/movview.hpp"
#include "core/shared_store.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/mesh/placement.hpp"

namespace kestrum {

inline constexpr std::uint64_t kDefaultPoseAhead = 6;

// One moving object's triangles in a posed list: its first triangle in the model and its
// place [start, end) in the list.
struct PosedRange {
    std::uint64_t first = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const PosedRange&, const PosedRange&) = default;
};

// How the view places posed triangles: the unit text as a decimal number (1 when it does not
// read as one) and the axes when each text is exactly a sign and "x", "y" or "z".
struct ViewPlacement {
    double unit = 1.0;
    std::optional<AxisChoice> axes;
};
ViewPlacement view_placement(std::string_view unit, std::string_view up, std::string_view front);
ViewPlacement view_placement(const Settings& settings);

// The view vertices of posed triangles, placed by the box of the loaded model: the error is
// the placement's (same axis twice, unit not finite or not positive).
std::expected<std::vector<float>, std::string> posed_view_vertices(const TriangleMesh& loaded,
                                                                   std::span<const Triangle> posed, double unit,
                                                                   AxisChoice axes);

// The walk over the posed ranges that makes one view piece per step.
struct ViewPieceWalk {
    std::span<const PosedRange> ranges;
    const TriangleMesh* loaded = nullptr;
    std::span<const Triangle> posed;
    double unit = 1.0;
    AxisChoice axes{};
    std::size_t index = 0;  // the next range
};

// The piece of the next range whose vertices can be made (a range whose placement fails is
// passed over); none at the end of the ranges.
std::optional<ViewPiece> next_view_piece(ViewPieceWalk& walk);

// Appends object's triangles [first, end) of `rest`, posed by m, to `posed` and gives their range.
PosedRange append_posed_object(std::vector<Triangle>& posed, std::span<const Triangle> rest, std::uint64_t first,
                               std::uint64_t end, const AnimationMatrix& m);

// The frontal area (m²) of the static image with the posed triangles drawn into a copy of it;
// none when a posed coordinate does not project to a finite raster coordinate.
std::optional<double> posed_frontal_area(const FrontalRaster& image, std::span<const Triangle> posed);

// What a worker is given: all its own copies except the two models, which nobody changes.
struct PoseAheadInput {
    bool view = false;  // make view pieces
    AxisChoice axes{};
    double unit = 1.0;
    std::vector<MovingObject> moving_objects;
    FrontalRaster image;
    std::shared_ptr<const TriangleMesh> base;
    std::shared_ptr<const TriangleMesh> loaded;
    std::uint64_t position = 0;
};

struct PoseAheadResult {
    std::optional<std::vector<ViewPiece>> pieces;
    double frontal_area = 0.0;  // m²
};

// One position posed ahead; none when an object has no matrix at the position or the posed
// triangles cannot be projected.
std::optional<PoseAheadResult> pose_ahead_thread(const PoseAheadInput& input);

using PoseAheadWorker = WatchedWorker<std::optional<PoseAheadResult>>;

// A worker in the list: the identity of the rest model it poses, its position and its thread.
struct PendingPose {
    std::uint64_t owner = 0;
    std::uint64_t position = 0;
    PoseAheadWorker worker;
};
using PendingPoseList = std::vector<PendingPose>;
using PendingPoseStore = SharedStore<PendingPoseList>;

// The process-wide list; the window thread alone takes its lock.
PendingPoseStore& pending_pose_list();

// The owner key of a rest model: its mesh generation, which no other mesh ever takes.
std::uint64_t pose_owner(const TriangleMesh& base);

// KESTRUM_POSE_AHEAD as an unsigned decimal (a leading '+' allowed); 6 when absent or unreadable.
std::uint64_t pose_ahead_count();

// Removes the first entry of this owner and position and gives its worker; none without one.
std::optional<PoseAheadWorker> take_pending_pose(std::uint64_t owner, std::uint64_t position, PendingPoseList& list);

// Prunes the list to this rest model's entries beyond `position` (the others are left to run
// to their end unread) and starts workers for the next pose_ahead_count() positions at the
// job's stride that are not pending yet. Nothing without the job's frontal image, with a count
// of 0, or when the list's lock was abandoned.
void spawn_pose_ahead_worker(const Settings& settings, const AnimationJob& job, std::uint64_t position,
                             std::shared_ptr<const TriangleMesh> loaded, PendingPoseStore& list = pending_pose_list());

}  // namespace kestrum
