/*
 * Sizes and fills the layout of one shared buffer, `mom`, through which nested grid levels
 * exchange data. Dense regions for each child level come first, counted in vec4. When a local
 * refinement plan fits the finest level, a word-addressed image follows them: a 16-word header,
 * zeroed storage, code and cell lists, optional plans. The builder checks the grids, lays out the
 * regions, builds the image on top of their end and derives the total size. The per-level uniform
 * fields are then read from that finished layout, so the layout must exist first.
 */
#include "precise/precise_lr_layout.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

#include "core/console_output.hpp"
#include "precise/precise_diagnostics.hpp"
#include "precise/precise_env.hpp"
#include "precise/precise_pipeline_specs.hpp"

namespace kestrum {
namespace {

// Floor for the buffer size: a run with a single level has no regions at all and would otherwise
// ask for zero bytes.
constexpr std::uint64_t kSmallestMomBytes = 48;
constexpr std::uint64_t kSavedVec4PerCell = 7;   // 27 populations and one unused float
constexpr std::uint64_t kSlotVec4PerCell = 14;   // two slots of seven

// Both corners are inclusive, so lo 4 and hi 9 give 6 cells. The subtraction runs in 64 bits, so
// distant corners cannot overflow a 32-bit integer.
std::array<std::uint64_t, 3> box_size(const PreciseParentBox& box) {
    std::array<std::uint64_t, 3> n{};
    for (int a = 0; a < 3; ++a) n[a] = static_cast<std::uint64_t>(std::int64_t{box.hi[a]} - box.lo[a] + 1);
    return n;
}

// The box widened by one parent cell on both sides of each axis, so 6 cells become 8.
std::array<std::uint64_t, 3> shell_box(const PreciseParentBox& box) {
    auto s = box_size(box);
    for (auto& v : s) v += 2;
    return s;
}

std::uint64_t volume(const std::array<std::uint64_t, 3>& f) { return f[0] * f[1] * f[2]; }

// 1 when the box lies against a plane on this axis: the floor for y, the symmetry plane for z. The
// x axis has no such plane and gives 0.
std::uint32_t touch_axis_bit(int axis, std::uint32_t touch) {
    if (axis == 1) return touch & kBoxTouchesFloor ? 1u : 0u;
    if (axis == 2) return touch & kBoxTouchesSymmetry ? 1u : 0u;
    return 0u;
}

PreciseVec4 corner(const std::array<std::int32_t, 3>& c, float w) {
    return {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]), w};
}

// Lets callers ask for index + 1 on the finest level, which has no child, and get 0 instead of
// reading past the end.
std::uint32_t entry_or_zero(const std::vector<std::uint32_t>& list, std::size_t k) {
    return k < list.size() ? list[k] : 0u;
}

bool child_grid_matches(const PreciseLevelInput& level) {
    const auto grid = precise_child_grid(level.parent_box, level.box_flags);
    return grid[0] == level.dims.nx && grid[1] == level.dims.ny && grid[2] == level.dims.nz;
}

constexpr std::uint64_t kLrHeaderWords = 16;
// Counts in 32-bit words: 28 is seven vec4 and the 56 below is fourteen. Both must stay multiples
// of four, because the header stores these two regions as vec4 indices.
constexpr std::uint64_t kSavedWordsPerShellCell = 28;
constexpr std::uint64_t kSlotWordsPerGhost = 56;
constexpr std::uint64_t kCollectPlanWordsPerGhost = 26;
constexpr std::uint64_t kExplodePlanWordsPerGhost = 56;
constexpr std::uint32_t kClearedPlanWord = 0xFFFFFFFFu;

std::uint64_t box_cells(const PreciseParentBox& box) { return volume(box_size(box)); }

void append(std::vector<std::uint32_t>& words, std::span<const std::uint32_t> piece) {
    words.insert(words.end(), piece.begin(), piece.end());
}

