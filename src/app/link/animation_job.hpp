#pragma once
// The animation from the Blender add-on as the window holds it: the moving objects with one
// matrix per position, their boxes at rest and the timing of the positions, and the
// arithmetic every user of the matrices shares so that workers and the window thread pose a
// point to the same bits.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/project/model_placement_check.hpp"
#include "app/project/scene_source.hpp"
#include "app/shell/settings.hpp"
#include "app/sim/watched_worker.hpp"
#include "app/view/movview.hpp"
#include "core/moving_parts.hpp"
#include "core/shared_state.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/mesh/placement.hpp"

namespace kestrum {

// A 4 x 4 transform in row order, translation in elements 3, 7 and 11 (metres).
using AnimationMatrix = std::array<double, 16>;
using Point3 = std::array<double, 3>;

// The triangles [first, end) of the model that move, and their matrix at every position.
struct MovingObject {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::vector<AnimationMatrix> matrices;
};

// What a position's settings are worked out from: the application's settings when asked, the
// animation header's "settings" and the loaded Blender model's domain.
struct FrameSettings {
    Settings base;
    std::optional<nlohmann::json> settings_object;
    std::optional<DomainRecord> record;
};

// The model of one position and what the running flow needs to take it in place.
struct FrameGeometry {
    std::optional<Settings> settings;  // none: the domain cannot be kept for this pose
    std::shared_ptr<const TriangleMesh> posed;
    // None without frame settings; else the placement or its error text.
    std::optional<std::expected<PlacedModel, std::string>> placed;
};

// A position posed ahead for the solver side to build in the background.
struct PreparedPosition {
    std::shared_ptr<const TriangleMesh> posed;
    std::optional<Settings> settings;  // none without a kept domain
};

// A worker posing one position, with the position it works on.
struct BuildAheadWorker {
    std::uint64_t position = 0;
    WatchedWorker<FrameGeometry> worker;
};
struct PrefetchWorker {
    std::uint64_t position = 0;
    WatchedWorker<PreparedPosition> worker;
};

// One moving object's last transform on the window thread, kept while its matrix stands: the
// posed triangles, their view vertices once the view asked for them, and the matrix they were
// made with.
struct MovedCacheEntry {
    std::vector<Triangle> triangles;
    std::optional<std::vector<float>> view_vertices;
    AnimationMatrix matrix{};
};

// The static model's frontal image, made once in the background for the whole animation.
using FrontalImageWorker = WatchedWorker<std::optional<FrontalRaster>>;

enum class AnimationJobState : std::uint8_t { Preparing, Playing };

// Whether the moving parts still have to be prepared on the GPU before the job plays.
enum class GpuWindowState : std::uint64_t { NotRequested = 0, Building = 1, Done = 2 };

// The model update the job waits for: the running flow takes the model in place, a new run
// starts from it, or none is awaited.
enum class PendingUpdateKind : std::uint64_t { UpdateAwaited = 0, NewRunAwaited = 1, Nothing = 2 };

// A moving object group too heavy for the GPU window: its first moving object and the frame
// its pose is measured against.
struct HeavyObject {
    std::uint64_t object = 0;
    std::uint64_t reference_frame = 0;
    friend bool operator==(const HeavyObject&, const HeavyObject&) = default;
};

// The one queued or playing animation. The queue fills every field; the job's tick, its
// playback and its end work with them from there on.
struct AnimationJob {
    AnimationJobState state = AnimationJobState::Preparing;
    std::optional<std::uint64_t> playback_start_step{};  // even step of position 0, once playing
    double steps_per_position = 0.0;
    std::optional<std::uint64_t> view_matrix_frame{};
    GpuWindowState gpu_window_state = GpuWindowState::NotRequested;
    std::uint64_t gpu_window_count = 0;
    // The model update the job waits for: its position, the generation of the mesh it was
    // loaded from, the solver's count of landed updates when it was asked and its kind.
    std::uint64_t pending_position = 0;
    std::optional<std::uint64_t> pending_model{};
    std::uint64_t pending_count = 0;
    PendingUpdateKind pending_kind = PendingUpdateKind::NewRunAwaited;
    std::uint64_t queue_step = 0;  // the solver's step when the job was queued

    std::vector<MovingObject> moving_objects;
    std::vector<SweepBox> rest_boxes;  // one per moving object: its triangles' box at rest
    std::vector<std::uint64_t> part_numbers;  // motion group of each moving object
    std::vector<HeavyObject> heavy_objects;   // one per heavy motion group
    std::vector<MovingPart> window_parts;     // one per motion group, at rest

    std::optional<std::filesystem::path> video_file{};
    std::optional<FrontalRaster> frontal_raster{};
    std::optional<std::vector<ViewPiece>> pending_view{};  // posed pieces for the 3D view
    std::optional<std::string> video_path{};  // where the add-on wants the finished video
    nlohmann::json header;                    // what the model loader is handed for later positions
    nlohmann::json id;                        // the animation's id as the add-on sent it
    std::shared_ptr<const TriangleMesh> base = std::make_shared<const TriangleMesh>();

    std::uint64_t last_requested = 0;
    std::uint64_t skipped_count = 0;
    std::uint64_t landed_step = 0;
    std::uint64_t landed_position = 0;
    double steps_per_second = 0.0;
    std::uint64_t requested_count = 0;
    std::uint64_t matrices_count = 0;

    std::uint64_t position_count = 0;
    std::uint64_t positions_per_frame = 1;
    std::int64_t frame_start = 1;  // Blender's number of the first frame
    double flow_seconds_per_position = 0.0;
    std::uint64_t next_position = 1;
    double fps = 24.0;  // Blender frames per second
    std::uint64_t stride = 1;
    std::uint64_t prefetched_up_to = 0;
    FrontalImageWorker frontal_worker{};  // not running when no image is made
    // The worker of the position handed over next, and the workers of positions further
    // ahead in start order; workers no longer wanted are left to end on their own.
    std::optional<BuildAheadWorker> build_ahead_slot{};
    std::vector<PrefetchWorker> prefetch_workers{};
    std::vector<std::optional<MovedCacheEntry>> moved_cache{};  // one per moving object

    bool record = false;
    bool recording_started = false;
    bool ended = false;
    bool started = false;
    bool ready_sent = false;
    bool start_taken = false;  // the start's settings and line are taken once
    bool prefetch_on = false;
    bool cancelled = false;
    bool wait_for_start = false;
    bool from_rest = false;  // the run behind the animation starts from air at rest
};

// m · (x, y, z, 1), each row summed from the left; the last row of m is not used.
Point3 pose_point(const AnimationMatrix& m, const Point3& p);

// All 16 elements equal; a NaN element never equals, so such a matrix never counts as unchanged.
bool matrices_equal(const AnimationMatrix& a, const AnimationMatrix& b);

// Every vertex of the triangles posed by m (64-bit arithmetic, stored as 32-bit floats).
void pose_triangles(std::span<Triangle> triangles, const AnimationMatrix& m);

// The upper-left 3 x 3 block of m applied to a direction: no translation, no normalising.
Point3 turn_direction(const AnimationMatrix& m, const Point3& d);

// The eight corners of a box: corner i takes max on axis a when bit a of i is set.
std::array<Point3, 8> box_corners(const SweepBox& box);

// The box that holds nothing: +inf below, -inf above, so that any point widens it.
SweepBox empty_box();

// Widens the box to hold p; a NaN coordinate widens nothing on its axis.
void widen_box(SweepBox& box, const Point3& p);

// A box with a lower corner that is not finite holds nothing usable.
bool box_counts_as_empty(const SweepBox& box);

}  // namespace kestrum
