// The base storage on the CPU: its slot table, its buffer layout and the in-place streaming
// that the base kernels follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "core/lattice_directions.hpp"
#include "precise/base_storage_reference.hpp"
#include "precise/d3q27_reference.hpp"

namespace kestrum {
namespace {

Cell3 plus(const Cell3& c, int q, int times) {
    const auto& e = D3q27Directions[static_cast<std::size_t>(q)];
    return {c[0] + times * e[0], c[1] + times * e[1], c[2] + times * e[2]};
}

TEST(BaseStorage, SlotTableOfBothParities) {
    const Cell3 c{4, 5, 6};
    struct Case {
        int parity, q;
        PopulationSlot in, out;
    };
    // q = 1 is +x, q = 2 its opposite −x; q = 19 (1, 1, 1), q = 20 (−1, −1, −1).
    const Case cases[] = {
        {0, 0, {0, c}, {0, c}},
        {1, 0, {0, c}, {0, c}},
        {0, 1, {2, c}, {1, {5, 5, 6}}},
        {1, 1, {1, c}, {2, {5, 5, 6}}},
        {0, 2, {1, {5, 5, 6}}, {2, c}},
        {1, 2, {2, {5, 5, 6}}, {1, c}},
        {0, 19, {20, c}, {19, {5, 6, 7}}},
        {1, 20, {20, {5, 6, 7}}, {19, c}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(base_in_slot(k.parity, k.q, c), k.in) << k.parity << " " << k.q;
        EXPECT_EQ(base_out_slot(k.parity, k.q, c), k.out) << k.parity << " " << k.q;
    }
}

TEST(BaseStorage, FourBuffersOfSevenSevenSevenAndSixDirections) {
    // 8³ cells: 3³ bricks of 64 cells.
    const BaseLevelReference level({8, 8, 8});
    const std::size_t sizes[] = {7 * 1728, 7 * 1728, 7 * 1728, 6 * 1728};
    for (int b = 0; b < 4; ++b) EXPECT_EQ(level.buffers()[b].size(), sizes[b]);
    // Cell (−1, −1, −1) is lane 0 of brick 0; (2, 0, 0) sits at (3, 1, 1) of the padded grid, lane
    // 3 + 4 + 16 of brick 0; (3, 0, 0) lane 20 of brick 1.
    struct Case {
        int q;
        Cell3 c;
        BaseElement e;
    };
    const Case cases[] = {
        {0, {-1, -1, -1}, {0, 0}},          {6, {-1, -1, -1}, {0, 6 * 64}},     {7, {2, 0, 0}, {1, 23}},
        {20, {3, 0, 0}, {2, 13 * 64 + 20}}, {21, {3, 0, 0}, {3, 6 * 64 + 20}}, {26, {3, 0, 0}, {3, 11 * 64 + 20}},
    };
    for (const Case& k : cases) {
        const BaseElement e = level.element_of(k.q, k.c);
        EXPECT_EQ(e.buffer, k.e.buffer) << k.q;
        EXPECT_EQ(e.element, k.e.element) << k.q;
    }
}

TEST(BaseStorage, StoresTheDeviationAsBinary16) {
    BaseLevelReference level({4, 4, 4});
    const Cell3 c{1, 2, 3};
    level.set(5, c, d3q27_weight(5));
    EXPECT_EQ(level.get(5, c), d3q27_weight(5));
    level.set(5, c, d3q27_weight(5) + 2.5f);
    EXPECT_FLOAT_EQ(level.get(5, c) - d3q27_weight(5), 65504.0f / 32768.0f);
    // 1/3 · 2^-15 rounds to 0.333251953125 (binary16 of 1/3) in code units.
    level.set(5, c, d3q27_weight(5) + (1.0f / 3.0f) / 32768.0f);
    EXPECT_EQ(level.buffers()[0][level.element_of(5, c).element], 0.333251953125f);
}

// Every cell of a periodic box pulls its 27 populations and stores them unchanged: the in-place
// update must move each population one cell along its direction per pass, and touch each slot
// once for reading and once for writing.
class PeriodicPass {
public:
    explicit PeriodicPass(Cell3 dims) : dims_(dims), level_(dims) {}

    Cell3 wrap(Cell3 c) const {
        for (int a = 0; a < 3; ++a) c[a] = ((c[a] % dims_[a]) + dims_[a]) % dims_[a];
        return c;
    }
    int index(const Cell3& c) const { return c[0] + dims_[0] * (c[1] + dims_[1] * c[2]); }
    // A distinct value per cell and direction, exact in the 16-bit code.
    float tag(int q, const Cell3& c) const {
        return d3q27_weight(q) + float((q * 37 + index(c) * 11) % 997 - 498) / 32768.0f;
    }
    std::vector<Cell3> cells() const {
        std::vector<Cell3> all;
        for (int z = 0; z < dims_[2]; ++z)
            for (int y = 0; y < dims_[1]; ++y)
                for (int x = 0; x < dims_[0]; ++x) all.push_back({x, y, z});
        return all;
    }
    // As if a parity-1 pass had stored tag(q, c) as each cell's post-collision population.
    void start() {
        for (const Cell3& c : cells())
            for (int q = 0; q < 27; ++q) store(1, q, c, tag(q, c));
    }
    void pass(int parity, bool backwards) {
        reads_.clear();
        writes_.clear();
        std::vector<Cell3> order = cells();
        if (backwards) std::reverse(order.begin(), order.end());
        for (const Cell3& c : order) {
            std::array<float, 27> row{};
            for (int q = 0; q < 27; ++q) row[q] = pull(parity, q, c);
            for (int q = 0; q < 27; ++q) store(parity, q, c, row[q]);
        }
    }
    float pull(int parity, int q, const Cell3& c) {
        const PopulationSlot s = base_in_slot(parity, q, c);
        const Cell3 at = wrap(s.c);
        ++reads_[{s.q, index(at)}];
        return level_.get(s.q, at);
    }
    void store(int parity, int q, const Cell3& c, float f) {
        const PopulationSlot s = base_out_slot(parity, q, c);
        const Cell3 at = wrap(s.c);
        ++writes_[{s.q, index(at)}];
        level_.set(s.q, at, f);
    }
    const std::map<std::pair<int, int>, int>& reads() const { return reads_; }
    const std::map<std::pair<int, int>, int>& writes() const { return writes_; }

private:
    Cell3 dims_;
    BaseLevelReference level_;
    std::map<std::pair<int, int>, int> reads_, writes_;
};

TEST(BaseStorage, TwoPassesOnAPeriodicRowMoveEachPopulationOneCellPerPass) {
    const Cell3 shapes[] = {{7, 1, 1}, {5, 4, 3}};
    for (const Cell3& dims : shapes) {
        for (const bool backwards : {false, true}) {
            PeriodicPass box(dims);
            box.start();
            const std::size_t slots = 27u * box.cells().size();
            for (int parity = 0; parity < 2; ++parity) {
                box.pass(parity, backwards);
                ASSERT_EQ(box.reads().size(), slots);
                ASSERT_EQ(box.writes().size(), slots);
                for (const auto& [slot, n] : box.reads()) ASSERT_EQ(n, 1) << "read " << slot.first;
                for (const auto& [slot, n] : box.writes()) ASSERT_EQ(n, 1) << "write " << slot.first;
            }
            // The start state left each cell; passes 0 and 1 moved it one cell each, and the next
            // pass (parity 0) pulls it from one cell further: what left c − 3 e_q at the start.
            for (const Cell3& c : box.cells()) {
                for (int q = 0; q < 27; ++q) {
                    const float expected = box.tag(q, box.wrap(plus(c, q, -3)));
                    ASSERT_EQ(box.pull(0, q, c), expected) << dims[0] << " q " << q;
                }
            }
        }
    }
}

TEST(BaseStorage, OnePassMovesOneCellAndPostPrevReadsTheCellsOwnOutput) {
    const Cell3 dims{6, 6, 6};
    BaseLevelReference level(dims);
    const Cell3 c{2, 3, 3};
    for (int parity = 0; parity < 2; ++parity) {
        for (int q = 1; q < 27; ++q) {
            const float v = d3q27_weight(q) + float(q) / 32768.0f;
            // What c stores in a pass of the other parity is what c + e_q pulls in this one and
            // what post_prev of c reads.
            level.store(1 - parity, q, c, v);
            EXPECT_EQ(level.pull(parity, q, plus(c, q, 1)), v) << parity << " " << q;
            EXPECT_EQ(level.post_prev(parity, q, c), v) << parity << " " << q;
            level.set_post(parity, q, c, v + 1.0f / 32768.0f);
            EXPECT_EQ(level.pull(parity, q, plus(c, q, 1)), v + 1.0f / 32768.0f);
        }
    }
}

}  // namespace
}  // namespace kestrum
