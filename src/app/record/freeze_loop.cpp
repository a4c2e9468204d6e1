/*
 * Sizes, builds and stores the ring of reduced frames behind Freeze. Building picks a reduction
 * factor from the settings, derives the number of slots from the RAM allowance, raises the factor
 * if a level exceeds the device's binding limit, and only then creates pipelines and buffers.
 * Frames live in RAM as one word list per level and slot, reserved when a frame arrives, while
 * gpu_slots tells which slots the GPU holds. Frames can also be written and read as plain bytes,
 * for which freeze_reset lays out the ring first. The estimate repeats the sizing from a cell
 * count alone.
 */
#include "app/record/freeze_loop.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "app/record/freeze_clip_shader.hpp"
#include "app/record/clip3d_wgsl.hpp"
#include "app/shell/settings.hpp"
#include "app/shell/vram.hpp"
#include "app/sim/run_setup.hpp"
#include "core/fallible_allocation.hpp"
#include "gpu/pipeline_cache_store.hpp"

namespace kestrum {
namespace {

constexpr std::uint64_t kFrameWordBytes = 8;    // one packed cell
constexpr std::uint64_t kGpuFrameSlots = 5;     // four for playback, one for capture
// Keeps the buffers of a level without cells non-empty, since an empty buffer cannot be bound.
constexpr std::uint64_t kMinBufferBytes = 16;
// Upper bound of the ring, however small a frame is.
constexpr std::uint64_t kMaxCapacity = 256;

// One-shot: the next freeze_reserve_slot on any level consumes it and reports failure.
std::atomic<bool> fail_next_reservation{false};

// Saturating conversion: negative and NaN → 0, too large → the largest value.
std::uint64_t saturate_u64(double value) {
    // Written as a negation so that NaN, which fails every comparison, lands here too.
    if (!(value > 0.0)) return 0;
    // This is 2^64, the first value the cast below could not represent.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

std::uint64_t cells_of(std::array<std::uint32_t, 3> dims) {
    // Widening the first factor makes the whole product 64-bit; 2048 × 2048 × 1024 is already
    // 2^32.
    return std::uint64_t{dims[0]} * dims[1] * dims[2];
}

std::vector<std::array<std::uint32_t, 3>> fine_dims_of(const ModelViews& views) {
    std::vector<std::array<std::uint32_t, 3>> dims;
    for (const auto& level : views.levels) dims.push_back({level.dims.nx, level.dims.ny, level.dims.nz});
    return dims;
}

// All five GPU frames of a level share one buffer that is bound whole, so the limit applies to 40
// bytes per coarse cell of each level by itself. A 256³ level at factor 2 has 2,097,152 coarse
// cells and needs 83,886,080 bytes.
bool level_fits(std::span<const std::array<std::uint32_t, 3>> fine_dims, std::uint32_t factor,
                std::uint64_t max_storage_binding) {
    return std::ranges::all_of(fine_dims, [&](const auto& dims) {
        return kGpuFrameSlots * kFrameWordBytes * cells_of(freeze_coarse_dims(dims, factor)) <= max_storage_binding;
    });
}

gpu::ComputePipeline clip_pipeline(const gpu::Device& device, const gpu::PipelineLayout& layout,
                                   const gpu::ShaderModule& module, const char* entry_point) {
    gpu::ComputePipelineDescriptor d;
    d.label = entry_point;
    d.layout = layout;
    d.module = module;
    d.entry_point = entry_point;
    d.zero_initialize_workgroup_memory = true;
    d.cache = gpu::pipeline_cache_for_device(device);
    return device.create_compute_pipeline(d);
}

gpu::Buffer freeze_buffer(const gpu::Device& device, const char* label, std::uint64_t bytes, std::uint32_t usage) {
    return device.create_buffer({label, std::max(bytes, kMinBufferBytes), usage});
}

// The level's GPU objects over the display field that the copied view holds.
FreezeLevel make_level(const gpu::Device& device, const gpu::BindGroupLayout& layout, ModelLevelView& view,
                       std::uint32_t factor, std::uint64_t capacity) {
    using gpu::BufferUsage::COPY_DST;
    using gpu::BufferUsage::COPY_SRC;
    using gpu::BufferUsage::STORAGE;
    using gpu::BufferUsage::UNIFORM;
    FreezeLevel level;
    level.fine_dims = {view.dims.nx, view.dims.ny, view.dims.nz};
    level.coarse_dims = freeze_coarse_dims(level.fine_dims, factor);
    level.coarse_cells = cells_of(level.coarse_dims);
    const std::uint64_t fine_cells = cells_of(level.fine_dims);
    auto display = freeze_buffer(device, "Freeze display field", kFrameWordBytes * fine_cells, STORAGE | COPY_DST | COPY_SRC);
    // Both field copies name the one display buffer, so whichever copy a reader of the view picks,
    // it gets the played frame. The view passed in must therefore be the loop's own, not the
    // run's.
    view.fields = {display, display};
    view.field_bytes = {display.size(), display.size()};
    level.frames = freeze_buffer(device, "Freeze GPU frames", kGpuFrameSlots * kFrameWordBytes * level.coarse_cells,
                                 STORAGE | COPY_DST | COPY_SRC);
    level.blend_buffer = freeze_buffer(device, "Freeze blend", kFrameWordBytes * level.coarse_cells, STORAGE);
    level.uniform = device.create_buffer({"Freeze uniform", sizeof(Clip), UNIFORM | COPY_DST});
    // This group serves playback over the display field; captures bind the run's field in a group
    // of their own.
    level.bind_group =
        freeze_clip_bind_group(device, layout, level.uniform, display, level.frames, level.blend_buffer, view.mask);
    const std::uint32_t max_groups = device.limits().max_compute_workgroups_per_dimension;
    level.coarse_groups = freeze_dispatch_size(level.coarse_cells, max_groups);
    level.fine_groups = freeze_dispatch_size(fine_cells, max_groups);
    // No frame memory is taken yet; each slot gets its words when its first frame is stored.
    level.slots.assign(capacity, std::nullopt);
    return level;
}

// A non-"auto" resolution of the estimate: a decimal number, unreadable = 1.
double estimate_factor_text(std::string_view text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number, so "2x" gives 1. NaN is tested because clamp would let it
    // through. Fractions stay: 2.5 remains 2.5, and 9 becomes 4.
    if (error != std::errc{} || end != text.data() + text.size() || std::isnan(value)) return 1.0;
    return std::clamp(value, 1.0, 4.0);
}

// For use after a slot's words change, as the GPU copy of that slot is then out of date.
void clear_gpu_slots_holding(FreezeLoop& loop, std::uint64_t slot) {
    for (auto& held : loop.gpu_slots)
        if (held == static_cast<std::int64_t>(slot)) held = -1;
}

}  // namespace

std::array<std::uint32_t, 3> freeze_coarse_dims(std::array<std::uint32_t, 3> fine_dims, std::uint32_t factor) {
    std::array<std::uint32_t, 3> coarse{};
    // Rounds up so that the cells at the far edge are covered: 100 cells at factor 3 give 34. The
    // sum is 64-bit and cannot overflow; the factor must not be 0.
    for (int axis = 0; axis < 3; ++axis)
        coarse[axis] = static_cast<std::uint32_t>((std::uint64_t{fine_dims[axis]} + factor - 1) / factor);
    return coarse;
}

// Sums all levels, each rounded up per axis: a single 100³ level at factor 2 has 125,000 coarse
// cells and takes 1,000,000 bytes.
std::uint64_t freeze_frame_size(std::span<const std::array<std::uint32_t, 3>> fine_dims, std::uint32_t factor) {
    std::uint64_t cells = 0;
    for (const auto& dims : fine_dims) cells += cells_of(freeze_coarse_dims(dims, factor));
    return kFrameWordBytes * cells;
}

std::uint32_t freeze_choose_factor(std::string_view resolution, std::span<const std::array<std::uint32_t, 3>> fine_dims,
                                   double full_limit_mb, double gpu_budget_gb, std::uint64_t gpu_bytes_in_use) {
    if (resolution == "auto") {
        const double limit = full_limit_mb * 1e6;
        // Sets 3 GB of the budget aside, then takes off what is in use; a negative rest counts as
        // no room.
        const double room = std::max(0.0, (gpu_budget_gb - 3.0) * 1e9 - static_cast<double>(gpu_bytes_in_use));
        // Takes the finest factor that passes both tests. With a limit of 100 MB, a budget of 8 GB
        // and 1 GB in use, the room is 4 GB. A 256³ level needs 134,217,728 bytes at factor 1,
        // over the limit, but 16,777,216 at factor 2, and 16 times that fits the room, so the
        // result is 2.
        for (std::uint32_t factor : {1u, 2u, 4u}) {
            const auto size = static_cast<double>(freeze_frame_size(fine_dims, factor));
            if (size <= limit && 16.0 * size <= room) return factor;
        }
        // The coarsest factor is returned even when it passes neither test.
        return 4;
    }
    const auto value = parse_u32_text(resolution);
    // Unreadable text and 0 mean full resolution; 3 is accepted although "auto" never picks it.
    if (!value || *value == 0) return 1;
    return std::min(*value, 4u);
}

std::uint64_t freeze_capacity(double ram_gb, std::uint64_t frame_size) {
    if (frame_size == 0) return kMaxCapacity;
    // 4 GB and frames of 16,777,216 bytes give 238 slots. The result stays between 2, the fewest
    // that can be played, and the upper bound, so very large frames can take more than the RAM
    // asked for.
    const double frames = std::floor(std::clamp(ram_gb, 0.1, 64.0) * 1e9 / static_cast<double>(frame_size));
    return std::min<std::uint64_t>(std::max<std::uint64_t>(saturate_u64(frames), 2), kMaxCapacity);
}

std::expected<std::uint32_t, std::string> freeze_device_factor(std::uint32_t factor,
                                                               std::span<const std::array<std::uint32_t, 3>> fine_dims,
                                                               std::uint64_t max_storage_binding) {
    // Raises the factor at most once: 1 becomes 2 if that fits and otherwise 4, 2 becomes 4, and 3
    // becomes 6. A factor of 4 is not raised, so it either fits or ends in the error below.
    if (factor <= 3 && !level_fits(fine_dims, factor, max_storage_binding)) {
        if (factor == 1 && level_fits(fine_dims, 2, max_storage_binding))
            factor = 2;
        else
            factor = factor == 1 ? 4 : 2 * factor;
    }
    // Binding the frames beyond the device's limit would fail at every pass.
    if (!level_fits(fine_dims, factor, max_storage_binding))
        return std::unexpected(fmt::format("Freeze: a refinement level is too large for this GPU (factor {})", factor));
    return factor;
}

std::uint64_t freeze_record_interval(double every, std::size_t level_count, double lattice_inflow_velocity) {
    double steps = every;
    // Zero, negative and NaN all mean automatic. The interval is then the number of coarse steps
    // in which the inflow crosses two of the finest cells: with 3 levels and a velocity of 0.05, 2
    // / (4 × 0.05) = 10.
    if (!(every > 0.0)) {
        const double finest_scale = std::ldexp(1.0, static_cast<int>(level_count) - 1);
        steps = 2.0 / (finest_scale * lattice_inflow_velocity);
    }
    // A setting of 0.2 rounds to 0 and is raised to 1, so the interval is at least one step.
    return std::max<std::uint64_t>(saturate_u64(std::round(steps)), 1);
}

std::array<std::uint32_t, 2> freeze_dispatch_size(std::uint64_t items, std::uint32_t max_groups_per_dimension) {
    // Rounds up to whole workgroups and asks for at least one, even without items.
    const std::uint64_t groups = std::max<std::uint64_t>((items + kFreezeWorkgroupSize - 1) / kFreezeWorkgroupSize, 1);
    const std::uint64_t x = std::min<std::uint64_t>(groups, std::max(max_groups_per_dimension, 1u));
    // Groups beyond the limit of one dimension spill into y. 10,000,000 items need 78,125 groups;
    // with a limit of 65,535 this gives 65,535 × 2, more than needed, so x × y is an upper bound
    // of the work.
    const std::uint64_t y = (groups + x - 1) / x;
    return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

std::expected<FreezeLoop, std::string> build_freeze_pipelines(const gpu::Device& device, std::uint64_t grid_id,
                                                              const ModelViews& views,
                                                              std::uint64_t gpu_bytes_in_use,
                                                              const FreezeSettings& settings) {
    const auto fine_dims = fine_dims_of(views);
    const std::uint32_t chosen = freeze_choose_factor(settings.resolution, fine_dims, settings.full_limit_mb,
                                                      settings.gpu_budget_gb, gpu_bytes_in_use);
    // Counted with the factor from the settings. If the device check then coarsens the frames, the
    // same number of slots takes less RAM than allowed.
    const std::uint64_t capacity = freeze_capacity(settings.ram_gb, freeze_frame_size(fine_dims, chosen));
    const auto factor = freeze_device_factor(chosen, fine_dims, device.limits().max_storage_buffer_binding_size);
    // Returns before any GPU object is created, so a failed build leaves nothing behind.
    if (!factor) return std::unexpected(factor.error());

    FreezeLoop loop;
    loop.grid_id = grid_id;
    loop.factor = *factor;
    loop.capacity = capacity;
    loop.slot_steps.assign(capacity, -1);
    loop.interval = freeze_record_interval(settings.every, views.levels.size(), views.lattice_inflow_velocity);
    loop.frame_bytes = freeze_frame_size(fine_dims, loop.factor);

    using gpu::BufferBindingType;
    using gpu::ShaderStage::COMPUTE;
    // One layout serves all three kernels, so a level's bind group works with record, blend and
    // upsample alike.
    loop.layout = device.create_bind_group_layout(
        {"Freeze",
         {gpu::buffer_entry(0, COMPUTE, BufferBindingType::Uniform), gpu::buffer_entry(1, COMPUTE, BufferBindingType::Storage),
          gpu::buffer_entry(2, COMPUTE, BufferBindingType::Storage), gpu::buffer_entry(3, COMPUTE, BufferBindingType::Storage),
          gpu::buffer_entry(4, COMPUTE, BufferBindingType::ReadOnlyStorage)}});
    const auto pipeline_layout = device.create_pipeline_layout({"Freeze", {loop.layout}});
    const auto module = device.create_shader_module({"CLIP3D", std::string(kClip3dText)});
    loop.record = clip_pipeline(device, pipeline_layout, module, "record");
    loop.blend = clip_pipeline(device, pipeline_layout, module, "blend");
    loop.upsample = clip_pipeline(device, pipeline_layout, module, "upsample");

    loop.views = views;
    // Works on the loop's copy of the views, because make_level redirects their field buffers to
    // the display field.
    for (auto& view : loop.views.levels)
        loop.levels.push_back(make_level(device, loop.layout, view, loop.factor, capacity));
    return loop;
}

// Slot of the oldest frame. A ring that is not full starts at 0; in a full one the cursor points
// at the frame to be replaced next. After six captures in a ring of 4 the cursor is 2 and the
// order is 2, 3, 0, 1.
std::uint64_t freeze_start_slot(const FreezeLoop& loop) {
    return loop.count < loop.capacity ? 0 : loop.cursor;
}

// True only when every level has words for the slot, since a reservation can fail on one level and
// succeed on another. The slot must be below the capacity.
bool freeze_slot_present(const FreezeLoop& loop, std::uint64_t slot) {
    return std::ranges::all_of(loop.levels, [&](const FreezeLevel& level) { return level.slots[slot].has_value(); });
}

// Lays out the ring for frames whose steps are already known, dropping all words held. With the
// cursor at 0 the oldest slot is 0 whether or not the ring is full, so the steps keep their given
// order. The count is n at once, while the slots stay absent until freeze_store_frame fills them.
void freeze_reset(FreezeLoop& loop, std::span<const std::int64_t> steps, std::uint64_t every) {
    const std::uint64_t n = steps.size();
    loop.capacity = std::max<std::uint64_t>(n, 2);
    loop.count = n;
    loop.cursor = 0;
    loop.since_capture = 0;
    loop.slot_steps.assign(steps.begin(), steps.end());
    // A single step still gets two slots; the second is marked unused by -1.
    loop.slot_steps.resize(loop.capacity, -1);
    loop.interval = std::max<std::uint64_t>(every, 1);
    for (auto& level : loop.levels) {
        level.slots.clear();
        level.slots.resize(loop.capacity);
    }
    loop.gpu_slots = {-1, -1, -1, -1};
}

void freeze_fail_next_slot_reservation() { fail_next_reservation.store(true); }

// A refusal by the system comes back as false. The words are placed in the slot only after
// success, so a failure leaves the slot as it was.
bool freeze_reserve_slot(FreezeLevel& level, std::uint64_t slot) {
    std::vector<std::uint32_t> words;
    if (fail_next_reservation.exchange(false) || !try_reserve(words, 2 * level.coarse_cells)) return false;
    // Cannot allocate any more, since the room is reserved. The zeros are what a level shows when
    // its frame bytes are missing.
    words.resize(2 * level.coarse_cells, 0);
    level.slots[slot] = std::move(words);
    return true;
}

// Expects the levels back to back, as freeze_frame_bytes writes them. False means only that memory
// ran out; input that is too short still counts as stored.
bool freeze_store_frame(FreezeLoop& loop, std::uint64_t slot, std::span<const std::uint8_t> bytes) {
    bool stored = true;
    bool reached = true;
    std::size_t offset = 0;
    for (auto& level : loop.levels) {
        const std::uint64_t need = kFrameWordBytes * level.coarse_cells;
        // Once one level is cut short, it and all later ones stay zero, and the offset stops, so
        // the subtraction cannot wrap. With levels of 800 and 400 bytes and 1000 bytes given, the
        // first is filled and the second stays zero.
        reached = reached && bytes.size() - offset >= need;
        // Frees the old words first, so that the old and the new frame are not held at the same
        // time.
        level.slots[slot].reset();
        if (!freeze_reserve_slot(level, slot)) {
            stored = false;
        } else if (reached) {
            // Frame bytes are little-endian words, as this machine holds them.
            std::memcpy(level.slots[slot]->data(), bytes.data() + offset, need);
        }
        if (reached) offset += need;
    }
    clear_gpu_slots_holding(loop, slot);
    return stored;
}

// The range holds positions counted from start, not slots. It moves past each position examined,
// including the one returned, so repeated calls carry on and hand out each position once. With
// start 2, capacity 4 and range 0 to 4 the slots visited are 2, 3, 0, 1.
std::optional<std::uint64_t> freeze_find_free_slot(std::pair<std::uint64_t, std::uint64_t>& range,
                                                   std::span<const FreezeLevel> levels, std::uint64_t start,
                                                   std::uint64_t capacity) {
    while (range.first < range.second) {
        const std::uint64_t slot = (start + range.first) % capacity;
        ++range.first;
        if (std::ranges::any_of(levels, [&](const FreezeLevel& level) { return !level.slots[slot].has_value(); }))
            return slot;
    }
    return std::nullopt;
}

std::vector<std::pair<std::uint64_t, std::int64_t>> freeze_stored_frames(const FreezeLoop& loop) {
    std::vector<std::pair<std::uint64_t, std::int64_t>> frames;
    const std::uint64_t start = freeze_start_slot(loop);
    for (std::uint64_t i = 0; i < loop.count; ++i) {
        const std::uint64_t slot = (start + i) % loop.capacity;
        // Slots claimed by a capture whose words have not arrived are left out, so the list can be
        // shorter than the count.
        if (loop.slot_steps[slot] >= 0 && freeze_slot_present(loop, slot)) frames.emplace_back(slot, loop.slot_steps[slot]);
    }
    return frames;
}

// Gives no bytes rather than a partial frame when any level is absent.
std::optional<std::vector<std::uint8_t>> freeze_frame_bytes(const FreezeLoop& loop, std::uint64_t slot) {
    if (!freeze_slot_present(loop, slot)) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(loop.frame_bytes);
    for (const auto& level : loop.levels) {
        const auto& words = *level.slots[slot];
        const auto* first = reinterpret_cast<const std::uint8_t*>(words.data());
        bytes.insert(bytes.end(), first, first + words.size() * sizeof(std::uint32_t));
    }
    return bytes;
}

double freeze_steps_per_frame(const FreezeLoop& loop) {
    const std::uint64_t start = freeze_start_slot(loop);
    const std::uint64_t last = loop.count == 0 ? start : (start + loop.count - 1) % loop.capacity;
    const std::int64_t oldest = loop.slot_steps[start];
    const std::int64_t newest = loop.slot_steps[last];
    // The mean over the gaps between frames: 5 frames from step 100 to step 140 give 40 / 4 = 10.
    // With fewer than two frames, or steps that do not rise, the record interval stands in.
    if (loop.count > 1 && oldest >= 0 && oldest < newest)
        return static_cast<double>(newest - oldest) / static_cast<double>(loop.count - 1);
    return static_cast<double>(std::max<std::uint64_t>(loop.interval, 1));
}

// Knows only the total of cells, so it divides by the cube of the factor instead of rounding each
// axis up; the real frame can be somewhat larger. The tests for "auto" are otherwise those of
// freeze_choose_factor: 16,777,216 cells with a limit of 100 MB and ample room give factor 2 and a
// frame of 16,777,216 bytes.
FreezeEstimate freeze_clip_estimate(const Settings& settings, std::uint64_t cells, std::uint64_t gpu_bytes_in_use,
                                    double gpu_budget_gb, double ram_budget_gb) {
    const std::string_view resolution = settings.clip_res.value();
    const auto n = static_cast<double>(cells);
    double factor = 4.0;
    if (resolution == "auto") {
        const double limit = settings.clip_full_mb * 1e6;
        const double room = std::max(0.0, (gpu_budget_gb - 3.0) * 1e9 - static_cast<double>(gpu_bytes_in_use));
        // Factor 2 leaves one eighth of the cells.
        const double c2 = std::ceil(n * 0.125);
        if (limit >= 8.0 * n && room >= 16.0 * 8.0 * n)
            factor = 1.0;
        else if (limit >= 8.0 * c2 && room >= 16.0 * 8.0 * c2)
            factor = 2.0;
    } else {
        factor = estimate_factor_text(resolution);
    }
    const double frame = std::ceil(n / (factor * factor * factor)) * 8.0;
    // The setting must come first: std::min returns its first argument when the budget is NaN,
    // which matches the explicit test in freeze_settings_of.
    const double ram = std::min(std::clamp(settings.clip_ram, 0.1, 64.0), ram_budget_gb);
    const double capacity =
        frame > 0.0 ? std::min(std::max(std::floor(ram * 1e9 / frame), 2.0), static_cast<double>(kMaxCapacity))
                    : static_cast<double>(kMaxCapacity);
    return {capacity, frame};
}

FreezeEstimate freeze_clip_factor(const Settings& settings, std::uint64_t cells, std::uint64_t gpu_bytes_in_use) {
    return freeze_clip_estimate(settings, cells, gpu_bytes_in_use, gpu_memory_budget(settings.gpu_mem),
                                ram_budget(settings.ram_mem));
}

// A NaN budget sets no bound, so the setting alone applies. The RAM figure is not clamped here;
// freeze_capacity does that.
FreezeSettings freeze_settings_of(const Settings& settings) {
    const double budget = ram_budget(settings.ram_mem);
    return {std::string(settings.clip_res.value()), gpu_memory_budget(settings.gpu_mem), settings.clip_full_mb,
            std::isnan(budget) ? settings.clip_ram : std::min(settings.clip_ram, budget), settings.clip_every};
}

}  // namespace kestrum
