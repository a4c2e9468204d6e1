/*
 * Advances a lattice Boltzmann flow by a batch of steps on the GPU and reads back health, extremes
 * and force at its end. Pure helpers derive the per-step config words, submission sizes, profile
 * text and statistics; step_uniform_model then fixes inflow speed, wheels and a config view for
 * the whole batch and calls run_step for each step. A step encodes its config, the passes of the
 * model's kernel family, the batch-end copies and a due SA update, and may submit. The step parity
 * picks which bind groups and field buffer are used, so config, passes and copies must agree on
 * it.
 */
#include "lbm/d3q19_model_step.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fatal_error.hpp"
#include "gpu/readback.hpp"
#include "lbm/throughput.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/d3q19_model_check.hpp"
#include "lbm/soft_start.hpp"
#include "platform/environment.hpp"

namespace kestrum {

namespace {

// Copies the bytes instead of casting the pointer, so the offset needs no alignment. The caller
// must ensure that four bytes follow the offset, as no bounds are checked here.
std::uint32_t word_at(std::span<const std::byte> bytes, std::size_t offset) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + offset, sizeof word);
    return word;
}

float float_at(std::span<const std::byte> bytes, std::size_t offset) {
    return std::bit_cast<float>(word_at(bytes, offset));
}

// Bits of the mode word that hold for every step of the batch.
std::uint32_t batch_mode_bits(const FlowConfigView& view) {
    // Starts from the model kind and ORs in one condition after another, so nothing here depends
    // on the step index. What varies from step to step comes from last_steps_bits, and
    // step_flow_config joins the two.
    std::uint32_t bits = view.mid ? ModelMode::mid : 0u;
    // Floor kind 4 turns the symmetry bit on even if the view's own symmetry flag is off.
    if (view.symmetry || view.floor_kind == 4) bits |= ModelMode::symmetry;
    bits |= floor_field_of_kind(view.floor_kind) << ModelMode::floor_shift;
    if (view.closed_tunnel) bits |= ModelMode::closed_tunnel;
    // The mask lets just these two flags through, so a stray bit in fixed_flags cannot switch on
    // another mode.
    bits |= view.fixed_flags & (ModelMode::face_scale | ModelMode::eddy);
    if (view.family == KernelFamily::MidBase) bits |= ModelMode::self_snap | ModelMode::ghost_layer;
    // Under the CPU check this bit stays off for the lean and Mid base families too.
    if (view.family != KernelFamily::Plain && !view.cpu_check) bits |= ModelMode::compact_impulse;
    if (view.family == KernelFamily::MidBase && view.mid_base_prev) bits |= ModelMode::one_field;
    return bits;
}

// The output, accumulate and field bits of the last two steps; the Mid base family also
// keeps fields on the two steps before each SA update.
std::uint32_t last_steps_bits(const FlowConfigView& view, std::uint32_t k) {
    // The Plain family gets no step-dependent bits, so its mode word is the same for the whole
    // batch.
    if (view.family == KernelFamily::Plain) return 0;
    const std::uint32_t n = view.steps;
    std::uint32_t bits = 0;
    // With 5 steps, k = 3 gets the field and output bits and k = 4 the field and accumulate bits.
    // A one-step batch has no step before the last, so its single step takes field and output.
    if (k + 1 == n)
        bits = ModelMode::field_step | (n >= 2 ? ModelMode::accumulate_step : ModelMode::output_step);
    else if (k + 2 == n)
        bits = ModelMode::field_step | ModelMode::output_step;
    // s is the count at the start of the batch, so s + k + 1 is the count after step k. With p =
    // 10 and s = 3, k = 5 gives 3 + 5 + 2 = 10 and k = 6 gives 3 + 6 + 1 = 10: both keep fields,
    // and run_step finds the update due after k = 6. An interval of 0 counts as 1, which avoids a
    // modulo by zero.
    if (view.family == KernelFamily::MidBase && view.sa) {
        const std::uint64_t p = std::max<std::uint32_t>(view.sa_interval, 1);
        const std::uint64_t s = view.sa_steps_since_update;
        if ((s + k + 1) % p == 0 || (s + k + 2) % p == 0) bits |= ModelMode::field_step;
    }
    return bits;
}

}  // namespace

// Builds the 32-byte config of step k from the view alone, so all configs of a batch can be made
// before its first step runs.
FlowConfig step_flow_config(const FlowConfigView& view, std::uint32_t k) {
    FlowConfig config;
    // The parity follows the absolute step number, not k, so a batch that starts at an odd step
    // begins with parity 1 and carries on the alternation of the batch before it.
    config.dims_parity = {view.dims.nx, view.dims.ny, view.dims.nz,
                          static_cast<std::uint32_t>((view.start_step + k) & 1u)};
    // The vector holds unsigned words, so the floats travel as their bit patterns. Tau is narrowed
    // to float first; a plain integer conversion would lose its fraction.
    config.mode_tau = {batch_mode_bits(view) | last_steps_bits(view, k),
                       std::bit_cast<std::uint32_t>(static_cast<float>(view.tau)),
                       std::bit_cast<std::uint32_t>(view.inflow_speed),
                       std::bit_cast<std::uint32_t>(static_cast<float>(view.sponge_width))};
    return config;
}