// Header word offsets, absolute in `mom`, in the order the pieces follow one another.
std::expected<std::array<std::uint32_t, 16>, std::string> lr_header(const PreciseLrImage& image,
                                                                     std::uint64_t fine_codes,
                                                                     const LrSwitches& sw) {
    const LrClassification& c = image.classes;
    const std::uint64_t ns = c.list_s.size(), ni = c.list_i.size(), ng = c.list_g.size();
    std::array<std::uint64_t, 16> h{};
    std::uint64_t at = image.header_word + kLrHeaderWords;
    // The running offset counts words, but this entry and the ghost slots are stored divided by
    // four; the offsets after them stay in words. With header_word 400, 10 shell cells and 5
    // ghosts, `at` starts at 416, so the shell is at vec4 104, the slots at vec4 696 / 4 = 174 and
    // the shell codes at word 976.
    h[kLrSavedShell] = at / 4;
    at += kSavedWordsPerShellCell * ns;
    h[kLrGhostSlots] = at / 4;
    at += kSlotWordsPerGhost * ng;
    h[kLrShellCodes] = at;
    at += c.shell_codes.size();
    h[kLrFineCodes] = at;
    at += fine_codes;
    h[kLrListS] = at;
    at += ns;
    h[kLrListI] = at;
    at += ni;
    h[kLrListG] = at;
    at += ng;
    h[kLrShellCount] = ns;
    h[kLrCoveredCount] = ni;
    h[kLrGhostCount] = ng;
    if (image.bricks) {
        h[kLrBrickTable] = at;
        at += image.bricks->brick_slot.size();
        h[kLrSlotList] = at;
        at += image.bricks->slot_brick.size();
        // The highest valid slot index, not a count.
        h[kLrLastSlot] = image.bricks->slot_brick.size() - 1;
    }
    if (sw.collect_plan) {
        h[kLrCollectPlan] = at;
        at += kCollectPlanWordsPerGhost * ng;
    }
    // The last piece placed here, so `at` need not advance. Pieces that are switched off keep 0 in
    // their header word.
    if (sw.explode_plan) h[kLrExplodePlan] = at;
    std::array<std::uint32_t, 16> words{};
    // Offsets are summed in 64 bits and narrowed only after this check, so an oversized image is
    // refused instead of wrapping to a wrong address.
    for (std::size_t k = 0; k < h.size(); ++k) {
        if (h[k] > 0xFFFFFFFFull) return std::unexpected(std::string(kLrMomTooLarge));
        words[k] = static_cast<std::uint32_t>(h[k]);
    }
    return words;
}

// Sorts a copy, which leaves the stored list in its own order, and counts neighbours that are
// equal. A value present three times counts as two: 5, 3, 5, 5 reports 2.
void print_duplicates(const char* name, std::span<const std::uint32_t> list) {
    std::vector<std::uint32_t> sorted(list.begin(), list.end());
    std::sort(sorted.begin(), sorted.end());
    std::size_t twice = 0;
    for (std::size_t k = 1; k < sorted.size(); ++k) twice += sorted[k] == sorted[k - 1] ? 1 : 0;
    print_text(fmt::format("LR_DUPCHK {}: {} items, {} dubbel\n", name, sorted.size(), twice));
}

