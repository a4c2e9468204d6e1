#pragma once
// Where the levels of a nested Precise run exchange populations and macro values: the
// regions of the shared `mom` buffer per child box, and whether the finest box is refined
// only where the local-refinement plan marks it. Plain CPU work, once per construction.
//
// Per child box, in level order, three consecutive regions in vec4 units:
//   save    7 x surface cells of the shell box S = n + 2 (the parent's 27 populations)
//   macro   cells of S (u_x, u_y, u_z, rho)
//   slots   14 x surface cells of the child grid (the packets of both sub-steps)
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/grid_dims.hpp"
#include "precise/precise_lr_brick_plans.hpp"
#include "precise/precise_lr_tables.hpp"
#include "precise/precise_params.hpp"
#include "precise/precise_run_description.hpp"
#include "refine/plan/local_refine.hpp"

namespace kestrum {

inline constexpr char kLocalRefinementNeedsAb[] = "LR (lokale verfijning) werkt alleen met KESTRUM_AB=1";
inline constexpr char kLrMomTooLarge[] = "LR: mom te groot";
inline constexpr char kLrTooManyWheels[] = "LR: hoogstens 7 wielen (wh[16] is bezet)";
inline constexpr char kLrPlanMarksMismatch[] =
    "Precise base: the local-refinement plan does not hold one mark per cell of its box";
inline constexpr char kChildGridMismatch[] = "Precise base: a refined level's cells do not match its box";

// Vec4 bases of the dense regions of each level's own box (entry 0, the coarse level, 0).
struct PreciseDenseRegions {
    std::vector<std::uint32_t> save;
    std::vector<std::uint32_t> macro;
    std::vector<std::uint32_t> slot;
    std::uint64_t end = 0;  // A: the first vec4 after the last box's regions
};

enum class PreciseNesting { whole_boxes, local_refinement };

// The switches the local-refinement image reads (KESTRUM_LR_SPARSE, _CPLAN, _EPLAN,
// _DUPCHK, KESTRUM_DUMP and those of the brick plans), and the run's floor code, which
// decides whether the plans mirror at the floor. The brick plans need both levels' masks;
// the environment turns them on unless KESTRUM_LR_BRICK is "0".
struct LrSwitches {
    bool sparse = true;
    bool collect_plan = false;
    bool explode_plan = false;
    bool duplicate_check = false;
    std::optional<std::string> dump_dir;
    bool brick_plans = false;
    LrBrickPlanSwitches brick;
    float floor_code = 0.0f;
};

LrSwitches lr_switches_from_env();

// Word indices of the 16-word header that opens the image.
enum LrHeaderWord : std::size_t {
    kLrShellCodes = 0,
    kLrSavedShell = 1,   // vec4 index
    kLrFineCodes = 2,
    kLrGhostSlots = 3,   // vec4 index
    kLrListS = 4,
    kLrListI = 5,
    kLrListG = 6,
    kLrShellCount = 7,
    kLrCoveredCount = 8,
    kLrGhostCount = 9,
    kLrBrickTable = 10,
    kLrSlotList = 11,
    kLrLastSlot = 12,
    kLrCollectPlan = 13,
    kLrExplodePlan = 14,
    kLrBrickPlans = 15,
};

// The local-refinement image of `mom`, which starts at word 4·A: header, zeroed saved
// shell populations and ghost slots, code tables, lists, brick maps and the zeroed or
// cleared plans the GPU fills.
struct PreciseLrImage {
    LrClassification classes;
    std::optional<LrBricks> bricks;  // sparse storage only
    std::optional<LrBrickPlans> plans;
    std::array<std::uint32_t, 16> header{};
    std::uint64_t header_word = 0;   // 4·A
    std::vector<std::uint32_t> words;
};

struct PreciseLrLayout {
    PreciseDenseRegions regions;
    PreciseNesting nesting = PreciseNesting::whole_boxes;
    std::optional<PreciseLrImage> lr;
    std::uint64_t mom_vec4 = 0;  // V
    std::uint64_t mom_bytes = 48;
};

// Surface cells of a box of f cells: 2·f.x·f.y + (f.z − 2)·(2·f.x + 2·(f.y − 2)), every
// cell once (a box thinner than three cells on some axis is all surface).
std::uint64_t precise_surface_count(const std::array<std::uint64_t, 3>& f);

// The child grid of a box of n parent cells: 2n + 2 − t per axis, t the touch bit of the
// axis (bit 0 floor in y, bit 1 symmetry plane in z; x never touches).
std::array<std::uint64_t, 3> precise_child_grid(const PreciseParentBox& box, std::uint32_t touch);

// The dense regions of every box of `levels` (coarse first), in level order.
PreciseDenseRegions precise_dense_regions(std::span<const PreciseLevelInput> levels);

// Whether a published plan asks for local refinement of exactly the finest box.
bool precise_plan_matches(const std::optional<LocalRefinementMask>& plan, std::span<const PreciseLevelInput> levels);

// The layout of the run: the dense regions, the nesting decision and, for local
// refinement, the image with its console lines. Fails when a refined level's cells are not
// its box's child grid, when the plan asks for local refinement on the base variant or
// holds the wrong number of marks, and when a header word does not fit in 32 bits.
std::expected<PreciseLrLayout, std::string> build_lr_layout(std::span<const PreciseLevelInput> levels,
                                                            bool ab_variant,
                                                            const std::optional<LocalRefinementMask>& plan,
                                                            const LrSwitches& switches);
std::expected<PreciseLrLayout, std::string> build_lr_layout(std::span<const PreciseLevelInput> levels,
                                                            bool ab_variant,
                                                            const std::optional<LocalRefinementMask>& plan);

// Local refinement hands its header offsets over in wh[16], where an eighth wheel's second
// vector would go.
std::expected<void, std::string> check_lr_wheels(const PreciseLrLayout& layout, std::size_t wheels);

// The members of level `index`'s uniform block that the layout gives.
PreciseLayoutFields precise_layout_fields(const PreciseLrLayout& layout, std::span<const PreciseLevelInput> levels,
                                          std::size_t index);

}  // namespace kestrum
