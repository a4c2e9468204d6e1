// Vortex particles on the GPU: the velocity and Q criterion the kernel samples, checked by a
// probe entry point compiled with the "UI slice" module against a CPU reference of the same
// cells; the renderer's own "vortex" kernel run over synthetic fields (uniform flow, a
// Rankine vortex, one and three levels, the symmetry plane, a region's inner face); and the
// sprite stage drawn into a four-sample target.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/view/slice.hpp"
#include "app/view/slice_wgsl.hpp"
#include "core/binary16.hpp"
#include "gpu/readback.hpp"
#include "gpu/render_test_helpers.hpp"
#include "support/shared_gpu_suite.hpp"
#include "support/view_levels.hpp"
#include "support/view_target.hpp"

namespace kestrum::test {
namespace {

using Vec3 = std::array<double, 3>;
using Vec4 = std::array<float, 4>;

// The free-stream speed as a half stores it exactly.
const float kU = half_bits_to_float(float_to_half_bits(0.05f));
constexpr std::uint64_t kN = 1048576;  // particles the buffer holds

double stored(double v) { return half_bits_to_float(float_to_half_bits(static_cast<float>(v))); }

// ---- the fields, for the GPU and for the CPU reference ----

using VelocityFn = std::function<Vec3(const Vec3&)>;  // velocity at a point, coarse cells
using SolidFn = std::function<bool(const Vec3&)>;

struct FieldLevel {
    std::array<double, 3> origin{};
    std::uint32_t scale = 1;
    GridDims dims;
};

struct Field {
    std::vector<FieldLevel> levels;
    VelocityFn velocity;  // sampled at each level's cell centres
    SolidFn solid = [](const Vec3&) { return false; };
    bool symmetric = false;
    // The velocity a level stores instead, where one is given.
    std::vector<VelocityFn> level_velocity{};
};

Vec3 cell_centre(const FieldLevel& l, std::uint32_t i, std::uint32_t j, std::uint32_t k) {
    return {l.origin[0] + (i + 0.5) / l.scale, l.origin[1] + (j + 0.5) / l.scale, l.origin[2] + (k + 0.5) / l.scale};
}

const VelocityFn& velocity_of(const Field& f, std::size_t k) {
    return k < f.level_velocity.size() && f.level_velocity[k] ? f.level_velocity[k] : f.velocity;
}

LevelSpec level_spec(const Field& f, std::size_t k) {
    const FieldLevel l = f.levels[k];
    const VelocityFn velocity = velocity_of(f, k);
    const SolidFn solid = f.solid;
    LevelSpec spec;
    spec.dims = l.dims;
    spec.origin = l.origin;
    spec.scale = l.scale;
    spec.field = [l, velocity](std::uint32_t i, std::uint32_t j, std::uint32_t kk) {
        const Vec3 v = velocity(cell_centre(l, i, j, kk));
        return packed(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]), 0.0f);
    };
    spec.mask = [l, solid](std::uint32_t i, std::uint32_t j, std::uint32_t kk) {
        return solid(cell_centre(l, i, j, kk)) ? 1u : 0u;
    };
    return spec;
}

// The kernel's sampling rules on the CPU, written from their description: the finest level
// whose box holds a point, trilinear weights over 8 cells with solid cells as still air, the
// fold at the symmetry plane, and with `fine` a cell under a finer level read on the finest.
struct Reference {
    const Field& f;
    bool fine = true;

