// Smoke particles and streamlines on the GPU: the "UI slice" module's particle kernels run
// through the renderer's own pipelines on synthetic levels, their heads, trails and ledgers
// read back and checked against hand calculations; and the sprite, line and ribbon stages
// drawn into a four-sample target.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "app/view/slice.hpp"
#include "core/binary16.hpp"
#include "gpu/readback.hpp"
#include "gpu/render_test_helpers.hpp"
#include "support/shared_gpu_suite.hpp"
#include "support/view_levels.hpp"
#include "support/view_target.hpp"

namespace kestrum::test {
namespace {

using Vec4 = std::array<float, 4>;
using Rgb = std::array<int, 3>;

// The free-stream speed as the field stores it, so that the speed ratio is exactly 1.
const float kU = half_bits_to_float(float_to_half_bits(0.05f));
constexpr std::uint32_t kSlots = 8192;
constexpr std::uint32_t kStride = 256;
constexpr std::uint32_t kGate = 8192;
const Rgb kBackgroundBytes{11, 18, 32};
constexpr gpu::Color kBackground{11.0 / 255.0, 18.0 / 255.0, 32.0 / 255.0, 1.0};

// The tunnel: one level of 64 × 32 × 32 cells, D = 64 cells; the nozzle a tenth of the way
// down the tunnel, centred, 0.4 of the width and height.
SliceUniform tunnel_uniform() {
    SliceUniform u;
    u.view_proj = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    u.center = {32.0f, 16.0f, 16.0f, 1.0f / 32.0f};
    u.params = {kU, 5.0f, 0.0f, 1.0f};
    u.flags = {1, 0, 0, 0};
    u.levels[0] = {{0, 0, 0, 1}, {64, 32, 32, 0}};
    u.background = {11.0f / 255, 18.0f / 255, 32.0f / 255, 1.0f};
    u.c1 = {62.0f / 255, 198.0f / 255, 1.0f, 1.0f};
    u.c2 = {1.0f, 159.0f / 255, 67.0f / 255, 1.0f};
    u.particles = {0.0f, 32.0f, 32.0f, 8.0f};
    u.nozzle = {0.1f, 0.5f, 0.5f, 0.4f};
    u.trails = {0.4f, 16.0f, 1.0f, 2.0f};
    u.emit2 = {4.0f, kU, 64.0f, 0.0f};
    u.colour = {1.0f, 0.0f, 0.0f, 0.0f};
    return u;
}

constexpr GridDims kTunnel{64, 32, 32};

// The published lowbias32 hash and the birth point of slot i in generation g, on the CPU.
std::uint32_t lowbias32(std::uint32_t x) {
    x = (x ^ (x >> 16)) * 2146121005u;
    x = (x ^ (x >> 15)) * 2221713035u;
    return x ^ (x >> 16);
}

double unit_random(std::uint32_t v) { return (lowbias32(v) & 0xFFFFFFu) / 16777216.0; }

std::array<double, 3> birth_point(const SliceUniform& u, std::uint32_t i, std::uint32_t g) {
    const std::uint32_t salt = lowbias32(i + 8383u * g);
    const double a = ((lowbias32(i + 251u * g) % 91u) + unit_random(salt)) / 91.0;
    const double b = ((lowbias32(i + 1637u * g + 7919u) % 91u) + unit_random(salt + 1)) / 91.0;
    const double seed[3] = {u.nozzle[0], u.nozzle[1] + (a - 0.5) * u.trails[0], u.nozzle[2] + (b - 0.5) * u.nozzle[3]};
    std::array<double, 3> p{};
    for (int k = 0; k < 3; ++k) {
        const double lo = u.domain_min[k] + 0.5, hi = u.levels[0].dims[k] - 0.5;
        p[k] = lo + (hi - lo) * std::clamp(seed[k], 0.0, 1.0);
    }
    if (u.emit[0] > 0.5f) p[0] += unit_random(salt + 2) * u.emit2[0];
    return p;
}

// The particle state with the renderer's layout, in buffers the test can write and read.
struct ParticleState {
    gpu::Buffer heads, trails, smoke;
    gpu::BindGroup group;
};

class ParticleKernelTest : public SharedGpuSuite<ParticleKernelTest, ViewRenderer> {
public:
    static ViewRenderer build(const gpu::Device& device) {
        return create_view_pipelines(device, gpu::TextureFormat::Rgba8Unorm);
    }

protected:
    static ViewRenderer& renderer() { return *built_; }

