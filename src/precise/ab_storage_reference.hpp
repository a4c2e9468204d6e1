#pragma once
// The A/B population storage of one dense level on the CPU: brick addressing, the two copies of
// packed 16-bit codes, the pull with the dead-neighbour rule and its mailboxes, the first write of
// a cell into both copies, and the walk over a box surface. GPU storage code is checked against it.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "lbm/d3q19.hpp"
#include "precise/d3q27_reference.hpp"

namespace kestrum {

using Cell3 = std::array<int, 3>;

int d3q27_opposite(int q);

struct BrickAddress {
    std::uint32_t brick = 0;
    std::uint32_t lane = 0;
};

// Brick and lane of a cell of a dense level of `dims`, on the grid padded by one halo cell on every
// side and cut into bricks of 4 × 4 × 4 cells; both storage variants address cells this way.
BrickAddress padded_brick_address(const Cell3& dims, const Cell3& c);

// What the boundary rules and the kernels of a level read and write of its populations, whichever
// storage variant holds them.
class PopulationStorageReference {
public:
    virtual ~PopulationStorageReference() = default;
    // What the cell pulls in direction q in a pass of parity `parity`.
    virtual float pull(int parity, int q, const Cell3& c) const = 0;
    // The cell's own post-collision population of direction q from the previous pass.
    virtual float own_post(int parity, int q, const Cell3& c) const = 0;
    // Stores the cell's post-collision row in a pass of parity `parity`.
    virtual void store_row(int parity, const Cell3& c, const Populations27& row) = 0;
};

class AbLevelReference : public PopulationStorageReference {
public:
    // A dense level; `mask` holds one value per cell, x fastest (0 fluid, 1 solid, 2 and up wall).
    AbLevelReference(Cell3 dims, std::vector<std::uint32_t> mask, bool dead_rule);

    BrickAddress brick_of(const Cell3& c) const;
    // The element of word k (0..13) of the cell.
    std::uint32_t word_element(const Cell3& c, int k) const;

    // Copy 0 is sA, copy 1 sB. A pass of parity P reads copy P and writes the other.
    std::vector<std::uint32_t>& copy(int which) { return copies_[which]; }
    const std::vector<std::uint32_t>& copy(int which) const { return copies_[which]; }
    float get(int which, int q, const Cell3& c) const;
    // Replaces the 16 bits of direction q, leaving its partner's half as it was.
    void set(int which, int q, const Cell3& c, float f);
    void write_row(int which, const Cell3& c, const Populations27& row);

    bool outside(const Cell3& c) const;
    bool dead(const Cell3& c) const;
    // What the cell pulls in direction q in a pass of parity P.
    float pull(int parity, int q, const Cell3& c) const override;
    // Its value in the read copy (the mailbox rule never applies to a cell's own slots).
    float own_post(int parity, int q, const Cell3& c) const override { return get(parity, q, c); }
    // The row into the write copy.
    void store_row(int parity, const Cell3& c, const Populations27& row) override { write_row(1 - parity, c, row); }
    // The first write of a cell: the row into sA, then into sB with the directions whose
    // neighbour c + e_r is dead set to their weight.
    void init_cell(const Cell3& c, Populations27 row);

private:
    Cell3 dims_;
    std::vector<std::uint32_t> mask_;
    bool dead_rule_;
    std::array<std::uint32_t, 3> bricks_{};
    std::array<std::vector<std::uint32_t>, 2> copies_;
};

// The j-th cell of the surface of a box of `size` cells: the two x faces, then y, then z; edges and
// corners once per face they lie on; (−1, −1, −1) past the end.
Cell3 face_cell(std::uint32_t j, const Cell3& size);

// The velocity of the previous field at a cell: with the symmetry plane a cell below z = 0 reads
// its mirror (x, y, −z − 1) with u_z negated; the cell is then clamped into the box.
Vec3f velocity_at(std::span<const PackedField> previous, const Cell3& dims, Cell3 c, bool symmetry);

// Entry i of a compact mask: 16-bit entries after the tag 0x4d313600, 32-bit entries after
// 0x4d333200 (both from word 2), else plain words.
std::uint32_t compact_mask_entry(std::span<const std::uint32_t> words, std::uint32_t i);

}  // namespace kestrum
