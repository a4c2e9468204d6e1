#pragma once
// Flat lists that let the transfers of a locally refined pair walk precomputed entries
// instead of searching the grids every step: which child words feed each restricted parent
// word, which off cells show which parent field, the eight children of each covered cell,
// the words each ghost really needs, and the bulk and fused work lists of the child level.
// Plain CPU work, once per construction.
#include <cstdint>
#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "precise/precise_lr_tables.hpp"
#include "precise/precise_run_description.hpp"

namespace kestrum {

inline constexpr char kLrBrickKidDims[] = "LR_BRICK: kidDims wijkt af van de lokale laag";
inline constexpr char kLrBrickParentWord[] = "LR_BRICK: ouderwoord te groot";
inline constexpr char kLrBrickPlanTooLarge[] = "LR_BRICK: plan te groot";
inline constexpr char kLrBrickWordTooLarge[] = "LR_BRICK: woord te groot";
inline constexpr char kLrBrickMomTooLarge[] = "LR_BRICK: mom te groot";
inline constexpr char kLrBrickGhostNoBrick[] = "LR_BRICK: spookcel zonder blokje";
inline constexpr char kLrBrickSourceNoBrick[] = "LR_BRICK: bron zonder blokje";
inline constexpr char kLrBrickChildNoBrick[] = "LR_BRICK: kind zonder blokje";

inline constexpr std::uint32_t kLrPlanEntry = 0x40000000u;   // marks a used plan word
inline constexpr std::uint32_t kLrSourceCopyB = 1u << 28;
inline constexpr std::uint32_t kLrSourceHigh = 1u << 29;
inline constexpr std::uint32_t kLrRestricted = 1u << 31;
inline constexpr std::uint32_t kLrAllWords = 0x3FFFu;
inline constexpr std::uint32_t kLrSolidChild = 0xFFFFFFFFu;
inline constexpr std::uint32_t kLrWallChunk = 1u << 31;
inline constexpr std::uint32_t kLrPlanWordsPerTarget = 28;
inline constexpr std::uint32_t kLrGatherWordsPerEntry = 9;
inline constexpr std::uint32_t kLrBrickHeaderWords = 12;

// KESTRUM_LR_NEED, _BULKLIST, _FUSE, KESTRUM_EXB_DIAG and the bulk workgroup size.
struct LrBrickPlanSwitches {
    bool need = true;
    bool bulk_list = true;
    bool fuse = false;
    bool explode_diag = false;
    std::uint32_t workgroup = 128;
};

struct LrBrickPlanInputs {
    const LrClassification* classes = nullptr;
    const LrBricks* bricks = nullptr;  // null: dense storage, linear indices
    PreciseParentBox box;              // in parent cells
    std::uint32_t touch = 0;           // bit 0 floor, bit 1 symmetry plane
    LrDims parent{};
    LrDims child_level{};              // the dims the child level was built with
    std::span<const std::uint32_t> parent_mask;  // per parent cell: 0 fluid, 1 solid, 2+ wall
    std::span<const std::uint32_t> child_mask;   // per linear child index
    float floor_code = 0.0f;                     // test.y: above 1.5 the transfers mirror at the floor
};

struct LrBrickPlans {
    std::uint32_t targets = 0;
    std::vector<std::uint32_t> restrict_plan;     // 28 per target; source positions relative to `sources`
    std::vector<std::uint32_t> sources;
    std::vector<std::uint32_t> fill;              // (index, linear shell index) per entry
    std::vector<std::uint32_t> gather;            // 9 per entry
    std::vector<std::uint32_t> need;              // per ghost, or empty
    std::vector<std::uint32_t> bulk;              // ascending indices
    std::vector<std::uint32_t> fuse;              // W, then W tags; or empty
    std::uint32_t bulk_chunks = 0;
    std::uint32_t wall_chunks = 0;
    std::uint32_t fill_count() const { return static_cast<std::uint32_t>(fill.size() / 2); }
    std::uint32_t gather_count() const { return static_cast<std::uint32_t>(gather.size() / kLrGatherWordsPerEntry); }
    std::uint32_t fuse_groups() const { return fuse.empty() ? 0u : fuse[0]; }
};

// The direction whose vector is e_q with the axes of `flip` (1 or −1 each) applied; q itself
// when no direction matches.
int lr_mirror_direction(int q, const std::array<int, 3>& flip);

// Orders the ghosts by physical index (equal keys keep their order) and gives the ghost at
// position j the fine code j, so that the ghosts of one brick are written together.
std::expected<void, std::string> lr_sort_ghosts_by_brick(LrClassification& classes, const LrBricks& bricks);

// The restrict source of packet (h, q): the word of the live cell h − e_q (mirrored across a
// touching plane) that sends it, with the copy bit clear; none when no live cell sends it.
std::expected<std::optional<std::uint32_t>, std::string> lr_restrict_source(const LrBrickPlanInputs& in,
                                                                           const LrCell& h, int q);

// All lists, with their console lines.
std::expected<LrBrickPlans, std::string> build_lr_brick_plans(const LrBrickPlanInputs& in,
                                                              const LrBrickPlanSwitches& sw);

// The 12-word header and the pieces, the header placed at absolute word `at` of `mom`.
std::expected<std::vector<std::uint32_t>, std::string> lr_brick_plan_region(const LrBrickPlans& plans,
                                                                            std::uint64_t at);

}  // namespace kestrum