    void SetUp() override {
        SharedGpuSuite::SetUp();
        if (HasFatalFailure()) return;
        const auto usage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::VERTEX | gpu::BufferUsage::COPY_SRC |
                           gpu::BufferUsage::COPY_DST;
        auto& d = gpu_->device;
        state_.heads = d.create_buffer({"UI particles", kSlots * 16ull, usage});
        state_.trails = d.create_buffer({"UI particle trails", kSlots * kStride * 16ull, usage});
        state_.smoke = d.create_buffer({"UI smoke state", (kSlots + 16) * 16ull, usage});
        state_.group = d.create_bind_group({"UI particle state",
                                            renderer().particle_state_layout,
                                            {{0, gpu::BufferBinding{state_.heads, 0, state_.heads.size()}},
                                             {1, gpu::BufferBinding{state_.trails, 0, state_.trails.size()}},
                                             {3, gpu::BufferBinding{state_.smoke, 0, state_.smoke.size()}}}});
    }

    gpu::BindGroup slice_group(const LevelSpec& spec) {
        levels_ = {make_level(gpu_->device, gpu_->queue, spec)};
        const std::uint8_t parity = 0;
        return slice_bind_group(renderer(), gpu_->device, levels_, {&parity, 1});
    }

    // One compute pass of `pipeline` with `groups` workgroups under uniform `u`.
    void dispatch(const SliceUniform& u, const gpu::BindGroup& level, const gpu::ComputePipeline& pipeline,
                  std::uint32_t groups) {
        gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
        gpu_->queue.write_buffer(renderer().uniform, 0, std::span<const SliceUniform>(&u, 1));
        auto encoder = gpu_->device.create_command_encoder();
        auto pass = encoder.begin_compute_pass({"particles"});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, level);
        pass.set_bind_group(1, state_.group);
        pass.dispatch_workgroups(groups);
        pass.end();
        gpu_->queue.submit(encoder.finish());
        auto error = gpu_->device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
    }

    void advance(const SliceUniform& u, const gpu::BindGroup& level, std::uint32_t groups = kSlots / 64) {
        dispatch(u, level, renderer().advance_particles, groups);
    }

    // Frees every slot and ledger, empties every trail and the cohort gate.
    void reset(const gpu::BindGroup& level) {
        SliceUniform u = tunnel_uniform();
        u.flags[3] = 1;
        advance(u, level);
    }

    void write(const gpu::Buffer& buffer, std::uint64_t element, const std::vector<Vec4>& values) {
        gpu_->queue.write_buffer(buffer, element * 16, std::span<const Vec4>(values));
    }

    std::vector<Vec4> read(const gpu::Buffer& buffer, std::uint64_t first, std::uint64_t count) {
        const std::uint64_t bytes = count * 16;
        const gpu::Buffer staging = gpu_->device.create_buffer(
            {"particle readback", bytes, gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
        auto encoder = gpu_->device.create_command_encoder();
        encoder.copy_buffer_to_buffer(buffer, first * 16, staging, 0, bytes);
        gpu_->queue.submit(encoder.finish());
        auto got = gpu::read_buffer_blocking(gpu_->device, {staging, 0, bytes});
        EXPECT_TRUE(got.has_value());
        std::vector<Vec4> out(count);
        if (got) std::memcpy(out.data(), got->data(), bytes);
        return out;
    }

    std::vector<Vec4> heads() { return read(state_.heads, 0, kSlots); }
    std::vector<Vec4> ledgers() { return read(state_.smoke, 0, kSlots + 16); }
    std::vector<Vec4> trail(std::uint32_t slot) { return read(state_.trails, std::uint64_t{slot} * kStride, kStride); }

    ParticleState state_;
    std::vector<ModelLevelView> levels_;
};

void expect_vec_near(const Vec4& got, const Vec4& want, float tolerance, const std::string& what) {
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << what << ", component " << c;
}

bool all_zero(const std::vector<Vec4>& values, std::size_t first = 0, std::size_t end = SIZE_MAX) {
    end = std::min(end, values.size());
    for (std::size_t i = first; i < end; ++i)
        if (values[i] != Vec4{}) return false;
    return true;
}

TEST_F(ParticleKernelTest, ResetFreesEverythingAndTrailClearKeepsTheHeads) {
    const auto level = slice_group(uniform_level(kU, 0.0f, kTunnel));
    write(state_.heads, 0, std::vector<Vec4>(kSlots, Vec4{1, 2, 3, 4}));
    write(state_.smoke, 0, std::vector<Vec4>(kSlots + 16, Vec4{5, 6, 7, 8}));
    write(state_.trails, 0, std::vector<Vec4>(std::size_t{kSlots} * kStride, Vec4{9, 9, 9, 9}));

    SliceUniform u = tunnel_uniform();
    u.flags[3] = 2;
    u.particles[0] = 10.0f;  // a command runs whatever the advance
    advance(u, level);
    EXPECT_TRUE(all_zero(read(state_.trails, 0, std::size_t{kSlots} * kStride))) << "every trail cleared";
    const auto kept = heads();
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](const Vec4& h) { return h == Vec4{1, 2, 3, 4}; }));
    const auto ledgers_kept = ledgers();
    EXPECT_TRUE(std::all_of(ledgers_kept.begin(), ledgers_kept.end(), [](const Vec4& s) { return s == Vec4{5, 6, 7, 8}; }));

