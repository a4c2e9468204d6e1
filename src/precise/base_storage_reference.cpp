/*
 * Streams the 27 populations of a cell in place, with one copy in memory. The slot functions turn
 * direction, cell and parity into a storage slot, element_of turns that slot into a buffer
 * position, and get and set convert between a population and its scaled deviation from the weight.
 * Parity has to alternate from pass to pass, because each parity reads where the other one wrote.
 */
#include "precise/base_storage_reference.hpp"

#include <algorithm>

#include "core/binary16.hpp"
#include "core/lattice_directions.hpp"
#include "precise/d3q27_reference.hpp"

namespace kestrum {
namespace {

Cell3 moved(const Cell3& c, int q, int sign) {
    const auto& e = D3q27Directions[static_cast<std::size_t>(q)];
    return {c[0] + sign * e[0], c[1] + sign * e[1], c[2] + sign * e[2]};
}

bool odd(int q) { return q % 2 == 1; }

}  // namespace

PopulationSlot base_in_slot(int parity, int q, const Cell3& c) {
    if (q == 0) return {0, c};
    if (odd(q)) return {parity == 0 ? q + 1 : q, c};
    return {parity == 0 ? q - 1 : q, moved(c, q, -1)};
}

// A cell writes into the same slots it reads. At parity 0 direction 2 pulls slot 1 at c − e_2, and
// direction 1 stores slot 1 at c + e_1, the same place since e_1 = −e_2.
PopulationSlot base_out_slot(int parity, int q, const Cell3& c) {
    if (q == 0) return {0, c};
    if (odd(q)) return {parity == 0 ? q : q + 1, moved(c, q, 1)};
    return {parity == 0 ? q : q - 1, c};
}

BaseLevelReference::BaseLevelReference(Cell3 dims) : dims_(dims) {
    std::size_t bricks = 1;
    // Rounds the cells plus two halo cells up to whole bricks: 8 cells give 13 / 4 = 3 bricks
    // along the axis.
    for (int a = 0; a < 3; ++a) bricks *= static_cast<std::size_t>(dims_[a] + 5) / 4;
    for (int b = 0; b < 4; ++b) buffers_[b].assign((b == 3 ? 6 : 7) * 64 * bricks, 0.0f);
}

BaseElement BaseLevelReference::element_of(int q, const Cell3& c) const {
    const BrickAddress a = padded_brick_address(dims_, c);
    const int buffer = q / 7;
    const std::uint32_t per_brick = buffer == 3 ? 6 : 7;
    return {buffer, (per_brick * a.brick + static_cast<std::uint32_t>(q % 7)) * 64 + a.lane};
}

float BaseLevelReference::get(int q, const Cell3& c) const {
    const BaseElement e = element_of(q, c);
    return buffers_[e.buffer][e.element] / 32768.0f + d3q27_weight(q);
}

void BaseLevelReference::set(int q, const Cell3& c, float f) {
    const BaseElement e = element_of(q, c);
    const float code = std::clamp((f - d3q27_weight(q)) * 32768.0f, -65504.0f, 65504.0f);
    buffers_[e.buffer][e.element] = half_bits_to_float(float_to_half_bits(code));
}

float BaseLevelReference::pull(int parity, int q, const Cell3& c) const {
    const PopulationSlot s = base_in_slot(parity, q, c);
    return get(s.q, s.c);
}

void BaseLevelReference::store(int parity, int q, const Cell3& c, float f) {
    const PopulationSlot s = base_out_slot(parity, q, c);
    set(s.q, s.c, f);
}

// The whole row has to be pulled before this runs, since storing a direction overwrites the slot
// its opposite was pulled from.
void BaseLevelReference::store_row(int parity, const Cell3& c, const Populations27& row) {
    for (int q = 0; q < 27; ++q) store(parity, q, c, row[q]);
}

float BaseLevelReference::post_prev(int parity, int q, const Cell3& s) const {
    return pull(parity, q, moved(s, q, 1));
}

void BaseLevelReference::set_post(int parity, int q, const Cell3& s, float f) {
    const PopulationSlot slot = base_in_slot(parity, q, moved(s, q, 1));
    set(slot.q, slot.c, f);
}

}  // namespace kestrum