    Vec3 local(std::size_t k, const Vec3& x) const {
        const FieldLevel& l = f.levels[k];
        return {(x[0] - l.origin[0]) * l.scale, (x[1] - l.origin[1]) * l.scale, (x[2] - l.origin[2]) * l.scale};
    }
    bool in_box(std::size_t k, const Vec3& x) const {
        const Vec3 y = local(k, x);
        for (int a = 0; a < 3; ++a)
            if (y[a] < 0.0 || y[a] >= f.levels[k].dims[a]) return false;
        return true;
    }
    std::size_t level_at(const Vec3& x) const {
        for (std::size_t k = f.levels.size() - 1; k >= 1; --k)
            if (in_box(k, x)) return k;
        return 0;
    }
    Vec3 cell(std::size_t k, std::array<int, 3> c) const {
        const FieldLevel* l = &f.levels[k];
        std::size_t level = k;
        Vec3 x = cell_centre(*l, c[0], c[1], c[2]);
        if (fine && k + 1 < f.levels.size() && in_box(k + 1, x)) {
            level = level_at(x);
            l = &f.levels[level];
            const Vec3 y = local(level, x);
            for (int a = 0; a < 3; ++a) c[a] = std::clamp(static_cast<int>(std::floor(y[a])), 0, int(l->dims[a]) - 1);
            x = cell_centre(*l, c[0], c[1], c[2]);
        }
        if (f.solid(x)) return {0, 0, 0};
        const Vec3 v = velocity_of(f, level)(x);
        return {stored(v[0]), stored(v[1]), stored(v[2])};
    }
    Vec3 velocity(Vec3 p) const {
        const bool flipped = f.symmetric && p[2] < 0.0;
        if (flipped) p[2] = -p[2];
        const std::size_t k = level_at(p);
        const FieldLevel& l = f.levels[k];
        Vec3 y = local(k, p), lo{}, t{};
        for (int a = 0; a < 3; ++a) {
            y[a] -= 0.5;
            lo[a] = std::floor(y[a]);
            t[a] = y[a] - lo[a];
        }
        const bool folds = f.symmetric && l.origin[2] <= 0.0;
        Vec3 sum{};
        for (int corner = 0; corner < 8; ++corner) {
            double w = 1.0;
            std::array<int, 3> c{};
            for (int a = 0; a < 3; ++a) {
                const int o = (corner >> a) & 1;
                w *= o ? t[a] : 1.0 - t[a];
                c[a] = static_cast<int>(lo[a]) + o;
            }
            if (w <= 0.0) continue;
            double z_sign = 1.0;
            if (folds && c[2] < 0) {
                c[2] = -c[2] - 1;
                z_sign = -1.0;
            }
            for (int a = 0; a < 3; ++a) c[a] = std::clamp(c[a], 0, int(l.dims[a]) - 1);
            const Vec3 v = cell(k, c);
            sum[0] += w * v[0];
            sum[1] += w * v[1];
            sum[2] += w * v[2] * z_sign;
        }
        if (flipped) sum[2] = -sum[2];
        return sum;
    }
    // Q · D² / U² from central differences one cell of the level at p apart.
    double q(const Vec3& p, double d, double u) const {
        Vec3 mirrored = p;
        if (f.symmetric && p[2] < 0.0) mirrored[2] = -p[2];
        const double h = 1.0 / f.levels[level_at(mirrored)].scale;
        std::array<Vec3, 3> g{};  // g[b][a] = ∂u_a/∂x_b
        for (int b = 0; b < 3; ++b) {
            Vec3 plus = p, minus = p;
            plus[b] += h;
            minus[b] -= h;
            const Vec3 vp = velocity(plus), vm = velocity(minus);
            for (int a = 0; a < 3; ++a) g[b][a] = (vp[a] - vm[a]) / (2 * h);
        }
        double strain = 0.0, spin = 0.0;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                const double s = 0.5 * (g[b][a] + g[a][b]), w = 0.5 * (g[b][a] - g[a][b]);
                strain += s * s;
                spin += w * w;
            }
        return 0.5 * (spin - strain) * d * d / (u * u);
    }
};

// ---- uniforms ----

SliceUniform slice_uniform_of(const Field& f) {
    SliceUniform u;
    u.view_proj = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    u.params = {kU, 5.0f, 0.0f, 1.0f};
    u.flags = {static_cast<std::uint32_t>(f.levels.size()), f.symmetric ? 1u : 0u, 0, 0};
    for (std::size_t k = 0; k < f.levels.size(); ++k) {
        const FieldLevel& l = f.levels[k];
        u.levels[k] = {{static_cast<float>(l.origin[0]), static_cast<float>(l.origin[1]), static_cast<float>(l.origin[2]),
                        static_cast<float>(l.scale)},
                       {l.dims.nx, l.dims.ny, l.dims.nz, 0}};
    }
    u.domain_min = {0.0f, 0.0f, f.symmetric ? -static_cast<float>(f.levels[0].dims.nz) : 0.0f, 0.0f};
    u.c1 = {62.0f / 255, 198.0f / 255, 1.0f, 1.0f};
    u.c2 = {1.0f, 159.0f / 255, 67.0f / 255, 1.0f};
    return u;
}

struct KernelFrame {
    std::uint32_t count = 1024;
    bool respawn = false;
    float steps = 0.0f;
    std::uint32_t frame = 1;
    float q = 0.5f;  // threshold 10^q
    float region = 2.0f;
    float life = 0.0f;
    float d = 32.0f;
    std::array<float, 3> body{};
};

