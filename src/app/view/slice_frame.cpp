/*
 * Turns the settings, the chosen flow source and the window into the renderer's state for one
 * frame. update_slice_view is the driver: it clears the last frame's flags, finds or builds the
 * bind group, paces the particles, settles the colour fade and writes the uniform. The order
 * counts, since pace_particles and use_smoke_fade supply values that slice_uniform packs. The
 * flags and counts left in the renderer steer the passes and draws, so it has to run before those
 * are recorded. Bind groups are kept between frames and matched by source key and buffers.
 */
#include "app/view/slice_frame.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace kestrum {

namespace {

constexpr std::array<float, 4> kBackground{11.0f / 255.0f, 18.0f / 255.0f, 32.0f / 255.0f, 1.0f};
constexpr std::array<float, 4> kDefaultPaletteLow{62.0f / 255.0f, 198.0f / 255.0f, 1.0f, 1.0f};
constexpr std::array<float, 4> kDefaultPaletteHigh{1.0f, 159.0f / 255.0f, 67.0f / 255.0f, 1.0f};

// The source's domain in world units: lower and upper corner.
struct WorldBox {
    std::array<double, 3> lo{};
    std::array<double, 3> hi{};
};

// A cell coordinate c maps to world units as (c - centre) * cell size. With 100 cells of 0.1 along
// x and the centre at 30, the box runs from -3 to 7.
WorldBox world_box(const ModelViews& v) {
    const double s = v.cell_size;
    const auto& o = v.center;
    const auto& n = v.coarse_dims;
    WorldBox box;
    // With symmetry the lower z is minus the full depth of the grid, so the box takes in the
    // mirrored half: 40 cells of 0.1 with the centre's z at 0 give -4 to 4.
    box.lo = {-o[0] * s, -o[1] * s, v.symmetry ? -double(n[2]) * s : -o[2] * s};
    box.hi = {(n[0] - o[0]) * s, (n[1] - o[1]) * s, (n[2] - o[2]) * s};
    return box;
}

// The plane's coordinate in world units.
double plane_coordinate(const ModelViews& v, std::uint32_t axis, double position) {
    // The position counts reference lengths from the grid's corner. At 20 cells a reference
    // length, centre 10 and cell size 0.1, position 1.5 is cell 30 and lands at 0.1 * (30 - 10) =
    // 2.
    return v.cell_size * (position * v.cells_per_reference_length - v.center[axis]);
}

std::array<float, 4> vec4(double x, double y, double z, double w) {
    return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(w)};
}

// Level k's field copy: the coarse level's current copy follows the step, finer levels keep
// theirs in copy 0.
std::vector<std::uint8_t> copy_indices(const ModelViews& v, std::uint64_t time) {
    std::vector<std::uint8_t> copies(std::min<std::size_t>(v.levels.size(), kSliceMaxLevels), 0);
    // Step 7 reads copy 1 and step 8 copy 0, so the bound coarse buffer changes with the parity of
    // the step.
    if (!copies.empty()) copies[0] = static_cast<std::uint8_t>(time % 2);
    return copies;
}

// Lists field then mask, level by level. Slots store a list made here and are compared with
// another made here, so the order has to stay the same for both.
std::vector<gpu::Buffer> bound_buffers(const ModelViews& v, std::span<const std::uint8_t> copies) {
    std::vector<gpu::Buffer> buffers;
    for (std::size_t k = 0; k < copies.size(); ++k) {
        buffers.push_back(v.levels[k].fields[copies[k]]);
        buffers.push_back(v.levels[k].mask);
    }
    return buffers;
}

// The key alone is not enough: the same source binds another coarse field after an odd number of
// steps, and a group over the old buffers would show the wrong copy.
bool slot_matches(const std::optional<SliceGroupSlot>& slot, std::uint64_t key, const std::vector<gpu::Buffer>& buffers) {
    return slot && slot->key == key && slot->buffers == buffers;
}

// The smoke-colour pass stops once the mean's weight reaches this.
constexpr double kFadeDone = 0.999;

// The instant the program started, for the pacer's log.
const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();

