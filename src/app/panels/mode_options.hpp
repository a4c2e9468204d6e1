#pragma once
// The options the Visualization panel shows below its camera row for the particle, streamline
// and vortex views. Each edits the view settings in place; the streamline options can ask for
// a new trace.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/shell/app_state.hpp"

namespace kestrum {

// What the panel hands the mode options for one frame.
struct ModeOptionsFrame {
    bool simulation_started = false;  // the run has computed at least one step
    bool mean_flow_ready = false;     // a time-averaged field with samples exists
    std::string_view mean_flow_status{};
    bool recompute = false;  // set by "Update"
};

inline constexpr const char* kNozzleTitle = "Smoke nozzle \u00b7 drag the gizmo in the viewport";
inline constexpr const char* kUpdateHover = "Recompute the streamlines from the current flow";
inline constexpr const char* kThresholdHover =
    "How strongly the air must swirl before particles show. Higher = only the strongest vortices";
inline constexpr const char* kVortexHint =
    "Particles collect in vortex cores, where the air swirls more than it stretches. Higher threshold = only the "
    "strongest vortices. Colour follows velocity magnitude.";

// The trail length on its steps of 2: 2 × round(value / 2), halves away from zero, in 0..256.
double trail_length_step(double value);

// The playback control under "Particle flow": none for the instantaneous flow, the speed for
// "flow1", play/stop and the speed for "early".
enum class PlaybackControl : std::uint8_t { None, SpeedOnly, PlayAndSpeed };
PlaybackControl particle_playback(std::string_view particle_flow);

// "Update" is enabled once the run has a step and, for the time-averaged flow, a mean with samples.
bool update_enabled(bool simulation_started, std::string_view lines_flow, bool mean_flow_ready);

// "Threshold · {}": 10^q with one decimal below 10, none from 10 on.
std::string threshold_label(double vortex_q);
// "Particles · {}k" below 999,500, else "Particles · {:.1}M", of the count the vortex view draws.
std::string particles_label(double vortex_count);
// "Lifetime · {:.2} D/U", or "Lifetime · Off" at 0 and below.
std::string lifetime_label(double vortex_life);
// "Point size · {:.1} px".
std::string point_size_label(double vortex_size);

// The collapsing header of the nozzle; the particle and streamline options share its state.
bool nozzle_header();

void particle_options(AppState& state);
// The "N (D/U)" field with "Every N D/U", then "Update".
void update_streamlines_row(Settings& settings, ModeOptionsFrame& frame);
void streamline_options(AppState& state, ModeOptionsFrame& frame);
// The threshold slider over vortex_q 0..3, at least 60 wide.
void vortex_threshold_slider(double& vortex_q);
void vortex_options(AppState& state);

}  // namespace kestrum
