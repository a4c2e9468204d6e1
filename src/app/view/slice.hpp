#pragma once
// The view's flow renderer: one WGSL module "UI slice" that samples the running model's
// per-level field and mask buffers, its bind-group layouts, pipelines and buffers, the
// uniform every pipeline of the module reads, and the group-0 bind group over a model's
// levels. Built once on the view device; the per-frame redraw keeps its frame state here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/view/particle_pacing.hpp"
#include "app/view/readback_completion.hpp"
#include "app/view/vortex_particles.hpp"
#include "gpu/gpu.hpp"
#include "lbm/flow_handover.hpp"

namespace kestrum {

// Levels the module reads; further levels of a model are not bound.
inline constexpr std::uint32_t kSliceMaxLevels = 7;

// One level as the shader sees it: lower corner in coarse cells and cells per coarse cell
// (w), then the cell counts (w unused).
struct Level {
    std::array<float, 4> origin{};
    std::array<std::uint32_t, 4> dims{};
};
static_assert(sizeof(Level) == 32, "Level is 32 bytes, as the shader declares it");

struct SliceUniform {
    std::array<float, 16> view_proj{};               // column-major, world to clip
    std::array<std::array<float, 4>, 4> corners{};   // slice rectangle, w = 1
    std::array<float, 4> center{};                   // xyz: coarse-cell point of the world origin; w: metres a cell
    std::array<float, 4> params{};                   // U, palette, high contrast, slice opacity
    std::array<std::uint32_t, 4> flags{};            // levels, symmetry plane, colouring mode, particle command
    std::array<float, 4> background{};
    std::array<float, 4> c1{};
    std::array<float, 4> c2{};
    std::array<Level, kSliceMaxLevels> levels{};
    std::array<float, 4> particles{};
    std::array<float, 4> domain_min{};  // w: 1 shows solid cells as stripes
    std::array<float, 4> nozzle{};
    std::array<float, 4> trails{};      // w: the reference length in world units
    std::array<float, 4> ribbon{};
    std::array<float, 4> emit{};
    std::array<float, 4> emit2{};
    std::array<float, 4> colour{};      // z: floor height; w: pressure colour scale
    std::array<float, 4> floor{};       // x0, x1, z0, z1
};
static_assert(sizeof(SliceUniform) == 592, "SliceUniform is 592 bytes, as the shader declares it");
static_assert(offsetof(SliceUniform, corners) == 64 && offsetof(SliceUniform, center) == 128 &&
              offsetof(SliceUniform, params) == 144 && offsetof(SliceUniform, flags) == 160 &&
              offsetof(SliceUniform, background) == 176 && offsetof(SliceUniform, c1) == 192 &&
              offsetof(SliceUniform, c2) == 208 && offsetof(SliceUniform, levels) == 224 &&
              offsetof(SliceUniform, particles) == 448 && offsetof(SliceUniform, domain_min) == 464 &&
              offsetof(SliceUniform, nozzle) == 480 && offsetof(SliceUniform, trails) == 496 &&
              offsetof(SliceUniform, ribbon) == 512 && offsetof(SliceUniform, emit) == 528 &&
              offsetof(SliceUniform, emit2) == 544 && offsetof(SliceUniform, colour) == 560 &&
              offsetof(SliceUniform, floor) == 576,
              "SliceUniform members sit where the shader reads them");

// A built "UI slice" bind group with what it was built for: the source's key and, level by
// level, the field and mask buffers bound.
struct SliceGroupSlot {
    std::uint64_t key = 0;
    std::vector<gpu::Buffer> buffers;
    gpu::BindGroup group;
};

// The surface-pressure histogram's frame state: the read-back's state byte shared with its
// completion callback, the "UI Cp histogram" bind group with the model vertex buffer it binds,
// the sampling schedule in simulated time (D/U) and the frames spent in surface-pressure mode.
struct CpHistogram {
    CompletionSlot state = make_completion_slot(kCpIdle);
    gpu::BindGroup group;
    gpu::Buffer group_vertices;
    double next_sample = 0.0;
    double last_sample = 0.0;
    bool slow_cadence = false;
    std::uint32_t mode_frames = 0;
};

struct ViewRenderer {
    gpu::ShaderModule module;  // "UI slice"
    gpu::BindGroupLayout slice_layout;           // group 0: uniform and the levels' fields and masks
    gpu::BindGroupLayout particle_state_layout;  // group 1 of the particle passes
    gpu::BindGroupLayout vortex_state_layout;    // group 1 of the vortex pass
    gpu::BindGroupLayout cp_histogram_layout;    // group 1 of the Cp histogram
    gpu::PipelineLayout slice_pipeline_layout;
    gpu::PipelineLayout particle_compute_layout;
    gpu::PipelineLayout cp_histogram_pipeline_layout;
    gpu::PipelineLayout vortex_compute_layout;

