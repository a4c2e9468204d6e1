#pragma once
// The slice plane's position kept in line with the grid: the range the position may take and
// the automatic position through the model's reference point for a new model or plane.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell/settings.hpp"

namespace kestrum {

struct ViewDomain;

// The axis `plane` cuts: "2" (cross) x, "1" (horizontal) y, any other text z.
std::uint32_t slice_axis(std::string_view plane);

// The grid and plane the last automatic slice position was made for; no key: before any
// published batch.
struct AutoSlicePosition {
    std::optional<std::uint64_t> model_key;
    std::string plane;
};

// The range, in reference lengths, that the slice position may take on `grid`.
std::pair<double, double> slice_range(const ViewDomain& grid, std::string_view plane);

// Keeps `position` in its range and moves it to the reference point when the model or the
// plane is new. `grid` is the published batch's domain (with its model key) or, before any
// run, the planned one; without either the range is absent.
std::optional<std::pair<double, double>> keep_slice_position(Settings& settings,
                                                             std::optional<AutoSlicePosition>& last,
                                                             const ViewDomain* grid,
                                                             std::optional<std::uint64_t> model_key);

}  // namespace kestrum
