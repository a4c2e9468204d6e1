#pragma once
// The process's one pipeline cache: tied to the device it was made for, handed to every
// pipeline created on that device, and saved to its file in the background now and then.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/elapsed.hpp"
#include "core/shared_store.hpp"
#include "gpu/device.hpp"

namespace kestrum::gpu {

struct PipelineCacheRecord {
    std::filesystem::path path;
    std::optional<MonotonicInstant> last_save;  // when the last save was started
    Device device;
    PipelineCache cache;
};

SharedStore<std::optional<PipelineCacheRecord>>& pipeline_cache_store();

// Set while a save runs; cleared by the save itself.
inline std::atomic<bool> pipeline_cache_saving{false};

// Saves are started at most this often.
inline constexpr std::chrono::seconds pipeline_cache_save_interval{20};

// Creates the device's cache from the file's previous contents. Contents of another device
// or driver, or damaged ones, are dropped by the device and the cache starts empty; so is a
// file that is a link, not a regular file or not this user's. `bytes_read`, when given,
// receives the size of the contents read (0 when there were none).
PipelineCache load_pipeline_cache(const Device& device, const std::filesystem::path& path,
                                  std::size_t* bytes_read = nullptr);

// Fills the store (with no save yet); a poisoned store keeps what it had. The SPIR-V disk
// cache goes to the folder "spirv" beside the file.
void set_pipeline_cache(std::filesystem::path path, Device device, PipelineCache cache);

// The cache when the store holds one made for this device; none otherwise.
std::optional<PipelineCache> pipeline_cache_for_device(const Device& device);

// The descriptor of a compute pipeline labelled by its entry point, with the layout derived from
// the shader and the device's cache when there is one.
ComputePipelineDescriptor cached_pipeline_descriptor(const Device& device, const ShaderModule& module,
                                                     std::string_view entry_point);
// A compute pipeline labelled by its entry point, with the layout derived from the shader
// and the device's cache when there is one.
ComputePipeline create_compute_pipeline_cached(const Device& device, const ShaderModule& module,
                                               std::string_view entry_point);

// Decides whether a save starts now: the store is set, no save ran in the last 20 whole
// seconds, and none is running. On yes, marks a save as running and records `now`.
bool claim_pipeline_cache_save(MonotonicInstant now = std::chrono::steady_clock::now());

// Writes the cache's data to its file through a temporary file of this process and a
// rename, so readers never see half a cache; clears `pipeline_cache_saving` at the end.
// The temporary file is created new (mode 0600), never opened through a name that exists,
// and written to the disk before the rename. File errors are ignored: the next save tries
// again.
void save_pipeline_cache();

// The temporary name a save of this process writes first: the last extension replaced by
// "<process id>.tmp", so that two processes never write the same temporary file. When the
// name is taken, the save writes "<that name's stem>.<six random characters>.tmp" instead.
std::filesystem::path pipeline_cache_temp_path(const std::filesystem::path& path);

}  // namespace kestrum::gpu
