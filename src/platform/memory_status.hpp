#pragma once
// Memory figures of the machine: the GPU's device-local memory and its live budget,
// read straight from the Vulkan driver beside the GPU interface, and the system's RAM.
#include <cstdint>
#include <optional>

namespace kestrum::platform {

// The largest device-local heap of the first physical device with these PCI IDs, in
// bytes; none without a loader, a matching device or such a heap.
std::optional<std::uint64_t> device_local_memory_bytes(std::uint32_t vendor_id, std::uint32_t device_id);

struct GpuMemoryBudget {
    std::uint64_t budget = 0;  // bytes this process may use now
    std::uint64_t usage = 0;   // bytes it uses
};

// The device-local heaps' figures from VK_EXT_memory_budget; none where the driver lacks
// the extension (llvmpipe) or no device matches.
std::optional<GpuMemoryBudget> gpu_memory_budget_bytes(std::uint32_t vendor_id, std::uint32_t device_id);

struct SystemMemory {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};

// Physical memory and the part free for new work (free memory and buffers).
std::optional<SystemMemory> system_memory();

// Hands the heap's free pages back to the system. The C library keeps memory freed by a run
// (the driver's compiled code of its pipelines among it) for later allocations, and the process
// would go on holding it through the next runs; a no-op where the library offers no way.
void give_back_free_heap();

}  // namespace kestrum::platform
