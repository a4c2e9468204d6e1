#pragma once
// The transfers between a Precise level and the child that refines a whole box of it, on the
// CPU and in the kernels' order of operations: the parent's saved shell populations, the child's
// ghost populations and fields on both sub-steps, the collected ghost packets, the gathered child
// averages and the restricted parent words and fields. GPU kernels are checked against it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "precise/ab_storage_reference.hpp"
#include "precise/precise_lr_tables.hpp"

namespace kestrum {

using Field4 = std::array<float, 4>;  // u_x, u_y, u_z, rho

// The child box in parent cells (hi inclusive) and its touch bits (bit 0 floor, bit 1 symmetry).
struct TransferBox {
    Cell3 lo{};
    Cell3 hi{};
    std::uint32_t touch = 0;
};

struct NestedPairReference {
    AbLevelReference parent;
    AbLevelReference child;
    Cell3 parent_dims{};
    Cell3 child_dims{};
    std::vector<std::uint32_t> parent_mask;
    std::vector<std::uint32_t> child_mask;
    TransferBox box;
    float floor_code = 0.0f;   // test.y of both levels: above 1.5 the transfers mirror at the floor
    float floor_speed = 0.0f;  // test.w of the child
    // The vec4 bases of the box's save, macro and ghost-slot regions in `mom`.
    std::uint32_t save_base = 0;
    std::uint32_t macro_base = 0;
    std::uint32_t slot_base = 0;
    std::vector<float> mom;  // four floats per vec4
    // Set when only the marked parent cells are refined: the classification, and the vec4
    // bases of the saved shell populations (7 per shell cell) and of the ghost slots.
    std::optional<LrClassification> lr;
    std::uint32_t lr_saved_base = 0;
    std::uint32_t lr_slot_base = 0;
};

// Dense storage with the dead-neighbour rule on both levels; `mom` sized for the box's regions,
// which start at vec4 0.
NestedPairReference nested_pair_reference(Cell3 parent_dims, std::vector<std::uint32_t> parent_mask, TransferBox box,
                                          std::vector<std::uint32_t> child_mask);

// The same pair refining only the box cells `marks` marks (one per box cell, x fastest); `mom`
// holds the box's dense regions, then the saved shell populations and the ghost slots.
NestedPairReference nested_lr_pair_reference(Cell3 parent_dims, std::vector<std::uint32_t> parent_mask,
                                             TransferBox box, std::vector<std::uint32_t> child_mask,
                                             std::span<const std::uint8_t> marks);

// Surface numbering of a box of f cells (z = 0 face, z = f.z − 1 face, then per inner slice the
// rows y = 0 and y = f.y − 1 and the end cells of the other rows); only for surface cells.
std::uint32_t box_surface_index(const Cell3& l, const Cell3& f);
// Whether fine cell c is a ghost of a grid of f cells whose low ghost layers are g0.
bool fine_ghost(const Cell3& c, const Cell3& f, const Cell3& g0);

// The parent's post-collision populations of its shell cells into the save region, as a step
// of this parity pulls them.
void reference_save(NestedPairReference& pair, int parity);
// Direction q of ghost c on the first or second pass. With local refinement a source parent
// cell that is no shell cell falls back to the ghost's own parent cell, and gives 0 when
// that is none either.
float reference_explode_value(const NestedPairReference& pair, const Cell3& c, int q, bool second_pass);
// With local refinement: the explode plan, 56 planes of nG entries (plane 0 the ghost's word of
// pair 0, planes 1..27 and 28..54 the saved word plus one of each direction on the first and
// second pass with bit 29 for the moving-floor bounce, plane 55 the cell's index), each
// entry marked with bit 30.
std::vector<std::uint32_t> reference_explode_plan(const NestedPairReference& pair);
// The value a plan entry gives for direction q.
float reference_planned_explode_value(const NestedPairReference& pair, std::uint32_t entry, int q);
// Every ghost's words into child copy 0 (first pass) or 1 (second pass); the first pass also
// gives the ghosts' fields in `fields` (one entry per child cell, others untouched).
void reference_explode(NestedPairReference& pair, bool second_pass, std::vector<Field4>* fields);
// The packets the live child cells sent into the ghosts, from child copy 1 after the first
// sub-step (into slot 7) or copy 0 after the second (slot 0).
void reference_collect(NestedPairReference& pair, bool first_substep);
// With local refinement: the collect plan, 26 entries per ghost (directions 1..26): 0 when the
// upstream cell sends nothing, else bit 30, bit 29 for the high half and the population word
// plus one.
std::vector<std::uint32_t> reference_collect_plan(const NestedPairReference& pair);
// The value a collect plan entry reads for direction q from child copy `copy`.
float reference_planned_collect_value(const NestedPairReference& pair, int copy, std::uint32_t entry, int q);
// The mass-weighted child averages of each covered parent cell into the macro region (with
// local refinement only the marked cells, as their kernel walks `list_i`).
void reference_gather(NestedPairReference& pair, std::span<const Field4> child_field);
// With local refinement: the own field of every unmarked cell of the shell box that lies in
// the parent level (`parent_field` one entry per parent cell) into the macro region, for the
// fill; solid cells hand over the field their kernels give them.
void reference_keep_parent_fields(NestedPairReference& pair, std::span<const Field4> parent_field);
// With local refinement: every off child cell whose parent cell lies in the shell box gets the
// macro value of that cell in `child_field`; the others are left alone.
void reference_fill(const NestedPairReference& pair, std::span<Field4> child_field);
// The field of each covered parent cell (box-linear order) as the restriction gives it.
std::vector<Field4> reference_restricted_fields(const NestedPairReference& pair);
// The covered cells' words towards shell cells in parent copy `parity` (the next step's).
void reference_restrict(NestedPairReference& pair, int parity);

}  // namespace kestrum