VortexUniform vortex_uniform_of(const KernelFrame& k) {
    VortexUniform v;
    v.a = {static_cast<float>(k.count), k.respawn ? 1.0f : 0.0f, k.steps, static_cast<float>(k.frame)};
    v.b = {std::pow(10.0f, k.q), 4.0f, k.region, k.life};
    v.c = {k.d, 0.0f, kU, std::max(0.096f * k.d / kU, 0.5f)};
    v.body = {k.body[0], k.body[1], k.body[2], 0.0f};
    return v;
}

std::uint32_t lowbias32(std::uint32_t x) {
    x = (x ^ (x >> 16)) * 2146121005u;
    x = (x ^ (x >> 15)) * 2221713035u;
    return x ^ (x >> 16);
}

double unit_random(std::uint32_t v) { return (lowbias32(v) & 0xFFFFFFu) / 16777216.0; }

// Writes (velocity, Q) of the point in element i's state into element VXN + i.
constexpr const char* kProbe = R"(
@compute @workgroup_size(64)
fn vx_probe(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= u32(vx.a.x)) {
        return;
    }
    let p = particles[i].xyz;
    particles[VXN + i] = vec4<f32>(vx_velocity(p), vx_q(p));
}
)";

struct VortexKit {
    ViewRenderer renderer;
    gpu::ComputePipeline probe_fine, probe_level;
    gpu::Buffer particles, uniform;
    gpu::BindGroup group;
    bool valid() const { return renderer.valid() && probe_fine.valid() && probe_level.valid() && group.valid(); }
};

