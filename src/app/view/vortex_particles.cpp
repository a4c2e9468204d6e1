/*
 * Turns the solver steps since the last vortex frame into a capped particle advance, uploads it
 * with the view's settings, and records the compute and draw work that uses it.
 * `update_vortex_view` comes first in a frame: it makes the buffers if needed, lets `pace_vortex`
 * update the pacing state, and writes the resulting uniform to slot 0. It leaves the count and the
 * switches in `renderer.vortex_view`, which the dispatch and draw functions only read. The compute
 * pass and the sprite draw share one particle buffer.
 */
#include "app/view/vortex_particles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/view/slice.hpp"
#include "app/view/slice_frame.hpp"

namespace kestrum {

namespace {

constexpr double kFewestParticles = 50000.0;
constexpr double kCountRange = 20.0;
constexpr float kSpawnCandidates = 4.0f;
// The most a frame moves the particles, and the most a sub-frame does, in D/U.
constexpr double kFrameAdvanceLimit = 0.5;
constexpr double kSubFrameAdvance = 0.096;
// The counter goes into the uniform as a float, which holds whole numbers up to 2^24 exactly;
// 16,777,215 is followed by 0.
constexpr std::uint32_t kFrameCounterMask = (1u << 24) - 1u;

float f32(double x) { return static_cast<float>(x); }

VortexUniform uniform_of(const VortexStep& step, const VortexSource& source, const Settings& settings,
                         double advance, std::uint32_t frame_counter) {
    const double u = std::max(source.u, 1e-6);
    const double d = source.cells_per_d;
    VortexUniform v;
    v.a = {f32(step.count), step.reset ? 1.0f : 0.0f, f32(advance), f32(frame_counter)};
    v.b = {f32(std::pow(10.0, settings.vortex_q)), kSpawnCandidates, f32(setting_number(settings.vortex_region.value())),
           f32(std::max(settings.vortex_life, 0.0))};
    // With D = 50 and U = 0.05 a sub-frame may advance 0.096 × 50 / 0.05 = 96 steps; the floor is
    // half a step.
    v.c = {f32(d), settings.vortex_flow == "avg" ? 1.0f : 0.0f, f32(u), f32(std::max(kSubFrameAdvance * d / u, 0.5))};
    v.body = {f32(source.origin[0]), f32(source.origin[1]), f32(source.origin[2]), 0.0f};
    return v;
}

}  // namespace

// Equal steps of the setting multiply the count by equal factors: 0 gives 50,000, 0.5 gives
// 223,607 and 1 gives 1,000,000. NaN or infinity counts as 0.
std::uint32_t vortex_particle_count(double vortex_count) {
    const double t = std::isfinite(vortex_count) ? std::clamp(vortex_count, 0.0, 1.0) : 0.0;
    const double n = std::round(kFewestParticles * std::pow(kCountRange, t));
    return static_cast<std::uint32_t>(std::clamp(n, 1024.0, double(kVortexCapacity)));
}

// Rounds up so that a partly filled last group still runs: 50,000 particles take 391 workgroups.
std::uint32_t vortex_workgroups(std::uint32_t count) { return (count + kVortexGroup - 1) / kVortexGroup; }

VortexStep pace_vortex(VortexPacing& pacing, const VortexSource& source, const Settings& settings,
                       const PacerSwitches& switches, std::chrono::steady_clock::time_point now) {
    VortexStep step;
    step.count = vortex_particle_count(settings.vortex_count);
    const std::uint64_t t = source.time;
    if (pacing.initialised && pacing.key == source.key) {
        if (switches.no_pacer || switches.video_on_simulation_time) {
            // Subtracting as doubles lets a time that ran backwards come out negative and be held
            // at 0; an unsigned difference would wrap to a huge advance.
            step.delta = std::max(double(t) - double(pacing.last_time), 0.0);
        } else {
            step.delta = rate_meter_update(pacing.meter, source.key, t, now).advance;
        }
    } else {
        // A first frame or another source has no earlier time to measure from, so `delta` stays 0.
        // The meter starts afresh, and the result of its first update is dropped.
        pacing.meter.reset();
        rate_meter_update(pacing.meter, source.key, t, now);
    }
    pacing.initialised = true;
    pacing.key = source.key;
    pacing.last_time = t;

    const std::string region(settings.vortex_region.value());
    const double life = std::max(settings.vortex_life, 0.0);
    // Must run before the new values are stored below. On the first frame both are empty, so the
    // flag stays down, and a new source key alone does not raise it.
    step.reset = (pacing.region && *pacing.region != region) || (pacing.life && *pacing.life != life);
    pacing.region = region;
    pacing.life = life;

    // With D = 50 and U = 0.05 the cap is 500 steps: a delta of 800 puts 500 in the uniform, while
    // `step.delta` keeps 800 for the log line. A NaN limit leaves the advance uncapped.
    const double limit = kFrameAdvanceLimit * source.cells_per_d / std::max(source.u, 1e-6);
    const double advance = std::isnan(limit) ? step.delta : std::min(step.delta, limit);
    pacing.frame_counter = (pacing.frame_counter + 1) & kFrameCounterMask;
    step.uniform = uniform_of(step, source, settings, advance, pacing.frame_counter);
    return step;
}

std::string vortex_pacer_line(std::uint64_t time, double delta) {
    return fmt::format("PACER vortex real {} delta {:.2f}\n", time, delta);
}

namespace {

VortexBuffers create_vortex_buffers(const gpu::Device& device, const ViewRenderer& renderer) {
    VortexBuffers b;
    b.particles = device.create_buffer(
        {"UI vortex particles", kVortexParticleBytes, gpu::BufferUsage::STORAGE | gpu::BufferUsage::VERTEX});
    b.uniforms = device.create_buffer({"UI vortex", kVortexSlots * kVortexSlotBytes,
                                       gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
    for (std::uint32_t slot = 0; slot < kVortexSlots; ++slot) {
        // Each group binds the same particles and trails but only the 64 bytes of its own slot;
        // slot 3 starts at byte 768.
        b.groups.push_back(device.create_bind_group(
            {"UI vortex state",
             renderer.vortex_state_layout,
             {gpu::buffer_entry(0, b.particles), gpu::buffer_entry(1, renderer.particle_trails),
              gpu::BindGroupEntry{2, gpu::BufferBinding{b.uniforms, kVortexSlotBytes * slot, sizeof(VortexUniform)}}}}));
    }
    return b;
}

}  // namespace

void update_vortex_view(ViewRenderer& renderer, const gpu::Device& device, const gpu::Queue& queue,
                        const VortexSource& source, const Settings& settings, const PacerSwitches& switches,
                        std::chrono::steady_clock::time_point now) {
    VortexView& v = renderer.vortex_view;
    if (!v.buffers) v.buffers = create_vortex_buffers(device, renderer);
    const VortexStep step = pace_vortex(v.pacing, source, settings, switches, now);
    if (switches.log) fmt::print("{}", vortex_pacer_line(source.time, step.delta));
    // The whole first slot: the uniform, then zeros.
    std::array<std::uint8_t, kVortexSlotBytes> slot{};
    std::memcpy(slot.data(), &step.uniform, sizeof(VortexUniform));
    queue.write_buffer(v.buffers->uniforms, 0, std::span<const std::uint8_t>(slot));
    // Only slot 0 was written, so the pass steps through one bind group.
    v.groups_used = 1;
    v.count = step.count;
    v.run = true;
    v.draw = true;
    v.precise = settings.solver_mode == "precise";
}

std::optional<VortexDispatch> vortex_dispatch(const ViewRenderer& renderer) {
    const VortexView& v = renderer.vortex_view;
    if (!v.run || !v.buffers || !renderer.slice_group()) return std::nullopt;
    // Holding the count to the groups that exist keeps the loop in `record_vortex_pass` inside the
    // vector.
    return VortexDispatch{v.precise ? &renderer.vortex : &renderer.vortex_fast_mid, vortex_workgroups(v.count),
                          std::min<std::uint32_t>(v.groups_used, static_cast<std::uint32_t>(v.buffers->groups.size()))};
}

void record_vortex_pass(gpu::CommandEncoder& encoder, const ViewRenderer& renderer) {
    const auto dispatch = vortex_dispatch(renderer);
    if (!dispatch) return;
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass();
    pass.set_pipeline(*dispatch->pipeline);
    pass.set_bind_group(0, *renderer.slice_group());
    for (std::uint32_t k = 0; k < dispatch->bind_groups; ++k) {
        pass.set_bind_group(1, renderer.vortex_view.buffers->groups[k]);
        pass.dispatch_workgroups(dispatch->groups, 1);
    }
    pass.end();
}

bool draws_vortex_particles(const ViewRenderer& renderer) {
    return renderer.vortex_view.draw && renderer.vortex_view.buffers && renderer.slice_group();
}

// Dereferences the buffers unchecked, so call it only when `draws_vortex_particles` is true.
void draw_vortex_particles(gpu::RenderPassEncoder& pass, const ViewRenderer& renderer) {
    pass.set_pipeline(renderer.vortex_sprites);
    pass.set_vertex_buffer(0, renderer.vortex_view.buffers->particles, kVortexDrawOffset);
    pass.draw(6, renderer.vortex_view.count);
}

}  // namespace kestrum