    write(state_.trails, 0, std::vector<Vec4>(std::size_t{kSlots} * kStride, Vec4{9, 9, 9, 9}));
    u.flags[3] = 1;
    advance(u, level);
    const auto freed = heads();
    EXPECT_TRUE(std::all_of(freed.begin(), freed.end(), [](const Vec4& h) { return h == Vec4{0, 0, 0, -1}; }));
    const auto smoke = ledgers();
    EXPECT_TRUE(all_zero(smoke, 0, kGate + 9)) << "ledgers, gate and its slot vectors";
    EXPECT_TRUE(std::all_of(smoke.begin() + kGate + 9, smoke.end(), [](const Vec4& s) { return s == Vec4{5, 6, 7, 8}; }))
        << "the unused rest of the gate block";
    EXPECT_TRUE(all_zero(read(state_.trails, 0, std::size_t{kSlots} * kStride)));
}

TEST_F(ParticleKernelTest, ContinuousBirthsStartStaggeredAtTheCursor) {
    const auto level = slice_group(uniform_level(kU, 0.0f, kTunnel));
    struct Case {
        const char* name;
        float cursor;
        std::array<std::uint32_t, 3> slots;  // by place after the cursor
    };
    const Case cases[] = {{"cursor 0", 0.0f, {0, 1, 2}}, {"cursor 8190, wrapping", 8190.0f + 8192.0f, {8190, 8191, 0}}};
    for (const Case& c : cases) {
        reset(level);
        SliceUniform u = tunnel_uniform();
        u.particles[0] = 10.0f;
        u.emit = {0.0f, 3.0f, c.cursor, 0.0f};
        advance(u, level);
        const auto h = heads();
        const auto s = ledgers();
        for (std::uint32_t n = 0; n < 3; ++n) {
            const std::uint32_t slot = c.slots[n];
            const auto birth = birth_point(u, slot, 17);  // the first birth: counter 17, generation 17
            EXPECT_NEAR(birth[0], 0.5 + 63.0 * 0.1, 1e-6) << "no x jitter in continuous mode";
            const double fraction = 1.0 - (n + 0.5) / 3.0;
            expect_vec_near(h[slot],
                            {static_cast<float>(birth[0] + 10.0 * kU * fraction), static_cast<float>(birth[1]),
                             static_cast<float>(birth[2]), 1.0f},
                            1e-4f, std::string(c.name) + ", slot " + std::to_string(slot));
            EXPECT_EQ(s[slot], (Vec4{0, 0, 0, 17})) << c.name;
        }
        int live = 0;
        for (const Vec4& head : h) live += head[3] > 0.0f;
        EXPECT_EQ(live, 3) << c.name;

        // No advance: nothing moves and nothing is born.
        const auto before = read(state_.trails, 0, 3 * kStride);
        u.particles[0] = 0.0f;
        u.emit = {0.0f, 3.0f, c.cursor + 3.0f, 0.0f};
        advance(u, level);
        EXPECT_EQ(heads(), h) << c.name;
        EXPECT_EQ(ledgers(), s) << c.name;
        EXPECT_EQ(read(state_.trails, 0, 3 * kStride), before) << c.name;
    }
}

TEST_F(ParticleKernelTest, AParticleAtTheOutletIsFreedWithItsTrail) {
    const auto level = slice_group(uniform_level(kU, 0.0f, kTunnel));
    reset(level);
    write(state_.heads, 5, {{63.99f, 16.0f, 16.0f, 1.0f}, {30.0f, 16.0f, 16.0f, 1.0f}});
    write(state_.smoke, 5, {{0, 0, 0, 34}, {0, 0, 0, 51}});
    write(state_.trails, 5 * kStride, std::vector<Vec4>(2 * kStride, Vec4{1, 1, 1, 1}));
    SliceUniform u = tunnel_uniform();
    u.particles[0] = 10.0f;
    advance(u, level);
    const auto h = heads();
    const auto s = ledgers();
    EXPECT_EQ(h[5], (Vec4{0, 0, 0, -1}));
    EXPECT_EQ(s[5], (Vec4{0, 0, 0, 34})) << "the birth counter survives";
    EXPECT_TRUE(all_zero(trail(5)));
    // Its neighbour, born earlier, advances the whole frame.
    expect_vec_near(h[6], {30.0f + 10.0f * kU, 16.0f, 16.0f, 1.0f}, 1e-4f, "a particle mid-tunnel");
    EXPECT_EQ(trail(6)[0], h[6]) << "element 0 is the head";
}