// Turns a time budget into cell updates: microseconds times cell updates per microsecond, held
// between 1 and 160 million. For example 20,000 us at 1,500 gives 30,000,000, while 1,000 us at 50
// gives 50,000 and is raised to 1,000,000. A budget of 0 skips the measured throughput and uses a
// fixed amount by model kind.
std::uint64_t submission_cell_budget(std::uint64_t budget_us, double throughput, bool mid) {
    constexpr std::uint64_t kLeast = 1'000'000;
    constexpr std::uint64_t kMost = 160'000'000;
    if (budget_us == 0) return mid ? 40'000'000 : kMost;
    const double product = std::floor(static_cast<double>(budget_us) * throughput);
    // Saturated to the unsigned range; NaN counts as nothing.
    std::uint64_t updates = 0;
    // The bound is 2^64, the first double that no longer fits. Converting such a value to an
    // unsigned integer is undefined in C++, so it has to be caught before the cast. NaN fails both
    // comparisons and leaves 0, which the clamp then lifts to the least budget.
    if (product >= 18446744073709551616.0)
        updates = std::numeric_limits<std::uint64_t>::max();
    else if (product > 0.0)
        updates = static_cast<std::uint64_t>(product);
    return std::min(std::max(updates, kLeast), kMost);
}

// Divides rounding down but never returns less than one step: 160,000,000 over 24,000,000 cells
// gives 6, and a grid larger than the budget still gets 1. A cell count of 0 is treated as 1 to
// keep the division defined.
std::uint32_t steps_per_submission(std::uint64_t cell_budget, std::uint64_t cells) {
    const std::uint64_t steps = cell_budget / std::max<std::uint64_t>(cells, 1);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(steps, 1, std::numeric_limits<std::uint32_t>::max()));
}

// The first step goes out alone, and the last step must submit because the read-backs follow it.
// With 10 steps and 4 per submission, the submissions come after k = 0, 3, 7 and 9.
bool submits_after_step(std::uint32_t k, std::uint32_t steps, std::uint32_t per_submission, bool per_step) {
    return k == 0 || k + 1 == steps || per_step || (k + 1) % std::max<std::uint32_t>(per_submission, 1) == 0;
}

std::uint32_t profiled_step_count(std::uint32_t steps) { return std::min(steps, kMaxProfiledSteps); }

// The position of a name is the slot number that encode_family_passes hands to slot_timestamps,
// not the order of encoding. Changing one side without the other would label the timings wrongly.
// An empty name marks a slot the family does not use.
std::array<std::string_view, kProfiledPasses> pass_profile_slot_names(KernelFamily family) {
    switch (family) {
        case KernelFamily::FastLean: return {"lean rest", "lean border", "lean bulk", "lean plain rest"};
        case KernelFamily::MidBase: return {"mid bulk", "mid wall", "mid border (rest with ghost layer)", "mid open faces"};
        case KernelFamily::Plain: break;
    }
    return {"bulk", "boundary", "scatter", ""};
}

// Averages each named slot over the steps after the warm-up and adds up the means. The timestamps
// must lie as slot_timestamps assigns them: by step, then by slot, with the beginning before the
// end.
std::string pass_profile_line(KernelFamily family, std::span<const std::uint64_t> timestamps,
                              std::uint32_t profiled_steps, double period_ns) {
    // Integer division drops the first tenth: 25 steps leave out 2 and average 23, while fewer
    // than 10 steps leave out none.
    const std::uint32_t warm_up = profiled_steps / 10;
    const std::uint32_t counted = profiled_steps - warm_up;
    const auto names = pass_profile_slot_names(family);
    std::string entries;
    double sum = 0.0;
    for (std::size_t slot = 0; slot < kProfiledPasses; ++slot) {
        if (names[slot].empty()) continue;
        double total = 0.0;
        for (std::size_t s = warm_up; s < profiled_steps; ++s) {
            // Stops at the first pair that would reach past the data, so a short timestamp array
            // is not overrun.
            const std::size_t begin = kProfileTimestampsPerStep * s + 2 * slot;
            if (begin + 1 >= timestamps.size()) break;
            // Both ticks become doubles before the subtraction, so an end below its beginning
            // gives a negative time and not a huge wrapped unsigned value. The factor 1e-6 takes
            // nanoseconds to milliseconds.
            const double ticks = static_cast<double>(timestamps[begin + 1]) - static_cast<double>(timestamps[begin]);
            total += ticks * period_ns * 1e-6;
        }
        const double mean = counted > 0 ? total / counted : 0.0;
        sum += mean;
        if (!entries.empty()) entries += ", ";
        entries += fmt::format("{} {:.3f} ms", names[slot], mean);
    }
    return fmt::format("Pass profile ({} steps, mean of the last {}): {}; sum {:.3f} ms per step", profiled_steps,
                       counted, entries, sum);
}

// Ticks times the period give nanoseconds, printed as milliseconds: 3,500,000 ticks of 1 ns read
// "GPU BATCH 3.500 ms".
std::string batch_time_line(std::uint64_t t0, std::uint64_t t1, double period_ns) {
    const double ticks = static_cast<double>(t1) - static_cast<double>(t0);
    return fmt::format("GPU BATCH {:.3f} ms", period_ns * ticks * 1e-6);
}