class VortexKernelTest : public SharedGpuSuite<VortexKernelTest, VortexKit> {
public:
    static VortexKit build(const gpu::Device& device) {
        VortexKit kit;
        kit.renderer = create_view_pipelines(device, gpu::TextureFormat::Rgba8Unorm);
        const auto module = device.create_shader_module({"vortex probe", std::string(kSliceText) + kProbe});
        for (const bool fine : {true, false}) {
            gpu::ComputePipelineDescriptor d;
            d.label = "vortex probe";
            d.layout = kit.renderer.vortex_compute_layout;
            d.module = module;
            d.entry_point = "vx_probe";
            d.constants = {{"VX_FINE", fine ? 1.0 : 0.0}};
            (fine ? kit.probe_fine : kit.probe_level) = device.create_compute_pipeline(d);
        }
        kit.particles = device.create_buffer({"UI vortex particles", kN * 64,
                                              gpu::BufferUsage::STORAGE | gpu::BufferUsage::VERTEX |
                                                  gpu::BufferUsage::COPY_SRC | gpu::BufferUsage::COPY_DST});
        kit.uniform = device.create_buffer({"UI vortex", 256, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
        kit.group = device.create_bind_group(
            {"UI vortex state",
             kit.renderer.vortex_state_layout,
             {gpu::buffer_entry(0, kit.particles), gpu::buffer_entry(1, kit.renderer.particle_trails),
              gpu::BindGroupEntry{2, gpu::BufferBinding{kit.uniform, 0, 64}}}});
        return kit;
    }

protected:
    static VortexKit& kit() { return *built_; }
    static const ViewRenderer& renderer() { return built_->renderer; }

    void use_field(const Field& f) {
        levels_.clear();
        for (std::size_t k = 0; k < f.levels.size(); ++k) levels_.push_back(make_level(gpu_->device, gpu_->queue, level_spec(f, k)));
        const std::vector<std::uint8_t> parities(levels_.size(), 0);
        slice_ = slice_bind_group(renderer(), gpu_->device, levels_, parities);
        slice_uniform_ = slice_uniform_of(f);
    }

    void run(const gpu::ComputePipeline& pipeline, const VortexUniform& v, std::uint32_t workgroups) {
        gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
        gpu_->queue.write_buffer(renderer().uniform, 0, std::span<const SliceUniform>(&slice_uniform_, 1));
        gpu_->queue.write_buffer(kit().uniform, 0, std::span<const VortexUniform>(&v, 1));
        auto encoder = gpu_->device.create_command_encoder();
        auto pass = encoder.begin_compute_pass({"vortex"});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, slice_);
        pass.set_bind_group(1, kit().group);
        pass.dispatch_workgroups(workgroups);
        pass.end();
        gpu_->queue.submit(encoder.finish());
        auto error = gpu_->device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
    }

    void frame(const KernelFrame& k, bool precise = true) {
        run(precise ? renderer().vortex : renderer().vortex_fast_mid, vortex_uniform_of(k), (k.count + 127) / 128);
    }

    void write(std::uint64_t element, const std::vector<Vec4>& values) {
        gpu_->queue.write_buffer(kit().particles, element * 16, std::span<const Vec4>(values));
    }

    std::vector<Vec4> read(std::uint64_t first, std::uint64_t count) {
        const std::uint64_t bytes = count * 16;
        const gpu::Buffer staging = gpu_->device.create_buffer(
            {"vortex readback", bytes, gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
        auto encoder = gpu_->device.create_command_encoder();
        encoder.copy_buffer_to_buffer(kit().particles, first * 16, staging, 0, bytes);
        gpu_->queue.submit(encoder.finish());
        auto got = gpu::read_buffer_blocking(gpu_->device, {staging, 0, bytes});
        EXPECT_TRUE(got.has_value());
        std::vector<Vec4> out(count);
        if (got) std::memcpy(out.data(), got->data(), bytes);
        return out;
    }

    std::vector<Vec4> states(std::uint32_t count) { return read(0, count); }
    std::vector<Vec4> kept(std::uint32_t count) { return read(kN, count); }
    std::vector<Vec4> records(std::uint32_t count) { return read(2 * kN, 2 * std::uint64_t{count}); }

    // (velocity, Q) at each point through the probe.
    std::vector<Vec4> probe(const std::vector<Vec3>& points, bool fine, float d = 32.0f) {
        std::vector<Vec4> at;
        for (const Vec3& p : points) at.push_back({float(p[0]), float(p[1]), float(p[2]), 0.0f});
        write(0, at);
        KernelFrame k;
        k.count = static_cast<std::uint32_t>(points.size());
        k.d = d;
        run(fine ? kit().probe_fine : kit().probe_level, vortex_uniform_of(k), (k.count + 63) / 64);
        return kept(k.count);
    }

    std::vector<ModelLevelView> levels_;
    gpu::BindGroup slice_;
    SliceUniform slice_uniform_{};
};

// A 64 × 32 × 32 tunnel, one level.
Field one_level(VelocityFn velocity) { return {{{{0, 0, 0}, 1, {64, 32, 32}}}, std::move(velocity)}; }

VelocityFn uniform_flow() {
    return [](const Vec3&) { return Vec3{kU, 0.0, 0.0}; };
}

// A Rankine vortex along x through (y, z) = (16, 16): solid-body rotation at rate 0.005 a
// step inside radius 6, the potential vortex outside; the free stream along x.
constexpr double kOmega = 0.005;
constexpr double kCore = 6.0;
VelocityFn rankine() {
    return [](const Vec3& x) {
        const double y = x[1] - 16.0, z = x[2] - 16.0, r2 = y * y + z * z;
        const double f = r2 < kCore * kCore ? kOmega : kOmega * kCore * kCore / r2;
        return Vec3{kU, -f * z, f * y};
    };
}

double core_distance(const Vec4& s) { return std::hypot(s[1] - 16.0, s[2] - 16.0); }

TEST_F(VortexKernelTest, TheProbedVelocityAndQMatchTheReference) {
    // Solid-body rotation about x at rate Ω gives Q D²/U² = Ω² D²/U²; a plane strain at rate
    // γ gives −γ² D²/U²; uniform flow 0. Away from the tunnel's faces the cells are linear,
    // so the differences are exact but for the halves.
    const double gamma = 0.004;
    struct Case {
        const char* name;
        VelocityFn velocity;
        double q;  // analytic Q D² / U², D = 32
    };
    const Case cases[] = {
        {"rotation", [](const Vec3& x) { return Vec3{kU, -kOmega * (x[2] - 16), kOmega * (x[1] - 16)}; },
         kOmega * kOmega * 1024 / (kU * kU)},
        {"strain", [gamma](const Vec3& x) { return Vec3{gamma * (x[0] - 32), -gamma * (x[1] - 16), 0.0}; },
         -gamma * gamma * 1024 / (kU * kU)},
        {"uniform", uniform_flow(), 0.0},
    };
    const std::vector<Vec3> points{{30.3, 14.2, 17.9}, {20.0, 16.0, 16.0}, {40.71, 10.5, 21.25}, {32.5, 19.9, 12.1}};
    for (const Case& c : cases) {
        const Field f = one_level(c.velocity);
        use_field(f);
        const auto got = probe(points, true);
        const Reference ref{f};
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Vec3 v = ref.velocity(points[i]);
            for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[i][a], v[a], 1e-6) << c.name << ", point " << i << ", axis " << a;
            EXPECT_NEAR(got[i][3], ref.q(points[i], 32.0, kU), 1e-3 * std::max(1.0, std::abs(c.q))) << c.name << ", " << i;
            EXPECT_NEAR(got[i][3], c.q, 0.02 * std::max(1.0, std::abs(c.q))) << c.name << ", point " << i;
        }
    }
}

TEST_F(VortexKernelTest, SolidCellsCountAsStillAir) {
    Field f = one_level(uniform_flow());
    f.solid = [](const Vec3& x) { return x[0] > 20 && x[0] < 24 && x[1] > 10 && x[1] < 14 && x[2] > 10 && x[2] < 14; };
    use_field(f);
    // Beside the block (cells 20..23 × 10..13 × 10..13): a quarter of the weight on solid
    // cells (no renormalisation), half of it, a quarter at an edge, all of it.
    const std::vector<Vec3> points{{24.25, 12.0, 12.0}, {20.0, 12.0, 12.0}, {20.0, 12.0, 14.0}, {22.0, 12.0, 12.0}};
    const auto got = probe(points, true);
    const Reference ref{f};
    const double expected_x[] = {0.75 * kU, 0.5 * kU, 0.75 * kU, 0.0};
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_NEAR(got[i][0], ref.velocity(points[i])[0], 1e-6) << "point " << i;
        EXPECT_NEAR(got[i][0], expected_x[i], 1e-6) << "point " << i;
    }
}

