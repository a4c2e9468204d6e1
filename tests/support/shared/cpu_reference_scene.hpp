#pragma once
// Small levels for the CPU reference step: its tests build them cell by cell, its
// benchmark builds a channel with a block in it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "lbm/cpu_reference.hpp"

namespace kestrum::test {

struct Scene {
    GridDims dims;
    std::vector<std::uint32_t> mask;
    std::vector<std::uint8_t> solid;
    std::vector<float> fractions;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> normals;
    std::vector<D3q19Populations> populations;
    std::vector<PackedField> fields;
    bool symmetry = false;
    bool floor = false;

    std::size_t index(std::int64_t x, std::int64_t y, std::int64_t z) const {
        return static_cast<std::size_t>(x + dims.nx * (y + std::int64_t{dims.ny} * z));
    }

    CpuReferenceInputs inputs() const;
    void advance(const CpuReferenceOutputs& out);
};

using Predicate = std::function<bool(int, int, int)>;

// Solid cells from the predicate; every fluid cell with a solid among its 26 neighbours
// is numbered as a boundary record with made-up link fractions and a normal pointing away
// from its solid neighbours. Air at rest everywhere.
Scene make_scene(GridDims dims, const Predicate& is_solid);

// Every fluid cell at the equilibrium of the given velocity and unit density.
void set_flow(Scene& s, const std::function<Vec3f(int, int, int)>& velocity);

}  // namespace kestrum::test
