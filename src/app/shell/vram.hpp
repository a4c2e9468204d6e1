#pragma once
// GPU memory figures: the adapter's memory detected at window set-up, the live budget that
// the platform reports, and the budget in GB that run sizing compares against. Figures are
// decimal (1 GB = 10^9 bytes).
#include <cstdint>
#include <functional>
#include <optional>

namespace kestrum {

struct GpuMemoryFigures {
    std::uint64_t budget = 0;  // bytes the system currently allows this process
    std::uint64_t usage = 0;   // bytes in use
};

using GpuMemoryQuery = std::function<std::optional<GpuMemoryFigures>()>;

// The window set-up installs the reader of the adapter's live figures; until then (and
// after an empty query is installed) `query_gpu_memory` gives none.
void set_gpu_memory_query(GpuMemoryQuery query);
std::optional<GpuMemoryFigures> query_gpu_memory();

// The adapter's memory in GB as found at set-up; the first write wins.
std::optional<double> detected_gpu_memory_gb();
void set_detected_gpu_memory_gb(double gb);

// The GPU memory budget in GB: the live budget, else the detected memory, less 0.5 GB for
// the rest of the system (at least 0.5); without either figure the user limit when
// positive, else 8. A positive user limit caps the result; a negative one counts as none.
double gpu_memory_budget(double user_limit_gb);

}  // namespace kestrum
