/*
 * Builds the GPU objects of the flow view once and turns the renderer's frame state into compute
 * passes and draws. create_view_pipelines makes the shader module and layouts first, because the
 * pipeline helpers read them from the half-filled renderer. In a frame, particle_dispatches and
 * particle_draws decide what work there is as plain lists, and record_particle_passes and
 * draw_slice_module encode them. The compute passes write the head and trail buffers that the
 * draws read as vertex data, so they belong before the render pass. Without a group in slot 0,
 * neither the particle passes nor the module's draws are recorded.
 */
#include "app/view/slice.hpp"

#include <string>

#include "app/view/model_pipelines.hpp"
#include "app/view/slice_wgsl.hpp"
#include "gpu/pipeline_cache_store.hpp"

namespace kestrum {

namespace {

// One four-float head for each of 8192 particles, 131072 bytes. The trail and smoke-state buffers
// use the same capacity, so the three sizes have to change together. The draws and dispatches do
// not check particle_count against it.
constexpr std::uint64_t kParticleHeadBytes = 8192ull * 16;
// 256 points of 16 bytes a particle, 32 MiB in all. The 256 is twice kTrailSegments, as a segment
// stores both its ends: one particle's trail takes 128 * 32 = 4096 bytes.
constexpr std::uint64_t kParticleTrailBytes = 8192ull * 256 * 16;
// Each particle or streamline keeps 128 trail segments of two points.
constexpr std::uint32_t kTrailSegments = 128;
// 8208 entries of 16 bytes. The first 8192 match the particle capacity, so a larger capacity also
// moves the place where the last 16 begin.
constexpr std::uint64_t kSmokeStateBytes = (8192ull + 16) * 16;  // ledgers, then the cohort gate
constexpr std::uint64_t kUnusedLevelBytes = 16;
constexpr std::uint64_t kCpBinBytes = 64 * 4;

gpu::BindGroupLayout create_slice_layout(const gpu::Device& device) {
    using gpu::ShaderStage::COMPUTE;
    using gpu::ShaderStage::FRAGMENT;
    using gpu::ShaderStage::VERTEX;
    std::vector<gpu::BindGroupLayoutEntry> entries{
        gpu::buffer_entry(0, VERTEX | FRAGMENT | COMPUTE, gpu::BufferBindingType::Uniform)};
    // Level k takes binding 1 + 2k for its field and 2 + 2k for its mask, so seven levels fill 1
    // to 14; slice_bind_group_entries must number them alike. The compute stage gets 14 storage
    // buffers from this group and three more from the particle group. WebGPU's default limit is
    // eight a stage, so the device has to be created with a raised one.
    for (std::uint32_t binding = 1; binding <= 2 * kSliceMaxLevels; ++binding)
        entries.push_back(gpu::buffer_entry(binding, FRAGMENT | COMPUTE, gpu::BufferBindingType::ReadOnlyStorage));
    return device.create_bind_group_layout({"UI slice", std::move(entries)});
}

// Slice-module pipelines: four samples, standard alpha blending into the target, a 32-bit
// float depth target, no culling, counter-clockwise front faces.
gpu::RenderPipelineDescriptor render_descriptor(const gpu::Device& device, const ViewRenderer& r,
                                                gpu::TextureFormat target_format, const char* label,
                                                const char* vertex_entry, const char* fragment_entry,
                                                gpu::CompareFunction depth_compare, bool depth_write) {
    // Reads r.module and r.slice_pipeline_layout, so both must be set before the first call.
    gpu::RenderPipelineDescriptor d;
    d.label = label;
    d.layout = r.slice_pipeline_layout;
    d.vertex.module = r.module;
    d.vertex.entry_point = vertex_entry;
    d.primitive = {gpu::PrimitiveTopology::TriangleList, std::nullopt, gpu::FrontFace::Ccw, gpu::CullMode::None};
    d.depth_stencil = gpu::DepthStencilState{gpu::TextureFormat::Depth32Float, depth_write, depth_compare};
    // The sample count, like the depth format above, has to equal that of the render pass these
    // pipelines are used in, or the draw fails validation. The mask ~0u keeps every sample.
    d.multisample = {kViewSampleCount, ~0u, false};
    d.fragment = gpu::FragmentState{
        r.module, fragment_entry, {}, {gpu::ColorTargetState{target_format, gpu::BlendState::alpha_blending(), gpu::ColorWrite::ALL}}};
    d.cache = gpu::pipeline_cache_for_device(device);
    return d;
}

// The particle, trail and ribbon pipelines: the slice pipelines' state with the depth test
// `less`, no depth write and the particle buffers as vertex input.
gpu::RenderPipelineDescriptor particle_descriptor(const gpu::Device& device, const ViewRenderer& r,
                                                  gpu::TextureFormat target_format, const char* vertex_entry,
                                                  const char* fragment_entry, gpu::VertexBufferLayout buffer) {
    // The depth test still hides particles behind solid surfaces. As they write no depth they do
    // not cut holes into one another, and the order of the draws decides how they blend.
    auto d = render_descriptor(device, r, target_format, "UI slice", vertex_entry, fragment_entry,
                               gpu::CompareFunction::Less, false);
    d.vertex.buffers = {std::move(buffer)};
    return d;
}

// A: one head a particle, instanced.
gpu::VertexBufferLayout sprite_layout() {
    // The buffer steps once an instance, so all six vertices of a sprite read the same head and
    // the shader has to tell the corners apart by other means, such as the vertex index.
    return {16, gpu::VertexStepMode::Instance, {{gpu::VertexFormat::Float32x4, 0, 0}}};
}

// C: the trail elements one by one.
gpu::VertexBufferLayout trail_layout() {
    // Reads the same buffer as the ribbons, but a point at a time: in a line list, points 2i and
    // 2i + 1 make segment i.
    return {16, gpu::VertexStepMode::Vertex, {{gpu::VertexFormat::Float32x4, 0, 0}}};
}

// B: both ends of a segment a instance.
gpu::VertexBufferLayout segment_layout() {
    // Segment i starts at byte 32i: segment 3 begins at byte 96 and holds points 6 and 7.
    // Neighbouring segments share no stored point. The vortex sprite pipeline uses this layout as
    // well, so a change of stride reaches both.
    return {32,
            gpu::VertexStepMode::Instance,
            {{gpu::VertexFormat::Float32x4, 0, 0}, {gpu::VertexFormat::Float32x4, 16, 1}}};
}

// D: the model's render mesh, position then normal.
gpu::VertexBufferLayout surface_vertex_layout() {
    return {24,
            gpu::VertexStepMode::Vertex,
            {{gpu::VertexFormat::Float32x3, 0, 0}, {gpu::VertexFormat::Float32x3, 12, 1}}};
}

// An empty constants list leaves the module's override values at the defaults written in the
// shader.
gpu::ComputePipeline slice_compute(const gpu::Device& device, const gpu::PipelineLayout& layout,
                                   const gpu::ShaderModule& module, const char* label, const char* entry,
                                   std::vector<gpu::ConstantEntry> constants = {}) {
    gpu::ComputePipelineDescriptor d;
    d.label = label;
    d.layout = layout;
    d.module = module;
    d.entry_point = entry;
    d.constants = std::move(constants);
    d.cache = gpu::pipeline_cache_for_device(device);
    return device.create_compute_pipeline(d);
}

// Needs r.particle_compute_layout, which create_view_pipelines sets just before it first calls
// this helper.
gpu::ComputePipeline particle_compute(const gpu::Device& device, const ViewRenderer& r, const char* label,
                                      const char* entry) {
    return slice_compute(device, r.particle_compute_layout, r.module, label, entry);
}

}  // namespace

// Tests what was built at start-up and not the frame state: a valid renderer can still have no
// slice group, since use_slice_group makes that later from a model.
bool ViewRenderer::valid() const {
    return slice.valid() && slice_depth.valid() && floor.valid() && uniform.valid() && unused_level.valid() &&
           particle_state.valid() && particles.valid() && trails.valid() && ribbons.valid() &&
           advance_particles.valid() && smoke_colour.valid() && smoke_cohort.valid() && surface.valid() &&
           cp_histogram.valid() && cp_bins.valid() && cp_readback.valid() && vortex_sprites.valid() &&
           vortex.valid() && vortex_fast_mid.valid();
}

// Slot 0 belongs to the current source and slot 1 is kept for swapping back. The pointer leads
// into the slot, so it must not be held across a call that changes slice_groups.
const gpu::BindGroup* ViewRenderer::slice_group() const {
    return slice_groups[0] ? &slice_groups[0]->group : nullptr;
}

ViewRenderer create_view_pipelines(const gpu::Device& device, gpu::TextureFormat target_format) {
    using gpu::ShaderStage::COMPUTE;
    ViewRenderer r;
    r.module = device.create_shader_module({"UI slice", std::string(kSliceText)});
    r.slice_layout = create_slice_layout(device);
    // Binding 2 is left out here; the vortex state uses it for a uniform and the Cp histogram uses
    // 4 and 5. Bindings 0 and 1 occur in both the particle and the vortex layout, which works
    // because no pipeline layout contains both.
    r.particle_state_layout = device.create_bind_group_layout(
        {"UI particle state",
         {gpu::buffer_entry(0, COMPUTE, gpu::BufferBindingType::Storage),
          gpu::buffer_entry(1, COMPUTE, gpu::BufferBindingType::Storage),
          gpu::buffer_entry(3, COMPUTE, gpu::BufferBindingType::Storage)}});
    r.slice_pipeline_layout = device.create_pipeline_layout({"UI slice", {r.slice_layout}});

    // LessEqual matters while the ground is shown: slice_depth has then already written the depth
    // of the same rectangle, and Less would reject the slice's own fragments as equal.
    r.slice = device.create_render_pipeline(
        render_descriptor(device, r, target_format, "UI slice", "vs", "fs", gpu::CompareFunction::LessEqual, false));
    auto depth_only = render_descriptor(device, r, target_format, "UI slice depth", "vs", "slice_depth_fs",
                                        gpu::CompareFunction::Less, true);
    // The colour target stays, unblended and with a write mask of 0, because a pipeline's targets
    // must match the colour attachments of the pass even if it writes depth alone.
    depth_only.fragment->targets = {gpu::ColorTargetState{target_format, std::nullopt, 0}};
    r.slice_depth = device.create_render_pipeline(depth_only);
    r.particles = device.create_render_pipeline(particle_descriptor(device, r, target_format, "particle_vs",
                                                                    "particle_fs", sprite_layout()));
    r.vortex_sprites = device.create_render_pipeline(
        particle_descriptor(device, r, target_format, "vortex_vs", "vortex_fs", segment_layout()));
    auto trails = particle_descriptor(device, r, target_format, "trail_vs", "trail_fs", trail_layout());
    trails.primitive.topology = gpu::PrimitiveTopology::LineList;
    r.trails = device.create_render_pipeline(trails);
    r.ribbons = device.create_render_pipeline(
        particle_descriptor(device, r, target_format, "ribbon_vs", "trail_fs", segment_layout()));
    // Unlike the particle pipelines this one writes depth, so the slice and particles drawn after
    // the model are hidden where it stands in front.
    auto surface = render_descriptor(device, r, target_format, "UI slice", "surface_vs", "surface_fs",
                                     gpu::CompareFunction::Less, true);
    surface.vertex.buffers = {surface_vertex_layout()};
    r.surface = device.create_render_pipeline(surface);
    r.floor = device.create_render_pipeline(
        render_descriptor(device, r, target_format, "UI slice", "floor_vs", "floor_fs", gpu::CompareFunction::Less, true));

    r.particle_compute_layout =
        device.create_pipeline_layout({"UI particle compute", {r.slice_layout, r.particle_state_layout}});
    r.advance_particles = particle_compute(device, r, "UI advance particles", "advance_particles");
    r.smoke_colour = particle_compute(device, r, "UI smoke colour", "smoke_colour");
    r.smoke_cohort = particle_compute(device, r, "UI smoke cohort", "allocate_progress");
    r.vortex_state_layout = device.create_bind_group_layout(
        {"UI vortex state",
         {gpu::buffer_entry(0, COMPUTE, gpu::BufferBindingType::Storage),
          gpu::buffer_entry(1, COMPUTE, gpu::BufferBindingType::Storage),
          gpu::buffer_entry(2, COMPUTE, gpu::BufferBindingType::Uniform)}});
    r.cp_histogram_layout = device.create_bind_group_layout(
        {"UI Cp histogram",
         {gpu::buffer_entry(4, COMPUTE, gpu::BufferBindingType::ReadOnlyStorage),
          gpu::buffer_entry(5, COMPUTE, gpu::BufferBindingType::Storage)}});
    r.cp_histogram_pipeline_layout =
        device.create_pipeline_layout({"UI Cp histogram", {r.slice_layout, r.cp_histogram_layout}});
    r.cp_histogram = slice_compute(device, r.cp_histogram_pipeline_layout, r.module, "UI Cp histogram", "cp_hist");
    // The shader fills the bins and a copy takes them to cp_readback. WebGPU lets MAP_READ be
    // combined with COPY_DST alone, so a storage buffer cannot be mapped for reading directly.
    r.cp_bins = device.create_buffer(
        {"UI Cp bins", kCpBinBytes, gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC | gpu::BufferUsage::COPY_DST});
    r.cp_readback =
        device.create_buffer({"UI Cp readback", kCpBinBytes, gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    r.vortex_compute_layout =
        device.create_pipeline_layout({"UI vortex compute", {r.slice_layout, r.vortex_state_layout}});
    r.vortex = slice_compute(device, r.vortex_compute_layout, r.module, "UI vortex particles", "vortex");
    // Runs the same entry point as r.vortex with VX_FINE overridden to 0, so an edit to that
    // shader function changes both pipelines.
    r.vortex_fast_mid =
        slice_compute(device, r.vortex_compute_layout, r.module, "UI vortex particles (Fast/Mid)", "vortex", {{"VX_FINE", 0.0}});

    // The compute passes write heads and trails in place and the draws read them as vertex
    // buffers, with no copy between. Neither has COPY_DST, so the CPU cannot upload into them; a
    // restart is asked of the shader through the uniform's flags.
    r.particle_heads = device.create_buffer(
        {"UI particles", kParticleHeadBytes, gpu::BufferUsage::STORAGE | gpu::BufferUsage::VERTEX});
    r.particle_trails = device.create_buffer(
        {"UI particle trails", kParticleTrailBytes, gpu::BufferUsage::STORAGE | gpu::BufferUsage::VERTEX});
    r.smoke_state = device.create_buffer({"UI smoke state", kSmokeStateBytes, gpu::BufferUsage::STORAGE});
    // One group serves all three particle passes. Its buffers are made once, so it does not depend
    // on the source and needs no rebuilding between frames.
    r.particle_state = device.create_bind_group(
        {"UI particle state",
         r.particle_state_layout,
         {gpu::buffer_entry(0, r.particle_heads), gpu::buffer_entry(1, r.particle_trails),
          gpu::buffer_entry(3, r.smoke_state)}});
    r.uniform = device.create_buffer(
        {"UI slice", sizeof(SliceUniform), gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
    r.unused_level = device.create_buffer({"UI slice unused level", kUnusedLevelBytes, gpu::BufferUsage::STORAGE});
    return r;
}

std::vector<gpu::BindGroupEntry> slice_bind_group_entries(const ViewRenderer& renderer,
                                                          std::span<const ModelLevelView> levels,
                                                          std::span<const std::uint8_t> parities) {
    std::vector<gpu::BindGroupEntry> entries{gpu::buffer_entry(0, renderer.uniform)};
    for (std::uint32_t k = 0; k < kSliceMaxLevels; ++k) {
        // A bind group has to fill every binding of its layout: a model with three levels gets its
        // own buffers in bindings 1 to 6 and unused_level in 7 to 14. One buffer may stand in many
        // bindings because they are all read-only.
        const bool present = k < levels.size();
        // parities must be at least as long as the number of levels bound, which copy_indices
        // provides. The mask of 1 keeps the index within the two copies.
        const gpu::Buffer& field = present ? levels[k].fields[parities[k] & 1u] : renderer.unused_level;
        const gpu::Buffer& mask = present ? levels[k].mask : renderer.unused_level;
        entries.push_back(gpu::buffer_entry(1 + 2 * k, field));
        entries.push_back(gpu::buffer_entry(2 + 2 * k, mask));
    }
    return entries;
}

gpu::BindGroup slice_bind_group(const ViewRenderer& renderer, const gpu::Device& device,
                                std::span<const ModelLevelView> levels, std::span<const std::uint8_t> parities) {
    return device.create_bind_group(
        {"UI slice", renderer.slice_layout, slice_bind_group_entries(renderer, levels, parities)});
}

std::vector<ParticleDispatch> particle_dispatches(const ViewRenderer& renderer) {
    std::vector<ParticleDispatch> passes;
    // Counts whole workgroups: a particle count that is not a multiple of kParticleGroup leaves
    // the remainder undispatched, and one below it yields no passes, the cohort included.
    const std::uint32_t groups = renderer.particle_count / kParticleGroup;
    if (!renderer.slice_group() || groups == 0) return passes;
    // The cohort goes first so that the advance of the same frame works on the state it leaves
    // behind.
    if (renderer.run_cohort) passes.push_back({ParticlePass::Cohort, 1});
    if (renderer.run_advance) passes.push_back({ParticlePass::Advance, groups});
    // The slot is tested along with the flag because record_particle_passes dereferences it.
    if (renderer.run_smoke_colour && renderer.smoke_colour_slot)
        passes.push_back({ParticlePass::SmokeColour, groups});
    return passes;
}

void record_particle_passes(gpu::CommandEncoder& encoder, const ViewRenderer& renderer) {
    // The list is empty without a slice group, so the dereferences below rely on
    // particle_dispatches having checked it.
    for (const ParticleDispatch& dispatch : particle_dispatches(renderer)) {
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass();
        switch (dispatch.pass) {
            case ParticlePass::Cohort:
                pass.set_pipeline(renderer.smoke_cohort);
                pass.set_bind_group(0, *renderer.slice_group());
                break;
            case ParticlePass::Advance:
                pass.set_pipeline(renderer.advance_particles);
                pass.set_bind_group(0, *renderer.slice_group());
                break;
            case ParticlePass::SmokeColour:
                pass.set_pipeline(renderer.smoke_colour);
                // Binds the live field in place of the shown source. The group has the same layout
                // and the same uniform buffer, so the level table the shader reads is still the
                // source's.
                pass.set_bind_group(0, renderer.smoke_colour_slot->group);
                break;
        }
        pass.set_bind_group(1, renderer.particle_state);
        pass.dispatch_workgroups(dispatch.groups, 1);
        pass.end();
    }
}

std::vector<ParticleDraw> particle_draws(const ViewRenderer& renderer) {
    std::vector<ParticleDraw> draws;
    const std::uint32_t n = renderer.particle_count;
    if (n == 0 || !renderer.slice_group() || renderer.slice_mode) return draws;
    // Six vertices a quad and one instance a segment: 100 particles give 12800 instances. Drawn as
    // lines, the same segments take 25600 vertices in a single instance.
    const ParticleDraw ribbons{ParticleDrawKind::Ribbons, 6, n * kTrailSegments};
    if (renderer.streamline_mode) {
        // Streamlines have no sprites. Above one pixel they need ribbons, since WebGPU lines are
        // one pixel wide; at one or below, the line list does.
        if (renderer.trails_on && renderer.trail_width > 1.0f) {
            draws.push_back(ribbons);
        } else if (renderer.trails_on) {
            draws.push_back({ParticleDrawKind::Lines, n * 2 * kTrailSegments, 1});
        }
        return draws;
    }
    // Ribbons go first so that the heads blend over the trails. A width of 0 leaves the heads
    // alone.
    if (renderer.trails_on && renderer.trail_width > 0.0f) draws.push_back(ribbons);
    draws.push_back({ParticleDrawKind::Sprites, 6, n});
    return draws;
}

void draw_slice_module(gpu::RenderPassEncoder& pass, const ViewRenderer& renderer) {
    const gpu::BindGroup* group = renderer.slice_group();
    if (!group) return;
    // Stays bound through the pipeline changes below, because the pipelines made by
    // render_descriptor share one pipeline layout.
    pass.set_bind_group(0, *group);
    if (renderer.ground_present) {
        // The slice's depth goes in before the floor, so floor fragments behind the slice are
        // rejected. The slice's colour follows after the floor and blends over what is already
        // there.
        if (renderer.slice_mode) {
            pass.set_pipeline(renderer.slice_depth);
            pass.draw(6);
        }
        pass.set_pipeline(renderer.floor);
        pass.draw(6);
    }
    // Vortex particles take the place of both the slice and the other particles, hence the early
    // return.
    if (draws_vortex_particles(renderer)) {
        draw_vortex_particles(pass, renderer);
        return;
    }
    if (renderer.slice_mode) {
        pass.set_pipeline(renderer.slice);
        pass.draw(6);
        return;
    }
    for (const ParticleDraw& draw : particle_draws(renderer)) {
        switch (draw.kind) {
            case ParticleDrawKind::Ribbons:
                pass.set_pipeline(renderer.ribbons);
                pass.set_vertex_buffer(0, renderer.particle_trails);
                break;
            case ParticleDrawKind::Lines:
                pass.set_pipeline(renderer.trails);
                pass.set_vertex_buffer(0, renderer.particle_trails);
                break;
            case ParticleDrawKind::Sprites:
                pass.set_pipeline(renderer.particles);
                pass.set_vertex_buffer(0, renderer.particle_heads);
                break;
        }
        pass.draw(draw.vertices, draw.instances);
    }
}

bool draws_surface_pressure(const ViewRenderer& renderer) {
    return renderer.surface_pressure_mode && renderer.slice_group() != nullptr;
}

void draw_surface_pressure(gpu::RenderPassEncoder& pass, const ViewRenderer& renderer, const gpu::Buffer& vertices,
                           std::uint32_t vertex_count) {
    // The slice group is dereferenced unchecked, so the caller must have found
    // draws_surface_pressure true. Pipeline, group and vertex buffer are all set here, so the call
    // does not depend on earlier draws in the pass.
    pass.set_pipeline(renderer.surface);
    pass.set_bind_group(0, *renderer.slice_group());
    pass.set_vertex_buffer(0, vertices);
    pass.draw(vertex_count);
}

}  // namespace kestrum
