/*
 * Keeps two copies of a grid's 27 populations per cell in packed 16-bit form, and reads them back
 * by pulling from neighbours. Cells lie in bricks of 4 x 4 x 4 with a one-cell border around the
 * grid; padded_brick_address and word_element turn a cell and direction pair into an array index
 * that every read and write shares. init_cell fills both copies, after which pull can serve either
 * parity. The free functions at the end enumerate face cells, sample a packed velocity field and
 * read mask entries.
 */
#include "precise/ab_storage_reference.hpp"

#include <algorithm>

#include "core/binary16.hpp"
#include "core/lattice_directions.hpp"
#include "core/mask_forms.hpp"

namespace kestrum {
namespace {

Cell3 step(const Cell3& c, int q, int sign) {
    const auto& e = D3q27Directions[static_cast<std::size_t>(q)];
    return {c[0] + sign * e[0], c[1] + sign * e[1], c[2] + sign * e[2]};
}

}  // namespace

// Directions are paired (1,2), (3,4) up to (25,26), and 0 is its own opposite: 5 gives 6 and 6
// gives 5. The direction table must keep that order.
int d3q27_opposite(int q) { return q == 0 ? 0 : q % 2 == 1 ? q + 1 : q - 1; }

AbLevelReference::AbLevelReference(Cell3 dims, std::vector<std::uint32_t> mask, bool dead_rule)
    : dims_(dims), mask_(std::move(mask)), dead_rule_(dead_rule) {
    // Two border cells plus rounding up to whole bricks: 8 cells need 10, and (8 + 5) / 4 = 3
    // bricks hold 12.
    for (int a = 0; a < 3; ++a) bricks_[a] = static_cast<std::uint32_t>(dims_[a] + 5) / 4;
    // 27 values at two per word take 14 words for each of a brick's 64 cells.
    const std::size_t words = std::size_t{14} * 64 * bricks_[0] * bricks_[1] * bricks_[2];
    for (auto& c : copies_) c.assign(words, 0u);
}

// Accepts coordinates from -1 to dims, shifted by one so the border starts at 0. For dims 8, 8, 8
// the cell (4, 0, -1) becomes (5, 1, 0): brick 1, lane 1 + 4 * 1 = 5.
BrickAddress padded_brick_address(const Cell3& dims, const Cell3& c) {
    const std::uint32_t bx = static_cast<std::uint32_t>(dims[0] + 5) / 4;
    const std::uint32_t by = static_cast<std::uint32_t>(dims[1] + 5) / 4;
    const std::uint32_t gx = static_cast<std::uint32_t>(c[0] + 1);
    const std::uint32_t gy = static_cast<std::uint32_t>(c[1] + 1);
    const std::uint32_t gz = static_cast<std::uint32_t>(c[2] + 1);
    return {gx / 4 + bx * (gy / 4 + by * (gz / 4)), gx % 4 + 4 * (gy % 4) + 16 * (gz % 4)};
}

BrickAddress AbLevelReference::brick_of(const Cell3& c) const { return padded_brick_address(dims_, c); }

std::uint32_t AbLevelReference::word_element(const Cell3& c, int k) const {
    const BrickAddress a = brick_of(c);
    // All 64 lanes of one word index lie together: brick 1, k 2, lane 5 gives (14 + 2) * 64 + 5 =
    // 1029.
    return (14 * a.brick + static_cast<std::uint32_t>(k)) * 64 + a.lane;
}

float AbLevelReference::get(int which, int q, const Cell3& c) const {
    const std::uint32_t word = copies_[which][word_element(c, q / 2)];
    // Even directions sit in the low half, odd ones in the high half; q 5 is the high half of word
    // 2.
    return ab_decode(q, static_cast<std::uint16_t>(q % 2 == 0 ? word & 0xffffu : word >> 16));
}

void AbLevelReference::set(int which, int q, const Cell3& c, float f) {
    std::uint32_t& word = copies_[which][word_element(c, q / 2)];
    const std::uint32_t bits = ab_bits(q, f);
    // Replaces one half and keeps the partner direction's bits.
    word = q % 2 == 0 ? (word & 0xffff0000u) | bits : (word & 0xffffu) | (bits << 16);
}

void AbLevelReference::write_row(int which, const Cell3& c, const Populations27& row) {
    for (int k = 0; k < 14; ++k) {
        const std::uint32_t low = ab_bits(2 * k, row[2 * k]);
        // Word 13 holds only direction 26, so its high half is written as zero.
        const std::uint32_t high = k < 13 ? ab_bits(2 * k + 1, row[2 * k + 1]) : 0u;
        copies_[which][word_element(c, k)] = low | (high << 16);
    }
}

bool AbLevelReference::outside(const Cell3& c) const {
    for (int a = 0; a < 3; ++a) {
        if (c[a] < 0 || c[a] >= dims_[a]) return true;
    }
    return false;
}

bool AbLevelReference::dead(const Cell3& c) const {
    if (!dead_rule_) return false;
    // Must come before the mask lookup, which has no entries for border cells.
    if (outside(c)) return true;
    return mask_[static_cast<std::size_t>(c[0] + dims_[0] * (c[1] + dims_[1] * c[2]))] == 1;
}

// Parity must be 0 or 1 and names the copy to stream from. When the source cell is dead, the value
// comes from the cell itself, out of the other copy and in the opposite direction.
float AbLevelReference::pull(int parity, int q, const Cell3& c) const {
    const Cell3 from = step(c, q, -1);
    if (q != 0 && dead(from)) return get(1 - parity, d3q27_opposite(q), c);
    return get(parity, q, from);
}

void AbLevelReference::init_cell(const Cell3& c, Populations27 row) {
    write_row(0, c, row);
    // Copy 0 keeps the given row. In copy 1, directions that lead into a dead cell get their
    // weight, which is what a first pull with parity 0 reads back at such a wall.
    for (int r = 1; r < 27; ++r) {
        if (dead(step(c, r, 1))) row[r] = d3q27_weight(r);
    }
    write_row(1, c, row);
}

// Numbers the cells of the two x faces, then y, then z, the low side first; edge cells appear on
// more than one face. With size (4, 3, 2), j 21 less the 12 x-face cells is 9, past the 8 of the
// low y face, giving (1, 2, 0). Numbers past the last face return (-1, -1, -1).
Cell3 face_cell(std::uint32_t j, const Cell3& size) {
    const auto fx = static_cast<std::uint32_t>(size[0]);
    const auto fy = static_cast<std::uint32_t>(size[1]);
    const auto fz = static_cast<std::uint32_t>(size[2]);
    const std::uint32_t a = fy * fz, b = fx * fz, c = fx * fy;
    const auto cell = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        return Cell3{static_cast<int>(x), static_cast<int>(y), static_cast<int>(z)};
    };
    if (j < 2 * a) {
        const std::uint32_t r = j % a;
        return cell(j < a ? 0 : fx - 1, r % fy, r / fy);
    }
    j -= 2 * a;
    if (j < 2 * b) {
        const std::uint32_t r = j % b;
        return cell(r % fx, j < b ? 0 : fy - 1, r / fx);
    }
    j -= 2 * b;
    if (j < 2 * c) {
        const std::uint32_t r = j % c;
        return cell(r % fx, r / fx, j < c ? 0 : fz - 1);
    }
    return {-1, -1, -1};
}

