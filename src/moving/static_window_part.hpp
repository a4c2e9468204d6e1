#pragma once
// The static part of a GPU voxel window: what the non-moving triangles contribute to every
// window cell, worked out once on the CPU: the code of each of the 26 links where a static
// triangle cuts it, and the static surface normals within 1.5 cells, grouped by direction.
// The GPU kernels merge these with the moving parts pose by pose.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "core/shared_store.hpp"
#include "core/triangle.hpp"
#include "moving/animated_static_geometry.hpp"

namespace kestrum {

using CellCorner = std::array<std::int64_t, 3>;

// The window of cells a GPU voxeliser recomputes (win_lo inclusive, win_hi exclusive) and
// the voxel box around it that also serves as neighbours, in grid cells.
struct VoxelWindowBoxes {
    CellCorner box_lo{};
    CellCorner box_hi{};
    CellCorner win_lo{};
    CellCorner win_hi{};

    friend bool operator==(const VoxelWindowBoxes&, const VoxelWindowBoxes&) = default;
};

// The window of a swept cell box lo..hi (inclusive): widened by 4 cells and clipped to the
// grid, inside a voxel box with a halo of up to 2 cells. None when the window is empty on
// some axis.
std::optional<VoxelWindowBoxes> voxel_window_boxes(const CellCorner& lo, const CellCorner& hi,
                                                   std::array<std::uint32_t, 3> grid);

std::uint64_t window_cell_count(const VoxelWindowBoxes& boxes);

inline constexpr std::size_t static_link_words_per_cell = 14;
inline constexpr std::uint16_t static_link_none = 0xFFFF;

// 16-bit code of a link met at fraction t: 0 to 255, or 0xFFFF when nothing is met.
std::uint16_t static_link_code(double t);

struct StaticWindowPart {
    std::vector<std::uint32_t> static_links;            // 14 words per window cell
    std::vector<std::uint32_t> normal_offsets;          // window cells + 1
    std::vector<std::array<float, 4>> normal_items;     // unit normal, then area sum, per group
    std::uint64_t key = 0;                              // set for a part made ahead
    std::uint64_t near_count = 0;
    double near_bins_ms = 0.0;
    double links_ms = 0.0;
    double normals_ms = 0.0;
};

// What the links and normals stages read: the static triangles near the voxel box and
// their cell bins.
struct WindowStaticInputs {
    std::vector<Triangle> near;
    CellTriangleMap bins;
    std::array<std::uint32_t, 3> grid{};
    VoxelWindowBoxes boxes;
};

// The 14 link words of window cells [first, end), in cell order.
std::vector<std::uint32_t> compute_window_links(const WindowStaticInputs& inputs, std::size_t first,
                                                std::size_t end);

using CellGroups = std::vector<NormalGroup>;
// One z layer of the window: the group list of each of its cells, x fastest.
using SlabGroupSlot = SharedStore<std::vector<CellGroups>>;

// Threads of the normals stage: one per z layer up to the worker limit, at least one.
std::size_t normal_worker_count(std::int64_t slabs);

// Body of one normals worker: takes slab after slab from `next_slab` and stores each slab's
// groups into its slot.
void normal_slab_worker(const WindowStaticInputs& inputs, std::atomic<std::size_t>& next_slab,
                        std::span<SlabGroupSlot> slots);

// Walks the slab slots in order and hands out the group list of every window cell in cell
// order, taking each slab's lists out of its slot. A poisoned slot is a fatal error.
class SlabCellGroups {
public:
    explicit SlabCellGroups(std::span<SlabGroupSlot> slots) : slots_(slots) {}
    std::optional<CellGroups> next();

private:
    std::span<SlabGroupSlot> slots_;
    std::size_t slab_ = 0;
    std::size_t cell_ = 0;
    std::vector<CellGroups> current_;
    bool loaded_ = false;
};

std::optional<CellGroups> next_slab_cell_groups(SlabCellGroups& walk);

// The static part of one window. Running out of memory or a failing worker is fatal.
StaticWindowPart prepare_gpu_voxel_parts(std::span<const Triangle> static_triangles,
                                         std::array<std::uint32_t, 3> grid, bool mirror,
                                         const VoxelWindowBoxes& boxes);

// The same, giving up between stages once a stop is requested (then none).
std::optional<StaticWindowPart> prepare_gpu_voxel_parts_until(std::span<const Triangle> static_triangles,
                                                              std::array<std::uint32_t, 3> grid, bool mirror,
                                                              const VoxelWindowBoxes& boxes, std::stop_token stop);

}  // namespace kestrum