TEST_F(VortexKernelTest, TheSymmetryPlaneMirrorsTheFieldAndZeroesTheNormalVelocityOnIt) {
    // The half tunnel above z = 0 of a flow with a constant cross-flow u_z.
    const double w = 0.01;
    Field f = one_level([w](const Vec3&) { return Vec3{kU, 0.0, w}; });
    f.levels[0].dims = {64, 32, 16};
    f.symmetric = true;
    use_field(f);
    const std::vector<Vec3> points{{20.0, 10.0, 0.0}, {20.0, 10.0, 0.3}, {20.0, 10.0, -2.3}, {20.0, 10.0, 5.0}};
    const auto got = probe(points, true);
    const Reference ref{f};
    // At z = 0.3 the cell below the plane weighs 0.2 and reads −u_z.
    const double expected_z[] = {0.0, 0.6, -1.0, 1.0};
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[i][a], ref.velocity(points[i])[a], 1e-6) << "point " << i << ", axis " << a;
        EXPECT_NEAR(got[i][2], expected_z[i] * stored(w), 1e-6) << "point " << i;
        EXPECT_NEAR(got[i][0], kU, 1e-6) << "point " << i;
    }
}

TEST_F(VortexKernelTest, TheFineSwitchReadsCellsUnderAFinerLevelOnTheFinestLevel) {
    // A coarse 32 × 16 × 16 level storing u_x = 0.02 and a level twice as fine over coarse
    // cells 8..16 × 4..12 × 4..12 storing 0.04. At x = 7.6 the point is on the coarse level
    // and 0.1 of its weight falls on coarse cells 8, whose centres lie inside the fine level.
    Field f{{{{0, 0, 0}, 1, {32, 16, 16}}, {{8, 4, 4}, 2, {16, 16, 16}}}, nullptr};
    f.level_velocity = {[](const Vec3&) { return Vec3{0.02, 0, 0}; }, [](const Vec3&) { return Vec3{0.04, 0, 0}; }};
    f.velocity = f.level_velocity[0];
    use_field(f);
    const std::vector<Vec3> points{{7.6, 8.0, 8.0}, {12.0, 8.0, 8.0}, {3.0, 8.0, 8.0}};
    struct Case {
        bool fine;
        double expected[3];
    };
    const Case cases[] = {{true, {0.9 * stored(0.02) + 0.1 * stored(0.04), stored(0.04), stored(0.02)}},
                          {false, {stored(0.02), stored(0.04), stored(0.02)}}};
    for (const Case& c : cases) {
        const auto got = probe(points, c.fine);
        const Reference ref{f, c.fine};
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_NEAR(got[i][0], c.expected[i], 1e-6) << "fine " << c.fine << ", point " << i;
            EXPECT_NEAR(got[i][0], ref.velocity(points[i])[0], 1e-6) << "fine " << c.fine << ", point " << i;
        }
    }
}

