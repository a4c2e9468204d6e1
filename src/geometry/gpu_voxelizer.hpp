#pragma once
// The input record of the GPU voxeliser: the window of cells re-voxelised pose by pose,
// with everything static in it worked out on the CPU, the moving triangles in voxel-box
// coordinates, and the pose composition of the moving parts.
#include <array>
#include <cstdint>
#include <vector>

namespace kestrum {

struct GpuVoxelWindow {
    // Three entries per moving triangle: a vertex in box-local lattice units, w = its part.
    std::vector<std::array<float, 4>> base_triangles;
    // Per window column (y fastest, then z): {offset, inside, lower, higher} of its static
    // crossings; all zero in the bitmask form.
    std::vector<std::array<std::uint32_t, 4>> column_info;
    // Crossing form: f32 box-local x of the static crossings. Bitmask form: one bit per
    // window cell, set where the static geometry is solid.
    std::vector<std::uint32_t> column_values;
    // Two copies of the static class of every box cell: 0 fluid, 1 solid.
    std::vector<std::uint32_t> state;
    std::vector<std::uint32_t> static_links;             // 14 words per window cell
    std::vector<std::uint32_t> normal_offsets;           // window cells + 1
    std::vector<std::array<float, 4>> normal_items;      // unit normal, then area-weighted normal
    std::vector<std::array<float, 4>> plinths;           // x, z centre, half extents x, z
    std::array<std::int32_t, 3> lo{};                    // voxel box origin, grid cells
    std::array<std::uint32_t, 3> dims{};                 // voxel box size
    std::array<std::uint32_t, 3> win_lo{};               // window, box-local
    std::array<std::uint32_t, 3> win_hi{};               // exclusive
    std::array<std::uint32_t, 3> grid{};
    float sharp_threshold = 0.0f;                        // a cosine
    std::uint32_t upstream_rule = 0;                     // 0 none, 1 plain, 2 strict
    std::uint32_t brick_item_capacity = 0;
    std::uint32_t output_record_count = 0;               // the window's cell count
    std::uint8_t mirror = 0;
    std::uint8_t contact = 0;
    std::uint8_t static_bits = 0;
    std::uint8_t fill = 0;
    std::uint8_t tri = 0;
    std::vector<std::array<double, 12>> part_transforms;  // 3 x 4 row-major, per moving part
    std::array<double, 16> outer_matrix{};                // 4 x 4 row-major
    std::array<double, 16> inner_matrix{};
    std::uint32_t slot_base = 0;                          // record number of window cell 0
};

}  // namespace kestrum
