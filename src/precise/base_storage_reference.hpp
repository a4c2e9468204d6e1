#pragma once
// The base population storage of one dense level on the CPU: one copy of 27 populations per cell
// as 16-bit floats in four buffers (directions 0-6, 7-13, 14-20, 21-26), brick layout, streamed in
// place by the parity of the pass. GPU base kernels are checked against it.
#include <array>
#include <cstdint>
#include <vector>

#include "precise/ab_storage_reference.hpp"

namespace kestrum {

// A direction's element at a cell of the padded grid.
struct PopulationSlot {
    int q = 0;
    Cell3 c{};
    bool operator==(const PopulationSlot&) const = default;
};

// The slot a pass of parity `parity` pulls direction q of cell c from, and the slot it stores the
// cell's post-collision population of direction q into. Odd q and its opposite q + 1 form a pair:
// parity 0 reads q + 1 at c (odd q) or q − 1 at c − e_q (even q) and writes q at c + e_q (odd) or
// q at c (even); parity 1 reads q at c (odd) or q at c − e_q (even) and writes q + 1 at c + e_q
// (odd) or q − 1 at c (even); direction 0 stays at c.
PopulationSlot base_in_slot(int parity, int q, const Cell3& c);
PopulationSlot base_out_slot(int parity, int q, const Cell3& c);

// Buffer (0..3) and element of direction q at a cell.
struct BaseElement {
    int buffer = 0;
    std::uint32_t element = 0;
};

class BaseLevelReference : public PopulationStorageReference {
public:
    explicit BaseLevelReference(Cell3 dims);

    BaseElement element_of(int q, const Cell3& c) const;
    // The stored values: each is a binary16 value of (f − w_q) · 32768, which a device with 16-bit
    // floats keeps as its bits and one without as the same value in 32 bits.
    const std::array<std::vector<float>, 4>& buffers() const { return buffers_; }

    float get(int q, const Cell3& c) const;
    // Stores the binary16 of clamp((f − w_q) · 32768, ±65504), rounded to nearest, ties to even.
    void set(int q, const Cell3& c, float f);

    float pull(int parity, int q, const Cell3& c) const override;
    void store(int parity, int q, const Cell3& c, float f);
    float own_post(int parity, int q, const Cell3& c) const override { return post_prev(parity, q, c); }
    // Each population of the row into its slot.
    void store_row(int parity, const Cell3& c, const Populations27& row) override;
    // The post-collision population of s in direction q from the previous pass (the pull of
    // direction q at s + e_q), and what sets it.
    float post_prev(int parity, int q, const Cell3& s) const;
    void set_post(int parity, int q, const Cell3& s, float f);

private:
    Cell3 dims_;
    std::array<std::vector<float>, 4> buffers_;
};

}  // namespace kestrum