TEST_F(VortexKernelTest, UniformFlowShowsNothingAndParticlesBeyondTheCountStayUntouched) {
    use_field(one_level(uniform_flow()));
    const Vec4 sentinel{1, 2, 3, 4};
    write(1024, {sentinel});
    KernelFrame k;
    k.respawn = true;
    frame(k);
    k.respawn = false;
    for (std::uint32_t n = 0; n < 6; ++n) {
        k.frame = 2 + n;
        k.steps = 20.0f;
        frame(k);
        const auto s = states(1025);
        const auto r = records(1024);
        // Now and then all four candidates of a placement miss the tunnel's margins: that
        // particle has no place (w −1) until the next frame.
        for (std::uint32_t i = 0; i < 1024; ++i) {
            ASSERT_TRUE(s[i][3] == 0.0f || s[i][3] == -1.0f) << "frame " << n << ", particle " << i << ": " << s[i][3];
            ASSERT_EQ(r[2 * i + 1][0], 0.0f) << "frame " << n << ", particle " << i << ": opacity";
            if (s[i][3] == 0.0f) {
                ASSERT_NEAR(r[2 * i][3], 1.0f, 1e-3) << "the speed ratio of the free stream";
            }
        }
        EXPECT_EQ(s[1024], sentinel);
    }
}

TEST_F(VortexKernelTest, InARankineVortexOnlyTheCoreLightsUp) {
    use_field(one_level(rankine()));
    constexpr std::uint32_t kCount = 2048;
    KernelFrame k;
    k.count = kCount;
    k.respawn = true;
    k.life = 5.0f;
    frame(k);
    k.respawn = false;
    k.steps = 20.0f;
    for (std::uint32_t n = 0; n < 20; ++n) {
        k.frame = 2 + n;
        frame(k);
    }
    const auto s = states(kCount);
    const auto w = kept(kCount);
    const auto r = records(kCount);
    int lit = 0;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        if (w[i][1] > 0.5f || s[i][3] > 0.5f) {
            ++lit;
            EXPECT_LT(core_distance(s[i]), kCore + 1.5) << "particle " << i << " weight " << w[i][1];
        }
        EXPECT_EQ(r[2 * i + 1][0], std::max(s[i][3], 0.0f)) << "the drawn opacity is the display weight";
        EXPECT_LE(s[i][3], w[i][1] + 1e-6f) << "faded, never raised";
    }
    EXPECT_GT(lit, int(kCount / 4)) << "most particles gather in the core";
}

struct RegionCase {
    const char* name;
    Field field;
    float region;
    std::array<float, 3> body;
    Vec3 lo, hi;  // the expected box
};

TEST_F(VortexKernelTest, ParticlesArePlacedInTheRegionBox) {
    // D = 8 cells; margins of 0.02 D = 0.16 cells keep particles off the tunnel's faces.
    const FieldLevel tunnel{{0, 0, 0}, 1, {64, 32, 32}};
    const FieldLevel level1{{8, 0, 8}, 2, {64, 32, 32}};   // 8..40 × 0..16 × 8..24
    const FieldLevel level2{{12, 0, 12}, 4, {64, 32, 32}};  // 12..28 × 0..8 × 12..20
    const Field one{{tunnel}, uniform_flow()};
    const Field three{{tunnel, level1, level2}, uniform_flow()};
    Field half{{{{0, 0, 0}, 1, {64, 32, 16}}}, uniform_flow()};
    half.symmetric = true;
    // Around (10, 4, 16): (2, −4, 6.4) … (42, 13.6, 25.6), the floor clips y.
    const RegionCase cases[] = {
        {"one level, mode 0", one, 0.0f, {10, 4, 16}, {2, 0, 6.4}, {42, 13.6, 25.6}},
        {"one level, mode 1", one, 1.0f, {10, 4, 16}, {2, 0, 6.4}, {42, 13.6, 25.6}},
        {"one level, clipped at the outlet", one, 0.0f, {40, 16, 16}, {32, 8, 6.4}, {64, 25.6, 25.6}},
        {"three levels, mode 0", three, 0.0f, {10, 4, 16}, {8, 0, 8}, {40, 16, 24}},
        {"three levels, mode 1", three, 1.0f, {10, 4, 16}, {12, 0, 12}, {28, 8, 20}},
        {"three levels, mode 2", three, 2.0f, {10, 4, 16}, {0, 0, 0}, {64, 32, 32}},
        // (2, −4, −5.6) … (42, 13.6, 13.6): the lower z mirrors the upper one.
        {"symmetry plane, mode 0", half, 0.0f, {10, 4, 4}, {2, 0, -13.6}, {42, 13.6, 13.6}},
    };
    constexpr std::uint32_t kCount = 4096;
    for (const RegionCase& c : cases) {
        use_field(c.field);
        KernelFrame k;
        k.count = kCount;
        k.respawn = true;
        k.region = c.region;
        k.d = 8.0f;
        k.body = c.body;
        frame(k);
        const auto s = states(kCount);
        Vec3 lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
        int placed = 0;
        for (const Vec4& p : s) {
            if (p[3] < 0.0f) continue;
            ++placed;
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], double(p[a]));
                hi[a] = std::max(hi[a], double(p[a]));
            }
        }
        EXPECT_GT(placed, int(kCount * 0.99)) << c.name;
        for (int a = 0; a < 3; ++a) {
            const double size = c.hi[a] - c.lo[a];
            EXPECT_GE(lo[a], c.lo[a] - 1e-4) << c.name << ", axis " << a;
            EXPECT_LE(hi[a], c.hi[a] + 1e-4) << c.name << ", axis " << a;
            EXPECT_LT(lo[a], c.lo[a] + 0.03 * size + 0.16) << c.name << ", axis " << a << ": the box is filled";
            EXPECT_GT(hi[a], c.hi[a] - 0.03 * size - 0.16) << c.name << ", axis " << a << ": the box is filled";
        }
    }
}

