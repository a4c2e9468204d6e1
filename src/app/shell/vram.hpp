#pragma once
// GPU memory figures: the adapter's memory detected at window set-up, the live budget that
// the platform reports, and the budget in GB that run sizing compares against. Figures are
// decimal (1 GB = 10^9 bytes).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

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
// Forgets the detected memory, as in a process before its set-up; lets a test start from
// there and put back what it found.
void clear_detected_gpu_memory();

// The GPU memory budget in GB: the live budget, else the detected memory, less 0.5 GB for
// the rest of the system (at least 0.5); without either figure the user limit when
// positive, else 8. A positive user limit caps the result; a negative one counts as none.
double gpu_memory_budget(double user_limit_gb);

// The chosen adapter's PCI vendor and device IDs; the first write wins.
struct PciIds {
    std::uint32_t vendor = 0;
    std::uint32_t device = 0;
};
std::optional<PciIds> gpu_pci_ids();
void set_gpu_pci_ids(PciIds ids);

// The window set-up's detection: stores the IDs, the adapter's largest device-local heap
// as the detected memory, and installs the live budget reader of that adapter.
void detect_gpu_memory(PciIds ids);

// A reading of the live budget takes a Vulkan instance of its own (tenths of a second on a
// software driver) while the panels ask for the budget several times a frame: `read`'s
// answer serves for `life`, and an adapter that gives none (no budget extension) is never
// asked again. `now` is the clock.
GpuMemoryQuery reused_budget_reading(GpuMemoryQuery read, std::chrono::steady_clock::duration life,
                                     std::function<std::chrono::steady_clock::time_point()> now);

// The system-memory budget in GB for these figures in bytes (none: the user limit when
// positive, else 8): available − 1 GB, at most total − 2 GB, at least 1 GB; a positive
// user limit caps it.
double ram_budget_for(std::optional<std::pair<std::uint64_t, std::uint64_t>> total_and_available,
                      double user_limit_gb);
// The same for this machine's memory now.
double ram_budget(double user_limit_gb);

}  // namespace kestrum
