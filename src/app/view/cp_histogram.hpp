#pragma once
// The surface-pressure histogram of each frame: the area-weighted Cp histogram of the model's
// triangles dispatched on a schedule in simulated time, read back on later frames without
// waiting, and the automatic pressure colour scale taken from it.
#include <array>
#include <cstdint>
#include <optional>

#include "app/view/slice.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

inline constexpr std::size_t kCpBinCount = 64;
using CpCounts = std::array<std::uint32_t, kCpBinCount>;

// The Cp that bin b stands for: its centre over −4 … 2.
double cp_bin_centre(std::size_t bin);

// The scale that puts the 5 % and 95 % points of the histogram inside the palette's −2 … 1,
// the tighter one at its end, within 0.25 … 10; none when the total weight is below 20.
std::optional<float> cp_scale_of(const CpCounts& counts);

// The stored scale after a new one: smoothed 0.7 / 0.3 from the 21st surface-pressure frame
// of the fast cadence, taken as it is otherwise.
float next_pressure_scale(float stored, float fresh, std::uint32_t mode_frames, bool slow_cadence);

// The run's simulated time and the end of its start-up phase, both in D/U.
struct CpClock {
    double t = 0.0;
    double t0 = 0.0;
};

// One frame of the sampling schedule: counts the frames in surface-pressure mode (reset when
// the mode is off) and says whether this frame samples. `can_sample`: the read-back is idle
// and the mesh has vertices. Every 0.2 D/U before t0 and every 1.0 after; at once on the
// first frame in the mode and when time went back; without a clock on frames 1, 11, 21, …
bool cp_sample_due(CpHistogram& cp, bool mode_on, bool can_sample, const std::optional<CpClock>& clock);

// Workgroups of 64 triangles over `vertex_count` vertices, spread over y beyond 65,535.
std::array<std::uint32_t, 2> cp_dispatch_size(std::uint32_t vertex_count);

// Advances the read-back: a recorded copy is mapped (never waited for), a mapped one is read,
// released and turned into the renderer's pressure scale.
void harvest_cp_readback(ViewRenderer& renderer);

// Records one histogram round over the mesh: the bind group (cached per vertex buffer), the
// cleared bins, the dispatch and the copy into the read-back buffer.
void record_cp_round(ViewRenderer& renderer, const gpu::Device& device, gpu::CommandEncoder& encoder,
                     const gpu::Buffer& vertices, std::uint32_t vertex_count);

// The frame's histogram work: the harvest, then with a mesh the schedule and, when due, a
// round. Needs the frame's slice bind group for a round.
void record_cp_histogram(ViewRenderer& renderer, const gpu::Device& device, gpu::CommandEncoder& encoder,
                         const gpu::Buffer* vertices, std::uint32_t vertex_count,
                         const std::optional<CpClock>& clock);

}  // namespace kestrum