bool smoke_flow(const Settings& s) {
    const auto flow = s.particle_flow.value();
    return flow == "live" || flow == "early" || flow == "flow1";
}

// Smoke counts as a flow view just for the three flows that smoke_flow knows. With another flow,
// update_slice_view skips the group, the pacing and the uniform.
bool flow_view_mode(const Settings& s) {
    const auto mode = s.view_mode.value();
    if (mode == "lines" || mode == "slice" || mode == "pressure" || mode == "vortex") return true;
    return mode == "smoke" && smoke_flow(s);
}

// Used both for the pixel extents in pace_particles and for the uniform, so trail sizes and the
// drawn picture rest on the same projection.
Mat4 frame_matrix(const Settings& settings, const SliceFrame& frame) {
    return view_projection_matrix(frame.camera, window_aspect(frame.width, frame.height), settings.orthographic);
}

SmokeSource smoke_source(const SliceSource& source, const SliceFrame& frame) {
    const ModelViews& v = *source.views;
    // The live inflow speed wins over the model's own value when the frame carries one;
    // slice_uniform and vortex_source make the same choice.
    return {source.key,  source.time, v.coarse_dims, v.cells_per_reference_length,
            frame.live_inflow_speed.value_or(v.lattice_inflow_velocity), v.symmetry};
}

VortexSource vortex_source(const SliceSource& source, const SliceFrame& frame) {
    const ModelViews& v = *source.views;
    return {source.key, source.time, v.cells_per_reference_length,
            frame.live_inflow_speed.value_or(v.lattice_inflow_velocity), v.center};
}

}  // namespace

// The whole text must be a finite number, or the result is 0: "2.5" gives 2.5, while an empty
// text, "2.5x", " 2" and "inf" all give 0. Callers therefore cannot tell a bad setting from a real
// 0.
double setting_number(std::string_view text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0.0;
    return value;
}

std::optional<std::array<std::array<float, 4>, 4>> slice_quad(const ModelViews& source, const Settings& settings) {
    const std::uint32_t axis = slice_axis(settings.plane.value());
    const double p = plane_coordinate(source, axis, settings.position);
    const WorldBox box = world_box(source);
    // The range check applies to slice mode alone. The other modes do not draw the rectangle but
    // still need the uniform, so they get corners even for a plane outside the domain.
    if (settings.view_mode == "slice" && (p < box.lo[axis] || p > box.hi[axis])) return std::nullopt;
    // The two other axes in x, y, z order.
    const std::uint32_t first = axis == 0 ? 1 : 0;
    // Axis 0 leaves y and z, axis 1 leaves x and z, axis 2 leaves x and y.
    const std::uint32_t second = axis == 2 ? 1 : 2;
    std::array<std::array<float, 4>, 4> corners{};
    // The corners go round the rectangle, low-low, high-low, high-high, low-high, so neighbours in
    // the array share an edge. The shader's triangles depend on this order.
    const std::array<std::array<bool, 2>, 4> upper{{{false, false}, {true, false}, {true, true}, {false, true}}};
    for (std::size_t c = 0; c < 4; ++c) {
        std::array<double, 3> point{};
        point[axis] = p;
        point[first] = upper[c][0] ? box.hi[first] : box.lo[first];
        point[second] = upper[c][1] ? box.hi[second] : box.lo[second];
        corners[c] = vec4(point[0], point[1], point[2], 1.0);
    }
    return corners;
}