TEST_F(ParticleKernelTest, ANozzleAtASideWallGivesNoParticle) {
    const auto level = slice_group(uniform_level(kU, 0.0f, kTunnel));
    reset(level);
    SliceUniform u = tunnel_uniform();
    u.nozzle = {0.1f, 0.5f, 0.0f, 0.0f};  // every birth point 0.5 cells from the wall, 0.02 D = 1.28
    u.particles[0] = 10.0f;
    u.emit = {0.0f, 8.0f, 0.0f, 0.0f};
    advance(u, level);
    const auto h = heads();
    for (std::uint32_t slot = 0; slot < kSlots; ++slot) ASSERT_LE(h[slot][3], 0.0f) << "slot " << slot;
    const auto s = ledgers();
    for (std::uint32_t slot = 0; slot < 8; ++slot) EXPECT_EQ(s[slot], (Vec4{0, 0, 0, 17})) << "slot " << slot;
}

TEST_F(ParticleKernelTest, TrailsHoldTheHeadThenEachSampleTwiceNewestFirst) {
    const auto level = slice_group(uniform_level(kU, 0.0f, kTunnel));
    reset(level);
    const float x0 = 20.0f;
    write(state_.heads, 3, {{x0, 16.0f, 16.0f, 1.0f}});
    SliceUniform u = tunnel_uniform();
    u.particles[0] = 4.0f;
    u.ribbon = {0.0f, 2.0f, 2.0f, 0.0f};  // two samples a frame, 2 steps apart, the newest at the frame's end
    advance(u, level);
    advance(u, level);
    const auto t = trail(3);
    expect_vec_near(t[0], {x0 + 8 * kU, 16, 16, 1}, 1e-4f, "element 0, the head");
    EXPECT_EQ(t[0], heads()[3]);
    for (int j = 0; j < 4; ++j) {
        const Vec4 sample{x0 + (8 - 2 * j) * kU, 16, 16, 1};
        expect_vec_near(t[2 * j + 1], sample, 1e-4f, "sample " + std::to_string(j) + ", first copy");
        expect_vec_near(t[2 * j + 2], sample, 1e-4f, "sample " + std::to_string(j) + ", second copy");
    }
    EXPECT_TRUE(all_zero(t, 9)) << "nothing beyond the four samples";
}

// A sample count past what a trail holds (its 256 elements keep the head and 127 samples)
// fills the particle's own trail and leaves the next slot's alone.
TEST_F(ParticleKernelTest, ASampleCountPastTheTrailStaysInTheParticlesOwnTrail) {
    const auto level = slice_group(uniform_level(kU, 0.0f, kTunnel));
    reset(level);
    const float x0 = 20.0f;
    write(state_.heads, 3, {{x0, 16.0f, 16.0f, 1.0f}});
    const Vec4 untouched{7.0f, 7.0f, 7.0f, 7.0f};
    write(state_.trails, 4 * kStride, std::vector<Vec4>(kStride, untouched));
    SliceUniform u = tunnel_uniform();
    u.particles[0] = 64.0f;
    u.ribbon = {0.0f, 0.25f, 200.0f, 0.0f};  // 200 samples a quarter step apart
    advance(u, level);
    const auto t = trail(3);
    expect_vec_near(t[0], {x0 + 64 * kU, 16, 16, 1}, 1e-3f, "the head");
    for (int j : {0, 1, 63, 126}) {
        const Vec4 sample{x0 + (64.0f - 0.25f * j) * kU, 16, 16, 1};
        expect_vec_near(t[2 * j + 1], sample, 1e-3f, "sample " + std::to_string(j) + ", first copy");
        expect_vec_near(t[2 * j + 2], sample, 1e-3f, "sample " + std::to_string(j) + ", second copy");
    }
    EXPECT_EQ(t[255], Vec4{}) << "the last element holds no 128th sample";
    const auto next = trail(4);
    EXPECT_TRUE(std::all_of(next.begin(), next.end(), [&](const Vec4& e) { return e == untouched; }))
        << "slot 4's trail was written";
}

// The speed along x of a level whose cells (i, ·, ·) store u_x = c (i + 0.5) as halves:
// linear between cell centres; and the classical fourth-order step of the particle kernel,
// limited to half a step and a quarter cell of travel, on the CPU.
double stored_speed(double c, double x) {
    const auto cell = [c](int i) { return half_bits_to_float(float_to_half_bits(static_cast<float>(c * (i + 0.5)))); };
    const double y = x - 0.5;
    const int lo = static_cast<int>(std::floor(y));
    return cell(lo) + (y - lo) * (cell(lo + 1) - cell(lo));
}

double rk4_reference(double c, double x, double delta) {
    double pending = delta, limit = delta;
    for (int pass = 0; pass < 128 && pending > 1e-6; ++pass) {
        const double k1 = stored_speed(c, x);
        const double h = std::min({pending, limit, 0.5, 0.25 / std::max(std::abs(k1), 1e-9)});
        const double k2 = stored_speed(c, x + 0.5 * h * k1);
        const double k3 = stored_speed(c, x + 0.5 * h * k2);
        const double k4 = stored_speed(c, x + h * k3);
        const double next = x + h * (k1 + 2 * k2 + 2 * k3 + k4) / 6;
        if (std::abs(next - x) > 0.35) {
            limit = h / 2;
            continue;
        }
        x = next;
        pending -= h;
        limit = pending;
    }
    return x;
}

