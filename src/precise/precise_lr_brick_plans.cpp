/*
 * Builds on the CPU the index lists that let the GPU passes between a parent level and its locally
 * refined child visit just the cells they need. build_lr_brick_plans checks the sizes, gathers the
 * geometry into one Pair and has each builder append its own list to the plans;
 * lr_brick_plan_region then lays the lists out behind a header of offsets. Cells are classified
 * beforehand, and the builders turn those classes into storage indices, either dense or through
 * the brick table. The need masks follow the order of the ghost list, so a sort with
 * lr_sort_ghosts_by_brick has to come before the plans are built.
 */
#include "precise/precise_lr_brick_plans.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <fmt/format.h>
#include <set>

#include "core/console_output.hpp"
#include "core/lattice_directions.hpp"
#include "precise/precise_wall_tables.hpp"

namespace kestrum {
namespace {

constexpr int kDirections = 27;
// Directions 2k and 2k + 1 share word k, so 27 directions take 14 words and the last word holds
// direction 26 alone.
constexpr std::uint32_t kWordsPerCell = 14;
// A source keeps its word in the low 28 bits and flags above them, so a larger word would run into
// the flags.
constexpr std::uint64_t kSourceWordLimit = 1ull << 28;

LrCell direction(int q) {
    const auto& e = D3q27Directions[static_cast<std::size_t>(q)];
    return {e[0], e[1], e[2]};
}

LrCell add(const LrCell& a, const LrCell& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
LrCell sub(const LrCell& a, const LrCell& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
// Bits 0, 1 and 2 of the child number are its x, y and z offsets: 5 gives {1, 0, 1}.
LrCell kid_offset(int o) { return {o & 1, (o >> 1) & 1, (o >> 2) & 1}; }

// Holds references to the inputs and their classification, so it must not outlive them.
struct Pair {
    const LrBrickPlanInputs& in;
    const LrClassification& c;
    LrCell lo;
    LrDims box;
    // Fine coordinate of the first child of box cell 0. It is 1 where a layer of the child grid
    // lies below the box and 0 at the floor or symmetry plane; child o of box cell l sits at 2 l +
    // o + g0, so l = 3, o = 1 and g0 = 1 give 8.
    LrCell g0;
    bool sym_z;
    bool floor_y;  // the plans mirror at the floor
};

Pair pair_of(const LrBrickPlanInputs& in) {
    const LrClassification& c = *in.classes;
    const LrCell lo{in.box.lo[0], in.box.lo[1], in.box.lo[2]};
    LrDims box{};
    // The corners are inclusive, and the difference is taken in 64 bits before the + 1.
    for (int a = 0; a < 3; ++a) box[a] = static_cast<std::uint64_t>(std::int64_t{in.box.hi[a]} - in.box.lo[a] + 1);
    const bool floor = (in.touch & kBoxTouchesFloor) != 0;
    const bool sym = (in.touch & kBoxTouchesSymmetry) != 0;
    // Touching the floor is not enough for mirroring: floor_code must also exceed 1.5. The offset
    // g0 depends on the touch alone.
    return {in, c, lo, box, {1, floor ? 0 : 1, sym ? 0 : 1}, sym, floor && in.floor_code > 1.5f};
}

// A cell and direction reflected back across the symmetry plane (z) and, when the plans
// mirror there, the floor (y).
void reflect(LrCell& cell, int& q, bool sym_z, bool floor_y) {
    // The plane lies between cells -1 and 0, so -1 maps to 0 and -2 to 1. The direction is
    // mirrored along with the cell, otherwise it would name the wrong population.
    if (sym_z && cell[2] < 0) {
        cell[2] = -cell[2] - 1;
        q = lr_mirror_direction(q, {1, 1, -1});
    }
    if (floor_y && cell[1] < 0) {
        cell[1] = -cell[1] - 1;
        q = lr_mirror_direction(q, {1, -1, 1});
    }
}

// The physical index in sparse storage, the linear index in dense storage; none without a brick.
std::optional<std::uint32_t> cell_index(const LrBrickPlanInputs& in, std::uint64_t linear) {
    if (in.bricks == nullptr) return static_cast<std::uint32_t>(linear);
    return lr_phys_index(*in.bricks, in.classes->child, linear);
}

// Word of pair k of a cell of a dense A/B level of `dims` cells (bricks of the padded grid).
std::uint64_t dense_word(const LrCell& c, const LrDims& dims, int k) {
    // Shifts the cell by one into the padded grid, then splits it into a brick number and a lane
    // within the brick. In a grid 6 cells wide, cell (4, 0, 0) becomes (5, 1, 1): brick 1, lane 1
    // + 4 + 16 = 21. With 64 cells per brick, pair 2 is word (14 + 2) * 64 + 21 = 1045.
    std::uint64_t brick = 0, lane = 0, stride = 1, lane_stride = 1;
    for (int a = 0; a < 3; ++a) {
        const auto g = static_cast<std::uint64_t>(c[a] + 1);
        brick += (g / 4) * stride;
        lane += (g % 4) * lane_stride;
        stride *= (dims[a] + 5) / 4;
        lane_stride *= 4;
    }
    return (brick * kWordsPerCell + static_cast<std::uint64_t>(k)) * kLrBrickCells + lane;
}

// The same word layout as dense_word, reached from a storage index that already combines brick and
// lane: index 130 with pair 1 is brick 2, lane 2, so word (28 + 1) * 64 + 2 = 1858.
std::uint64_t index_word(std::uint32_t phys, int k) {
    return (std::uint64_t{phys / kLrBrickCells} * kWordsPerCell + static_cast<std::uint64_t>(k)) * kLrBrickCells +
           phys % kLrBrickCells;
}

// Neither this nor child_solid tests the range, so a cell that may lie outside the child grid has
// to pass lr_inside first, as in live and ghost_source.
std::uint32_t fine_code(const Pair& p, const LrCell& f) { return p.c.fine_codes[lr_linear(f, p.c.child)]; }
bool child_solid(const Pair& p, const LrCell& f) { return p.in.child_mask[lr_linear(f, p.c.child)] == 1; }
// A code below the ghost count is the cell's position in list_g; larger values mark other classes.
bool is_ghost(const Pair& p, const LrCell& f) { return fine_code(p, f) < p.c.list_g.size(); }
bool live(const Pair& p, const LrCell& f) {
    return lr_inside(f, p.c.child) && fine_code(p, f) == kLrFineActive && !child_solid(p, f);
}
bool shell_cell(const Pair& p, const LrCell& parent_cell) {
    // The shell grid has one more layer than the box on the low side, hence the shift by one.
    const LrCell s = add(sub(parent_cell, p.lo), {1, 1, 1});
    return lr_inside(s, p.c.shell) && p.c.shell_codes[lr_linear(s, p.c.shell)] < p.c.list_s.size();
}

// The source of packet (h, q) when h is a ghost with storage.
std::expected<std::optional<std::uint32_t>, std::string> ghost_source(const Pair& p, const LrCell& h, int q) {
    // No value means that this packet adds nothing, which is normal; an error comes only from a
    // ghost whose live source has no brick.
    if (!lr_inside(h, p.c.child) || !is_ghost(p, h)) return std::nullopt;
    if (!cell_index(p.in, lr_linear(h, p.c.child))) return std::nullopt;
    return lr_restrict_source(p.in, h, q);
}

// The sources of direction q of covered cell c (whose neighbour towards q is a shell cell).
std::expected<void, std::string> direction_sources(const Pair& p, const LrCell& c, int q,
                                                   std::vector<std::uint32_t>& sources) {
    // The neighbour in box coordinates, which may lie just outside the box. Each of its eight
    // children can add two sources, so a direction has at most 16.
    const LrCell L = sub(add(c, direction(q)), p.lo);
    for (int o = 0; o < 8; ++o) {
        LrCell h = add(add(LrCell{2 * L[0], 2 * L[1], 2 * L[2]}, kid_offset(o)), p.g0);
        LrCell g = sub(h, direction(q));
        // The child and the cell one step behind it are reflected separately, as one can lie
        // beyond the plane while the other does not; each then keeps its own direction.
        int qh = q, qg = q;
        reflect(h, qh, p.sym_z, p.floor_y);
        reflect(g, qg, p.sym_z, p.floor_y);
        auto first = ghost_source(p, h, qh);
        if (!first) return std::unexpected(first.error());
        // The flag tells the two sources of a child apart: the one found at h carries it, the one
        // found at g does not.
        if (*first) sources.push_back(**first | kLrSourceCopyB);
        auto second = ghost_source(p, g, qg);
        if (!second) return std::unexpected(second.error());
        if (*second) sources.push_back(**second);
    }
    return {};
}

std::expected<void, std::string> restrict_plan(const Pair& p, LrBrickPlans& out) {
    for (const std::uint32_t box_index : p.c.list_i) {
        const LrCell c = add(p.lo, lr_cell_of(box_index, p.box));
        // Solid parent cells get no target.
        if (p.in.parent_mask[lr_linear(c, p.in.parent)] == 1) continue;
        // Only the word of pair 0 is stored; the cell's other pairs follow at steps of
        // kLrBrickCells words.
        const std::uint64_t target = dense_word(c, p.in.parent, 0);
        if (target > 0xFFFFFFFFull) return std::unexpected(std::string(kLrBrickParentWord));
        std::array<std::uint32_t, kLrPlanWordsPerTarget> entry{};
        entry[0] = static_cast<std::uint32_t>(target);
        const std::size_t start = out.sources.size();
        // Word 1 holds where the cell's sources start and word 1 + q where those of direction q
        // end, so direction q runs from the end stored in word q. With a start of 100, no source
        // for direction 1 and three for direction 2, words 1 to 3 hold 100, 100 and 103 with its
        // flag.
        entry[1] = static_cast<std::uint32_t>(start);
        bool any = false;
        for (int q = 1; q < kDirections; ++q) {
            LrCell neighbour = add(c, direction(q));
            int unused = q;
            reflect(neighbour, unused, p.sym_z, p.floor_y);
            const bool restricted = shell_cell(p, neighbour);
            if (restricted) {
                if (auto added = direction_sources(p, c, q, out.sources); !added) return added;
            }
            // Bit 31 flags the direction, so the count keeps below it.
            if (out.sources.size() >= kLrRestricted) return std::unexpected(std::string(kLrBrickPlanTooLarge));
            entry[1 + q] = static_cast<std::uint32_t>(out.sources.size()) | (restricted ? kLrRestricted : 0u);
            any = any || restricted;
        }
        // A cell with no shell neighbour in any direction is left out, so the plan holds exactly
        // kLrPlanWordsPerTarget words for each counted target.
        if (!any) {
            out.sources.resize(start);
            continue;
        }
        out.restrict_plan.insert(out.restrict_plan.end(), entry.begin(), entry.end());
        ++out.targets;
    }
    return {};
}

// The parent cell (box coordinates) of fine cell f.
LrCell parent_of(const Pair& p, const LrCell& f) {
    LrCell l{};
    for (int a = 0; a < 3; ++a) {
        const std::int64_t v = f[a] - p.g0[a];
        // Division that rounds down, which plain integer division does not do below zero: -1 and
        // -2 both give -1, and -3 gives -2.
        l[a] = v >= 0 ? v / 2 : -((1 - v) / 2);
    }
    return l;
}

void fill_list(const Pair& p, LrBrickPlans& out) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    const std::uint64_t cells = p.c.child[0] * p.c.child[1] * p.c.child[2];
    for (std::uint64_t k = 0; k < cells; ++k) {
        // Pairs each off cell that has storage with the shell index of its parent. Cells without a
        // brick, or whose parent lies outside the shell, are skipped without an error.
        if (p.c.fine_codes[k] != kLrFineOff) continue;
        const auto index = cell_index(p.in, k);
        if (!index) continue;
        const LrCell s = add(parent_of(p, lr_cell_of(k, p.c.child)), {1, 1, 1});
        if (!lr_inside(s, p.c.shell)) continue;
        entries.emplace_back(*index, static_cast<std::uint32_t>(lr_linear(s, p.c.shell)));
    }
    // Ordered by storage index, then flattened to two words per cell: the child's index and the
    // shell index.
    std::sort(entries.begin(), entries.end());
    for (const auto& [index, shell] : entries) {
        out.fill.push_back(index);
        out.fill.push_back(shell);
    }
}

std::expected<void, std::string> gather_list(const Pair& p, LrBrickPlans& out) {
    for (const std::uint32_t box_index : p.c.list_i) {
        const LrCell l = lr_cell_of(box_index, p.box);
        // Each covered cell takes nine words, its shell index and then its eight children in
        // kid_offset order. That fixed stride is why a solid child leaves a marker instead of
        // being skipped.
        out.gather.push_back(static_cast<std::uint32_t>(lr_linear(add(l, {1, 1, 1}), p.c.shell)));
        for (int o = 0; o < 8; ++o) {
            const LrCell f = add(add(LrCell{2 * l[0], 2 * l[1], 2 * l[2]}, kid_offset(o)), p.g0);
            // Tested before the storage look-up, so a solid child may lack a brick while any other
            // child without one ends the build.
            if (child_solid(p, f)) {
                out.gather.push_back(kLrSolidChild);
                continue;
            }
            const auto index = cell_index(p.in, lr_linear(f, p.c.child));
            if (!index) return std::unexpected(std::string(kLrBrickChildNoBrick));
            out.gather.push_back(*index);
        }
    }
    return {};
}

// Size for the printed report, which comes before the need, bulk and fuse lists are built and so
// leaves them out.
std::uint64_t plan_words(const LrBrickPlans& plans) {
    return plans.restrict_plan.size() + plans.sources.size() + 2 * kWordsPerCell * plans.targets + plans.fill.size() +
           plans.gather.size();
}

// Whether neighbour n of a ghost is a live cell with storage; below z = 0 (and below the
// floor when `floor_y`) the mirror image stands in.
bool needed_neighbour(const Pair& p, LrCell n, bool floor_y) {
    int unused = 0;
    reflect(n, unused, p.sym_z, floor_y);
    return live(p, n) && cell_index(p.in, lr_linear(n, p.c.child)).has_value();
}

std::uint32_t need_mask(const Pair& p, const LrCell& ghost) {
    // A ghost in the floor row asks for all its words. The ghosts that go on have y of at least 1,
    // so their neighbours stay at y >= 0 and no floor mirror is needed below.
    if (ghost[1] == 0) return kLrAllWords;
    std::uint32_t mask = 0;
    for (int q = 1; q < kDirections; ++q) {
        // Both directions of a pair set the same bit: 4 and 5 each set bit 2.
        if (needed_neighbour(p, add(ghost, direction(q)), false)) mask |= 1u << (q / 2);
    }
    return mask;
}

// Adds one mask per ghost in list order. The printed average divides by the ghost count, so the
// caller leaves out an empty list.
void need_masks(const Pair& p, LrBrickPlans& out) {
    std::uint64_t set = 0;
    for (const std::uint32_t g : p.c.list_g) {
        out.need.push_back(need_mask(p, lr_cell_of(g, p.c.child)));
        set += static_cast<std::uint64_t>(std::popcount(out.need.back()));
    }
    const std::uint64_t words = kWordsPerCell * p.c.list_g.size();
    print_text(fmt::format("LR_NEED: {} van {} spookcelwoorden geschreven ({:.1f} per spookcel)\n", set, words,
                           static_cast<double>(set) / static_cast<double>(p.c.list_g.size())));
}

// Only prints figures and changes no plan. It compares the words and groups of eight words that
// are written for all ghosts with those that a live neighbour needs.
void explode_statistics(const Pair& p) {
    const bool plan_floor = (p.in.touch & kBoxTouchesFloor) != 0;
    std::set<std::uint64_t> written, needed_sectors;
    std::uint64_t on_floor = 0, needed_words = 0;
    for (const std::uint32_t g : p.c.list_g) {
        const LrCell c = lr_cell_of(g, p.c.child);
        // Each ghost must have a brick, since the result is used without a test;
        // lr_sort_ghosts_by_brick fails for a ghost without one.
        const std::uint32_t phys = *cell_index(p.in, g);
        const bool floor = c[1] == 0;
        on_floor += floor ? 1 : 0;
        std::array<bool, kDirections> need{};
        for (int q = 1; q < kDirections; ++q) need[q] = needed_neighbour(p, add(c, direction(q)), plan_floor);
        for (int k = 0; k < static_cast<int>(kWordsPerCell); ++k) {
            const std::uint64_t sector = index_word(phys, k) / 8;
            written.insert(sector);
            // Word 13 has no second direction, and the test on k keeps the index from reaching 27,
            // one past the array.
            if (floor || need[2 * k] || (k < 13 && need[2 * k + 1])) {
                ++needed_words;
                needed_sectors.insert(sector);
            }
        }
    }
    const std::uint64_t ng = p.c.list_g.size();
    print_text(fmt::format("EXB_DIAG: {} spookcellen ({} op de vloer); woorden {} in {} sectoren ({:.2f} woord/sector); "
                           "nodig {} woorden ({:.1f} per spookcel) in {} sectoren\n",
                           ng, on_floor, kWordsPerCell * ng, written.size(),
                           static_cast<double>(kWordsPerCell * ng) / static_cast<double>(written.size()), needed_words,
                           static_cast<double>(needed_words) / static_cast<double>(ng), needed_sectors.size()));
}

void bulk_list(const Pair& p, LrBrickPlans& out) {
    const LrDims& d = p.c.child;
    // Leaves out the outermost layer of the grid. Writing z + 1 < d avoids d - 1, which would wrap
    // for an extent of zero.
    for (std::uint64_t z = 1; z + 1 < d[2]; ++z) {
        for (std::uint64_t y = 1; y + 1 < d[1]; ++y) {
            for (std::uint64_t x = 1; x + 1 < d[0]; ++x) {
                const LrCell f{static_cast<std::int64_t>(x), static_cast<std::int64_t>(y), static_cast<std::int64_t>(z)};
                const std::uint64_t k = lr_linear(f, d);
                // Mask 0 leaves out both solid cells, marked 1, and the cells of 2 and above that
                // fuse_list collects as walls.
                if (p.in.child_mask[k] != 0 || p.c.fine_codes[k] != kLrFineActive) continue;
                if (const auto index = cell_index(p.in, k)) out.bulk.push_back(*index);
            }
        }
    }
    std::sort(out.bulk.begin(), out.bulk.end());
    print_text(fmt::format("LR_BULKLIST: {} bulkcellen\n", out.bulk.size()));
}

// Cuts the bulk and wall lists into chunks of w cells and merges them into one order. It reads
// out.bulk, so bulk_list must have run, and w must not be zero.
void fuse_list(const Pair& p, std::uint32_t w, LrBrickPlans& out) {
    std::vector<std::uint32_t> walls;
    for (std::uint64_t k = 0; k < p.in.child_mask.size(); ++k) {
        if (p.in.child_mask[k] < 2) continue;
        if (const auto index = cell_index(p.in, k)) walls.push_back(*index);
    }
    std::sort(walls.begin(), walls.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;
    // A chunk is keyed by the storage index of its first cell and named by its number: 130 cells
    // with w = 64 give chunks 0, 1 and 2, the last with two cells.
    for (std::size_t at = 0; at < out.bulk.size(); at += w) {
        chunks.emplace_back(out.bulk[at], static_cast<std::uint32_t>(at / w));
    }
    for (std::size_t at = 0; at < walls.size(); at += w) {
        chunks.emplace_back(walls[at], static_cast<std::uint32_t>(at / w) | kLrWallChunk);
    }
    // Sorting on that first index puts bulk and wall chunks that lie close in storage next to each
    // other.
    std::sort(chunks.begin(), chunks.end());
    out.bulk_chunks = static_cast<std::uint32_t>((out.bulk.size() + w - 1) / w);
    out.wall_chunks = static_cast<std::uint32_t>((walls.size() + w - 1) / w);
    // The list opens with the number of chunks, followed by their numbers; wall chunks carry
    // kLrWallChunk.
    out.fuse.push_back(static_cast<std::uint32_t>(chunks.size()));
    for (const auto& chunk : chunks) out.fuse.push_back(chunk.second);
    print_text(fmt::format("LR_FUSE: {} werkgroepen ({} bulk-, {} wandbrokken van {})\n", chunks.size(),
                           out.bulk_chunks, out.wall_chunks, w));
}

}  // namespace

int lr_mirror_direction(int q, const std::array<int, 3>& flip) { return d3q27_mirror(q, flip); }

std::expected<void, std::string> lr_sort_ghosts_by_brick(LrClassification& classes, const LrBricks& bricks) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;
    keyed.reserve(classes.list_g.size());
    for (const std::uint32_t g : classes.list_g) {
        const auto phys = lr_phys_index(bricks, classes.child, g);
        // A ghost without a brick ends the sort before anything is written, so the classes are
        // then unchanged.
        if (!phys) return std::unexpected(std::string(kLrBrickGhostNoBrick));
        keyed.emplace_back(*phys, g);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t j = 0; j < keyed.size(); ++j) {
        classes.list_g[j] = keyed[j].second;
        // The fine code of a ghost is its position in the list, so it has to move along with the
        // sort.
        classes.fine_codes[keyed[j].second] = static_cast<std::uint32_t>(j);
    }
    return {};
}

std::expected<std::optional<std::uint32_t>, std::string> lr_restrict_source(const LrBrickPlanInputs& in,
                                                                           const LrCell& h, int q) {
    const Pair p = pair_of(in);
    // The population with direction q reaches h from the cell one step behind it, and after a
    // reflection it is stored there under the mirrored direction.
    LrCell s = sub(h, direction(q));
    int qs = q;
    reflect(s, qs, p.sym_z, p.floor_y);
    // A source that is not live gives no value. A live cell without a brick is an error, since its
    // population would be lost.
    if (!live(p, s)) return std::nullopt;
    const LrDims& d = p.c.child;
    std::uint64_t word = 0;
    if (in.bricks == nullptr) {
        word = dense_word(s, d, qs / 2);
    } else {
        const auto phys = lr_phys_index(*in.bricks, d, lr_linear(s, d));
        if (!phys) return std::unexpected(std::string(kLrBrickSourceNoBrick));
        word = index_word(*phys, qs / 2);
    }
    if (word >= kSourceWordLimit) return std::unexpected(std::string(kLrBrickWordTooLarge));
    // Direction 5 at word 1045 (0x415) sets bit 29 for its odd half and gives 0x20000415 on top of
    // kLrPlanEntry.
    return kLrPlanEntry | ((static_cast<std::uint32_t>(qs) & 1u) << 29) | static_cast<std::uint32_t>(word);
}

std::expected<LrBrickPlans, std::string> build_lr_brick_plans(const LrBrickPlanInputs& in,
                                                              const LrBrickPlanSwitches& sw) {
    const auto clock = std::chrono::steady_clock::now();
    if (in.child_level != in.classes->child) return std::unexpected(std::string(kLrBrickKidDims));
    const auto cells = [](const LrDims& d) { return d[0] * d[1] * d[2]; };
    // The builders index both masks without a range test, so the sizes have to match before any of
    // them runs.
    if (in.parent_mask.size() != cells(in.parent) || in.child_mask.size() != cells(in.child_level)) {
        return std::unexpected(std::string(kPreciseGeometryMismatch));
    }
    const Pair p = pair_of(in);
    LrBrickPlans plans;
    if (sw.explode_diag && in.bricks != nullptr) explode_statistics(p);
    if (auto made = restrict_plan(p, plans); !made) return std::unexpected(made.error());
    fill_list(p, plans);
    if (auto made = gather_list(p, plans); !made) return std::unexpected(made.error());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock).count();
    print_text(fmt::format("LR_BRICK: restrictplan {} doelen, {} bronnen; lrFill {} cellen; gather {} cellen "
                           "({:.1f} MB), {:.2f} s\n",
                           plans.targets, plans.sources.size(), plans.fill_count(), plans.gather_count(),
                           4e-6 * static_cast<double>(plan_words(plans)), seconds));
    if (sw.need && !in.classes->list_g.empty()) need_masks(p, plans);
    if (sw.bulk_list) bulk_list(p, plans);
    // Needs the bulk list made just above: with sw.bulk_list off, sw.fuse has no effect.
    if (sw.fuse && !plans.bulk.empty()) fuse_list(p, sw.workgroup, plans);
    return plans;
}

std::expected<std::vector<std::uint32_t>, std::string> lr_brick_plan_region(const LrBrickPlans& plans,
                                                                            std::uint64_t at) {
    std::array<std::uint64_t, kLrBrickHeaderWords> h{};
    // Offsets count from the same origin as `at`, not from the start of this region. Each call of
    // place hands out the next free word and moves on, so the calls must keep the order in which
    // the lists are appended below.
    std::uint64_t next = at + kLrBrickHeaderWords;
    const auto place = [&next](std::uint64_t words) {
        const std::uint64_t start = next;
        next += words;
        return start;
    };
    h[0] = place(plans.restrict_plan.size());
    h[1] = place(plans.sources.size());
    // Room for 28 words per target that no plan supplies; it is filled below with kLrPlanEntry.
    h[2] = place(2 * kWordsPerCell * plans.targets);
    h[3] = plans.targets;
    h[4] = place(plans.fill.size());
    h[5] = plans.fill_count();
    h[6] = place(plans.gather.size());
    h[7] = plans.gather_count();
    // Zero stands for a list that is absent. It cannot be a real offset, because the header comes
    // before every list.
    h[8] = plans.need.empty() ? 0 : place(plans.need.size());
    h[9] = plans.bulk.empty() ? 0 : place(plans.bulk.size());
    h[10] = plans.bulk.size();
    h[11] = plans.fuse.empty() ? 0 : place(plans.fuse.size());
    // Checked before the header is narrowed to 32 bits, where a larger offset would be cut off.
    if (next > 0xFFFFFFFFull) return std::unexpected(std::string(kLrBrickMomTooLarge));
    std::vector<std::uint32_t> words;
    words.reserve(next - at);
    for (const std::uint64_t v : h) words.push_back(static_cast<std::uint32_t>(v));
    const auto append = [&words](const std::vector<std::uint32_t>& piece) {
        words.insert(words.end(), piece.begin(), piece.end());
    };
    append(plans.restrict_plan);
    append(plans.sources);
    words.resize(words.size() + 2 * kWordsPerCell * plans.targets, kLrPlanEntry);
    append(plans.fill);
    append(plans.gather);
    append(plans.need);
    append(plans.bulk);
    append(plans.fuse);
    return words;
}

}  // namespace kestrum
