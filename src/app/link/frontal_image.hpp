#pragma once
// The frontal image of an animation's static model: everything outside the moving objects is
// rasterised once, in the background, in the add-on's own frame (metres, up +z, front -y),
// over a box that also holds the space the moving objects sweep; every position then only adds
// its posed moving triangles to a copy.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/link/animation_job.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/mesh/placement.hpp"

namespace kestrum {

struct FrontalImageInput {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moving_ranges;  // [first, end) per moving object
    std::shared_ptr<const TriangleMesh> base;
    std::array<float, 3> min{};
    std::array<float, 3> max{};
};

// The box of every vertex of `base`, widened by the sweep box only on the coordinates whose
// two sweep bounds are finite. NaN coordinates widen nothing.
std::pair<std::array<float, 3>, std::array<float, 3>> frontal_image_box(const TriangleMesh& base,
                                                                        const SweepBox& sweep);

// The image of the triangles outside the moving ranges; none when the box does not place or a
// static triangle does not project to finite coordinates.
std::optional<FrontalRaster> frontal_image_worker(const FrontalImageInput& input);

// Starts the worker on its own thread; the caller takes its image once it has finished.
FrontalImageWorker spawn_frontal_image_thread(std::shared_ptr<const TriangleMesh> base,
                                              std::span<const MovingObject> moving_objects, const SweepBox& sweep);

}  // namespace kestrum