TEST_F(ParticleKernelTest, ParticlesFollowTheFlowWithFourthOrderSteps) {
    // u_x = c x. Slowly (half-step limited, c h = 0.0025) the path is x0 e^(c t); fast, with
    // a quarter cell a step (c h up to 1/6), the steps' third-order terms show.
    struct Case {
        const char* name;
        double c, x0, delta;
    };
    for (const Case& k : {Case{"slow", 0.005, 10.0, 40.0}, Case{"fast", 0.4, 1.5, 5.0}}) {
        LevelSpec spec = uniform_level(kU, 0.0f, kTunnel);
        spec.field = [c = k.c](std::uint32_t i, std::uint32_t, std::uint32_t) {
            return packed(static_cast<float>(c * (i + 0.5)), 0.0f, 0.0f, 0.0f);
        };
        const auto level = slice_group(spec);
        reset(level);
        write(state_.heads, 0, {{static_cast<float>(k.x0), 16.0f, 16.0f, 1.0f}});
        SliceUniform u = tunnel_uniform();
        u.particles[0] = static_cast<float>(k.delta);
        advance(u, level);
        const Vec4 h = heads()[0];
        const double x = rk4_reference(k.c, k.x0, k.delta);
        if (k.c < 0.01) {
            EXPECT_NEAR(x, k.x0 * std::exp(k.c * k.delta), 5e-3) << "the reference itself";
        }
        EXPECT_NEAR(h[0], x, 5e-5 * x) << k.name;
        EXPECT_NEAR(h[1], 16.0f, 1e-5) << k.name;
        EXPECT_NEAR(h[3], stored_speed(k.c, h[0]) / kU, 1e-3 * h[3]) << k.name << ": the speed ratio at the head";
    }
}

// Cohort mode: a previous cohort of 32 in slots 100..131 released at the nozzle plane.
TEST_F(ParticleKernelTest, ACohortIsTicketedOnceThePreviousOneHasTravelled) {
    const auto level = slice_group(uniform_level(kU, 0.0f, kTunnel));
    const float plane = 0.5f + 63.0f * 0.1f;
    struct Case {
        const char* name;
        int alive;          // the first `alive` members live, the others are dead
        float travel_first;  // travel of the first half of the living members
        float travel_rest;
        bool tickets;
    };
    const Case cases[] = {
        {"all travelled 3.9 of 4", 32, 3.9f, 3.9f, false},
        {"on average 4.1", 32, 3.9f, 4.3f, true},
        {"the living ones 3.9, the dead far ahead", 16, 3.9f, 3.9f, false},
        {"all dead", 0, 0.0f, 0.0f, true},
    };
    for (const Case& c : cases) {
        reset(level);
        std::vector<Vec4> members(32);
        for (int n = 0; n < 32; ++n) {
            const float travel = n < c.alive / 2 ? c.travel_first : c.travel_rest;
            members[n] = n < c.alive ? Vec4{plane + travel, 16, 16, 1} : Vec4{60, 16, 16, -1};
        }
        write(state_.heads, 100, members);
        std::vector<Vec4> gate(9);
        gate[0] = {32, plane, 0, 0};
        for (int n = 0; n < 32; ++n) gate[1 + n / 4][n % 4] = 100.0f + n;
        write(state_.smoke, kGate, gate);
        SliceUniform u = tunnel_uniform();
        u.emit = {1.0f, 0.0f, 8192.0f + 90.0f, 3.0f};
        dispatch(u, level, renderer().smoke_cohort, 1);
        const auto s = ledgers();
        // From the cursor at 90: slots 90..99, then 100 + alive .. 131 where the members are
        // dead, then 132 onwards.
        std::vector<std::uint32_t> expected;
        for (std::uint32_t slot = 90; expected.size() < 32; ++slot)
            if (slot < 100 || slot >= 100u + c.alive) expected.push_back(slot);
        for (std::uint32_t n = 0; n < 32; ++n) {
            const float ticket = c.tickets ? -2.0f - n : 0.0f;
            EXPECT_EQ(s[expected[n]][2], ticket) << c.name << ", slot " << expected[n];
            if (c.tickets) {
                EXPECT_EQ(s[kGate + 1 + n / 4][n % 4], static_cast<float>(expected[n])) << c.name;
            }
        }
        EXPECT_EQ(s[expected.back() + 1][2], 0.0f) << c.name << ": 32 at most";
        if (c.tickets) {
            expect_vec_near(s[kGate], {32, plane, 0, 0}, 1e-5f, std::string(c.name) + ", the gate");
        } else {
            EXPECT_EQ(s[kGate], gate[0]) << c.name;
        }
    }
}