// A listing for inspecting the storage by hand; a run goes on without it.
void write_bricks_file(const std::string& dir, const LrBricks& b) {
    std::FILE* file = std::fopen(fmt::format("{}/bricks.txt", dir).c_str(), "w");
    if (file == nullptr) return;
    std::string text = fmt::format("{} {} {}\n", b.bricks[0], b.bricks[1], b.bricks[2]);
    for (const std::uint32_t brick : b.slot_brick) text += fmt::format("{}\n", brick);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

void print_sparse_line(const LrClassification& c, const LrBricks& b) {
    // The physical cell count covers all slots, while the printed number of bricks leaves one slot
    // out.
    const std::uint64_t phys = b.slot_brick.size() * kLrBrickCells;
    const std::uint64_t dense = volume(c.child);
    print_text(fmt::format("SP: {} van {} blokjes aangemaakt ({} fysieke cellen i.p.v. {}, {:.0f} %)\n",
                           b.slot_brick.size() - 1, b.brick_slot.size(), phys, dense,
                           100.0 * static_cast<double>(phys) / static_cast<double>(dense)));
}

// A view into the level's own geometry, empty when the level has none; the geometry must outlive
// its use.
std::span<const std::uint32_t> level_mask(const PreciseLevelInput& level) {
    if (level.geometry == nullptr) return {};
    return level.geometry->mask;
}

// The brick plans after the image's other pieces, their header's word offset in header word 15.
std::expected<void, std::string> append_brick_plans(PreciseLrImage& image, std::span<const PreciseLevelInput> levels,
                                                    const LrSwitches& sw) {
    const PreciseLevelInput& finest = levels.back();
    const PreciseLevelInput& parent = levels[levels.size() - 2];
    // Filled by position, so the order here must follow the fields of LrBrickPlanInputs. The two
    // pointers refer into `image`, which must stay in place until the plans are built.
    const LrBrickPlanInputs in{&image.classes,
                               image.bricks ? &*image.bricks : nullptr,
                               finest.parent_box,
                               finest.box_flags,
                               {parent.dims.nx, parent.dims.ny, parent.dims.nz},
                               {finest.dims.nx, finest.dims.ny, finest.dims.nz},
                               level_mask(parent),
                               level_mask(finest),
                               sw.floor_code};
    auto plans = build_lr_brick_plans(in, sw.brick);
    if (!plans) return std::unexpected(plans.error());
    // Taken before anything is appended: the region stores absolute offsets and needs the exact
    // word at which its header will land.
    const std::uint64_t at = image.header_word + image.words.size();
    auto region = lr_brick_plan_region(*plans, at);
    if (!region) return std::unexpected(region.error());
    image.header[kLrBrickPlans] = static_cast<std::uint32_t>(at);
    // The header was already copied to the front of `words`, so the array and that copy are both
    // updated to keep them equal.
    image.words[kLrBrickPlans] = image.header[kLrBrickPlans];
    append(image.words, *region);
    image.plans = std::move(*plans);
    return {};
}

std::expected<PreciseLrImage, std::string> lr_image(std::span<const PreciseLevelInput> levels,
                                                    const LocalRefinementMask& plan, std::uint64_t dense_end,
                                                    const LrSwitches& sw) {
    const PreciseLevelInput& finest = levels.back();
    PreciseLrImage image;
    // The image starts right after the dense regions. Four words per vec4 also makes this start
    // vec4-aligned, which the divided header offsets depend on.
    image.header_word = 4 * dense_end;
    image.classes = classify_lr(finest.parent_box, finest.box_flags, levels[levels.size() - 2].dims, plan.flags);
    const LrClassification& c = image.classes;
    if (sw.sparse) {
        image.bricks = lr_bricks(c);
        // Sorting rewrites the ghost order and the fine codes in `classes`, so it has to come
        // before the codes are copied, translated to physical indices or written out. `c` refers
        // to the same object and sees the new order.
        if (sw.brick_plans) {
            if (auto sorted = lr_sort_ghosts_by_brick(image.classes, *image.bricks); !sorted) {
                return std::unexpected(sorted.error());
            }
        }
    }
    std::vector<std::uint32_t> fine_codes = c.fine_codes;
    if (sw.sparse) {
        if (sw.dump_dir) write_bricks_file(*sw.dump_dir, *image.bricks);
        fine_codes = lr_physical_codes(c, *image.bricks);
        print_sparse_line(c, *image.bricks);
    }
    // The header is computed from sizes alone, before any piece is written. The appends below must
    // keep the same order, sizes and conditions as lr_header, or its offsets point into the wrong
    // piece.
    auto header = lr_header(image, fine_codes.size(), sw);
    if (!header) return std::unexpected(header.error());
    image.header = *header;
    if (sw.duplicate_check || sw.dump_dir) {
        print_duplicates("list_s", c.list_s);
        print_duplicates("list_i", c.list_i);
        print_duplicates("list_g", c.list_g);
    }
    std::vector<std::uint32_t>& w = image.words;
    append(w, image.header);
    // Room for the saved shell and the ghost slots together, starting at zero.
    w.resize(w.size() + kSavedWordsPerShellCell * c.list_s.size() + kSlotWordsPerGhost * c.list_g.size(), 0u);
    append(w, c.shell_codes);
    append(w, fine_codes);
    append(w, c.list_s);
    append(w, c.list_i);
    append(w, c.list_g);
    if (image.bricks) {
        append(w, image.bricks->brick_slot);
        append(w, image.bricks->slot_brick);
    }
    // The collect plan starts with all bits set, while the explode plan below starts at zero.
    if (sw.collect_plan) w.resize(w.size() + kCollectPlanWordsPerGhost * c.list_g.size(), kClearedPlanWord);
    if (sw.explode_plan) w.resize(w.size() + kExplodePlanWordsPerGhost * c.list_g.size(), 0u);
    // Must remain the last addition, since its offset is the size of the words gathered so far.
    if (sw.brick_plans) {
        if (auto added = append_brick_plans(image, levels, sw); !added) return std::unexpected(added.error());
    }
    // The size in megabytes is words times four bytes and covers this image only, not the dense
    // regions before it.
    print_text(fmt::format("LR sectie: {} schilcellen, {} bedekte oudercellen, {} spookcellen, lokale laag [{}, {}, "
                           "{}] ({:.1f} MB)\n",
                           c.list_s.size(), c.list_i.size(), c.list_g.size(), c.child[0], c.child[1], c.child[2],
                           static_cast<double>(w.size()) * 4e-6));
    return image;
}

}  // namespace

