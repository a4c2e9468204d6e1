// The wall treatment of the kernels a production run steps: a small single-grid model (a
// block in the cube tunnel's grid, link fractions on both sides of 1/2, a flow whose velocity
// and density vary from cell to cell) is built and stepped once through the solver's batch
// step, Fast (lean family) and Mid (base family), and every interior cell's new field and
// every boundary record's momentum exchange are compared with the same step computed here
// from the CPU wall operators: interpolated bounce-back on each link, for Mid the wall
// velocity from the log law with its moving-wall correction and the wall-cell correction
// that relaxes linked populations towards the previous equilibrium without adding mass or
// tangential momentum. The outlet face is checked the same way: every cell of it must take its
// step (a face left out of the step would stand still and reflect the wake).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "amr/single_grid_model.hpp"
#include "cube_run_fixture.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/d3q19_model_step.hpp"
#include "lbm/wall_cell.hpp"
#include "lbm/wall_kinematics.hpp"
#include "shared/cpu_reference_scene.hpp"
#include "shared_gpu_fixture.hpp"

namespace kestrum {
namespace {

using Dirs = D3q19Directions;

// Fields come back as binary16; a few units in the last place of a 0.05 speed.
constexpr float kFieldTolerance = 1e-4f;
constexpr float kExchangeTolerance = 3e-5f;
constexpr float kInflow = 0.05f;

struct Cell {
    int x = 0, y = 0, z = 0;
};

Cell add(Cell c, const std::array<std::int8_t, 3>& e, int sign) {
    return {c.x + sign * e[0], c.y + sign * e[1], c.z + sign * e[2]};
}

// The model's grid with a body of solid cells; every fluid cell next to it is a boundary
// record with link fractions between 0.05 and 0.95, stored as the link bytes hold them.
struct WallLevel {
    test::Scene scene;
    LevelGeometry level;
    std::uint32_t records = 0;