// Folds the workgroup records into the running statistics. A record has 16 bytes: lowest density,
// highest density, highest speed and a word that reports non-finite values.
std::expected<void, std::string> add_batch_check_partials(FlowStats& stats, std::span<const std::byte> partials) {
    const std::size_t records = partials.size() / 16;
    // All records are checked before any is merged, so an error leaves the statistics untouched.
    // The mask drops the sign bit, so a word holding negative zero still counts as clear.
    for (std::size_t r = 0; r < records; ++r)
        if ((word_at(partials, 16 * r + 12) & 0x7fffffffu) != 0)
            return std::unexpected(std::string("GPU mode: non-finite population or field"));
    for (std::size_t r = 0; r < records; ++r) {
        const float low = float_at(partials, 16 * r);
        const float high = float_at(partials, 16 * r + 4);
        const float speed = float_at(partials, 16 * r + 8);
        // A record whose low exceeds its high holds an empty range and must not touch the density
        // extremes; its speed is still merged below.
        if (!(low > high)) {
            // The first range replaces the stored extremes outright, because whatever they held
            // before is not a measured density.
            if (stats.seen == 0) {
                stats.min_density = low;
                stats.max_density = high;
            } else {
                stats.min_density = std::fmin(stats.min_density, low);
                stats.max_density = std::fmax(stats.max_density, high);
            }
            stats.seen = 1;
        }
        stats.max_speed = std::fmax(stats.max_speed, speed);
    }
    ++stats.readbacks;
    return {};
}

// Sums the first three floats of each 16-byte record in double precision, which limits rounding
// over many cells; the fourth word is ignored. The count is cut to the whole records present, and
// one non-finite value rejects the entire sum.
std::expected<std::array<double, 3>, std::string> sum_impulse_records(std::span<const std::byte> records,
                                                                       std::uint64_t count) {
    std::array<double, 3> sum{};
    const std::uint64_t available = std::min<std::uint64_t>(count, records.size() / 16);
    for (std::uint64_t r = 0; r < available; ++r) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const float value = float_at(records, 16 * r + 4 * axis);
            if (!std::isfinite(value))
                return std::unexpected(fmt::format("GPU mode: non-finite object impulse at cell {}", r));
            sum[axis] += value;
        }
    }
    return sum;
}

// ---- the batch -------------------------------------------------------------------------------