// Gathers the settings from the environment. `floor_code` is not set here and keeps its default; a
// caller that needs another value passes its own switches to build_lr_layout.
LrSwitches lr_switches_from_env() {
    LrSwitches sw;
    sw.sparse = switch_not_zero("KESTRUM_LR_SPARSE");
    sw.collect_plan = switch_one("KESTRUM_LR_CPLAN");
    sw.explode_plan = switch_one("KESTRUM_LR_EPLAN");
    // Switched on by the variable having a value, whatever that value is.
    sw.duplicate_check = precise_env("KESTRUM_LR_DUPCHK").has_value();
    if (const auto schedule = precise_dump_schedule()) sw.dump_dir = schedule->directory;
    sw.brick_plans = switch_not_zero("KESTRUM_LR_BRICK");
    sw.brick.need = switch_not_zero("KESTRUM_LR_NEED");
    sw.brick.bulk_list = switch_not_zero("KESTRUM_LR_BULKLIST");
    sw.brick.fuse = switch_one("KESTRUM_LR_FUSE");
    sw.brick.explode_diag = switch_one("KESTRUM_EXB_DIAG");
    sw.brick.workgroup = precise_wgb();
    return sw;
}

// Cells on the outside of a block: two full xy faces, plus a ring for each layer between them. For
// 4 x 5 x 6 that is 40 + 4 * (8 + 6) = 96, the 120 cells minus a 2 x 3 x 4 interior. Below three
// cells on an axis there is no interior, so all cells count, and f - 2 cannot wrap below zero.
std::uint64_t precise_surface_count(const std::array<std::uint64_t, 3>& f) {
    if (f[0] < 3 || f[1] < 3 || f[2] < 3) return volume(f);
    return 2 * f[0] * f[1] + (f[2] - 2) * (2 * f[0] + 2 * (f[1] - 2));
}

// Two child cells per parent cell plus one layer at each end, with the layer at a touched plane
// left out. Six parent cells give 14 children, or 13 on y when the box stands on the floor.
std::array<std::uint64_t, 3> precise_child_grid(const PreciseParentBox& box, std::uint32_t touch) {
    auto n = box_size(box);
    for (int a = 0; a < 3; ++a) n[a] = 2 * n[a] + 2 - touch_axis_bit(a, touch);
    return n;
}

// Places save, macro and slot regions per child level, one level after another, in vec4 units.
// Level 0 has no parent and keeps zeros. A 2 x 2 x 2 box touching nothing has a 4 x 4 x 4 shell
// and a 6 x 6 x 6 child grid: save takes 7 * 56 = 392, macro 64 and slots 14 * 152 = 2128, so the
// bases are 0, 392 and 456 and the next level starts at 2584.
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
        // These narrowed bases never exceed the end of the regions, and build_lr_layout refuses a
        // layout whose total does not fit in 32 bits.
        regions.save[k] = static_cast<std::uint32_t>(total);
        regions.macro[k] = static_cast<std::uint32_t>(total + saved);
        regions.slot[k] = static_cast<std::uint32_t>(total + saved + volume(s));
        total += saved + volume(s) + slots;
    }
    regions.end = total;
    return regions;
}

