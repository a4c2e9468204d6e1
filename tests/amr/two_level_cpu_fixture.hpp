#pragma once
// A parent level with one refined box, stepped entirely on the CPU: the CPU step of each
// level and the CPU transfer reference in the order of the multi-level level step (save,
// parent step, then per fine sub-step explode, fine step, collect; gather and restrict).
// No solid cells: the flow is set up from a field function of the position in coarse cells.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "amr/fast_refinement.hpp"
#include "lbm/cpu_reference.hpp"
#include "lbm/d3q19.hpp"

namespace kestrum::test {

// (u_x, u_y, u_z, ρ) at a position given in coarse cells from the parent grid's corner.
using FlowAt = std::function<std::array<float, 4>(double x, double y, double z)>;

struct TwoLevelSetup {
    GridDims parent{14, 10, 10};
    std::array<std::uint32_t, 3> lo{5, 3, 3};
    GridDims size{4, 4, 4};
    float inflow = 0.06f;
    std::uint8_t closed = 0;
    double tau_coarse = 0.52;
    bool mid = false;
};

struct CpuLevel {
    FastLevelState state;
    std::vector<std::uint32_t> mask;  // 0 fluid everywhere
    std::vector<std::uint8_t> solid;
    std::vector<std::uint32_t> skip;  // 1: covered by the finer level
    double tau = 0.5;
    float sponge = 2.0f;
    std::uint8_t closed = 0;
    bool fine = false;
};

inline std::array<double, 3> cell_position(const FastRefinementCell& c, const FastRefinementLayout& l, bool fine) {
    if (!fine) return {c[0] + 0.5, c[1] + 0.5, c[2] + 0.5};
    std::array<double, 3> p{};
    for (int a = 0; a < 3; ++a) p[a] = l.box_lo[a] + (c[a] - (1 - l.face_flags[a]) + 0.5) / 2.0;
    return p;
}

// A level without solid cells at the flow's equilibrium; `position` maps a cell to coarse cells.
template <class Position>
CpuLevel fluid_level(const GridDims& dims, float inflow, const FlowAt& flow, Position&& position) {
    std::vector<std::array<float, 4>> fields(dims.cells());
    for (std::uint64_t i = 0; i < dims.cells(); ++i) {
        const auto p = position(unravel_cell_index(i, dims.nx, dims.ny));
        fields[i] = flow(p[0], p[1], p[2]);
    }
    CpuLevel level;
    level.solid.assign(dims.cells(), 0);
    level.mask.assign(dims.cells(), 0);
    auto state = fast_refinement_build_step(dims, level.solid, inflow, fields);
    if (!state) throw std::runtime_error("two-level fixture: a field does not pack");
    level.state = std::move(*state);
    level.skip.assign(dims.cells(), 0);
    return level;
}

inline double fine_tau(const TwoLevelSetup& setup) { return 0.5 + 2.0 * (setup.tau_coarse - 0.5); }

inline CpuLevel make_cpu_level(const GridDims& dims, const FastRefinementLayout& layout, bool fine,
                               const TwoLevelSetup& setup, const FlowAt& flow) {
    CpuLevel level = fluid_level(dims, setup.inflow, flow,
                                 [&](const FastRefinementCell& c) { return cell_position(c, layout, fine); });
    level.fine = fine;
    level.tau = fine ? fine_tau(setup) : setup.tau_coarse;
    level.sponge = fine ? 2.0f : 4.0f;
    level.closed = fine ? 0 : setup.closed;
    if (!fine) level.skip = fast_refinement_covered_table(layout);
    return level;
}

// One CPU step of a level: every computed cell's populations at the new parity and its field.
inline void cpu_level_step(CpuLevel& level, const TwoLevelSetup& setup) {
    FastLevelState& s = level.state;
    const std::uint64_t n = s.dims.cells();
    const std::uint32_t read = 1u - static_cast<std::uint32_t>(s.parity % 2);
    std::vector<D3q19Populations> pops(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto c = unravel_cell_index(i, s.dims.nx, s.dims.ny);
        for (std::size_t q = 0; q < 19; ++q)
            pops[i][q] = decode_population(q, s.populations[refinement_cell_index(c, s.dims, q, read)]);
    }
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> normals(n, {0u, 0u});
    CpuReferenceInputs in;
    in.dims = s.dims;
    in.geometry = {level.mask, level.solid, {}, normals, false, false};
    in.populations = pops;
    in.fields = s.fields;
    in.tau0 = level.tau;
    in.inflow_speed = setup.inflow;
    in.mid = setup.mid;
    in.closed_tunnel = level.closed;
    in.sponge_width = level.sponge;
    in.skip = std::span<const std::uint32_t>(level.skip);
    if (setup.mid && level.fine) in.face_scale = FaceScaleSetting{true, false, false};
    auto out = run_cpu_reference_threads(in);
    if (!out) throw std::runtime_error("two-level fixture: CPU step: " + out.error());
    const std::uint32_t write = 1u - static_cast<std::uint32_t>((s.parity + 1) % 2);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (level.skip[i] != 0) continue;
        const auto c = unravel_cell_index(i, s.dims.nx, s.dims.ny);
        for (std::size_t q = 0; q < 19; ++q)
            s.populations[refinement_cell_index(c, s.dims, q, write)] = encode_population(q, out->populations[i][q]);
        s.fields[i] = out->fields[i];
    }
    s.parity += 1;
}