    gpu::RenderPipeline slice;        // "UI slice", vs / fs
    gpu::RenderPipeline slice_depth;  // "UI slice depth", depth only
    gpu::RenderPipeline floor;        // floor_vs / floor_fs
    gpu::RenderPipeline particles;    // particle_vs / particle_fs: sprites
    gpu::RenderPipeline trails;       // trail_vs / trail_fs: line list
    gpu::RenderPipeline ribbons;      // ribbon_vs / trail_fs: screen-space quads
    gpu::ComputePipeline advance_particles;  // "UI advance particles"
    gpu::ComputePipeline smoke_colour;       // "UI smoke colour"
    gpu::ComputePipeline smoke_cohort;       // "UI smoke cohort": allocate_progress
    gpu::RenderPipeline surface;             // surface_vs / surface_fs: the model by surface pressure
    gpu::ComputePipeline cp_histogram;       // "UI Cp histogram": cp_hist
    gpu::RenderPipeline vortex_sprites;  // vortex_vs / vortex_fs: shaded discs
    gpu::ComputePipeline vortex;           // "UI vortex particles": finest-level velocities (Precise)
    gpu::ComputePipeline vortex_fast_mid;  // "UI vortex particles (Fast/Mid)"

    gpu::Buffer particle_heads;   // "UI particles"
    gpu::Buffer particle_trails;  // "UI particle trails"
    gpu::Buffer smoke_state;      // "UI smoke state"
    gpu::Buffer uniform;          // "UI slice"
    gpu::Buffer unused_level;     // "UI slice unused level"
    gpu::Buffer cp_bins;          // "UI Cp bins"
    gpu::Buffer cp_readback;      // "UI Cp readback"
    gpu::BindGroup particle_state;  // "UI particle state"

    // The redraw's frame state.
    std::array<std::optional<SliceGroupSlot>, 2> slice_groups;  // most recent first
    bool slice_mode = false;
    bool streamline_mode = false;
    bool section_in_slice = false;
    bool surface_pressure_mode = false;
    bool ground_present = false;
    std::uint32_t particle_count = 0;  // N: smoke particles or streamline slots drawn
    bool run_advance = false;          // the particles move, reset or are traced again
    bool run_cohort = false;           // a Flow 2 cohort is born this frame
    bool run_smoke_colour = false;     // the smoke fades towards the mean's colours
    bool trails_on = false;
    float trail_width = 0.0f;          // ribbon width in pixels
    // Group 0 of the smoke-colour pass, over the live field; absent without a fade.
    std::optional<SliceGroupSlot> smoke_colour_slot;
    ParticlePacing pacing;
    CpHistogram cp;
    float pressure_scale = 1.0f;  // the surface-pressure colour scale the histogram keeps
    VortexView vortex_view;

    bool valid() const;
    // The bind group of the frame's source, when one was made.
    const gpu::BindGroup* slice_group() const;
};

// Builds the module, layouts, pipelines (through the device's pipeline cache when it has
// one), buffers and the particle-state bind group for colour targets of `target_format`.
// Errors go to the device's error scopes.
ViewRenderer create_view_pipelines(const gpu::Device& device, gpu::TextureFormat target_format);

// The 15 entries of the "UI slice" group: the uniform, then per level k < 7 its field copy
// `parities[k]` and its mask, or the unused-level buffer where the model has no level k.
// `parities` holds 0 or 1 for every level passed.
std::vector<gpu::BindGroupEntry> slice_bind_group_entries(const ViewRenderer& renderer,
                                                          std::span<const ModelLevelView> levels,
                                                          std::span<const std::uint8_t> parities);

gpu::BindGroup slice_bind_group(const ViewRenderer& renderer, const gpu::Device& device,
                                std::span<const ModelLevelView> levels, std::span<const std::uint8_t> parities);

// The particle compute work of a frame, in its order: a Flow 2 cohort, the advance (or the
// streamline trace) and the smoke's fade of colour, each with its workgroups.
enum class ParticlePass { Cohort, Advance, SmokeColour };
struct ParticleDispatch {
    ParticlePass pass;
    std::uint32_t groups = 0;
    friend bool operator==(const ParticleDispatch&, const ParticleDispatch&) = default;
};
std::vector<ParticleDispatch> particle_dispatches(const ViewRenderer& renderer);

// Records each of the frame's particle dispatches in a compute pass of its own.
void record_particle_passes(gpu::CommandEncoder& encoder, const ViewRenderer& renderer);

// The particle draws of a frame: ribbons along the trails, the trails as lines, or sprites
// at the heads; none without particles.
enum class ParticleDrawKind { Ribbons, Lines, Sprites };
struct ParticleDraw {
    ParticleDrawKind kind;
    std::uint32_t vertices = 0;
    std::uint32_t instances = 0;
    friend bool operator==(const ParticleDraw&, const ParticleDraw&) = default;
};
std::vector<ParticleDraw> particle_draws(const ViewRenderer& renderer);

// The module's draws of the frame into the open "UI 3D view" pass, after the model: the
// slice's depth and the floor while the ground is shown, then the slice in slice mode or the
// particles. Nothing is drawn without a slice bind group.
void draw_slice_module(gpu::RenderPassEncoder& pass, const ViewRenderer& renderer);

// Whether the model is drawn by surface pressure this frame: in surface-pressure mode with a
// slice bind group.
bool draws_surface_pressure(const ViewRenderer& renderer);

// The model's render mesh (position and normal, 24 bytes a vertex) coloured by the pressure
// just off its surface, with the slice bind group.
void draw_surface_pressure(gpu::RenderPassEncoder& pass, const ViewRenderer& renderer, const gpu::Buffer& vertices,
                           std::uint32_t vertex_count);

}  // namespace kestrum
