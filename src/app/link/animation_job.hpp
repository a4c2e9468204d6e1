#pragma once
// The animation from the Blender add-on as the window holds it: the moving objects with one
// matrix per position, their boxes at rest and the timing of the positions, and the
// arithmetic every user of the matrices shares so that workers and the window thread pose a
// point to the same bits.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/sim/watched_worker.hpp"
#include "core/shared_state.hpp"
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

// The static model's frontal image, made once in the background for the whole animation.
using FrontalImageWorker = WatchedWorker<std::optional<FrontalRaster>>;

struct AnimationJob {
    std::vector<MovingObject> moving_objects;
    std::vector<SweepBox> rest_boxes;  // one per moving object: its triangles' box at rest
    std::uint64_t position_count = 0;
    std::uint64_t positions_per_frame = 1;
    double flow_seconds_per_position = 0.0;
    nlohmann::json header;                // what the model loader is handed for later positions
    FrontalImageWorker frontal_worker{};  // not running when no image is made
};

// m · (x, y, z, 1), each row summed from the left; the last row of m is not used.
Point3 pose_point(const AnimationMatrix& m, const Point3& p);

// The upper-left 3 x 3 block of m applied to a direction: no translation, no normalising.
Point3 turn_direction(const AnimationMatrix& m, const Point3& d);

// The eight corners of a box: corner i takes max on axis a when bit a of i is set.
std::array<Point3, 8> box_corners(const SweepBox& box);

}  // namespace kestrum
