#pragma once
// The view's description of the tunnel grid: the refinement level boxes and the mapping from
// coarse cells to view space.
#include <array>
#include <cstdint>
#include <vector>

namespace kestrum {

// Kept to declarations so that the application state can hold a domain without the
// solver's headers.
struct ModelViews;
struct RefinementPlan;

// One refinement level's box in coarse-cell coordinates.
struct LevelBox {
    std::array<double, 3> origin{};  // lower corner
    std::array<double, 3> size{};    // extent
    friend bool operator==(const LevelBox&, const LevelBox&) = default;
};

struct ViewDomain {
    std::vector<LevelBox> levels;  // levels 1 to the finest; empty for a single grid
    double cells_per_d = 0.0;      // coarse cells per reference length
    std::array<double, 3> origin{};  // coarse-cell point at the origin of view space
    double scale = 0.0;              // view units per coarse cell
    std::array<std::uint32_t, 3> dims{};  // coarse cells along x, y, z
    bool symmetric = false;               // half model, mirrored at z = 0
};

// The domain of the running model, from the views it publishes; its members are copied as
// they are.
ViewDomain level_boxes_from_model(const ModelViews& views);

// The domain of a plan made for the current settings, before any run exists.
ViewDomain level_boxes_from_plan(const RefinementPlan& plan, bool symmetric);

}  // namespace kestrum
