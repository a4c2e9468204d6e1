#pragma once
// The "Vortex particles" view: up to 1,048,576 particles scattered where the Q criterion is
// high, carried with the flow and faded in while they sit in a vortex core. This module holds
// their count, their step pacer and the per-frame VortexUniform, the buffers and bind groups
// made the first time the view is shown, and the frame's vortex pass and sprite draw.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/settings.hpp"
#include "app/view/particle_pacing.hpp"
#include "app/view/rate_meter.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

struct ViewRenderer;

// Particles the vortex buffer holds; the kernel runs 128 a workgroup.
inline constexpr std::uint32_t kVortexCapacity = 1048576;
inline constexpr std::uint32_t kVortexGroup = 128;
// Four vec4f a particle: its state, its age and indicator, and its drawing record of two.
inline constexpr std::uint64_t kVortexParticleBytes = 4ull * kVortexCapacity * 16;
// The drawing records, 32 bytes a particle, fill the buffer's second half.
inline constexpr std::uint64_t kVortexDrawOffset = 2ull * kVortexCapacity * 16;
// The uniform buffer: 32 slots of one VortexUniform each, 256 bytes apart.
inline constexpr std::uint32_t kVortexSlots = 32;
inline constexpr std::uint64_t kVortexSlotBytes = 256;

struct VortexUniform {
    std::array<float, 4> a{};     // count, respawn all, steps this frame, frame counter
    std::array<float, 4> b{};     // Q threshold, spawn candidates, region mode, life (D/U)
    std::array<float, 4> c{};     // D in coarse cells, mean flow, U, largest advance of a sub-frame
    std::array<float, 4> body{};  // the model's reference point, coarse cells
};
static_assert(sizeof(VortexUniform) == 64, "VortexUniform is 64 bytes, as the shader declares it");

// 50,000 × 20^t for t = `vortex_count` clamped to 0 … 1, to the nearest whole particle.
std::uint32_t vortex_particle_count(double vortex_count);
// Workgroups of the vortex pass for `count` particles.
std::uint32_t vortex_workgroups(std::uint32_t count);

// The source as the vortex particles see it.
struct VortexSource {
    std::uint64_t key = 0;
    std::uint64_t time = 0;   // solver steps
    double cells_per_d = 0.0;
    double u = 0.0;           // lattice inflow speed
    std::array<double, 3> origin{};  // the reference point, coarse cells
};

// The pacing state that lives from frame to frame.
struct VortexPacing {
    bool initialised = false;  // a vortex frame of this source ran last frame
    std::uint64_t key = 0;
    std::uint64_t last_time = 0;
    std::optional<RateMeter> meter;
    // The region and life of the last vortex frame: a change re-places every particle.
    std::optional<std::string> region;
    std::optional<double> life;
    std::uint32_t frame_counter = 0;  // 24 bits
};

struct VortexStep {
    std::uint32_t count = 0;
    bool reset = false;
    double delta = 0.0;  // the paced steps before the cap
    VortexUniform uniform{};
};

// One frame of the vortex view: the count, the paced advance (at most 0.5 D/U), the reset
// flag and the uniform; updates the pacing state.
VortexStep pace_vortex(VortexPacing& pacing, const VortexSource& source, const Settings& settings,
                       const PacerSwitches& switches,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The "PACER vortex" console line of a vortex frame.
std::string vortex_pacer_line(std::uint64_t time, double delta);

// "UI vortex particles", "UI vortex" and the 32 "UI vortex state" bind groups over them.
struct VortexBuffers {
    gpu::Buffer particles;
    gpu::Buffer uniforms;
    std::vector<gpu::BindGroup> groups;
};

// The vortex view's frame state in the renderer.
struct VortexView {
    std::optional<VortexBuffers> buffers;  // made the first time the view is shown
    VortexPacing pacing;
    bool run = false;      // the vortex pass runs this frame
    bool draw = false;     // the sprites are drawn this frame
    bool precise = true;   // the Precise solver's pipeline
    std::uint32_t count = 0;        // V
    std::uint32_t groups_used = 0;  // the bind groups the pass steps through
};

// The vortex frame after the slice uniform was written: the buffers on first use, the pacing,
// the uniform in slot 0 and the pass and draw switches.
void update_vortex_view(ViewRenderer& renderer, const gpu::Device& device, const gpu::Queue& queue,
                        const VortexSource& source, const Settings& settings, const PacerSwitches& switches,
                        std::chrono::steady_clock::time_point now);

// The frame's vortex dispatch: the pipeline by solver, the workgroups for each bind group and
// the number of bind groups; none when the pass does not run.
struct VortexDispatch {
    const gpu::ComputePipeline* pipeline = nullptr;
    std::uint32_t groups = 0;
    std::uint32_t bind_groups = 0;
};
std::optional<VortexDispatch> vortex_dispatch(const ViewRenderer& renderer);

// The vortex pass in a compute pass of its own, before the particle passes.
void record_vortex_pass(gpu::CommandEncoder& encoder, const ViewRenderer& renderer);

// Whether the sprites are drawn this frame (they take the place of the slice and the
// particles), and their draw: 6 vertices for each of the V particles.
bool draws_vortex_particles(const ViewRenderer& renderer);
void draw_vortex_particles(gpu::RenderPassEncoder& pass, const ViewRenderer& renderer);

}  // namespace kestrum
