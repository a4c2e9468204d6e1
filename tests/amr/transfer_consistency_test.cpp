// Consistency of the coarse-fine coupling on the CPU: the CPU step of each level with the
// CPU transfer reference between them, in the level step's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "two_level_cpu_fixture.hpp"

namespace kestrum {
namespace {

using test::TwoLevelCpu;
using test::TwoLevelSetup;

struct UniformCase {
    const char* name;
    std::uint8_t closed;
    bool mid;
};

// A flow at the inflow state everywhere stays there: any drift is a coupling fault.
TEST(TransferConsistency, UniformFlowStaysUniform) {
    const UniformCase cases[] = {{"free flight Fast", 0, false},
                                 {"free flight Mid", 0, true},
                                 {"closed tunnel Fast", 1, false},
                                 {"closed tunnel Mid", 1, true}};
    for (const UniformCase& c : cases) {
        TwoLevelSetup setup;
        setup.closed = c.closed;
        setup.mid = c.mid;
        const float u = setup.inflow;
        TwoLevelCpu model(setup, [u](double, double, double) { return std::array<float, 4>{u, 0.0f, 0.0f, 1.0f}; });
        const D3q19Populations feq = d3q19_equilibrium(1.0f, {u, 0.0f, 0.0f});
        for (int step = 0; step < 6; ++step) model.coarse_step();
        // Largest drift of the fine level, of the parent without its outlet plane, of the outlet.
        std::array<float, 3> worst{};
        model.for_each_computed([&](const test::CpuLevel& level, const FastRefinementCell& cell,
                                    const std::array<double, 3>&) {
            const D3q19Populations f = TwoLevelCpu::populations(level, cell);
            const std::size_t at = level.fine ? 0 : cell[0] + 1 < static_cast<int>(setup.parent.nx) ? 1 : 2;
            for (std::size_t q = 0; q < 19; ++q) worst[at] = std::max(worst[at], std::fabs(f[q] - feq[q]));
        });
        std::printf("%s: largest drift fine %.3g, parent %.3g, outlet %.3g\n", c.name, worst[0], worst[1], worst[2]);
        // One code step of the larger populations is 7.6e-6; a misplaced population of this
        // flow moves a value by 1e-3 or more.
        EXPECT_LT(worst[0], 8e-6f) << c.name;
        EXPECT_LT(worst[1], 8e-6f) << c.name;
        EXPECT_LT(worst[2], 1.6e-5f) << c.name;
    }
}

// A density bump centred in the box of a closed tunnel at rest: its waves cross the box
// faces many times but reach no open face within the run. The mass counts a parent cell as
// eight fine cells, plus what left the fine interior in the first sub-step and reaches the
// parent only in the next parent step. The first step is left out of the balance: it hands
// the parent the box cells' initial outgoing populations, which the fine level never sent.
TEST(TransferConsistency, MassStaysWithinTheBoxEdgeDefect) {
    for (const bool mid : {false, true}) {
        TwoLevelSetup setup;
        setup.parent = {32, 12, 12};
        setup.lo = {14, 4, 4};
        setup.size = {4, 4, 4};
        setup.inflow = 0.0f;
        setup.closed = 1;
        setup.mid = mid;
        constexpr double kBump = 0.02;
        const auto bump = [](double x, double y, double z) {
            const double r2 = (x - 15.3) * (x - 15.3) + (y - 6.2) * (y - 6.2) + (z - 5.7) * (z - 5.7);
            return std::array<float, 4>{0.0f, 0.0f, 0.0f, static_cast<float>(1.0 + kBump * std::exp(-r2 / 2.0))};
        };
        // The bump's own mass in fine cells: 8 · kBump · (2π)^(3/2).
        const double bump_mass = 8.0 * kBump * std::pow(2.0 * std::acos(-1.0), 1.5);
        TwoLevelCpu model(setup, bump);
        model.coarse_step();
        const double start = model.mass() + model.in_transit();
        double worst = 0.0;
        for (int step = 1; step < 16; ++step) {
            model.coarse_step();
            worst = std::max(worst, std::fabs(model.mass() + model.in_transit() - start));
        }
        std::printf("%s: mass %.4f, largest change %.3g (%.2f %% of the bump's %.3f)\n", mid ? "Mid" : "Fast", start,
                    worst, 100.0 * worst / bump_mass, bump_mass);
        // Diagonal populations at the box edges cross in unequal numbers each way (the fine
        // edge layer passes four more a parent layer and step than the parent ring, and takes
        // back four fewer), so mass is kept only up to the bump's differences there: a few
        // per cent of the bump over the run. A transfer that lost or doubled a face's flux
        // would move the mass by several times the bump.
        EXPECT_LT(worst, 0.06 * bump_mass);
    }
}

// The lower-face stress Pxy of a cell's post-collision populations, about its own velocity.
double shear_stress(const D3q19Populations& f) {
    const auto m = test::cell_moments(f);
    double p = 0.0;
    for (std::size_t q = 0; q < 19; ++q) p += f[q] * D3q19Directions::vectors[q][0] * D3q19Directions::vectors[q][1];
    return p - m[3] * m[0] * m[1];
}

// A wake-like shear layer u_x(y) whose steepest part lies on the box's lower face, against the
// whole tunnel at the fine cell after the same time: the velocity and the shear stress of the
// fine cells across the box (its middle column) follow the fine grid's. Fast and Mid, at a
// relaxation time near 1/2, as the runs have, and at a viscous one (fine level above 1,
// parent below): the copied post-collision populations are not rescaled between levels.
TEST(TransferConsistency, ShearLayerCrossesTheBoxFaceLikeOnTheFineGrid) {
    struct ShearCase {
        bool mid;
        double tau;
    };
    for (const auto [mid, tau] : {ShearCase{false, 0.52}, ShearCase{false, 0.8}, ShearCase{true, 0.52},
                                  ShearCase{true, 0.8}}) {
        TwoLevelSetup setup;
        setup.mid = mid;
        setup.parent = {16, 12, 10};
        setup.lo = {5, 3, 3};
        setup.size = {6, 6, 4};
        setup.tau_coarse = tau;
        const float u = setup.inflow;
        constexpr double kDeficit = 0.5;  // of the inflow speed, at the layer's centre y = 4
        const auto layer = [u](double, double y, double) {
            const double deficit = kDeficit * std::exp(-(y - 4.0) * (y - 4.0) / 2.0);
            return std::array<float, 4>{static_cast<float>(u * (1.0 - deficit)), 0.0f, 0.0f, 1.0f};
        };
        TwoLevelCpu model(setup, layer);
        test::CpuLevel single = test::make_single_fine_grid(setup, layer);
        for (int step = 0; step < 8; ++step) {
            model.coarse_step();
            test::cpu_level_step(single, setup);
            test::cpu_level_step(single, setup);
        }
        const auto& l = model.layout;
        double worst_u = 0.0, worst_stress = 0.0, largest_stress = 0.0;
        for (std::int32_t fy = 1; fy + 1 < static_cast<std::int32_t>(l.fine_dims.ny); ++fy) {
            const FastRefinementCell fine{static_cast<std::int32_t>(l.fine_dims.nx / 2), fy,
                                          static_cast<std::int32_t>(l.fine_dims.nz / 2)};
            FastRefinementCell same;
            for (int a = 0; a < 3; ++a) same[a] = static_cast<std::int32_t>(2 * l.box_lo[a]) + fine[a] - 1;
            const auto a = TwoLevelCpu::populations(model.fine, fine);
            const auto b = TwoLevelCpu::populations(single, same);
            worst_u = std::max(worst_u, std::fabs(test::cell_moments(a)[0] - test::cell_moments(b)[0]));
            worst_stress = std::max(worst_stress, std::fabs(shear_stress(a) - shear_stress(b)));
            largest_stress = std::max(largest_stress, std::fabs(shear_stress(b)));
        }
        const double deficit = kDeficit * u;
        std::printf("%s, tau %.2f: velocity off by %.2f %% of the deficit, stress by %.2f %% of its largest\n",
                    mid ? "Mid" : "Fast", tau,
                    100.0 * worst_u / deficit, 100.0 * worst_stress / largest_stress);
        // Measured: 1.4 to 1.8 % in velocity, 2.9 to 9.0 % in stress (Mid's fine level doubles
        // its filter scale toward the box faces, the single grid does not).
        EXPECT_LT(worst_u, 0.03 * deficit) << (mid ? "Mid " : "Fast ") << tau;
        EXPECT_LT(worst_stress, 0.12 * largest_stress) << (mid ? "Mid " : "Fast ") << tau;
    }
}

}  // namespace
}  // namespace kestrum