TEST_F(ParticleKernelTest, TicketedSlotsAreBornWithTheirCohortJitter) {
    const auto level = slice_group(uniform_level(kU, 0.0f, kTunnel));
    reset(level);
    SliceUniform u = tunnel_uniform();
    u.emit = {1.0f, 0.0f, 0.0f, 0.0f};
    u.particles[0] = 10.0f;
    dispatch(u, level, renderer().smoke_cohort, 1);
    advance(u, level);
    const auto h = heads();
    const auto s = ledgers();
    for (std::uint32_t slot = 0; slot < 32; ++slot) {
        const auto birth = birth_point(u, slot, 17);
        EXPECT_GE(birth[0], 6.8 - 1e-6);
        expect_vec_near(h[slot],
                        {static_cast<float>(birth[0] + 10.0 * kU), static_cast<float>(birth[1]),
                         static_cast<float>(birth[2]), 1.0f},
                        1e-4f, "cohort member " + std::to_string(slot));
        EXPECT_EQ(s[slot], (Vec4{0, 0, 0, 17})) << "the ticket is spent, slot " << slot;
    }
    EXPECT_EQ(h[32][3], -1.0f);
}

// Streamlines: 3 × 2 seeds over the nozzle, at x 6.8, y 11.867, 16 or 20.133 (id mod 3) and
// z 12.9 or 19.1 (id / 3). Segments are 0.5 cells long, one sub-step each.
constexpr float kLineY[3] = {0.5f + 31.0f * (0.5f - 0.4f / 3.0f), 16.0f, 0.5f + 31.0f * (0.5f + 0.4f / 3.0f)};
constexpr float kLineZ[2] = {0.5f + 31.0f * 0.4f, 0.5f + 31.0f * 0.6f};

SliceUniform streamline_uniform() {
    SliceUniform u = tunnel_uniform();
    u.flags[2] = 2;
    u.particles = {0.0f, 3.0f, 2.0f, 8.0f};
    return u;
}

TEST_F(ParticleKernelTest, StreamlinesInAUniformFlowRunToTheOutlet) {
    const auto level = slice_group(uniform_level(kU, 0.0f, kTunnel));
    write(state_.trails, 0, std::vector<Vec4>(64 * kStride, Vec4{1, 1, 1, 1}));
    advance(streamline_uniform(), level, 1);
    EXPECT_TRUE(all_zero(read(state_.trails, 6 * kStride, 58 * kStride))) << "ids 6 to 63";
    for (std::uint32_t id = 0; id < 6; ++id) {
        const auto t = trail(id);
        // 114 segments: the 115th would start at 63.8 and end beyond the outlet at 64.3.
        for (int m = 0; m < 114; ++m) {
            const std::string what = "line " + std::to_string(id) + ", segment " + std::to_string(m);
            expect_vec_near(t[2 * m], {6.8f + 0.5f * m, kLineY[id % 3], kLineZ[id / 3], 1.0f}, 1e-3f, what + " start");
            expect_vec_near(t[2 * m + 1], {6.8f + 0.5f * (m + 1), kLineY[id % 3], kLineZ[id / 3], 1.0f}, 1e-3f,
                            what + " end");
        }
        EXPECT_TRUE(all_zero(t, 228)) << "line " << id << ": nothing beyond the outlet";
    }
}

