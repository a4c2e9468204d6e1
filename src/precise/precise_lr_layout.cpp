#include "precise/precise_lr_layout.hpp"

#include <algorithm>

namespace kestrum {
namespace {

constexpr std::uint64_t kSmallestMomBytes = 48;
constexpr std::uint64_t kSavedVec4PerCell = 7;   // 27 populations and one unused float
constexpr std::uint64_t kSlotVec4PerCell = 14;   // two slots of seven

std::array<std::uint64_t, 3> box_size(const PreciseParentBox& box) {
    std::array<std::uint64_t, 3> n{};
    for (int a = 0; a < 3; ++a) n[a] = static_cast<std::uint64_t>(std::int64_t{box.hi[a]} - box.lo[a] + 1);
    return n;
}

std::array<std::uint64_t, 3> shell_box(const PreciseParentBox& box) {
    auto s = box_size(box);
    for (auto& v : s) v += 2;
    return s;
}

std::uint64_t volume(const std::array<std::uint64_t, 3>& f) { return f[0] * f[1] * f[2]; }

std::uint32_t touch_axis_bit(int axis, std::uint32_t touch) {
    if (axis == 1) return touch & kBoxTouchesFloor ? 1u : 0u;
    if (axis == 2) return touch & kBoxTouchesSymmetry ? 1u : 0u;
    return 0u;
}

PreciseVec4 corner(const std::array<std::int32_t, 3>& c, float w) {
    return {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]), w};
}

std::uint32_t entry_or_zero(const std::vector<std::uint32_t>& list, std::size_t k) {
    return k < list.size() ? list[k] : 0u;
}

bool child_grid_matches(const PreciseLevelInput& level) {
    const auto grid = precise_child_grid(level.parent_box, level.box_flags);
    return grid[0] == level.dims.nx && grid[1] == level.dims.ny && grid[2] == level.dims.nz;
}

}  // namespace

std::uint64_t precise_surface_count(const std::array<std::uint64_t, 3>& f) {
    if (f[0] < 3 || f[1] < 3 || f[2] < 3) return volume(f);
    return 2 * f[0] * f[1] + (f[2] - 2) * (2 * f[0] + 2 * (f[1] - 2));
}

std::array<std::uint64_t, 3> precise_child_grid(const PreciseParentBox& box, std::uint32_t touch) {
    auto n = box_size(box);
    for (int a = 0; a < 3; ++a) n[a] = 2 * n[a] + 2 - touch_axis_bit(a, touch);
    return n;
}

PreciseDenseRegions precise_dense_regions(std::span<const PreciseLevelInput> levels) {
    PreciseDenseRegions regions;
    regions.save.assign(levels.size(), 0u);
    regions.macro.assign(levels.size(), 0u);
    regions.slot.assign(levels.size(), 0u);
    std::uint64_t total = 0;
    for (std::size_t k = 1; k < levels.size(); ++k) {
        const auto s = shell_box(levels[k].parent_box);
        const std::uint64_t saved = kSavedVec4PerCell * precise_surface_count(s);
        const std::uint64_t slots =
            kSlotVec4PerCell * precise_surface_count(precise_child_grid(levels[k].parent_box, levels[k].box_flags));
        regions.save[k] = static_cast<std::uint32_t>(total);
        regions.macro[k] = static_cast<std::uint32_t>(total + saved);
        regions.slot[k] = static_cast<std::uint32_t>(total + saved + volume(s));
        total += saved + volume(s) + slots;
    }
    regions.end = total;
    return regions;
}

bool precise_plan_matches(const std::optional<LocalRefinementMask>& plan, std::span<const PreciseLevelInput> levels) {
    if (!plan || levels.size() < 2) return false;
    const PreciseLevelInput& finest = levels.back();
    const std::uint32_t flags = (plan->on_floor ? kBoxTouchesFloor : 0u) | (plan->on_symmetry ? kBoxTouchesSymmetry : 0u);
    return plan->lo == finest.parent_box.lo && plan->hi == finest.parent_box.hi && flags == finest.box_flags;
}

std::expected<PreciseLrLayout, std::string> build_lr_layout(std::span<const PreciseLevelInput> levels,
                                                            bool ab_variant,
                                                            const std::optional<LocalRefinementMask>& plan) {
    for (std::size_t k = 1; k < levels.size(); ++k) {
        if (!child_grid_matches(levels[k])) return std::unexpected(std::string(kChildGridMismatch));
    }
    PreciseLrLayout layout;
    layout.regions = precise_dense_regions(levels);
    if (precise_plan_matches(plan, levels)) {
        if (!ab_variant) return std::unexpected(std::string(kLocalRefinementNeedsAb));
        // The marked-cell tables and their kernels are a later step; a run must not silently
        // refine the whole box when the plan asked for less.
        return std::unexpected(std::string(kLocalRefinementNotBuilt));
    }
    layout.mom_vec4 = layout.regions.end;
    // The region bases travel as 32-bit words of the uniform block.
    if (layout.mom_vec4 > 0xFFFFFFFFull) return std::unexpected(std::string("LR: mom te groot"));
    layout.mom_bytes = std::max(kSmallestMomBytes, 16 * layout.mom_vec4);
    return layout;
}

PreciseLayoutFields precise_layout_fields(const PreciseLrLayout& layout, std::span<const PreciseLevelInput> levels,
                                          std::size_t index) {
    PreciseLayoutFields fields;
    const PreciseDenseRegions& r = layout.regions;
    if (index + 1 < levels.size()) {
        const PreciseLevelInput& child = levels[index + 1];
        fields.clo = corner(child.parent_box.lo, 1.0f);
        fields.chi = corner(child.parent_box.hi, static_cast<float>(child.box_flags));
    }
    if (index > 0) {
        const PreciseLevelInput& own = levels[index];
        fields.plo = corner(own.parent_box.lo, 1.0f);
        fields.phi = corner(own.parent_box.hi, static_cast<float>(own.box_flags));
    }
    fields.off = {entry_or_zero(r.save, index + 1), entry_or_zero(r.macro, index + 1), entry_or_zero(r.save, index),
                  entry_or_zero(r.macro, index)};
    const bool finest = index + 1 == levels.size();
    fields.off2 = {entry_or_zero(r.slot, index + 1), entry_or_zero(r.slot, index),
                   finest ? static_cast<std::uint32_t>(layout.mom_vec4) : 0u};
    return fields;
}

}  // namespace kestrum