// The plan applies only if its corners and plane flags equal those of the finest box exactly. At
// least two levels are needed, as the finest one must have a parent. A plan that does not match is
// no error: the layout is then built dense.
bool precise_plan_matches(const std::optional<LocalRefinementMask>& plan, std::span<const PreciseLevelInput> levels) {
    if (!plan || levels.size() < 2) return false;
    const PreciseLevelInput& finest = levels.back();
    const std::uint32_t flags = (plan->on_floor ? kBoxTouchesFloor : 0u) | (plan->on_symmetry ? kBoxTouchesSymmetry : 0u);
    return plan->lo == finest.parent_box.lo && plan->hi == finest.parent_box.hi && flags == finest.box_flags;
}

std::expected<PreciseLrLayout, std::string> build_lr_layout(std::span<const PreciseLevelInput> levels,
                                                            bool ab_variant,
                                                            const std::optional<LocalRefinementMask>& plan) {
    return build_lr_layout(levels, ab_variant, plan, lr_switches_from_env());
}

std::expected<PreciseLrLayout, std::string> build_lr_layout(std::span<const PreciseLevelInput> levels,
                                                            bool ab_variant,
                                                            const std::optional<LocalRefinementMask>& plan,
                                                            const LrSwitches& switches) {
    const bool local = precise_plan_matches(plan, levels);
    // The same test as the loop below, done first for the finest level so that a run with brick
    // plans gets its own message.
    if (local && ab_variant && switches.brick_plans && !child_grid_matches(levels.back())) {
        return std::unexpected(std::string(kLrBrickKidDims));
    }
    for (std::size_t k = 1; k < levels.size(); ++k) {
        if (!child_grid_matches(levels[k])) return std::unexpected(std::string(kChildGridMismatch));
    }
    PreciseLrLayout layout;
    layout.regions = precise_dense_regions(levels);
    if (local) {
        if (!ab_variant) return std::unexpected(std::string(kLocalRefinementNeedsAb));
        // One flag per parent cell in the box; checked before the classification receives the
        // flags.
        if (plan->flags.size() != box_cells(levels.back().parent_box)) {
            return std::unexpected(std::string(kLrPlanMarksMismatch));
        }
        auto image = lr_image(levels, *plan, layout.regions.end, switches);
        if (!image) return std::unexpected(image.error());
        layout.nesting = PreciseNesting::local_refinement;
        layout.lr = std::move(*image);
    }
    layout.mom_vec4 = layout.regions.end;
    // Rounds up to whole vec4. With regions ending at 100 and 1001 image words, (400 + 1001 + 3) /
    // 4 = 351. The image begins at the end of the regions, so this total includes them.
    if (layout.lr) layout.mom_vec4 = (layout.lr->header_word + layout.lr->words.size() + 3) / 4;
    // The region bases travel as 32-bit words of the uniform block.
    if (layout.mom_vec4 > 0xFFFFFFFFull) return std::unexpected(std::string("LR: mom te groot"));
    layout.mom_bytes = std::max(kSmallestMomBytes, 16 * layout.mom_vec4);
    return layout;
}

// With local refinement the wheels must leave at least one wheel slot unused; a dense layout
// accepts any number.
std::expected<void, std::string> check_lr_wheels(const PreciseLrLayout& layout, std::size_t wheels) {
    if (layout.lr && wheels >= kPreciseWheelSlots) return std::unexpected(std::string(kLrTooManyWheels));
    return {};
}

// Describes one level from both sides: as parent of level index + 1 and as child of level index -
// 1. Fields for a neighbour that does not exist keep their defaults or become zero.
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
    // Child offsets come first, then the level's own.
    fields.off = {entry_or_zero(r.save, index + 1), entry_or_zero(r.macro, index + 1), entry_or_zero(r.save, index),
                  entry_or_zero(r.macro, index)};
    const bool finest = index + 1 == levels.size();
    // The third value is the total size in vec4, which is also the first index past the layout; it
    // is given to the finest level and is 0 elsewhere.
    fields.off2 = {entry_or_zero(r.slot, index + 1), entry_or_zero(r.slot, index),
                   finest ? static_cast<std::uint32_t>(layout.mom_vec4) : 0u};
    if (layout.lr) {
        const auto header = static_cast<std::uint32_t>(layout.lr->header_word);
        // The image serves the finest pair: the parent finds the header word in handle 0, the
        // finest level finds the same word in handle 1.
        if (index + 2 == levels.size()) fields.lr_handles[0] = header;
        if (finest) fields.lr_handles[1] = header;
    }
    return fields;
}

}  // namespace kestrum