TEST_F(VortexKernelTest, AParticleFadesNearAnInnerFaceAndIsReplacedAtIt) {
    // Two levels, region mode 1: the finest level's box 8..40 × 0..16 × 8..24, whose upper x
    // face (40) lies inside the tunnel; size 32 in x, so the fade runs over 36.8 … 40. The
    // field rotates everywhere (Q far above the threshold) and flows along x.
    const VelocityFn rotation = [](const Vec3& x) { return Vec3{kU, -kOmega * (x[2] - 16), kOmega * (x[1] - 8)}; };
    const Field f{{{{0, 0, 0}, 1, {64, 32, 32}}, {{8, 0, 8}, 2, {64, 32, 32}}}, rotation};
    use_field(f);
    KernelFrame k;
    k.count = 3;
    k.region = 1.0f;
    k.frame = 9;
    for (std::uint32_t frame_counter : {9u, 10u})
        for (std::uint32_t i = 0; i < 3; ++i)
            ASSERT_GE(unit_random(7 * i + 13 * frame_counter + 5), 0.002) << "no chance replacement";
    // On the rotation's axis, with a full indicator: in the middle, halfway into the fade.
    write(0, {{24.0f, 8.0f, 16.0f, 1.0f}, {38.4f, 8.0f, 16.0f, 1.0f}, {39.8f, 8.0f, 16.0f, 1.0f}});
    write(kN, std::vector<Vec4>(3, Vec4{0.0f, 1.0f, 0.0f, 0.0f}));
    frame(k);
    auto s = states(3);
    EXPECT_NEAR(s[0][3], 1.0f, 1e-5f) << "in the middle";
    EXPECT_NEAR(s[1][3], 0.5f, 1e-4f) << "halfway into the last tenth";
    EXPECT_NEAR(s[2][3], 1.0f - (3 * 0.9375 * 0.9375 - 2 * 0.9375 * 0.9375 * 0.9375), 1e-4f) << "0.2 from the face";

    // 10 steps carry particle 2 half a cell over the face: it is placed anew inside the box.
    k.steps = 10.0f;
    k.frame = 10;
    write(0, {{24.0f, 8.0f, 16.0f, 1.0f}, {38.4f, 8.0f, 16.0f, 1.0f}, {39.8f, 8.0f, 16.0f, 1.0f}});
    write(kN, std::vector<Vec4>(3, Vec4{0.0f, 1.0f, 0.0f, 0.0f}));
    frame(k);
    s = states(3);
    const auto w = kept(3);
    EXPECT_NEAR(s[0][0], 24.0f + 10.0f * kU, 1e-4f) << "carried along x";
    EXPECT_EQ(w[2][1], 0.0f) << "a new place starts without an indicator";
    EXPECT_EQ(s[2][3], 0.0f);
    EXPECT_EQ(w[2][0], 0.0f) << "and without an age";
    EXPECT_GE(s[2][0], 8.0f);
    EXPECT_LE(s[2][0], 40.0f);
    EXPECT_NE(s[2][0], 39.8f + 10.0f * kU);
}

