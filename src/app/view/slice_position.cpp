/*
 * Maps the plane setting to an axis, derives the allowed span from the grid, and on each call with
 * a grid either keeps the position or resets it to the grid's origin, then clamps it. The caller
 * holds the record of the last reset between calls.
 */
#include "app/view/slice_position.hpp"

#include <algorithm>
#include <cmath>

#include "app/view/view_domain.hpp"

namespace kestrum {

namespace {

// Halves away from zero.
double nearest(double value) { return std::round(value); }

}  // namespace

std::uint32_t slice_axis(std::string_view plane) {
    if (plane == "2") return 0;
    if (plane == "1") return 1;
    return 2;
}

std::pair<double, double> slice_range(const ViewDomain& grid, std::string_view plane) {
    const std::uint32_t axis = slice_axis(plane);
    // Grid cells become reference lengths: 256 cells at 32 per length give 8, less the margin 7.9.
    const double hi = grid.dims[axis] / grid.cells_per_d - 0.1;
    double lo = 0.1;
    if (plane == "1")
        lo = 0.5 / (grid.cells_per_d * std::ldexp(1.0, static_cast<int>(grid.levels.size())));
    else if (plane == "0" && grid.symmetric)
        lo = -hi;
    return {lo, hi};
}

std::optional<std::pair<double, double>> keep_slice_position(Settings& settings,
                                                             std::optional<AutoSlicePosition>& last,
                                                             const ViewDomain* grid,
                                                             std::optional<std::uint64_t> model_key) {
    if (!grid) return std::nullopt;
    const std::string plane(settings.plane.value());
    const auto range = slice_range(*grid, plane);
    const bool same_plane = last && last->plane == plane;
    const bool before_any_batch = same_plane && !last->model_key;
    bool keep = false;
    if (model_key) {
        keep = same_plane && (last->model_key == model_key || before_any_batch);
        // A position made before the first batch is taken over by it unmoved.
        if (keep && before_any_batch) last->model_key = model_key;
    } else {
        // Losing the model key after a batch counts as new and resets the position once; later
        // calls without a key then keep it.
        keep = before_any_batch;
    }
    if (!keep) {
        const std::uint32_t axis = slice_axis(plane);
        // Rounded to tenths: an origin at cell 83 with 32 cells per length is 2.59 and becomes
        // 2.6.
        settings.position = nearest(grid->origin[axis] / grid->cells_per_d * 10.0) / 10.0;
        last = AutoSlicePosition{model_key, plane};
    }
    // With an inverted range on a tiny grid this yields the upper end, where std::clamp would be
    // undefined.
    settings.position = std::min(range.second, std::max(range.first, settings.position));
    return range;
}

}  // namespace kestrum