TEST_F(ParticleKernelTest, StreamlinesStopInSolidsAndStillAirAndSlideAlongWalls) {
    // Line 0 is seeded in a solid and line 2 in still air. Line 4 meets the face of a block
    // (cells 18..20 in z, so the wall normal there is −x) head-on at x 29.8 after 46 segments
    // and turns along the face in z. Line 3 meets a ledge one cell thick in y (cells 11) at
    // x 39.8 with the ledge's edge beside it: the normal (−1, 1, 0)/√2 takes the step into
    // the wall away, leaving (0.25, 0.25, 0), and it goes on over the ledge to the outlet.
    const auto solid_seed = [](std::uint32_t i, std::uint32_t j, std::uint32_t k) {
        return i >= 5 && i <= 8 && j >= 10 && j <= 13 && k >= 11 && k <= 14;
    };
    const auto block = [](std::uint32_t i, std::uint32_t j, std::uint32_t k) {
        return i >= 30 && i <= 33 && j >= 12 && j <= 19 && k >= 18 && k <= 20;
    };
    const auto ledge = [](std::uint32_t i, std::uint32_t j, std::uint32_t k) {
        return i >= 40 && i <= 43 && j == 11 && k >= 17 && k <= 21;
    };
    LevelSpec spec = uniform_level(kU, 0.0f, kTunnel);
    spec.field = [](std::uint32_t, std::uint32_t j, std::uint32_t k) {
        return packed(j >= 18 && k <= 15 ? 0.0f : kU, 0.0f, 0.0f, 0.0f);
    };
    spec.mask = [=](std::uint32_t i, std::uint32_t j, std::uint32_t k) {
        return solid_seed(i, j, k) || block(i, j, k) || ledge(i, j, k) ? 1u : 0u;
    };
    const auto level = slice_group(spec);
    write(state_.trails, 0, std::vector<Vec4>(6 * kStride, Vec4{1, 1, 1, 1}));
    advance(streamline_uniform(), level, 1);
    EXPECT_TRUE(all_zero(trail(0))) << "seeded in a solid";
    EXPECT_TRUE(all_zero(trail(2))) << "seeded in still air";

    const auto cell = [](float x) { return static_cast<std::uint32_t>(std::floor(x)); };
    const auto head_on = trail(4);
    int segments = 0, along_face = 0;
    for (std::uint32_t e = 0; e < kStride; ++e) {
        const Vec4& v = head_on[e];
        if (v[3] <= 0.0f) continue;
        segments += e % 2;
        EXPECT_NEAR(v[1], 16.0f, 1e-4) << "element " << e << " turns within its y plane";
        EXPECT_FALSE(block(cell(v[0]), cell(v[1]), cell(v[2]))) << "element " << e << " inside the block";
        EXPECT_LT(v[0], 30.0f + 1e-4f) << "element " << e;
        along_face += std::abs(v[0] - 29.8f) < 1e-3f && std::abs(v[2] - kLineZ[1]) > 0.2f;
    }
    EXPECT_GT(segments, 47) << "the line goes on at the face";
    EXPECT_GT(along_face, 0) << "vertices moved along the face";

    const auto over = trail(3);
    bool slid = false;
    float furthest = 0.0f;
    for (std::uint32_t e = 0; e < kStride; ++e) {
        const Vec4& v = over[e];
        if (v[3] <= 0.0f) continue;
        EXPECT_FALSE(ledge(cell(v[0]), cell(v[1]), cell(v[2]))) << "element " << e << " inside the ledge";
        slid |= std::abs(v[0] - 40.05f) < 1e-3f && std::abs(v[1] - (kLineY[0] + 0.25f)) < 1e-3f &&
                std::abs(v[2] - kLineZ[1]) < 1e-3f;
        furthest = std::max(furthest, v[0]);
    }
    EXPECT_TRUE(slid) << "the slid point (40.05, y + 0.25, z)";
    EXPECT_GT(furthest, 63.5f) << "on to the outlet";
}

// Draws: clip space is the tunnel scaled by 1/32 about its centre (32, 16, 16); a 32 × 32
// target, so a pixel is two cells and the centre row y = 16 lies between rows 15 and 16.
class ParticleDrawTest : public ParticleKernelTest {
protected:
    enum class Stage { Sprites, Lines, Ribbons };

    std::vector<std::uint8_t> draw(const SliceUniform& u, const gpu::BindGroup& level, Stage stage) {
        auto& r = renderer();
        gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
        gpu_->queue.write_buffer(r.uniform, 0, std::span<const SliceUniform>(&u, 1));
        const ViewTarget target = make_view_target(gpu_->device, 32, 32);
        auto encoder = gpu_->device.create_command_encoder();
        auto pass = begin_view_pass(encoder, target, kBackground);
        pass.set_bind_group(0, level);
        constexpr std::uint32_t n = 64;
        switch (stage) {
            case Stage::Sprites:
                pass.set_pipeline(r.particles);
                pass.set_vertex_buffer(0, state_.heads);
                pass.draw(6, n);
                break;
            case Stage::Lines:
                pass.set_pipeline(r.trails);
                pass.set_vertex_buffer(0, state_.trails);
                pass.draw(kStride * n, 1);
                break;
            case Stage::Ribbons:
                pass.set_pipeline(r.ribbons);
                pass.set_vertex_buffer(0, state_.trails);
                pass.draw(6, 128 * n);
                break;
        }
        pass.end();
        gpu_->queue.submit(encoder.finish());
        auto bytes = read_texture(gpu_->device, target.resolved);
        auto error = gpu_->device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        return bytes;
    }
};

Rgb pixel(const std::vector<std::uint8_t>& bytes, std::uint32_t x, std::uint32_t y) {
    const auto t = texel(bytes, 32, x, y);
    return {t[0], t[1], t[2]};
}

void expect_rgb_near(const Rgb& got, const Rgb& want, int tolerance, const std::string& what) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << what << ", channel " << c;
}