    bool inside(Cell c) const {
        return c.x >= 0 && c.y >= 0 && c.z >= 0 && c.x < static_cast<int>(scene.dims.nx) &&
               c.y < static_cast<int>(scene.dims.ny) && c.z < static_cast<int>(scene.dims.nz);
    }
    std::size_t at(Cell c) const { return scene.index(c.x, c.y, c.z); }
    bool solid(Cell c) const { return inside(c) && scene.solid[at(c)] != 0; }
};

WallLevel wall_level(GridDims dims) {
    WallLevel w;
    // A block with a ledge in front of its foot: the cells in the inner corner between them have
    // links from two faces, which do not lie in one plane, so the wall-cell correction moves
    // their momentum along the normal as well; on a flat face it only reshuffles populations.
    w.scene = test::make_scene(dims, [](int x, int y, int z) {
        const bool block = x >= 8 && x <= 9 && y >= 4 && y <= 8;
        const bool ledge = x >= 5 && x <= 9 && y >= 4 && y <= 5;
        return z >= 4 && z <= 8 && (block || ledge);
    });
    const test::Scene& s = w.scene;
    for (const std::uint32_t m : s.mask) w.records = std::max(w.records, m >= 2 ? m - 1 : 0u);
    w.level.mask = s.mask;
    w.level.solid = s.solid;
    w.level.cell_normal = s.normals;
    w.level.solid_count = static_cast<std::uint64_t>(std::count(s.solid.begin(), s.solid.end(), 1));
    w.level.boundary_count = w.records;
    // The GPU reads link byte b as (b + 0.5) / 256: the fractions are rounded to that grid.
    w.level.link_fractions.resize(27 * std::size_t{w.records});
    w.level.links.assign(7 * std::size_t{w.records}, 0u);
    for (std::uint32_t r = 0; r < w.records; ++r)
        for (std::uint32_t q = 0; q < 27; ++q) {
            const float f = s.fractions[27 * r + q];
            const auto byte = static_cast<std::uint32_t>(std::clamp(std::floor(f * 256.0f), 0.0f, 255.0f));
            w.level.link_fractions[27 * r + q] = (static_cast<float>(byte) + 0.5f) / 256.0f;
            w.level.links[7 * r + q / 4] |= byte << (8 * (q % 4));
        }
    w.scene.fractions = w.level.link_fractions;
    return w;
}

FlowRecord flow_at(int x, int y, int z) {
    return {static_cast<float>(kInflow + 0.02 * std::sin(0.9 * x + 0.4 * y)),
            static_cast<float>(0.015 * std::cos(0.7 * y + 0.5 * z)),
            static_cast<float>(0.012 * std::sin(0.6 * z + 0.8 * x)),
            static_cast<float>(1.0 + 0.01 * std::cos(0.5 * x + 0.3 * y + 0.7 * z))};
}

VelocityDensity varied_flow(const WallLevel& w) {
    VelocityDensity flow;
    flow.inflow_speed = kInflow;
    std::vector<FlowRecord> records;
    const GridDims d = w.scene.dims;
    for (int z = 0; z < static_cast<int>(d.nz); ++z)
        for (int y = 0; y < static_cast<int>(d.ny); ++y)
            for (int x = 0; x < static_cast<int>(d.nx); ++x) records.push_back(flow_at(x, y, z));
    flow.fields.push_back(std::move(records));
    flow.solid.push_back(w.scene.solid);
    return flow;
}

// The model's populations as the post values each cell sent at the last step (the code
// arrangement after a step of parity p swaps opposite pairs), and its packed fields.
struct FlowState {
    std::vector<D3q19Populations> post;
    std::vector<PackedField> fields;
};

std::vector<std::byte> bytes_of(const gpu::Device& device, const gpu::Buffer& buffer) {
    const std::vector<std::uint32_t> words = test::read_words(device, buffer);
    std::vector<std::byte> bytes(4 * words.size());
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

FlowState read_state(const D3q19Model& m, const gpu::Buffer& fields, std::uint32_t parity) {
    std::vector<std::byte> device_bytes;
    for (const gpu::Buffer& buffer : m.buffers.populations.buffers) {
        const std::vector<std::byte> part = bytes_of(m.device, buffer);
        device_bytes.insert(device_bytes.end(), part.begin(), part.end());
    }
    const std::vector<std::byte> half = readback_populations_as_half(m.device, device_bytes);
    std::vector<std::uint16_t> codes(half.size() / 2);
    std::memcpy(codes.data(), half.data(), 2 * codes.size());
    FlowState state;
    state.post.resize(m.cells);
    for (std::uint64_t i = 0; i < m.cells; ++i)
        for (std::size_t q = 0; q < Dirs::count; ++q) {
            std::uint64_t at = i;
            const auto& e = Dirs::vectors[q];
            if (q % 2 == 1)
                at = m.stride * (q + parity) +
                     wrapped_neighbour_index(m.dims.nx, m.dims.ny, m.dims.nz, i, e[0], e[1], e[2]);
            else if (q != 0)
                at = m.stride * (q - parity) + i;
            state.post[i][q] = decode_population(q, codes.at(at));
        }
    const std::vector<std::byte> field_bytes = bytes_of(m.device, fields);
    state.fields.resize(m.cells);
    std::memcpy(state.fields.data(), field_bytes.data(), 8 * m.cells);
    return state;
}

// ---- the step of one cell, from the CPU wall operators -----------------------------------------

struct WallStep {
    D3q19Populations values{};
    Vec3f exchange{};
    std::uint32_t links = 0;
    float correction = 0.0f;  // the largest population change of the wall-cell correction
    float turn = 0.0f;        // the length of the momentum the correction adds (links off one plane)
};

void add_exchange(Vec3f& exchange, std::size_t q, float amount) {
    for (int a = 0; a < 3; ++a) exchange[a] -= amount * static_cast<float>(Dirs::vectors[q][a]);
}

float dot(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3f normalised(Vec3f v) {
    const float len = std::sqrt(dot(v, v));
    return {v[0] / len, v[1] / len, v[2] / len};
}

float along(std::size_t q, const Vec3f& v) {
    const auto& e = Dirs::vectors[q];
    return static_cast<float>(e[0]) * v[0] + static_cast<float>(e[1]) * v[1] + static_cast<float>(e[2]) * v[2];
}

// Streaming with interpolated bounce-back on every body link: a link of fraction d ≥ 1/2
// mixes the bounced population with the cell's own post value of the link direction, a
// shorter one with the neighbour's opposite post value across the cell.
WallStep pull(const WallLevel& w, const FlowState& s, Cell c) {
    WallStep step;
    const std::size_t i = w.at(c);
    const std::uint32_t mask = w.scene.mask[i];
    for (std::size_t q = 0; q < Dirs::count; ++q) {
        const Cell source = add(c, Dirs::vectors[q], -1);
        if (q == 0 || mask < 2 || !w.solid(source)) {
            step.values[q] = s.post[w.at(source)][q];
            continue;
        }
        const Cell away = add(c, Dirs::vectors[q], 1);
        const bool open = w.inside(away) && !w.solid(away);
        const float d = open ? std::clamp(w.scene.fractions[27 * (mask - 2) + q], 0.001f, 1.0f) : 0.5f;
        const float o = s.post[i][Dirs::opposite[q]];
        const float value = d >= 0.5f ? (o + (2.0f * d - 1.0f) * s.post[i][q]) / (2.0f * d)
                                      : 2.0f * d * o + (1.0f - 2.0f * d) * s.post[w.at(away)][Dirs::opposite[q]];
        step.values[q] = value;
        step.links |= 1u << q;
        add_exchange(step.exchange, q, value + o - 2.0f * Dirs::weights[q]);
    }
    return step;
}

D3q19Populations distances_of(const WallLevel& w, Cell c, std::uint32_t links) {
    D3q19Populations d{};
    d.fill(0.5f);
    const std::uint32_t mask = w.scene.mask[w.at(c)];
    for (std::size_t q = 1; q < Dirs::count; ++q) {
        if (!(links & (1u << q))) continue;
        const Cell away = add(c, Dirs::vectors[q], 1);
        if (w.inside(away) && !w.solid(away))
            d[q] = std::clamp(w.scene.fractions[27 * (mask - 2) + q], 0.001f, 1.0f);
    }
    return d;
}

// The wall moves at the log-law velocity of the cell's previous velocity along the wall;
// its momentum goes into every link.
void moving_wall(const WallLevel& w, const FlowState& s, Cell c, float nu, WallStep& step) {
    const std::size_t i = w.at(c);
    const std::uint32_t word = w.scene.normals[i].first;
    const MacroField previous = *unpack_macro_field(s.fields[i]);
    const auto tangent = cpu_wall_tangent({previous.ux, previous.uy, previous.uz}, word);
    ASSERT_TRUE(tangent.has_value());
    std::uint32_t solid_bits = 0;
    for (std::size_t q = 1; q < Dirs::count; ++q)
        if (w.solid(add(c, Dirs::vectors[q], 1))) solid_bits |= 1u << q;
    const std::span<const float, 27> fractions(w.scene.fractions.data() + 27 * (w.scene.mask[i] - 2), 27);
    const auto y = cpu_projected_wall_distance(word, solid_bits, fractions);
    ASSERT_TRUE(y.has_value());
    const auto v = cpu_log_wall_velocity(*tangent, nu, kInflow, *y);
    ASSERT_TRUE(v.has_value());
    const auto wall = cpu_d3q19_wall(step.values, distances_of(w, c, step.links), step.links, *v, true);
    ASSERT_TRUE(wall.has_value()) << wall.error();
    step.values = wall->populations;
    for (int a = 0; a < 3; ++a) step.exchange[a] += wall->impulse[a];
}

// Linked populations relax by 0.05 towards the equilibrium of the previous field; the part
// of that change that would add mass or momentum along the wall (a weighted fit on 1, e·t
// and e·b) is taken out, and the rest is scaled so that no population turns negative.
void wall_cell_correction(const WallLevel& w, const FlowState& s, Cell c, WallStep& step) {
    const std::size_t i = w.at(c);
    const auto decoded = decode_normal_word(w.scene.normals[i].first);
    const Vec3f raw{decoded[0], decoded[1], decoded[2]};
    if (step.links == 0 || dot(raw, raw) < 0.25f || decoded[3] > 0.5f) return;
    const Vec3f n = normalised(raw);
    const Vec3f t = std::abs(n[2]) < 0.9f ? normalised({-n[1], n[0], 0.0f}) : normalised({0.0f, -n[2], n[1]});
    const Vec3f b{n[1] * t[2] - n[2] * t[1], n[2] * t[0] - n[0] * t[2], n[0] * t[1] - n[1] * t[0]};
    const MacroField previous = *unpack_macro_field(s.fields[i]);
    const D3q19Populations feq = d3q19_equilibrium(previous.density, {previous.ux, previous.uy, previous.uz});

    std::array<double, 19> r{};
    std::array<std::array<double, 3>, 19> basis{};
    std::array<std::array<double, 3>, 3> m{};
    std::array<double, 3> rhs{};
    for (std::size_t q = 1; q < Dirs::count; ++q) {
        if (!(step.links & (1u << q))) continue;
        r[q] = 0.05 * (feq[q] - step.values[q]);
        basis[q] = {1.0, along(q, t), along(q, b)};
        for (int a = 0; a < 3; ++a) {
            rhs[a] += r[q] * basis[q][a];
            for (int k = 0; k < 3; ++k) m[a][k] += Dirs::weights[q] * basis[q][a] * basis[q][k];
        }
    }
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!(det > 1e-10 * m[0][0] * m[1][1] * m[2][2])) return;
    // λ = M⁻¹ rhs by Cramer's rule.
    std::array<double, 3> lambda{};
    for (int col = 0; col < 3; ++col) {
        auto mc = m;
        for (int row = 0; row < 3; ++row) mc[row][col] = rhs[row];
        lambda[col] = (mc[0][0] * (mc[1][1] * mc[2][2] - mc[1][2] * mc[2][1]) -
                       mc[0][1] * (mc[1][0] * mc[2][2] - mc[1][2] * mc[2][0]) +
                       mc[0][2] * (mc[1][0] * mc[2][1] - mc[1][1] * mc[2][0])) /
                      det;
    }
    double scale = 1.0;
    for (std::size_t q = 1; q < Dirs::count; ++q) {
        if (!(step.links & (1u << q))) continue;
        r[q] -= Dirs::weights[q] * (lambda[0] * basis[q][0] + lambda[1] * basis[q][1] + lambda[2] * basis[q][2]);
        if (r[q] < 0.0) scale = std::min(scale, 0.99 * std::max<double>(step.values[q], 0.0) / -r[q]);
    }
    Vec3f added{};
    for (std::size_t q = 1; q < Dirs::count; ++q) {
        if (!(step.links & (1u << q))) continue;
        const auto change = static_cast<float>(scale * r[q]);
        step.values[q] += change;
        add_exchange(step.exchange, q, change);
        add_exchange(added, q, -change);
        step.correction = std::max(step.correction, std::abs(change));
    }
    step.turn = std::sqrt(dot(added, added));
}

MacroField moments(const D3q19Populations& f) {
    double rho = 0.0;
    std::array<double, 3> m{};
    for (std::size_t q = 0; q < Dirs::count; ++q) {
        rho += f[q];
        for (int a = 0; a < 3; ++a) m[a] += f[q] * Dirs::vectors[q][a];
    }
    return {static_cast<float>(m[0] / rho), static_cast<float>(m[1] / rho), static_cast<float>(m[2] / rho),
            static_cast<float>(rho)};
}

// A cell of the outlet face x = nx - 1 off the other faces. The five populations arriving from
// beyond the grid are not streamed: Fast takes the inflow equilibrium for them and counts the
// cell at density 1; Mid extrapolates them from the previous field (ρ_p, u_p) of the cell
// upstream, f_q = feq_q(ρ_p, u_p) + f_q̄ - feq_q̄(ρ_p, u_p).
MacroField outlet_field(const WallLevel& w, const FlowState& s, Cell c, bool mid, float inflow) {
    D3q19Populations f{};
    std::vector<std::size_t> arriving;
    for (std::size_t q = 0; q < Dirs::count; ++q) {
        if (Dirs::vectors[q][0] == -1) {
            arriving.push_back(q);
            continue;
        }
        f[q] = s.post[w.at(add(c, Dirs::vectors[q], -1))][q];
    }
    const MacroField up = *unpack_macro_field(s.fields[w.at({c.x - 1, c.y, c.z})]);
    const D3q19Populations feq_up = d3q19_equilibrium(up.density, {up.ux, up.uy, up.uz});
    for (const std::size_t q : arriving) {
        const std::size_t o = Dirs::opposite[q];
        f[q] = mid ? feq_up[q] + f[o] - feq_up[o] : Dirs::weights[q] * (1.0f - 3.0f * inflow + 3.0f * inflow * inflow);
    }
    MacroField field = moments(f);
    if (!mid) field.density = 1.0f;
    return field;
}

// ---- the model ------------------------------------------------------------------------------------

struct SteppedModel {
    std::unique_ptr<D3q19Model> model;
    FlowState before;
    std::vector<PackedField> fields_after;
    std::vector<std::byte> exchange_after;  // 16 bytes per boundary record
    float inflow = 0.0f;                    // the inflow speed of the step (inside the soft start)
};

SteppedModel step_once(const WallLevel& w, const RunSettings& run, const PhysicalSetup& setup, SolverMode mode) {
    const test::TestGpu& gpu = test::process_test_gpu();
    std::vector<LevelGeometry> levels{w.level};
    const FlowSnapshot flow = varied_flow(w);
    testing::internal::CaptureStdout();
    auto built = build_d3q19_model(std::nullopt, std::move(levels), gpu.device, gpu.queue, run, setup, &flow, false,
                                   mode);
    testing::internal::GetCapturedStdout();
    if (!built) throw std::runtime_error("wall fixture model: " + built.error());
    SteppedModel stepped;
    stepped.model = std::move(*built);
    D3q19Model& m = *stepped.model;
    // The previous field the Mid wall-cell correction relaxes towards is moved off the
    // populations' own moments, so that the correction is large.
    std::vector<PackedField> shifted(m.cells);
    for (std::uint64_t i = 0; i < m.cells; ++i) {
        const int x = static_cast<int>(i % m.dims.nx);
        const int y = static_cast<int>(i / m.dims.nx % m.dims.ny);
        const int z = static_cast<int>(i / (std::uint64_t{m.dims.nx} * m.dims.ny));
        const FlowRecord r = flow_at(x, y, z);
        shifted[i] = w.scene.solid[i] ? *pack_macro_field(0.0f, 0.0f, 0.0f, 1.0f)
                                      : *pack_macro_field(r[0] - 0.03f, r[1] + 0.025f, r[2] - 0.02f, r[3] + 0.02f);
    }
    m.queue.write_buffer(m.buffers.fields, 0, std::as_bytes(std::span(shifted)));
    stepped.before = read_state(m, m.buffers.fields, 1);
    stepped.inflow = static_cast<float>(soft_start_value(m.soft_start, m.step));
    if (auto done = step_uniform_model(m, 1); !done) throw std::runtime_error("wall fixture step: " + done.error());
    const gpu::Buffer& written = m.one_field ? m.buffers.fields : m.buffers.next_fields;
    stepped.fields_after = read_state(m, written, 0).fields;
    stepped.exchange_after = bytes_of(m.device, m.buffers.force);
    return stepped;
}

struct Counts {
    int short_links = 0;
    int long_links = 0;
    int corrected = 0;
    int turned = 0;
};

void expect_field(const MacroField& got, const MacroField& want, const std::string& where) {
    EXPECT_NEAR(got.ux, want.ux, kFieldTolerance) << where;
    EXPECT_NEAR(got.uy, want.uy, kFieldTolerance) << where;
    EXPECT_NEAR(got.uz, want.uz, kFieldTolerance) << where;
    EXPECT_NEAR(got.density, want.density, kFieldTolerance) << where;
}

class ProductionWallGpu : public testing::TestWithParam<SolverMode> {};

TEST_P(ProductionWallGpu, OneStepMatchesTheWallOperatorsCellByCell) {
    const bool mid = GetParam() == SolverMode::Mid;
    const RunSettings run = cube_run();
    const auto setup = validate_physical_setup(run.tunnel, GetParam());
    ASSERT_TRUE(setup.has_value());
    const WallLevel w = wall_level({setup->nx, setup->ny, setup->nz});
    ASSERT_GT(w.records, 0u);
    const SteppedModel stepped = step_once(w, run, *setup, GetParam());
    const D3q19Model& m = *stepped.model;
    ASSERT_EQ(mid, m.kernels.base.has_value());
    ASSERT_EQ(!mid, m.kernels.lean.has_value());
    const float nu = (static_cast<float>(m.tau) - 0.5f) / 3.0f;

    Counts counts;
    int compared = 0;
    const GridDims d = m.dims;
    for (int z = 1; z + 1 < static_cast<int>(d.nz); ++z)
        for (int y = 1; y + 1 < static_cast<int>(d.ny); ++y)
            for (int x = 1; x + 1 < static_cast<int>(d.nx); ++x) {
                const Cell c{x, y, z};
                const std::size_t i = w.at(c);
                if (w.scene.solid[i]) continue;
                WallStep step = pull(w, stepped.before, c);
                if (mid && step.links != 0) {
                    moving_wall(w, stepped.before, c, nu, step);
                    if (HasFatalFailure()) return;
                    wall_cell_correction(w, stepped.before, c, step);
                    if (step.correction > 1e-4f) ++counts.corrected;
                    if (step.turn > 2e-5f) ++counts.turned;
                }
                for (std::size_t q = 1; q < Dirs::count; ++q)
                    if (step.links & (1u << q)) {
                        const float f = w.scene.fractions[27 * (w.scene.mask[i] - 2) + q];
                        ++(f < 0.5f ? counts.short_links : counts.long_links);
                    }
                const std::string where = fmt::format("cell ({}, {}, {}), links {:#x}", x, y, z, step.links);
                expect_field(*unpack_macro_field(stepped.fields_after[i]), moments(step.values), where);
                ++compared;
                if (w.scene.mask[i] < 2) continue;
                const std::size_t record = w.scene.mask[i] - 2;
                for (int a = 0; a < 3; ++a) {
                    float value = 0.0f;
                    std::memcpy(&value, stepped.exchange_after.data() + 16 * record + 4 * a, 4);
                    EXPECT_NEAR(value, step.exchange[a], kExchangeTolerance) << where << ", exchange axis " << a;
                }
            }
    EXPECT_GT(compared, 1000);
    // The fixture reaches both branches of the interpolation and, for Mid, the wall-cell
    // correction, in the inner corner also along the normal.
    EXPECT_GT(counts.short_links, 20);
    EXPECT_GT(counts.long_links, 20);
    if (mid) {
        EXPECT_GE(counts.corrected, 5);
        EXPECT_GE(counts.turned, 5);
    }

    const int outlet = static_cast<int>(d.nx) - 1;
    for (int z = 1; z + 1 < static_cast<int>(d.nz); ++z)
        for (int y = 1; y + 1 < static_cast<int>(d.ny); ++y) {
            const Cell c{outlet, y, z};
            expect_field(*unpack_macro_field(stepped.fields_after[w.at(c)]),
                         outlet_field(w, stepped.before, c, mid, stepped.inflow),
                         fmt::format("outlet cell ({}, {}, {})", outlet, y, z));
        }
}

INSTANTIATE_TEST_SUITE_P(Families, ProductionWallGpu, testing::Values(SolverMode::Fast, SolverMode::Mid),
                         [](const auto& info) { return info.param == SolverMode::Mid ? "MidBase" : "FastLean"; });

}  // namespace
}  // namespace kestrum
