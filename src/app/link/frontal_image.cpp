/*
 * Draws the triangles of a model that belong to no moving object into a frontal raster on a
 * background thread. The starting function gathers the input: the triangle ranges of the moving
 * objects, and a box around the mesh and the space the moving objects sweep. The worker marks the
 * moving triangles, rasterises the static stretches between them and returns the raster, or
 * nothing when a step fails. The input owns its ranges and shares the mesh, so the caller's data
 * need not outlive the call.
 */
#include "app/link/frontal_image.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "app/project/model_placement_check.hpp"

namespace kestrum {

namespace {

// 1 for every triangle of a moving object.
std::vector<std::uint8_t> moving_triangles(std::size_t count,
                                           std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges) {
    std::vector<std::uint8_t> moving(count, 0);
    for (const auto& [first, end] : ranges) {
        // The second bound cuts off a range that reaches past the triangles; overlapping ranges
        // simply set the same mark again.
        for (std::uint64_t k = first; k < end && k < count; ++k) moving[k] = 1;
    }
    return moving;
}

}  // namespace

std::pair<std::array<float, 3>, std::array<float, 3>> frontal_image_box(const TriangleMesh& base,
                                                                        const SweepBox& sweep) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // The box starts inside out, so the first number on an axis sets both bounds; an axis without
    // any stays at +inf and -inf.
    std::array<float, 3> lo{inf, inf, inf};
    std::array<float, 3> hi{-inf, -inf, -inf};
    for (const Triangle& t : base.triangles) {
        for (const Vertex& v : t.v) {
            for (int a = 0; a < 3; ++a) {
                if (std::isnan(v[a])) continue;
                lo[a] = std::min(lo[a], v[a]);
                hi[a] = std::max(hi[a], v[a]);
            }
        }
    }
    for (int a = 0; a < 3; ++a) {
        // Judged axis by axis: where a sweep bound is not finite, that axis keeps the bounds of
        // the mesh alone.
        if (!std::isfinite(sweep.min[a]) || !std::isfinite(sweep.max[a])) continue;
        lo[a] = std::min(lo[a], static_cast<float>(sweep.min[a]));
        hi[a] = std::max(hi[a], static_cast<float>(sweep.max[a]));
    }
    return {lo, hi};
}

std::optional<FrontalRaster> frontal_image_worker(const FrontalImageInput& input) {
    const auto start = std::chrono::steady_clock::now();
    auto raster = frontal_raster_new(input.min, input.max, 1.0, kBlenderUp, kBlenderFront);
    if (!raster) return std::nullopt;
    const std::span<const Triangle> triangles = input.base->triangles;
    const auto moving = moving_triangles(triangles.size(), input.moving_ranges);
    // Runs of static triangles go to the rasteriser together; moving ones are left out.
    std::size_t k = 0;
    while (k < triangles.size()) {
        if (moving[k]) {
            ++k;
            continue;
        }
        // With marks 0, 0, 1, 0 the rasteriser gets two triangles from index 0, then one from
        // index 3.
        std::size_t end = k;
        while (end < triangles.size() && !moving[end]) ++end;
        // One failed stretch discards the whole raster, so a partly drawn image is not returned.
        if (!rasterize_frontal_triangles(*raster, triangles.subspan(k, end - k))) return std::nullopt;
        k = end;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("Animation: frontal image of the static model in {:.2f} s (background)\n", seconds);
    return std::move(*raster);
}

FrontalImageWorker spawn_frontal_image_thread(std::shared_ptr<const TriangleMesh> base,
                                              std::span<const MovingObject> moving_objects, const SweepBox& sweep) {
    FrontalImageInput input;
    input.moving_ranges.reserve(moving_objects.size());
    for (const MovingObject& object : moving_objects) input.moving_ranges.emplace_back(object.first, object.end);
    // The box is taken from the mesh before base is moved into the input.
    std::tie(input.min, input.max) = frontal_image_box(*base, sweep);
    input.base = std::move(base);
    return FrontalImageWorker::start([input = std::move(input)] { return frontal_image_worker(input); });
}

}  // namespace kestrum
