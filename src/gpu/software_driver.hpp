#pragma once
// Process set-up for Mesa's software Vulkan driver (llvmpipe).

namespace kestrum::gpu {

// The software driver runs compute work on as many threads as LP_NUM_THREADS says, read once
// when the driver loads; by default it keeps only part of a shared machine's cores busy. Sets
// it for this process and the children it starts, unless the user has set it; other drivers
// ignore it. Call before the first Instance::create.
inline constexpr unsigned kSoftwareDriverThreads = 32;
void set_software_driver_threads(unsigned threads = kSoftwareDriverThreads);

}  // namespace kestrum::gpu
