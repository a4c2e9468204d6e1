#pragma once
// The lattice directions shared by the geometry passes and the solver.
#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrum {

// The 27 lattice directions: 0 to 18 in the D3Q19 storage order (rest, the six axis
// directions, the twelve edge diagonals), then the eight corners. Opposite directions are
// the pairs (2k - 1, 2k).
inline constexpr std::array<std::array<int, 3>, 27> D3q27Directions{{
    {0, 0, 0},  {1, 0, 0},   {-1, 0, 0},  {0, 1, 0},   {0, -1, 0}, {0, 0, 1},   {0, 0, -1},
    {1, 1, 0},  {-1, -1, 0}, {1, -1, 0},  {-1, 1, 0},  {1, 0, 1},  {-1, 0, -1}, {1, 0, -1},
    {-1, 0, 1}, {0, 1, 1},   {0, -1, -1}, {0, 1, -1},  {0, -1, 1}, {1, 1, 1},   {-1, -1, -1},
    {1, 1, -1}, {-1, -1, 1}, {1, -1, 1},  {-1, 1, -1}, {-1, 1, 1}, {1, -1, -1},
}};

// The direction whose vector is q's with its components multiplied by `flip` (each 1 or -1):
// q seen in a mirror.
constexpr int d3q27_mirror(int q, const std::array<int, 3>& flip) {
    const auto& e = D3q27Directions[static_cast<std::size_t>(q)];
    const std::array<int, 3> m{e[0] * flip[0], e[1] * flip[1], e[2] * flip[2]};
    for (std::size_t r = 0; r < D3q27Directions.size(); ++r) {
        if (D3q27Directions[r] == m) return static_cast<int>(r);
    }
    return q;
}

// The first n directions as 8-bit vectors (n = 19 gives the D3Q19 set).
template <std::size_t N>
constexpr std::array<std::array<std::int8_t, 3>, N> d3q27_head() {
    static_assert(N <= 27);
    std::array<std::array<std::int8_t, 3>, N> head{};
    for (std::size_t q = 0; q < N; ++q)
        for (std::size_t a = 0; a < 3; ++a) head[q][a] = static_cast<std::int8_t>(D3q27Directions[q][a]);
    return head;
}

}  // namespace kestrum