TEST_F(VortexKernelTest, TheLifeStaggersFirstAgesAndFadesOldParticles) {
    use_field(one_level(rankine()));
    KernelFrame k;
    k.count = 1024;
    k.respawn = true;
    k.life = 4.0f;
    k.frame = 5;
    frame(k);
    const auto w = kept(1024);
    double oldest = 0.0;
    for (std::uint32_t i = 0; i < 1024; ++i) {
        EXPECT_NEAR(w[i][0], unit_random(31 * i + 17 * 5 + 3) * 0.7 * 4.0, 1e-5) << "particle " << i;
        oldest = std::max(oldest, double(w[i][0]));
    }
    EXPECT_GT(oldest, 2.7);

    // A particle in the core at 0.85 of its life shows half its weight.
    write(0, {{24.0f, 16.0f, 16.0f, 1.0f}});
    write(kN, {{3.4f, 1.0f, 0.0f, 0.0f}});
    k.count = 1;
    k.respawn = false;
    k.frame = 6;
    ASSERT_GE(unit_random(13 * 6 + 5), 0.002);
    frame(k);
    EXPECT_NEAR(states(1)[0][3], 0.5f, 1e-4f);
}

// ---- the sprites ----

class VortexDrawTest : public VortexKernelTest {
protected:
    // One sprite from record 0 on a 32 × 32 target; clip space is the unit cube around the
    // point, so the sprite sits in the middle, 24 pixels across.
    std::vector<std::uint8_t> draw(const Vec4& head, float opacity) {
        use_field(one_level(uniform_flow()));
        SliceUniform u = slice_uniform_;
        u.center = {head[0], head[1], head[2], 1.0f};
        u.particles = {0.0f, 32.0f, 32.0f, 24.0f};
        write(2 * kN, {head, {opacity, 0, 0, 0}});
        gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
        gpu_->queue.write_buffer(renderer().uniform, 0, std::span<const SliceUniform>(&u, 1));
        const ViewTarget target = make_view_target(gpu_->device, 32, 32);
        auto encoder = gpu_->device.create_command_encoder();
        auto pass = begin_view_pass(encoder, target, gpu::Color{11 / 255.0, 18 / 255.0, 32 / 255.0, 1.0});
        pass.set_bind_group(0, slice_);
        pass.set_pipeline(renderer().vortex_sprites);
        pass.set_vertex_buffer(0, kit().particles, 2 * kN * 16);
        pass.draw(6, 1);
        pass.end();
        gpu_->queue.submit(encoder.finish());
        auto bytes = read_texture(gpu_->device, target.resolved);
        auto error = gpu_->device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        return bytes;
    }
};

// The Kestrum palette at speed ratio 1, (1.0, 0.8, 0.45), darkened by 1 − 0.3 r², at alpha
// a over the background.
std::array<double, 3> disc_colour(double r, double alpha) {
    const double rgb[3] = {1.0, 0.8, 0.45};
    const double bg[3] = {11, 18, 32};
    std::array<double, 3> out{};
    for (int c = 0; c < 3; ++c) out[c] = alpha * rgb[c] * (1.0 - 0.3 * r * r) * 255.0 + (1.0 - alpha) * bg[c];
    return out;
}

void expect_pixel(const std::vector<std::uint8_t>& bytes, std::uint32_t x, std::uint32_t y,
                  const std::array<double, 3>& want, const std::string& what) {
    const auto t = texel(bytes, 32, x, y);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(t[c], want[c], 2.0) << what << ", channel " << c;
}

TEST_F(VortexDrawTest, ADiscIsShadedTowardsItsRimAndAFaintRecordDrawsNothing) {
    const Vec4 head{32, 16, 16, 1};
    // Pixel (16, 16) is half a pixel from the centre each way (r = 0.059 of the 12-pixel
    // radius); pixel (22, 16) 6.5 and 0.5 pixels away (r = 0.543).
    const double r_centre = std::hypot(0.5, 0.5) / 12.0, r_rim = std::hypot(6.5, 0.5) / 12.0;
    const struct {
        float opacity;
        const char* name;
    } cases[] = {{1.0f, "opaque"}, {0.5f, "half"}};
    for (const auto& c : cases) {
        const auto bytes = draw(head, c.opacity);
        expect_pixel(bytes, 16, 16, disc_colour(r_centre, 0.9 * c.opacity), std::string(c.name) + ", centre");
        expect_pixel(bytes, 22, 16, disc_colour(r_rim, 0.9 * c.opacity), std::string(c.name) + ", towards the rim");
        expect_pixel(bytes, 3, 3, disc_colour(0.0, 0.0), std::string(c.name) + ", outside the disc");
    }
    const auto faint = draw(head, 0.009f);
    for (std::uint32_t y = 0; y < 32; ++y)
        for (std::uint32_t x = 0; x < 32; ++x) {
            const auto t = texel(faint, 32, x, y);
            ASSERT_EQ((std::array<int, 3>{t[0], t[1], t[2]}), (std::array<int, 3>{11, 18, 32})) << x << ", " << y;
        }
}

}  // namespace
}  // namespace kestrum::test