// The whole parent grid at the fine cell, for comparison: twice the cells per axis, the fine
// relaxation time, the parent's tunnel faces.
inline CpuLevel make_single_fine_grid(const TwoLevelSetup& setup, const FlowAt& flow) {
    const GridDims dims{2 * setup.parent.nx, 2 * setup.parent.ny, 2 * setup.parent.nz};
    CpuLevel level = fluid_level(dims, setup.inflow, flow, [](const FastRefinementCell& c) {
        return std::array<double, 3>{(c[0] + 0.5) / 2.0, (c[1] + 0.5) / 2.0, (c[2] + 0.5) / 2.0};
    });
    level.tau = fine_tau(setup);
    level.sponge = 8.0f;
    level.closed = setup.closed;
    return level;
}

// Density and velocity of a cell from its post-collision populations.
inline std::array<double, 4> cell_moments(const D3q19Populations& f) {
    double rho = 0.0, mx = 0.0, my = 0.0, mz = 0.0;
    for (std::size_t q = 0; q < 19; ++q) {
        rho += f[q];
        mx += f[q] * D3q19Directions::vectors[q][0];
        my += f[q] * D3q19Directions::vectors[q][1];
        mz += f[q] * D3q19Directions::vectors[q][2];
    }
    return {mx / rho, my / rho, mz / rho, rho};
}

struct TwoLevelCpu {
    TwoLevelSetup setup;
    FastRefinementLayout layout;
    FastRefinementReference ref;
    CpuLevel parent;
    CpuLevel fine;
    std::vector<std::uint32_t> halo;

    TwoLevelCpu(const TwoLevelSetup& s, const FlowAt& flow) : setup(s) {
        layout.parent_dims = s.parent;
        layout.box_lo = s.lo;
        layout.box_size = s.size;
        layout.fine_dims = {2 * s.size.nx + 2, 2 * s.size.ny + 2, 2 * s.size.nz + 2};
        if (!validate_fast_refinement_layout(layout)) throw std::runtime_error("two-level fixture: layout");
        ref = make_fast_refinement_reference(layout, FloorKind::none);
        parent = make_cpu_level(s.parent, layout, false, s, flow);
        fine = make_cpu_level(layout.fine_dims, layout, true, s, flow);
        halo = fast_refinement_halo_table(layout);
    }

    void expect_ok(std::expected<void, FastRefinementError> done) {
        if (!done) throw std::runtime_error(std::string("two-level fixture: ") + std::string(message(done.error())));
    }

    void coarse_step() {
        expect_ok(fast_refinement_save_e(ref, parent.state));
        cpu_level_step(parent, setup);
        for (std::uint32_t k = 0; k < 2; ++k) {
            expect_ok(fast_refinement_explode(ref, fine.state));
            cpu_level_step(fine, setup);
            expect_ok(fast_refinement_collect(ref, fine.state, k));
        }
        expect_ok(fast_refinement_gather(ref, fine.state));
        expect_ok(fast_refinement_restrict_c(ref, parent.state, true));
    }

    // Decoded post-collision populations of a cell at the level's current parity.
    static D3q19Populations populations(const CpuLevel& level, const FastRefinementCell& c) {
        const FastLevelState& s = level.state;
        const std::uint32_t read = 1u - static_cast<std::uint32_t>(s.parity % 2);
        D3q19Populations f{};
        for (std::size_t q = 0; q < 19; ++q)
            f[q] = decode_population(q, s.populations[refinement_cell_index(c, s.dims, q, read)]);
        return f;
    }

    // Calls body(level, cell, position) for every cell the model computes: the parent's
    // uncovered cells and the fine level's cells inside the box.
    template <class F>
    void for_each_computed(F&& body) const {
        for (const CpuLevel* level : {&parent, &fine}) {
            const GridDims& d = level->state.dims;
            for (std::uint64_t i = 0; i < d.cells(); ++i) {
                if (level->skip[i] != 0 || (level->fine && halo[i] != 0)) continue;
                const auto c = unravel_cell_index(i, d.nx, d.ny);
                body(*level, c, cell_position(c, layout, level->fine));
            }
        }
    }

    // The fine posts that left the fine interior in the first sub-step and reach the parent
    // only with the restrict of this coarse step, in fine-cell volumes.
    double in_transit() const {
        double total = 0.0;
        const std::uint64_t n = shell_size(layout.fine_dims);
        for (std::uint64_t s = 0; s < n; ++s)
            for (std::size_t q = 1; q < 19; ++q) total += ref.collected[s * 38 + 19 + q];
        return total;
    }

    // Mass in fine-cell volumes: a parent cell holds eight.
    double mass() const {
        double total = 0.0;
        for_each_computed([&](const CpuLevel& level, const FastRefinementCell& c, const std::array<double, 3>&) {
            double rho = 0.0;
            for (const float f : populations(level, c)) rho += f;
            total += level.fine ? rho : 8.0 * rho;
        });
        return total;
    }
};

}  // namespace kestrum::test
