#pragma once
// The links and wall normals of a pose of an animated model, joined from the moving
// triangles of the pose and the level's prepared static data. A value the static data
// lacks raises the shared `missing` flag: the caller then builds the level from all
// triangles.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/triangle.hpp"
#include "geometry/wall/wall_strip_sampling.hpp"
#include "moving/animated_static_geometry.hpp"
#include "moving/static_level.hpp"

namespace kestrum {

// What every chunk of one level's split reads; `missing` is set by any chunk, never cleared.
struct SplitContext {
    std::span<const std::uint64_t> cells;  // ascending linear indices of the cells to split
    std::array<std::uint32_t, 3> dims{};
    const StaticLevel& level;
    CoveredBox covered;
    std::span<const std::uint32_t> mask;  // of the pose: 0 fluid, 1 solid, v >= 2 link record v - 2
    bool symmetry = false;
    std::span<const Triangle> moving;     // in lattice coordinates
    const CellTriangleMap& moving_map;
    std::atomic<std::uint8_t>& missing;
};

struct SplitLinkRecord {
    std::int64_t record = 0;  // the cell's mask value minus 2
    std::array<std::uint8_t, 27> links{};
};

// The link bytes of cells [first, end) of the list, in list order.
std::vector<SplitLinkRecord> split_parts_chunk(const SplitContext& context, std::size_t first, std::size_t end);

// What the wall-normal workers read to add a cell's static normals.
struct StaticNormalInput {
    std::span<const std::uint8_t> markers;  // nonzero: the cell takes its static normals
    const StaticLevel& level;
    std::atomic<std::uint8_t>& missing;
    std::array<std::uint32_t, 3> dims{};
};

// Adds the static normal groups of `cell` to its accumulator and unit-normal list, each
// group turned to the side of `reference`.
void split_debug_dump_cell(const StaticNormalInput& input, std::uint64_t cell, const std::array<float, 3>& reference,
                           std::array<float, 3>& accumulator, std::vector<std::array<double, 3>>& unit_normals);

// The static-bin input of the wall-normal build: `split_debug_dump_cell` for every boundary
// cell. The input's spans and references must outlive the build.
StaticBinNormals static_bin_normals(const StaticNormalInput& input);

}  // namespace kestrum