std::optional<SliceUniform> slice_uniform(const SliceSource& source, const Settings& settings, const SliceFrame& frame,
                                         const ParticleValues& particles, double colour_blend) {
    const ModelViews& v = *source.views;
    const auto corners = slice_quad(v, settings);
    if (!corners) return std::nullopt;
    const double s = v.cell_size;
    const double u_lattice = frame.live_inflow_speed.value_or(v.lattice_inflow_velocity);
    const auto mode = settings.view_mode.value();
    const bool lines = mode == "lines";
    const bool smoke = mode == "smoke";
    // Decides what the second value of params means: the pressure scale where pressure is
    // coloured, otherwise the number of the colour map.
    const bool pressure_shown = mode == "pressure" || (mode == "slice" && settings.color == "1");
    const std::uint32_t level_count = static_cast<std::uint32_t>(std::min<std::size_t>(v.levels.size(), kSliceMaxLevels));

    SliceUniform out;
    out.view_proj = frame_matrix(settings, frame);
    out.corners = *corners;
    out.center = vec4(v.center[0], v.center[1], v.center[2], s);
    out.params = vec4(u_lattice,
                      setting_number(pressure_shown ? settings.pressure_scale.value() : settings.color_map.value()),
                      settings.contrast == "high" ? 1.0 : 0.0, settings.slice_opacity);
    // The level count tells the shader which table entries are real; the bindings beyond it hold
    // only the unused-level buffer. Streamlines force colouring mode 2 whatever the colour setting
    // is.
    out.flags = {level_count, v.symmetry ? 1u : 0u, lines ? 2u : (settings.color == "1" ? 1u : 0u),
                 particles.reset ? 1u : 0u};
    out.background = kBackground;
    out.c1 = kDefaultPaletteLow;
    out.c2 = kDefaultPaletteHigh;
    for (std::uint32_t k = 0; k < level_count; ++k) {
        const ModelLevelView& level = v.levels[k];
        out.levels[k].origin = vec4(level.origin[0], level.origin[1], level.origin[2], level.scale);
        out.levels[k].dims = {level.dims.nx, level.dims.ny, level.dims.nz, 0u};
    }
    // A minimised window can report a size of 0; at least one pixel keeps divisions by the
    // viewport finite.
    const float width = static_cast<float>(std::max(frame.width, 1u));
    const float height = static_cast<float>(std::max(frame.height, 1u));
    // Vortex discs are sized in pixels times the display scale, taken as at least 1. Other
    // particles have their size projected against the tunnel box, so they follow the camera.
    const float sprite = mode == "vortex"
                             ? std::max(frame.scale_factor, 1.0f) * static_cast<float>(settings.vortex_size)
                             : screen_extent_of_box(static_cast<float>(settings.particle_size), tunnel_extents(v),
                                                    out.view_proj);
    // Streamlines put their line counts where smoke has the viewport size, and the viewport moves
    // to ribbon below. The two ternaries must change together with the shader.
    out.particles = lines ? vec4(particles.advance, particles.lines.x, particles.lines.y, sprite)
                          : vec4(particles.advance, width, height, sprite);
    // This corner is in coarse cells and not world units: with symmetry and 40 cells in z it is
    // -40.
    out.domain_min = vec4(0.0, 0.0, v.symmetry ? -double(v.coarse_dims[2]) : 0.0,
                          frame.section_on && mode == "slice" ? 1.0 : 0.0);
    const auto& nozzle = settings.particle_nozzle;
    out.nozzle = vec4(nozzle[0], nozzle[1], nozzle[2], nozzle[3]);
    out.trails = vec4(nozzle[4], lines ? 128.0 : particles.trail_points, lines ? 0.8 : settings.trail_opacity,
                      v.cells_per_reference_length * s);
    out.ribbon = lines ? vec4(particles.width, width, height, 0.0)
                       : vec4(particles.width, particles.spacing, particles.samples.added, particles.samples.phase);
    if (smoke) {
        // Just the remainder is sent, as a float holds whole numbers exactly only up to 2^24 and
        // the running total could pass that. Outside smoke mode emit and emit2 stay zero.
        out.emit = vec4(particles.flow2 ? 1.0 : 0.0, particles.births, double(particles.emitted_before % kSmokeParticles),
                        particles.frame_counter);
        // The lower bounds keep the speed and the reference length above zero in the shader, even
        // for a model at rest.
        out.emit2 = vec4(particles.cohort_spacing, std::max(u_lattice, 1e-9), std::max(v.cells_per_reference_length, 1.0),
                         particles.mean_source ? 1.0 : 0.0);
    }
    out.colour = vec4(colour_blend, settings.floor == "0" ? 0.0 : 1.0, -v.center[1] * s,
                      mode == "pressure" ? frame.pressure_scale : 0.0);
    const WorldBox box = world_box(v);
    out.floor = vec4(box.lo[0], box.hi[0], box.lo[2], box.hi[2]);
    return out;
}