namespace {

bool env_present(const char* name) { return platform::env_present(name); }

// Saturates at 4,294,967,295 where a plain cast would wrap: 2^32 items would otherwise become 0
// and dispatch nothing.
std::uint32_t items_of(std::uint64_t count) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// Tests lean before base, the same order as encode_family_passes. Both must pick the same family,
// or the mode bits would not fit the passes that run.
KernelFamily family_of(const D3q19Model& model) {
    if (model.kernels.lean) return KernelFamily::FastLean;
    if (model.kernels.base) return KernelFamily::MidBase;
    return KernelFamily::Plain;
}

// The wheel records with their angular velocities scaled to the batch's inflow speed.
std::vector<ModelWheel> scaled_wheels(const D3q19Model& model, float inflow_speed) {
    return wheels_scaled_by(model.wheels, inflow_speed / static_cast<float>(model.u_lat));
}

// The wheels go to two buffers in different layouts, the plain records and the packed block of 68
// floats. Both are written together so they describe the same speeds.
void upload_wheels(const D3q19Model& model, std::span<const ModelWheel> wheels) {
    model.queue.write_buffer(model.buffers.wheels, 0, std::as_bytes(wheels));
    const std::array<float, 68> block = mid_base_wheel_block(wheels);
    model.queue.write_buffer(model.buffers.mid_base_wheels, 0, std::as_bytes(std::span(block)));
}

// The optional timestamp objects of one batch.
struct PassProfiler {
    gpu::QuerySet queries;
    // Number of steps that have queries, which can be less than the batch's steps.
    std::uint32_t steps = 0;
};

// Two buffers are needed for one pair of timestamps: WebGPU lets a mappable buffer be a copy
// target but not a resolve target, so the values pass through the resolve buffer first.
struct BatchTimer {
    gpu::QuerySet queries;
    gpu::Buffer resolve;
    gpu::Buffer read;
};

// Gives a profiler only if the environment variable is present and the device has timestamp
// queries. Its presence also changes how the batch runs, since step_uniform_model then submits
// step by step.
std::optional<PassProfiler> open_pass_profiler(const gpu::Device& device, std::uint32_t steps) {
    if (!env_present("KESTRUM_PROFILE_PASSES") || !device.features().contains(gpu::Feature::TimestampQuery))
        return std::nullopt;
    PassProfiler profiler;
    profiler.steps = profiled_step_count(steps);
    profiler.queries = device.create_query_set(
        {"pass profiler", gpu::QueryType::Timestamp, kProfileTimestampsPerStep * profiler.steps});
    return profiler;
}

// Needs a different feature from the pass profiler, because these timestamps are written on the
// command encoder itself and not at the edges of a pass. Two 8-byte timestamps make the 16 bytes
// of each buffer.
std::optional<BatchTimer> open_batch_timer(const gpu::Device& device) {
    if (!env_present("KESTRUM_GPU_TIME") || !device.features().contains(gpu::Feature::TimestampQueryInsideEncoders))
        return std::nullopt;
    BatchTimer timer;
    timer.queries = device.create_query_set({"batch gpu time", gpu::QueryType::Timestamp, 2});
    timer.resolve = device.create_buffer(
        {"batch gpu time resolve", 16, gpu::BufferUsage::QUERY_RESOLVE | gpu::BufferUsage::COPY_SRC});
    timer.read =
        device.create_buffer({"batch gpu time read", 16, gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    return timer;
}

// Bytes beyond the last whole 8-byte value are dropped. The empty case skips the copy, since the
// pointers may then be null.
std::vector<std::uint64_t> timestamps_of(std::span<const std::byte> bytes) {
    std::vector<std::uint64_t> values(bytes.size() / 8);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), 8 * values.size());
    return values;
}

// Blocks until the read buffer is mapped, so it must come after the submission that resolves and
// copies the two timestamps; run_step calls it once the last step is submitted.
std::expected<void, std::string> print_batch_time(const D3q19Model& model, const BatchTimer& timer) {
    auto bytes = gpu::read_buffer_blocking(model.device, {timer.read, 0, 0});
    if (!bytes) return std::unexpected(gpu::message(bytes.error()));
    const auto ticks = timestamps_of(*bytes);
    fmt::print("{}\n", batch_time_line(ticks[0], ticks[1], model.queue.get_timestamp_period()));
    return {};
}

// Resolves the queries in a submission of its own, after the last step's. That works because a
// batch with a profiler submits each step, so the passes that write the queries are already in the
// queue.
std::expected<void, std::string> print_pass_profile(const D3q19Model& model, const PassProfiler& profiler,
                                                    KernelFamily family) {
    const std::uint32_t queries = kProfileTimestampsPerStep * profiler.steps;
    const std::uint64_t bytes = std::max<std::uint64_t>(8ull * queries, 16);
    const gpu::Buffer resolve = model.device.create_buffer(
        {"pass profiler resolve", bytes, gpu::BufferUsage::QUERY_RESOLVE | gpu::BufferUsage::COPY_SRC});
    const gpu::Buffer read = model.device.create_buffer(
        {"pass profiler readback", bytes, gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    gpu::CommandEncoder encoder = model.device.create_command_encoder({"pass profiler"});
    encoder.resolve_query_set(profiler.queries, 0, queries, resolve, 0);
    encoder.copy_buffer_to_buffer(resolve, 0, read, 0, bytes);
    model.queue.submit(encoder.finish());
    auto image = gpu::read_buffer_blocking(model.device, {read, 0, 0});
    if (!image) return std::unexpected(gpu::message(image.error()));
    fmt::print("{}\n", pass_profile_line(family, timestamps_of(*image), profiler.steps,
                                         model.queue.get_timestamp_period()));
    return {};
}

// Everything one call keeps between its steps.
struct Batch {
    std::uint32_t steps = 0;
    KernelFamily family = KernelFamily::Plain;
    // Set for profiling and verification: each step writes its config through the queue and is
    // submitted alone.
    bool per_step = false;
    float inflow_speed = 0.0f;
    std::vector<ModelWheel> wheels;
    std::uint32_t per_submission = 1;
    // Holds one 32-byte config per step; left empty when per_step is set.
    gpu::Buffer configs;
    // Taken once at the start of the batch, so its step number and SA count stay those of the
    // start while the model's own move on.
    FlowConfigView view;
    std::optional<PassProfiler> profiler;
    std::optional<BatchTimer> timer;
    // Empty between submissions; run_step opens a new one when it finds none.
    gpu::CommandEncoder encoder;
    // Cell updates encoded since the last submission, handed to the throughput measurement and
    // then reset.
    std::uint64_t work = 0;
};

// Returns nothing without a profiler or for steps past the profiled ones, and the pass then runs
// untimed. The index formula must match the one in pass_profile_line.
std::optional<PassTimestamps> slot_timestamps(const Batch& batch, std::uint32_t k, std::uint32_t slot) {
    if (!batch.profiler || k >= batch.profiler->steps) return std::nullopt;
    const std::uint32_t begin = kProfileTimestampsPerStep * k + 2 * slot;
    return PassTimestamps{batch.profiler->queries, begin, begin + 1};
}

// The Mid face cells whose arrivals are pulled, in one compute pass (one profile slot): those
// pulled through any face rule, the outlet cells whose arrivals are streamed plainly, and the
// inner cells of the floor row and the symmetry plane.
void encode_pulled_face_cells(gpu::CommandEncoder& encoder, const MidBaseFamily& base, std::uint32_t p,
                              const std::optional<PassTimestamps>& timestamps) {
    gpu::ComputePassDescriptor descriptor;
    descriptor.label = base.rest.label();
    if (timestamps)
        descriptor.timestamp_writes =
            gpu::PassTimestampWrites{timestamps->query_set, timestamps->beginning, timestamps->end};
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass(descriptor);
    const std::array<std::pair<const gpu::ComputePipeline*, std::uint32_t>, 4> lists{
        {{&base.rest, base.face_cells},
         {&base.outlet_rest, base.outlet_face_cells},
         {base.floor_rest ? &*base.floor_rest : nullptr, base.floor_face_cells},
         {base.plane_rest ? &*base.plane_rest : nullptr, base.plane_face_cells}}};
    // The floor and plane pipelines are optional, so a list is skipped if it is empty or has no
    // pipeline. All four lists share the rest bind group of the parity, and only the pipeline and
    // the item count differ.
    for (const auto& [pipeline, items] : lists) {
        if (items == 0 || pipeline == nullptr) continue;
        pass.set_pipeline(*pipeline);
        pass.set_bind_group(0, base.rest_groups[p]);
        const auto [x, y] = model_dispatch_size(items);
        pass.dispatch_workgroups(x, y, 1);
    }
    pass.end();
}

// The Fast rest cells of the floor row, the symmetry plane and their edges in one compute pass
// (one profile slot); the lists share no cell, and every cell of them steps before the border cells.
void encode_plain_rest_passes(gpu::CommandEncoder& encoder, const FastLeanFamily& lean, bool quiet, std::uint32_t p,
                              const std::optional<PassTimestamps>& timestamps) {
    gpu::ComputePassDescriptor descriptor;
    descriptor.label = "lean plain rest";
    if (timestamps)
        descriptor.timestamp_writes =
            gpu::PassTimestampWrites{timestamps->query_set, timestamps->beginning, timestamps->end};
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass(descriptor);
    for (const ListedRestPass* plain : {&lean.floor_rest, &lean.symmetry_rest, &lean.edge_rest}) {
        if (plain->count == 0) continue;
        // The quiet variants serve steps that have none of the output, accumulate or field bits.
        pass.set_pipeline(quiet ? plain->quiet : plain->pipeline);
        pass.set_bind_group(0, plain->groups[p]);
        const auto [x, y] = model_dispatch_size(plain->count);
        pass.dispatch_workgroups(x, y, 1);
    }
    pass.end();
}

// Encodes the passes of one step for whichever family the model holds. The order of the passes is
// part of the scheme, and each slot number must fit the names in pass_profile_slot_names.
void encode_family_passes(const D3q19Model& model, Batch& batch, std::uint32_t k, std::uint32_t p) {
    gpu::CommandEncoder& encoder = batch.encoder;
    const std::uint32_t cells = items_of(model.cells);
    const ModelKernelSet& kernels = model.kernels;
    if (kernels.lean) {
        const FastLeanFamily& lean = *kernels.lean;
        // For the lean family this is true for all but the last two steps. With 5 steps, k = 0, 1
        // and 2 use the quiet pipelines, while k = 3 and 4 use the full ones.
        const bool quiet = last_steps_bits(batch.view, k) == 0;
        const gpu::ComputePipeline& rest_pipeline = quiet ? lean.rest_quiet : lean.rest;
        encode_model_pass(encoder, lean.snap, lean.snap_groups[p], std::max<std::uint32_t>(lean.snap_count, 1));
        encode_model_pass(encoder, quiet ? lean.link_rest_quiet : lean.link_rest, lean.rest_groups[p],
                          std::max<std::uint32_t>(lean.rest_count, 1), slot_timestamps(batch, k, 0));
        // Comes before the border pass, although its profile slot has a higher number, because
        // these cells have to step ahead of the border cells.
        if (lean.plain_rest_count != 0) encode_plain_rest_passes(encoder, lean, quiet, p, slot_timestamps(batch, k, 3));
        if (lean.border_rest_count != 0)
            encode_model_pass(encoder, rest_pipeline, lean.border_rest_groups[p], lean.border_rest_count,
                              slot_timestamps(batch, k, 1));
        encode_model_pass(encoder, quiet ? lean.bulk_quiet : lean.bulk, lean.bulk_groups[p], cells,
                          slot_timestamps(batch, k, 2));
    } else if (kernels.base) {
        const MidBaseFamily& base = *kernels.base;
        // The snap pass runs while no snapshot has been taken. Outside verification run_step sets
        // the flag after a successful step, so later steps skip it.
        if (!model.snapshot_taken)
            encode_model_pass(encoder, base.snap, base.snap_groups[p], items_of(base.wall_count + base.nx_nz));
        // This pass exists only in models that have the prev pipeline, the same condition that
        // sets the one_field mode bit. One product is widened to 64 bits so that it cannot wrap
        // before items_of saturates it.
        if (base.prev)
            encode_model_pass(encoder, *base.prev, base.prev_groups[p],
                              items_of(std::uint64_t{base.wall_count} + std::uint64_t{model.dims.ny} * model.dims.nz));
        // Every fluid cell of the domain faces (the outlet, the floor row, the symmetry plane and the
        // open faces, the ghost layer always being on here) takes its step in the rest pass; the
        // bulk pass leaves the outer layer alone, so a face missing from this pass would stand still
        // and, at the outlet, reflect the wake back into the tunnel.
        encode_pulled_face_cells(encoder, base, p, slot_timestamps(batch, k, 2));
        if (base.open_face_cells != 0)
            encode_model_pass(encoder, base.open_rest, base.rest_groups[p], base.open_face_cells,
                              slot_timestamps(batch, k, 3));
        encode_model_pass(encoder, base.bulk, base.bulk_groups[p], cells, slot_timestamps(batch, k, 0));
        // Without wall cells the wall pass has nothing to do, and the floor columns are only
        // written over a slip floor; a dispatch that does nothing still costs the software driver
        // about a millisecond.
        if (base.wall_count != 0)
            encode_model_pass(encoder, base.wall, base.wall_groups[p], base.wall_count, slot_timestamps(batch, k, 1));
        if (floor_field_of_kind(batch.view.floor_kind) >= 2)
            encode_model_pass(encoder, base.wall_columns, base.wall_groups[p], items_of(base.nx_nz));
    } else if (kernels.standard) {
        const StandardFamily& standard = *kernels.standard;
        // Boundary and scatter run over the same list, and an empty list is still dispatched with
        // one item.
        const std::uint32_t boundary = items_of(std::max<std::uint64_t>(model.buffers.boundary_list_length, 1));
        encode_model_pass(encoder, standard.pipelines.collide, standard.groups.collide[p], cells,
                          slot_timestamps(batch, k, 0));
        encode_model_pass(encoder, standard.pipelines.boundary, standard.groups.boundary[p], boundary,
                          slot_timestamps(batch, k, 1));
        encode_model_pass(encoder, standard.pipelines.scatter, standard.groups.scatter[p], boundary,
                          slot_timestamps(batch, k, 2));
    } else {
        // A model without kernels cannot be stepped at all, so this is thrown and not returned as
        // an error string.
        throw FatalError("D3Q19 model step: the model has no kernel family");
    }
}

// The batch-end check with its two copies, or the copies of the whole flow into the
// read-back segments.
void encode_batch_end(const D3q19Model& model, gpu::CommandEncoder& encoder, bool last, std::uint32_t p) {
    // This condition and the one in read_batch_end belong together: outside verification both
    // choose by the presence of the check. If they differed, the reader would map buffers that
    // this step never filled.
    if (last && !model.verification && model.kernels.check) {
        const BatchCheck& check = *model.kernels.check;
        encode_model_pass(encoder, check.check, check.check_groups[p], items_of(check.shape.stride));
        encode_model_pass(encoder, check.gather, check.gather_group,
                          items_of(std::max<std::uint64_t>(check.link_cell_count, 1)));
        encoder.copy_buffer_to_buffer(check.partials, 0, check.partials_readback, 0, check.partials.size());
        encoder.copy_buffer_to_buffer(check.link_impulse, 0, check.impulse_readback, 0, check.link_impulse.size());
        return;
    }
    // Verification compares after each step, so it needs the whole flow each time; otherwise only
    // the last step is copied.
    if (!last && !model.verification) return;
    const PopulationStorage& storage = model.buffers.populations;
    const auto& segments = model.buffers.readback;
    encode_readback_copies(segments, encoder, storage, 0);
    // The read-back image is laid out as the three population parts, then the fields, then the
    // force. read_batch_end computes the same offsets, so a change of the layout must be made in
    // both.
    const std::uint64_t fields_at = storage.bytes[0] + storage.bytes[1] + storage.bytes[2];
    // A step of parity 0 reads fields and writes next_fields, and parity 1 does the reverse.
    // Copying the other buffer would return the state before the step.
    const gpu::Buffer& written = p == 0 ? model.buffers.next_fields : model.buffers.fields;
    const std::uint64_t field_bytes = model.buffers.fields.size();
    encoder.copy_buffer_to_buffer(written, 0, segments[segment_starting_at(segments, fields_at)].buffer, 0,
                                  field_bytes);
    encoder.copy_buffer_to_buffer(model.buffers.force, 0,
                                  segments[segment_starting_at(segments, fields_at + field_bytes)].buffer, 0,
                                  model.buffers.force.size());
}

// The SA state's bind-group pair for the field buffer a step of parity p reads.
std::expected<const std::array<gpu::BindGroup, 2>*, std::string> sa_pair(const SaGpuState& sa, std::uint32_t p) {
    // Parity 1 needs groups for the second field buffer; if the first of the pair is empty, the
    // update reports an error before anything is encoded with it.
    const auto& pair = sa.bind_groups[p];
    if (p == 1 && !pair[0]) return std::unexpected(std::string("Mid SA has no second field buffer"));
    return &pair;
}

std::expected<void, std::string> encode_sa_update(D3q19Model& model, gpu::CommandEncoder& encoder, std::uint32_t p) {
    SaGpuState& sa = *model.sa;
    auto pair = sa_pair(sa, p);
    if (!pair) return std::unexpected(pair.error());
    // The pass counter runs on across updates and is not reset, so each update continues where the
    // last one stopped.
    for (std::uint32_t pass = 0; pass < sa.params.passes_per_update; ++pass) {
        encode_sa_pass(sa, encoder, sa.pass_counter, **pair);
        ++sa.pass_counter;
    }
    return {};
}

// The force and flow statistics of the batch's last step.
std::expected<void, std::string> read_batch_end(D3q19Model& model) {
    // With the check, the small partial and impulse buffers are enough; without it the whole flow
    // is read and evaluated on the CPU. Both ways update the statistics first and replace the
    // model's force only if the impulse sum is finite.
    if (model.kernels.check) {
        const BatchCheck& check = *model.kernels.check;
        auto partials = gpu::read_buffer_blocking(model.device, {check.partials_readback, 0, 0});
        if (!partials) return std::unexpected(gpu::message(partials.error()));
        if (auto added = add_batch_check_partials(model.stats, *partials); !added) return added;
        auto impulses = gpu::read_buffer_blocking(model.device, {check.impulse_readback, 0, 0});
        if (!impulses) return std::unexpected(gpu::message(impulses.error()));
        auto force = sum_impulse_records(*impulses, check.link_cell_count);
        if (!force) return std::unexpected(force.error());
        model.force = *force;
        return {};
    }
    auto image = read_back_segments(model.buffers.readback, model.device);
    if (!image) return std::unexpected(gpu::message(image.error()));
    const std::span<const std::byte> bytes(*image);
    // The populations take 19 values per slot of the stride: 38 bytes with 16-bit floats and 76
    // with 32-bit ones.
    const std::uint64_t population_bytes =
        (model.device.features().contains(gpu::Feature::ShaderF16) ? 38 : 76) * population_stride(model.cells);
    const PopulationStorage& storage = model.buffers.populations;
    const std::uint64_t fields_at = storage.bytes[0] + storage.bytes[1] + storage.bytes[2];
    const std::uint64_t field_bytes = model.buffers.fields.size();
    // Has to come before the slices below, because taking a subspan beyond the end is undefined
    // behaviour.
    if (bytes.size() < fields_at + field_bytes) throw FatalError("batch read-back shorter than its segments");
    const std::vector<std::byte> codes =
        readback_populations_as_half(model.device, bytes.first(std::min<std::uint64_t>(population_bytes, bytes.size())));
    if (auto added = add_readback_to_flow_stats(model.stats, codes, bytes.subspan(fields_at, field_bytes), model.solid);
        !added)
        return added;
    auto force = sum_impulse_records(bytes.subspan(fields_at + field_bytes), model.cells);
    if (!force) return std::unexpected(force.error());
    model.force = *force;
    return {};
}

// Runs one step in a fixed order: config, ghost pass if still due, family passes, batch-end
// copies, SA update, submission, then the blocking reads. The reads must stay behind the
// submission, which submits_after_step guarantees for the last step.
std::expected<void, std::string> run_step(D3q19Model& model, Batch& batch, std::uint32_t k) {
    const std::uint32_t p = static_cast<std::uint32_t>(model.step & 1u);
    const bool last = k + 1 == batch.steps;
    // One encoder can span several steps, so it is opened only when the last submission has
    // emptied it. The opening timestamp belongs to the first step alone and precedes all other
    // commands of the batch.
    if (!batch.encoder) {
        batch.encoder = model.device.create_command_encoder({"D3Q19 model step"});
        if (k == 0 && batch.timer) batch.encoder.write_timestamp(batch.timer->queries, 0);
    }
    gpu::CommandEncoder& encoder = batch.encoder;
    // Queue writes take effect before the commands of the next submission, so several steps in one
    // submission would all see the last config written. A direct write is therefore limited to
    // steps submitted singly. Batched steps copy their own 32 bytes within the encoder, so step 3
    // copies from offset 96 just ahead of its passes.
    if (batch.per_step) {
        const FlowConfig config = step_flow_config(batch.view, k);
        model.queue.write_buffer(model.buffers.config, 0, std::as_bytes(std::span(&config, 1)));
    } else {
        encoder.copy_buffer_to_buffer(batch.configs, 32ull * k, model.buffers.config, 0, 32);
    }
    // Only the Mid base family needs this pass, and only until it has succeeded once. It is
    // encoded ahead of the family passes of the same step.
    const bool ghost_pass = model.kernels.base && !model.ghost_ready;
    if (ghost_pass)
        encode_model_pass(encoder, model.kernels.ghost.pipeline, model.kernels.ghost.group,
                          items_of(model.kernels.ghost.ghost_cells));
    encode_family_passes(model, batch, k, p);
    encode_batch_end(model, encoder, last, p);

    bool sa_due = false;
    if (model.sa) {
        SaGpuState& sa = *model.sa;
        // The counter is raised for the step just encoded, then compared. In a batched run the
        // update joins the same encoder, behind the flow passes whose fields it uses.
        if (++sa.steps_since_update >= sa.params.steps_per_update) {
            sa.steps_since_update = 0;
            sa_due = true;
        }
        if (sa_due && !batch.per_step)
            if (auto encoded = encode_sa_update(model, encoder, p); !encoded) return encoded;
    }
    // The closing timestamp follows the last step's passes and copies, and also an SA update
    // encoded in the same encoder. An update in per-step mode is submitted later and is not part
    // of the measured time.
    if (last && batch.timer) {
        encoder.write_timestamp(batch.timer->queries, 1);
        encoder.resolve_query_set(batch.timer->queries, 0, 2, batch.timer->resolve, 0);
        encoder.copy_buffer_to_buffer(batch.timer->resolve, 0, batch.timer->read, 0, 16);
    }
    batch.work += model.cells;
    if (submits_after_step(k, batch.steps, batch.per_submission, batch.per_step)) {
        const gpu::SubmissionIndex index = model.queue.submit(encoder.finish());
        // Resetting the encoder makes the next step open a new one, since a finished encoder
        // cannot record further commands.
        batch.encoder = gpu::CommandEncoder{};
        measure_gpu_throughput(model.step_timer, model.device, index, batch.work);
        batch.work = 0;
    }
    if (last && batch.timer)
        if (auto printed = print_batch_time(model, *batch.timer); !printed) return printed;
    if (last && batch.profiler)
        if (auto printed = print_pass_profile(model, *batch.profiler, batch.family); !printed) return printed;
    // The update gets its own submission after the flow step's, with the same parity p, and so
    // must run before model.step is raised below.
    if (batch.per_step && sa_due) {
        gpu::CommandEncoder sa_encoder = model.device.create_command_encoder({"SA after flow step"});
        if (auto encoded = encode_sa_update(model, sa_encoder, p); !encoded) return encoded;
        model.queue.submit(sa_encoder.finish());
    }
    // Verification hands the step to check_model_step with the wheels and inflow speed of the
    // batch, and this function then leaves the step counter alone. Otherwise the flow is read
    // after the last step only, and the counter is raised here.
    if (model.verification) {
        if (auto checked = check_model_step(model, batch.inflow_speed, batch.wheels, sa_due); !checked)
            return checked;
    } else {
        if (last)
            if (auto read = read_batch_end(model); !read) return read;
        ++model.step;
    }
    // Flags of the step are applied only once nothing in it can fail any more.
    if (ghost_pass) model.ghost_ready = true;
    // In verification mode the snapshot flag is not set at this point.
    if (!model.verification) model.snapshot_taken = true;
    return {};
}

}  // namespace

// Gathers all that step_flow_config needs into plain values, so the config words can be computed
// without the device or the model. It must be taken before the first step, as step number and SA
// count are read as starting values.
FlowConfigView flow_config_view(const D3q19Model& model, std::uint32_t steps, float inflow_speed) {
    FlowConfigView view;
    view.dims = model.dims;
    view.start_step = model.step;
    view.steps = steps;
    view.family = family_of(model);
    view.mid = model.mid;
    view.symmetry = model.symmetry;
    view.floor_kind = floor_byte(model.floor_kind);
    view.closed_tunnel = model.closed_tunnel;
    view.cpu_check = model.verification;
    view.mid_base_prev = model.kernels.base && model.kernels.base->prev.has_value();
    view.fixed_flags = model.eddy_mode_bit;
    view.tau = model.tau;
    view.inflow_speed = inflow_speed;
    view.sponge_width = model.sponge_width;
    // Without an SA state the SA values keep their defaults, and last_steps_bits does not use
    // them.
    if (model.sa) {
        view.sa = true;
        view.sa_steps_since_update = model.sa->steps_since_update;
        view.sa_interval = model.sa->params.steps_per_update;
    }
    return view;
}

// The inflow speed is taken from the soft start at the first step and held for the whole batch, so
// a long batch follows the ramp in coarser stairs than several short ones. A call with zero steps
// still refreshes the soft start and uploads the wheels, but returns before any batch buffer is
// created. The first failing step ends the batch, and the steps completed before it are not
// undone.
std::expected<void, std::string> step_uniform_model(D3q19Model& model, std::uint32_t steps) {
    Batch batch;
    batch.steps = steps;
    batch.family = family_of(model);
    batch.inflow_speed = static_cast<float>(soft_start_value(model.soft_start, model.step));
    refresh_soft_start_done(model.soft_start, model.step);
    batch.wheels = scaled_wheels(model, batch.inflow_speed);
    if (!batch.wheels.empty()) upload_wheels(model, batch.wheels);
    if (steps == 0) return {};

    batch.profiler = open_pass_profiler(model.device, steps);
    const std::uint64_t budget = submission_cell_budget(submission_time_budget_us.load(std::memory_order_relaxed),
                                                        gpu_throughput_average.load(std::memory_order_relaxed),
                                                        model.mid);
    batch.per_submission = steps_per_submission(budget, model.cells);
    // Fixed before the configs are made, because it decides whether they go into one buffer up
    // front or are written step by step.
    batch.per_step = batch.profiler.has_value() || model.verification;
    batch.view = flow_config_view(model, steps, batch.inflow_speed);
    // All configs are uploaded once, and run_step copies slice k at offset 32 * k. For 100 steps
    // this is a buffer of at least 3,200 bytes.
    if (!batch.per_step) {
        std::vector<FlowConfig> configs(steps);
        for (std::uint32_t k = 0; k < steps; ++k) configs[k] = step_flow_config(batch.view, k);
        batch.configs = model.device.create_buffer({"D3Q19 model configs per step",
                                                    gpu::padded_buffer_size(32ull * steps),
                                                    gpu::BufferUsage::COPY_SRC | gpu::BufferUsage::COPY_DST});
        model.queue.write_buffer(batch.configs, 0, std::as_bytes(std::span(configs)));
    }
    batch.timer = open_batch_timer(model.device);
    for (std::uint32_t k = 0; k < steps; ++k)
        if (auto stepped = run_step(model, batch, k); !stepped) return stepped;
    return {};
}

}  // namespace kestrum
