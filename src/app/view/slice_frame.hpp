#pragma once
// The view renderer's work in each frame before the passes: the slice range and the
// automatic slice position kept in line with the grid, the flow source the view draws
// (the live field of the published batch), its "UI slice" bind groups in a cache of two,
// and the SliceUniform written once per frame.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "amr/model_advance.hpp"
#include "app/shell/settings.hpp"
#include "app/view/camera.hpp"
#include "app/view/particle_pacing.hpp"
#include "app/view/slice.hpp"
#include "app/view/slice_position.hpp"

namespace kestrum {

// A setting text read as a decimal number; 0 when it is none.
double setting_number(std::string_view text);

// ---- the frame's uniform ---------------------------------------------------------------------

// The published batch the view draws from, with its key and time (steps).
struct SliceSource {
    const ModelViews* views = nullptr;
    std::uint64_t key = 0;
    std::uint64_t time = 0;
};

// The smoke's fade from the live field into the Flow 2 mean: the live batch with its key and
// step, and the mean's weight in the colour (0 live, 1 the mean).
struct SmokeFade {
    const ModelViews* live = nullptr;
    std::uint64_t key = 0;
    std::uint64_t step = 0;
    double blend = 1.0;
};

// What the frame knows besides the source.
struct SliceFrame {
    Camera camera{};
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::optional<double> live_inflow_speed;  // the solver's current lattice inflow speed
    bool section_on = false;                  // the model's section view
    float pressure_scale = 1.0f;              // the automatic surface-pressure scale
    PacerSwitches pacer{};
    std::chrono::steady_clock::time_point now{};  // the frame's instant, for the step pacer
    float scale_factor = 1.0f;  // the window's pixels per logical pixel, for the vortex sprites
    std::optional<SmokeFade> fade;  // while the Flow 2 mean is the source
};

// The particle values of the uniform: the smoke's advance, reset and births, the trails and
// the streamline grid.
struct ParticleValues {
    double advance = 0.0;
    bool reset = false;
    std::uint32_t trail_points = 0;
    float width = 0.0f;  // ribbon width in pixels
    double spacing = 2.0;
    TrailSamples samples{};
    LineCounts lines{};
    bool flow2 = false;
    std::uint32_t births = 0;
    std::uint64_t emitted_before = 0;
    std::uint32_t frame_counter = 0;
    double cohort_spacing = 0.0;  // cells the smoke travels between two Flow 2 cohorts
    bool mean_source = false;     // the source is the Flow 2 mean
};

// The full extents of the source's tunnel in world units.
std::array<float, 3> tunnel_extents(const ModelViews& source);

// The slice rectangle across the source's domain at `position` on the plane's axis, in world
// coordinates; none in the "slice" view when the plane lies outside the domain.
std::optional<std::array<std::array<float, 4>, 4>> slice_quad(const ModelViews& source, const Settings& settings);

// The whole uniform of the frame; none when the slice view's plane lies outside the domain.
std::optional<SliceUniform> slice_uniform(const SliceSource& source, const Settings& settings, const SliceFrame& frame,
                                         const ParticleValues& particles = {}, double colour_blend = 1.0);

// The frame's particle pacing for the view mode: trails, streamline grid, smoke advance and
// births; sets the renderer's particle count and pass switches.
ParticleValues pace_particles(ViewRenderer& renderer, const SliceSource& source, const Settings& settings,
                              const SliceFrame& frame);

// Makes the source's bind group the renderer's current one: a cached slot when its key and
// level buffers match, else a new one (the older slot is released).
void use_slice_group(ViewRenderer& renderer, const gpu::Device& device, const SliceSource& source);

// Runs the smoke's fade this frame when it is due (the smoke view, a blend below 0.999 and a
// live batch with the source's level count): the live field's bind group is rebuilt only when
// its key or buffers changed. Otherwise the group is released. Returns the colour weight of
// the uniform, 1 without a fade.
double use_smoke_fade(ViewRenderer& renderer, const gpu::Device& device, const SliceSource& source,
                      const Settings& settings, const std::optional<SmokeFade>& fade);

// The frame's renderer work: without a source the cache is emptied and nothing of the flow
// is drawn; with one the bind group and the uniform are made ready and the switches set.
void update_slice_view(ViewRenderer& renderer, const gpu::Device& device, const gpu::Queue& queue,
                       const std::optional<SliceSource>& source, const Settings& settings, const SliceFrame& frame);

}  // namespace kestrum