std::array<float, 3> tunnel_extents(const ModelViews& source) {
    const WorldBox box = world_box(source);
    return {static_cast<float>(box.hi[0] - box.lo[0]), static_cast<float>(box.hi[1] - box.lo[1]),
            static_cast<float>(box.hi[2] - box.lo[2])};
}

// Sets the renderer's counts and run flags only in the streamline and smoke branches. In other
// modes they keep the cleared values from update_slice_view, which must therefore reset them
// first.
ParticleValues pace_particles(ViewRenderer& renderer, const SliceSource& source, const Settings& settings,
                              const SliceFrame& frame) {
    const auto mode = settings.view_mode.value();
    const float extent16 = screen_extent_of_box(16.0f, tunnel_extents(*source.views), frame_matrix(settings, frame));
    const SmokeTrails trails = smoke_trails(settings, extent16);
    ParticleValues values;
    values.trail_points = trails.points;
    values.width = trails.width;
    values.spacing = trails.spacing;
    values.lines = line_counts(settings);
    const SmokeSource smoke = smoke_source(source, frame);
    if (mode == "lines") {
        const StreamlineStep step = pace_streamlines(renderer.pacing, smoke, settings);
        values.width = step.width;
        renderer.trails_on = true;
        renderer.particle_count = step.count;
        // Streamlines are traced again only if the pacer asks for it; in other frames the trail
        // buffer still holds the last trace and is just drawn.
        renderer.run_advance = step.recompute;
    } else if (mode == "smoke" && smoke_flow(settings)) {
        const SmokeStep step = pace_smoke(renderer.pacing, smoke, settings, trails.spacing, frame.pacer, frame.now);
        if (frame.pacer.log) {
            const double seconds = std::chrono::duration<double>(frame.now - kProgramStart).count();
            const RateMeter* meter = renderer.pacing.meter ? &*renderer.pacing.meter : nullptr;
            fmt::print("{}", pacer_line(step, source.time, seconds, meter));
        }
        values.advance = step.advance;
        values.reset = step.reset;
        values.samples = trail_samples(step.shown, step.advance, trails.spacing, true);
        values.flow2 = step.flow2;
        values.births = step.births;
        values.emitted_before = step.emitted_before;
        values.frame_counter = step.frame_counter;
        values.cohort_spacing = step.travel * 32.0 / step.budget;
        // The source's key carries a bit that marks the mean flow, so no separate flag is passed
        // along.
        values.mean_source = (source.key & kMeanFlowSourceBit) != 0;
        renderer.trails_on = trails.on;
        renderer.particle_count = step.count;
        renderer.run_advance = step.run_advance;
        renderer.run_cohort = step.run_cohort;
    }
    // Comes after the branches because streamlines replace the smoke's width with their own.
    renderer.trail_width = values.width;
    return values;
}

double use_smoke_fade(ViewRenderer& renderer, const gpu::Device& device, const SliceSource& source,
                      const Settings& settings, const std::optional<SmokeFade>& fade) {
    // The pass samples the live fields with the level table of the shown source, so both must have
    // the same number of levels.
    const bool due = fade && settings.view_mode == "smoke" && smoke_flow(settings) && fade->blend < kFadeDone &&
                     fade->live->levels.size() == source.views->levels.size();
    if (!due) {
        // Dropping the slot lets go of the live model's buffers and stops particle_dispatches from
        // adding the pass. A blend of 1 stands for a finished fade.
        renderer.smoke_colour_slot.reset();
        return 1.0;
    }
    const auto copies = copy_indices(*fade->live, fade->step);
    auto buffers = bound_buffers(*fade->live, copies);
    // There is a single slot here, so the group is made anew whenever the parity of the live step
    // differs from the one cached.
    if (!slot_matches(renderer.smoke_colour_slot, fade->key, buffers)) {
        gpu::BindGroup group = slice_bind_group(renderer, device, fade->live->levels, copies);
        renderer.smoke_colour_slot = SliceGroupSlot{fade->key, std::move(buffers), std::move(group)};
    }
    renderer.run_smoke_colour = true;
    return std::clamp(fade->blend, 0.0, 1.0);
}

