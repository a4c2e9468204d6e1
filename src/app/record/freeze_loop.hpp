#pragma once
// The Freeze loop: the recent flow of the running model kept in system memory as a ring of
// frames. A frame is every refinement level's packed field (two words a cell) reduced by the
// loop's factor f: each block of f × f × f fine cells becomes one coarse cell holding the
// block's mean. The GPU holds only five coarse frames per level (four for playback, one for
// capture) besides the blended frame and the full-resolution display field.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "amr/model_advance.hpp"
#include "app/view/readback_completion.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

struct Settings;

// What the loop is made with.
struct FreezeSettings {
    std::string resolution = "auto";  // "auto" or a decimal factor
    double gpu_budget_gb = 8.0;
    double full_limit_mb = 100.0;  // largest frame "auto" keeps at full resolution, MB of 10^6 bytes
    double ram_gb = 1.0;           // playback memory
    double every = 0.0;            // record interval in run steps; 0 = automatic
};

struct FreezeLevel {
    // The level's part of each ring slot's frame (two words a coarse cell); none = empty.
    std::vector<std::optional<std::vector<std::uint32_t>>> slots;
    std::vector<gpu::Buffer> staging_pool;  // idle "Freeze staging" buffers
    gpu::Buffer frames;                     // "Freeze GPU frames": GPU slots 0 to 3, capture slot 4
    gpu::Buffer blend_buffer;               // "Freeze blend"
    gpu::Buffer uniform;                    // "Freeze uniform"
    gpu::BindGroup bind_group;              // "Freeze", over the display field
    std::uint64_t coarse_cells = 0;
    std::array<std::uint32_t, 2> coarse_groups{};
    std::array<std::uint32_t, 2> fine_groups{};
    std::uint64_t staging_count = 0;  // staging buffers of the level, idle or in use
    std::array<std::uint32_t, 3> fine_dims{};
    std::array<std::uint32_t, 3> coarse_dims{};
};

// One capture whose read-back has not finished.
struct FreezeReadback {
    std::vector<gpu::Buffer> staging;  // one "Freeze staging" buffer per level, level 0 first
    // Written by the mapping callbacks, which may run on a thread of the GPU interface: the
    // group's state and the mappings not yet finished.
    CompletionSlot state = make_completion_slot(kGroupPending);
    GroupCounter countdown = make_group_counter(0);
    std::uint64_t slot = 0;  // the ring slot the capture reserved
    bool map_requested = false;
};

struct FreezeLoop {
    std::optional<std::uint64_t> last_step;  // the run step the previous capture check saw
    // The run's level views with both field buffers of every level replaced by the level's
    // "Freeze display field"; the masks are the run's.
    ModelViews views;
    std::vector<FreezeLevel> levels;
    std::vector<std::int64_t> slot_steps;  // run step of each ring slot's frame; −1 = none
    std::vector<FreezeReadback> readbacks;
    gpu::BindGroupLayout layout;
    gpu::ComputePipeline record, blend, upsample;
    std::uint64_t grid_id = 0;
    std::uint64_t capacity = 2;
    std::uint64_t count = 0;
    std::uint64_t cursor = 0;
    std::uint64_t interval = 1;
    std::uint64_t since_capture = 0;
    std::array<std::int64_t, 4> gpu_slots{-1, -1, -1, -1};
    std::array<std::uint64_t, 4> gpu_stamps{};
    std::uint64_t stamp_counter = 0;
    double position = 0.0;
    double upload_budget = 0.0;
    double pending_steps = 0.0;
    double played_steps = 0.0;
    std::uint64_t frame_bytes = 0;
    std::uint32_t factor = 1;
    bool drawn = false;
    bool alloc_failed = false;  // a slot's memory could not be reserved
};

// The creation inputs from the settings and this machine's GPU and RAM budgets.
FreezeSettings freeze_settings_of(const Settings& settings);

// ---- the parts of creation, each a rule of its own --------------------------------------------

// ceil(n / f) along each axis.
std::array<std::uint32_t, 3> freeze_coarse_dims(std::array<std::uint32_t, 3> fine_dims, std::uint32_t factor);
// Bytes of one frame of these levels at factor f: 8 × Σ coarse cells.
std::uint64_t freeze_frame_size(std::span<const std::array<std::uint32_t, 3>> fine_dims, std::uint32_t factor);
// The factor the resolution text asks for. "auto" takes the first of 1, 2, 4 whose frame fits
// the MB limit and of which sixteen fit the GPU room left beside the run and 3 GB of the
// budget; anything else is an unsigned decimal, 0 or unreadable giving 1, above 4 giving 4.
std::uint32_t freeze_choose_factor(std::string_view resolution, std::span<const std::array<std::uint32_t, 3>> fine_dims,
                                   double full_limit_mb, double gpu_budget_gb, std::uint64_t gpu_bytes_in_use);