Vec3f velocity_at(std::span<const PackedField> previous, const Cell3& dims, Cell3 c, bool symmetry) {
    float z_sign = 1.0f;
    // Mirrors across the z = 0 face, so -1 reads 0 and -2 reads 1 with z velocity negated. This
    // precedes the clamp, which would otherwise flatten every negative z to 0.
    if (symmetry && c[2] < 0) {
        c[2] = -c[2] - 1;
        z_sign = -1.0f;
    }
    for (int a = 0; a < 3; ++a) c[a] = std::clamp(c[a], 0, dims[a] - 1);
    const PackedField& f = previous[static_cast<std::size_t>(c[0] + dims[0] * (c[1] + dims[1] * c[2]))];
    return {half_bits_to_float(static_cast<std::uint16_t>(f.words[0] & 0xffffu)),
            half_bits_to_float(static_cast<std::uint16_t>(f.words[0] >> 16)),
            z_sign * half_bits_to_float(static_cast<std::uint16_t>(f.words[1] & 0xffffu))};
}

// The first word selects the layout, so words must not be empty. Both marked forms have two
// leading words; the 16-bit form packs two entries per word, so entry 5 is the high half of
// words[4]. Anything else is read as a plain array from index 0.
std::uint32_t compact_mask_entry(std::span<const std::uint32_t> words, std::uint32_t i) {
    if (words[0] == kMask16Marker) return (words[2 + i / 2] >> (16 * (i % 2))) & 0xffffu;
    if (words[0] == 0x4d333200u) return words[2 + i];
    return words[i];
}

}  // namespace kestrum