void use_slice_group(ViewRenderer& renderer, const gpu::Device& device, const SliceSource& source) {
    const auto copies = copy_indices(*source.views, source.time);
    auto buffers = bound_buffers(*source.views, copies);
    // Two slots suit the two coarse copies. Step 10 builds a group over copy 0, step 11 one over
    // copy 1, and step 12 finds the first in slot 1 and swaps it forward, so a running model soon
    // needs no new groups.
    auto& slots = renderer.slice_groups;
    if (slot_matches(slots[0], source.key, buffers)) return;
    if (slot_matches(slots[1], source.key, buffers)) {
        std::swap(slots[0], slots[1]);
        return;
    }
    gpu::BindGroup group = slice_bind_group(renderer, device, source.views->levels, copies);
    // The older slot is overwritten, which gives up its group and buffer handles.
    slots[1] = std::move(slots[0]);
    slots[0] = SliceGroupSlot{source.key, std::move(buffers), std::move(group)};
}

void update_slice_view(ViewRenderer& renderer, const gpu::Device& device, const gpu::Queue& queue,
                       const std::optional<SliceSource>& source, const Settings& settings, const SliceFrame& frame) {
    const auto mode = settings.view_mode.value();
    // Cleared up front because the early returns below, and modes that do not pace particles, must
    // not leave last frame's work switched on.
    renderer.particle_count = 0;
    renderer.run_advance = false;
    renderer.run_cohort = false;
    renderer.run_smoke_colour = false;
    renderer.trails_on = false;
    renderer.trail_width = 0.0f;
    // The smoke starts afresh whenever it comes back into view, the streamlines are traced
    // again whenever they do.
    const bool smoke_frame = source && mode == "smoke" && smoke_flow(settings);
    if (!smoke_frame) renderer.pacing.smoke.initialised = false;
    if (!source || mode != "lines") renderer.pacing.lines.valid = false;
    renderer.vortex_view.run = false;
    renderer.vortex_view.draw = false;
    if (mode != "vortex") renderer.vortex_view.pacing.initialised = false;
    renderer.slice_mode = false;
    renderer.surface_pressure_mode = false;
    renderer.streamline_mode = mode == "lines";
    renderer.section_in_slice = frame.section_on && mode == "slice";
    // Emptying the slots makes slice_group return null, so nothing is dispatched or drawn, and the
    // renderer stops holding the old model's buffers.
    if (!source) {
        renderer.slice_groups = {};
        renderer.smoke_colour_slot.reset();
        return;
    }
    if (flow_view_mode(settings)) {
        use_slice_group(renderer, device, *source);
        const ParticleValues particles = pace_particles(renderer, *source, settings, frame);
        const double blend = use_smoke_fade(renderer, device, *source, settings, frame.fade);
        const auto uniform = slice_uniform(*source, settings, frame, particles, blend);
        // A slice plane outside the domain: no uniform and no slice this frame.
        if (!uniform) return;
        // A queue write takes effect ahead of command buffers submitted after it, so this must run
        // before the frame's commands are submitted.
        queue.write_buffer(renderer.uniform, 0, std::span<const SliceUniform>(&*uniform, 1));
        if (mode == "vortex")
            update_vortex_view(renderer, device, queue, vortex_source(*source, frame), settings, frame.pacer, frame.now);
    } else {
        renderer.smoke_colour_slot.reset();
    }
    // Set late on purpose: a plane outside the domain has returned above with slice_mode still
    // false.
    renderer.slice_mode = mode == "slice";
    // At step 0 the source has no flow to show yet, so draws_surface_pressure stays false until
    // the first step is done.
    renderer.surface_pressure_mode = mode == "pressure" && source->time != 0;
    renderer.ground_present = settings.floor != "0";
}

}  // namespace kestrum