// Cell x (at y 16, z 16) to pixel column: (x − 32) / 32 in clip space.
TEST_F(ParticleDrawTest, ASpriteIsAKestrumDiscAndDeadParticlesDrawNothing) {
    const auto level = slice_group(uniform_level(kU, 0.0f, kTunnel));
    reset(level);
    // One live particle at the centre; dead ones (w −1 and w 0) to the left and right.
    write(state_.heads, 0, {{32, 16, 16, 1}, {16, 16, 16, -1}, {48, 16, 16, 0}});
    const auto bytes = draw(tunnel_uniform(), level, Stage::Sprites);
    // The kestrum colour at speed ratio 1, (1.0, 0.8, 0.45), at alpha 0.9 over the background.
    expect_rgb_near(pixel(bytes, 16, 16), {231, 185, 106}, 2, "sprite centre");
    expect_rgb_near(pixel(bytes, 15, 15), {231, 185, 106}, 2, "sprite centre");
    // 8 pixels across: its square runs over pixels 12..19; the corner pixel is outside the disc.
    EXPECT_EQ(pixel(bytes, 19, 19), kBackgroundBytes) << "outside the disc";
    EXPECT_EQ(pixel(bytes, 21, 16), kBackgroundBytes) << "beyond the sprite";
    EXPECT_EQ(pixel(bytes, 8, 16), kBackgroundBytes) << "a free slot";
    EXPECT_EQ(pixel(bytes, 24, 16), kBackgroundBytes) << "a particle of speed 0";
}

TEST_F(ParticleDrawTest, AStreamlineRibbonIsTwoPixelsWideAndStopsAtASpeedZeroVertex) {
    const auto level = slice_group(uniform_level(kU, 0.0f, kTunnel));
    reset(level);
    write(state_.trails, 0, {{24, 16, 16, 1}, {40, 16, 16, 1}});
    // A segment higher up whose far end has speed 0.
    write(state_.trails, kStride, {{24, 24, 16, 1}, {40, 24, 16, 0}});
    SliceUniform u = streamline_uniform();
    u.ribbon = {2.0f, 32.0f, 32.0f, 0.0f};
    u.trails = {0.4f, 128.0f, 0.8f, 2.0f};
    const auto bytes = draw(u, level, Stage::Ribbons);
    // The kestrum colour at speed ratio 1 at alpha 0.8.
    for (std::uint32_t x : {14u, 16u, 18u}) {
        expect_rgb_near(pixel(bytes, x, 15), {206, 167, 98}, 2, "centre row, above the line");
        expect_rgb_near(pixel(bytes, x, 16), {206, 167, 98}, 2, "centre row, below the line");
        EXPECT_EQ(pixel(bytes, x, 14), kBackgroundBytes) << "one pixel on each side only";
        EXPECT_EQ(pixel(bytes, x, 17), kBackgroundBytes) << "one pixel on each side only";
        EXPECT_EQ(pixel(bytes, x, 11), kBackgroundBytes) << "the segment with a speed-0 end";
        EXPECT_EQ(pixel(bytes, x, 12), kBackgroundBytes) << "the segment with a speed-0 end";
    }
}

TEST_F(ParticleDrawTest, SmokeRibbonsShowOneSegmentFewerThanSmokeLines) {
    const auto level = slice_group(uniform_level(kU, 0.0f, kTunnel));
    reset(level);
    // Head at x 56, samples 8 cells apart behind it, at y 17: pixel row 15, columns 28, 24,
    // 20, 16, 12 and 8.
    std::vector<Vec4> t{{56, 17, 16, 1}};
    for (float x : {48.0f, 40.0f, 32.0f, 24.0f, 16.0f}) t.insert(t.end(), 2, Vec4{x, 17, 16, 1});
    write(state_.trails, 0, t);
    SliceUniform u = tunnel_uniform();
    u.trails = {0.4f, 3.0f, 1.0f, 2.0f};
    u.ribbon = {2.0f, 2.0f, 0.0f, 0.0f};
    const auto lines = draw(u, level, Stage::Lines);
    const auto ribbons = draw(u, level, Stage::Ribbons);
    EXPECT_NE(pixel(lines, 22, 15), kBackgroundBytes) << "line segment 1";
    EXPECT_NE(pixel(lines, 18, 15), kBackgroundBytes) << "line segment 2";
    EXPECT_EQ(pixel(lines, 14, 15), kBackgroundBytes) << "line segment 3 is beyond the trail length";
    EXPECT_NE(pixel(ribbons, 22, 15), kBackgroundBytes) << "ribbon segment 1";
    EXPECT_EQ(pixel(ribbons, 18, 15), kBackgroundBytes) << "ribbon segment 2 is hidden";
    EXPECT_EQ(pixel(ribbons, 14, 15), kBackgroundBytes);
}

TEST_F(ParticleKernelTest, TheRendererHasEveryParticlePipeline) {
    // The suite built the renderer inside a validation scope; it failed on any error.
    const ViewRenderer& r = renderer();
    EXPECT_TRUE(r.particles.valid() && r.trails.valid() && r.ribbons.valid());
    EXPECT_TRUE(r.advance_particles.valid() && r.smoke_colour.valid() && r.smoke_cohort.valid());
}

}  // namespace
}  // namespace kestrum::test
