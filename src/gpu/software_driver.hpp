#pragma once
// Process set-up for Mesa's software Vulkan driver (llvmpipe).
#include <expected>
#include <filesystem>
#include <string>

namespace kestrum::gpu {

// The software driver runs compute work on as many threads as LP_NUM_THREADS says, read once
// when the driver loads; by default it keeps only part of a shared machine's cores busy. Sets
// it for this process and the children it starts, unless the user has set it; other drivers
// ignore it. Call before the first Instance::create.
inline constexpr unsigned kSoftwareDriverThreads = 32;
void set_software_driver_threads(unsigned threads = kSoftwareDriverThreads);

// Mesa's drivers keep what they compiled in a disk cache of their own ("mesa_shader_cache"
// in the folder MESA_SHADER_CACHE_DIR names, by default in the account's ~/.cache, which
// need not be this process's HOME). llvmpipe keeps there the machine code LLVM made from a
// pipeline's shader, most of the pipeline's compile; its pipeline-cache data holds nothing.
// Points that cache into `folder`, created owner-only when missing, for this process and
// its children. Nothing changes when the user named a folder (MESA_SHADER_CACHE_DIR or the
// older MESA_GLSL_CACHE_DIR) or when `folder` is a link or not this user's private folder;
// the error says which. The driver reads the variable when it makes a device: call before
// the first Instance::create.
std::expected<void, std::string> keep_driver_shader_cache_in(const std::filesystem::path& folder);

}  // namespace kestrum::gpu
