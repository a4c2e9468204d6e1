#include "gpu/pipeline_cache_store.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "core/counting_allocator.hpp"
#include "platform/file_write.hpp"
#include "platform/private_files.hpp"
#include "platform/process_id.hpp"
#include "platform/regular_file.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum::gpu {
namespace {

// Far above the cache of every pipeline the program makes.
constexpr std::uint64_t kCacheFileLimitBytes = 256u << 20;

// The previous cache, or nothing when there is none or it cannot be read: a cache is only
// an aid, and starting without one must always work. A link, anything but a regular file
// and a file of another user are not read: the cache goes straight into the driver.
std::vector<std::uint8_t> read_previous_cache(const std::filesystem::path& path) {
    FallibleAllocationScope fallible;
    auto bytes = platform::read_regular_file(path, kCacheFileLimitBytes, {.follow_link = false, .owned_by_user = true});
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// A new temporary file beside the cache: the name of this process when nothing holds it
// yet, else a random one. Either is created exclusively, so a link planted at the name
// is never followed.
std::optional<std::pair<int, std::filesystem::path>> create_temp_file(const std::filesystem::path& path) {
    const std::filesystem::path temp = pipeline_cache_temp_path(path);
    if (auto fd = platform::create_file_exclusive(temp)) return std::pair{*fd, temp};
    std::string stem = temp.stem().string() + ".";
    auto unique = platform::create_unique_file(temp.parent_path(), stem, ".tmp");
    if (!unique) return std::nullopt;
    return *unique;
}

// The path and the data to write, taken together under the store's lock.
struct SaveJob {
    std::filesystem::path path;
    std::vector<std::uint8_t> data;
};

std::optional<SaveJob> take_save_job() {
    auto job = pipeline_cache_store().with([](std::optional<PipelineCacheRecord>& record) -> std::optional<SaveJob> {
        if (!record) return std::nullopt;
        auto data = record->cache.data();
        if (!data) return std::nullopt;
        return SaveJob{record->path, std::move(*data)};
    });
    return job.value_or(std::nullopt);
}

void write_cache_file(const SaveJob& job) {
    std::error_code ignored;
    if (!platform::create_missing_folders(job.path.parent_path())) return;
    auto temp = create_temp_file(job.path);
    if (!temp) return;
    const auto& [fd, temp_path] = *temp;
    std::error_code renamed;
    if (platform::write_sync_and_close(fd, job.data)) std::filesystem::rename(temp_path, job.path, renamed);
    else renamed = std::make_error_code(std::errc::io_error);
    if (renamed) std::filesystem::remove(temp_path, ignored);
}

}  // namespace

SharedStore<std::optional<PipelineCacheRecord>>& pipeline_cache_store() {
    static SharedStore<std::optional<PipelineCacheRecord>> store;
    return store;
}

PipelineCache load_pipeline_cache(const Device& device, const std::filesystem::path& path, std::size_t* bytes_read) {
    const std::vector<std::uint8_t> previous = read_previous_cache(path);
    if (bytes_read) *bytes_read = previous.size();
    return device.create_pipeline_cache({"kestrum pipeline cache", previous});
}

void set_pipeline_cache(std::filesystem::path path, Device device, PipelineCache cache) {
    // Compiled SPIR-V is kept beside the pipeline cache, so a second start compiles nothing.
    wgsl::set_spirv_cache_directory(path.parent_path() / "spirv");
    pipeline_cache_store().set(PipelineCacheRecord{std::move(path), std::nullopt, std::move(device), std::move(cache)});
}

std::optional<PipelineCache> pipeline_cache_for_device(const Device& device) {
    auto cache = pipeline_cache_store().with([&](std::optional<PipelineCacheRecord>& record) -> std::optional<PipelineCache> {
        // Equal handles name the same device, whichever copy the caller holds.
        if (!record || !(record->device == device)) return std::nullopt;
        return record->cache;
    });
    return cache.value_or(std::nullopt);
}

ComputePipelineDescriptor cached_pipeline_descriptor(const Device& device, const ShaderModule& module,
                                                     std::string_view entry_point) {
    ComputePipelineDescriptor descriptor;
    descriptor.label = std::string(entry_point);
    descriptor.module = module;
    descriptor.entry_point = std::string(entry_point);
    descriptor.cache = pipeline_cache_for_device(device);
    return descriptor;
}

ComputePipeline create_compute_pipeline_cached(const Device& device, const ShaderModule& module,
                                               std::string_view entry_point) {
    return device.create_compute_pipeline(cached_pipeline_descriptor(device, module, entry_point));
}

bool claim_pipeline_cache_save(MonotonicInstant now) {
    auto claimed = pipeline_cache_store().with([&](std::optional<PipelineCacheRecord>& record) {
        if (!record) return false;
        if (record->last_save && now - *record->last_save < pipeline_cache_save_interval) return false;
        if (pipeline_cache_saving.exchange(true)) return false;
        record->last_save = now;
        return true;
    });
    return claimed.value_or(false);
}

void save_pipeline_cache() {
    if (auto job = take_save_job()) write_cache_file(*job);
    pipeline_cache_saving.store(false, std::memory_order_release);
}

std::filesystem::path pipeline_cache_temp_path(const std::filesystem::path& path) {
    std::filesystem::path temp = path;
    temp.replace_extension(std::to_string(platform::current_process_id()) + ".tmp");
    return temp;
}

}  // namespace kestrum::gpu