// Ring slots for frames of `frame_size` bytes in `ram_gb` GB: 2 to 256.
std::uint64_t freeze_capacity(double ram_gb, std::uint64_t frame_size);
// The factor that keeps every level's five coarse frames within one storage binding: a
// factor of 1 that does not fit becomes 2 and is checked again; 2 or 3 is doubled. An error
// when a level still does not fit at the final factor.
std::expected<std::uint32_t, std::string> freeze_device_factor(std::uint32_t factor,
                                                               std::span<const std::array<std::uint32_t, 3>> fine_dims,
                                                               std::uint64_t max_storage_binding);
// Run steps between captures: the setting rounded when positive, else the steps in which the
// free stream crosses two cells of the finest level.
std::uint64_t freeze_record_interval(double every, std::size_t level_count, double lattice_inflow_velocity);
// Workgroups (x, y) of a pass over n items, x within the device's limit per dimension.
std::array<std::uint32_t, 2> freeze_dispatch_size(std::uint64_t items, std::uint32_t max_groups_per_dimension);

// The loop for the run's level views, empty, with its GPU objects. `grid_id` names the run's
// grid; `gpu_bytes_in_use` is the run's GPU memory from its latest grid report (0 without one).
std::expected<FreezeLoop, std::string> build_freeze_pipelines(const gpu::Device& device, std::uint64_t grid_id,
                                                              const ModelViews& views,
                                                              std::uint64_t gpu_bytes_in_use,
                                                              const FreezeSettings& settings);

// ---- the ring ---------------------------------------------------------------------------------

// The slot of the oldest stored frame.
std::uint64_t freeze_start_slot(const FreezeLoop& loop);
// Whether every level holds ring slot `slot`.
bool freeze_slot_present(const FreezeLoop& loop, std::uint64_t slot);

// Makes the loop a container for a known list of frames, each with its run step; the old
// frames are released.
void freeze_reset(FreezeLoop& loop, std::span<const std::int64_t> steps, std::uint64_t every);

// Stores one frame's bytes in ring slot `slot` of every level; a level the bytes do not reach
// is all zero, and so is every later one. False when a level's memory could not be reserved
// (that level keeps no part of the slot).
bool freeze_store_frame(FreezeLoop& loop, std::uint64_t slot, std::span<const std::uint8_t> bytes);

// A level's empty list for a ring slot, all zero, through a reservation that reports failure.
bool freeze_reserve_slot(FreezeLevel& level, std::uint64_t slot);
// For tests: the next slot reservation fails as if the system had no memory left.
void freeze_fail_next_slot_reservation();

// The first slot (start + i) mod capacity for i in [range.first, range.second) that is empty
// in some level; range.first moves past the position returned.
std::optional<std::uint64_t> freeze_find_free_slot(std::pair<std::uint64_t, std::uint64_t>& range,
                                                   std::span<const FreezeLevel> levels, std::uint64_t start,
                                                   std::uint64_t capacity);

// (slot, step) of every stored frame, oldest first.
std::vector<std::pair<std::uint64_t, std::int64_t>> freeze_stored_frames(const FreezeLoop& loop);

// A stored frame's bytes, level 0 first; none when a level lacks the slot.
std::optional<std::vector<std::uint8_t>> freeze_frame_bytes(const FreezeLoop& loop, std::uint64_t slot);

// Run steps between neighbouring frames, from the oldest and newest steps when they tell.
double freeze_steps_per_frame(const FreezeLoop& loop);

// ---- the panels' estimate ---------------------------------------------------------------------

struct FreezeEstimate {
    double capacity = 0.0;
    double frame_bytes = 0.0;
};

// The capacity and frame size a loop of `cells` fine cells would have, with the budgets given.
FreezeEstimate freeze_clip_estimate(const Settings& settings, std::uint64_t cells, std::uint64_t gpu_bytes_in_use,
                                    double gpu_budget_gb, double ram_budget_gb);
// The same with this machine's GPU and RAM budgets.
FreezeEstimate freeze_clip_factor(const Settings& settings, std::uint64_t cells, std::uint64_t gpu_bytes_in_use);

}  // namespace kestrum
