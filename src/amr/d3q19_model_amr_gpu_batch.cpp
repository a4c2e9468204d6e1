/*
 * Advances a multi-level model by a batch of coarse steps. The batch first fixes the ramp's inflow
 * speed and writes it into the flow, wheel and transfer uniforms; each coarse step then runs the
 * level recursion, either as plain GPU work or checked against the CPU. The last production step
 * also copies results out, and these become flow statistics and one combined impulse. Step
 * counters per level choose between paired buffers by parity, so they must advance in step with
 * the encoded work. A flag bit in the flow uniforms is switched on for steps whose fields are
 * wanted and off again afterwards.
 */
#include "amr/d3q19_model_amr_gpu_batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "amr/amr_model.hpp"
#include "amr/amr_transfer.hpp"
#include "amr/d3q19_model_amr_gpu_checked.hpp"
#include "amr/d3q19_model_amr_gpu_sinks.hpp"
#include "amr/d3q19_model_amr_gpu_step.hpp"
#include "core/fatal_error.hpp"
#include "core/pacing_values.hpp"
#include "gpu/readback.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/d3q19_model_step.hpp"
#include "lbm/soft_start.hpp"
#include "lbm/throughput.hpp"

namespace kestrum {

// ---- uniforms ----------------------------------------------------------------------------------

std::array<FlowConfig, 2> level_flow_configs(const std::array<std::uint32_t, 3>& dims, std::uint32_t flags, float tau,
                                             float inflow_speed, float sponge_width) {
    std::array<FlowConfig, 2> configs;
    // The two configs differ in the parity word alone, so a step can pick its uniform by parity
    // without a new write. The floats travel bit for bit inside integer words.
    for (std::uint32_t parity = 0; parity < 2; ++parity) {
        configs[parity].dims_parity = {dims[0], dims[1], dims[2], parity};
        configs[parity].mode_tau = {flags, std::bit_cast<std::uint32_t>(tau),
                                    std::bit_cast<std::uint32_t>(inflow_speed),
                                    std::bit_cast<std::uint32_t>(sponge_width)};
    }
    return configs;
}

void write_level_flow_configs(const gpu::Queue& queue, const AmrLevel& level, std::uint32_t flags, float tau,
                              float inflow_speed, float sponge_width) {
    const auto configs = level_flow_configs(level.dims, flags, tau, inflow_speed, sponge_width);
    for (std::size_t parity = 0; parity < 2; ++parity)
        queue.write_buffer(level.configs[parity], 0, std::as_bytes(std::span(&configs[parity], 1)));
}

void write_level_wheels(const gpu::Queue& queue, const gpu::Buffer& wheels, const gpu::Buffer& mid_base_wheels,
                        std::span<const ModelWheel> records) {
    // Without wheels neither buffer is written, and both keep what they held.
    if (records.empty()) return;
    queue.write_buffer(wheels, 0, std::as_bytes(records));
    const std::array<float, 68> block = mid_base_wheel_block(records);
    queue.write_buffer(mid_base_wheels, 0, std::as_bytes(std::span(block)));
}

// ---- window field output -----------------------------------------------------------------------

std::uint64_t output_step_interval(bool is_mid, bool field_test_set, double solver_share) {
    // Zero means no spacing in steps: the step test then always passes and the time interval alone
    // sets the pace.
    if (is_mid || field_test_set) return 0;
    // The smaller the solver's share, the wider the spacing: a share of 0.05 gives 0.18 / 0.05 =
    // 3.6, rounded up to 4 steps.
    const double steps = std::ceil(0.18 / solver_share);
    // Written as a negated comparison so that a NaN is caught along with zero and negative values.
    if (!(steps > 0.0)) return 0;
    // The constant is 2 to the power 64. Converting a double that large, or the infinity from a
    // share of 0, to the integer type is undefined, so the result is capped first.
    if (steps >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(steps);
}

std::optional<std::chrono::microseconds> field_test_interval_from(std::optional<std::string_view> setting,
                                                                  std::uint64_t window_interval_us) {
    // The whole text must be a decimal number, with one leading plus allowed: "+250" gives 250. An
    // empty, partly numeric or overflowing text falls through to the window's interval. A setting
    // of "0" is valid and gives a zero interval, whereas a window interval of 0 means none.
    if (setting) {
        std::string_view digits = *setting;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::uint64_t us = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), us);
        if (!digits.empty() && error == std::errc{} && end == digits.data() + digits.size())
            return std::chrono::microseconds(us);
    }
    if (window_interval_us == 0) return std::nullopt;
    return std::chrono::microseconds(window_interval_us);
}

std::optional<std::chrono::microseconds> field_test_interval() {
    const char* setting = std::getenv("KESTRUM_FIELD_TEST_US");
    return field_test_interval_from(setting ? std::optional<std::string_view>(setting) : std::nullopt,
                                    field_interval_us.load(std::memory_order_relaxed));
}

bool is_output_step(const OutputStepInputs& in) {
    // Output steps fall on odd indices before the last two steps: with n = 10 the candidates are
    // 1, 3, 5 and 7. The last two are left out because they already run with the field flag, which
    // an output step would clear. Widening to 64 bits keeps l + 2 from wrapping.
    if (std::uint64_t{in.l} + 2 >= in.n || !in.has_batch_check || in.l % 2 == 0) return false;
    // A counter behind the last output step counts as no distance at all; the plain subtraction
    // would wrap to a huge one.
    const std::uint64_t since = in.step_counter > in.last_output_step ? in.step_counter - in.last_output_step : 0;
    // Without a time interval there are no output steps, however many steps have passed.
    if (since < in.step_interval || !in.time_interval) return false;
    // The first output has no earlier time to wait for.
    return !in.last_output_time || in.now - *in.last_output_time >= *in.time_interval;
}

bool sets_near_end_fields(std::uint32_t l, std::uint32_t n, bool has_batch_check) {
    // True for one step of a batch, the next to last: with n = 10 that is l = 8. A batch of one
    // step has no such step, so l = 0 takes its place; there next is 2, which passes n without
    // equalling it.
    const std::uint64_t next = std::uint64_t{l} + 2;
    return has_batch_check && next >= n && (l == 0 || next == n);
}

// ---- submissions -------------------------------------------------------------------------------

std::optional<std::string> split_step_message(std::string_view name, std::uint32_t pieces,
                                              std::uint32_t split_steps_before, std::uint64_t budget) {
    // Speaks for the first split step alone, since later ones find a count above zero. Three
    // pieces at a budget of 50,000,000 print as 4 pieces and 50 M.
    if (pieces == 0 || split_steps_before != 0) return std::nullopt;
    // The coarse step's own submission carries the last piece.
    return fmt::format("{}: coarse step submitted in {} pieces (V1 chunk {} M updates)", name,
                       std::uint64_t{pieces} + 1, budget / 1'000'000);
}

std::expected<void, std::string> check_sub_step_counts(std::string_view name,
                                                       std::span<const std::uint64_t> sub_steps) {
    for (std::size_t level = 0; level < sub_steps.size(); ++level) {
        // Each level takes twice the steps of its parent: 1, 2, 4 and so on. From level 64 the
        // shift would be undefined, so 0 is expected there.
        const std::uint64_t expected = level < 64 ? std::uint64_t{1} << level : 0;
        if (sub_steps[level] != expected)
            return std::unexpected(
                fmt::format("{} level {} took {} steps per coarse step", name, level, sub_steps[level]));
    }
    return {};
}

// ---- impulses ----------------------------------------------------------------------------------

std::array<double, 3> combine_level_impulses(std::span<const LevelImpulse> levels) {
    if (levels.empty()) throw FatalError("AMR impulse of no level");
    // Level 0 takes one step per coarse step, so its first slot counts in full and its second is
    // not read.
    std::array<double, 3> total = levels.front().slot0;
    double weight = 0.5;
    for (std::size_t level = 1; level < levels.size(); ++level) {
        // The weight becomes 0.125 for level 1 and 0.03125 for level 2. Slots of 3 and 5 on level
        // 1 therefore add 0.125 * 8 = 1 to the total.
        weight *= 0.25;
        for (std::size_t axis = 0; axis < 3; ++axis)
            total[axis] += weight * (levels[level].slot0[axis] + levels[level].slot1[axis]);
    }
    return total;
}

std::expected<std::array<double, 3>, std::string> sum_object_impulse(std::span<const std::byte> bytes,
                                                                     std::uint64_t cells,
                                                                     std::span<const std::uint32_t> covered) {
    std::array<double, 3> sum{};
    // A record is 16 bytes with three floats read from it. The smaller of the cell count and the
    // records that fit is used, so a short span is never read past its end.
    const std::uint64_t records = std::min<std::uint64_t>(cells, bytes.size() / 16);
    for (std::uint64_t i = 0; i < records; ++i) {
        // Covered cells do not count towards the sum. A cell beyond the end of the list is taken
        // as not covered.
        if (i < covered.size() && covered[i] != 0) continue;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            float value = 0.0f;
            // The bytes carry no alignment promise for a float, so the value is copied out. The z
            // value of cell 3 lies at 16 * 3 + 8 = 56.
            std::memcpy(&value, bytes.data() + 16 * i + 4 * axis, 4);
            // Tested before adding, so the message can name the cell; once in the sum, a NaN could
            // no longer be traced. Covered cells are skipped before this test.
            if (!std::isfinite(value))
                return std::unexpected(fmt::format("GPU mode: non-finite object impulse at cell {}", i));
            sum[axis] += value;
        }
    }
    return sum;
}

// ---- Mid turbulence ----------------------------------------------------------------------------

std::expected<void, std::string> run_mid_sa_after_step(const gpu::Device& device, const gpu::Queue& queue,
                                                       SaGpuState& sa, std::uint64_t finest_steps,
                                                       const gpu::Buffer& eddy_target,
                                                       std::optional<std::span<const PackedField>> finest_field) {
    // Counts calls and works on every steps_per_update-th one: with 4, three calls return at once
    // and the fourth updates.
    if (++sa.steps_since_update < sa.params.steps_per_update) return {};
    sa.steps_since_update = 0;
    gpu::CommandEncoder encoder = device.create_command_encoder();
    // With zero passes the eddy values are still copied to the target below.
    if (sa.params.passes_per_update > 0) {
        // The field buffer the finest level's next step reads.
        const std::array<gpu::BindGroup, 2>& groups = sa.bind_groups[finest_steps % 2 == 1 ? 0 : 1];
        // The second field buffer's group may be unset, so the chosen pair is tested before it is
        // bound.
        if (!groups[0]) return std::unexpected(std::string("Mid SA has no second field buffer"));
        for (std::uint32_t pass = 0; pass < sa.params.passes_per_update; ++pass) {
            encode_sa_pass(sa, encoder, sa.pass_counter, groups);
            // The counter lives in the state and runs on across updates, so a new update continues
            // the pass numbering instead of restarting it.
            ++sa.pass_counter;
        }
    }
    // Encoded after the passes in the same submission, so the target receives the values of the
    // final pass.
    encoder.copy_buffer_to_buffer(sa.eddy, 0, eddy_target, 0, sa.eddy.size());
    queue.submit(encoder.finish());
    // A field is given by checked runs; the production path passes none and does without this
    // read-back.
    if (finest_field) return mid_sa_readback_step(sa, device, queue, *finest_field, true);
    return {};
}

std::expected<void, std::string> checked_mid_sa_step(AmrModel& model,
                                                     std::optional<std::span<const PackedField>> finest_field) {
    if (!model.sa) return {};
    if (!finest_field) return std::unexpected(std::string("Mid SA: missing finest field"));
    if (model.finest >= model.level_steps.size()) throw FatalError("AMR batch step: no finest level step counter");
    return run_mid_sa_after_step(model.device, model.queue, *model.sa, model.level_steps[model.finest],
                                 model.finest_eddy, finest_field);
}

// ---- the batch ---------------------------------------------------------------------------------

namespace {

// Presence is what counts: a variable set to an empty text is on.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Entry i of one of the model's per-level lists; a missing one is a programming fault.
template <class List>
const auto& entry_of(const List& list, std::size_t i) {
    if (i >= list.size()) throw FatalError(fmt::format("AMR batch step: no entry {} in a per-level list", i));
    return list[i];
}

// Every level's two flow uniforms with its own flags plus `extra` bits.
void write_all_flow_configs(const AmrModel& model, float inflow_speed, std::uint32_t extra) {
    for (std::size_t k = 0; k < model.levels.size() && k < model.level_records.size(); ++k) {
        const LevelBuildRecord& record = model.level_records[k];
        // The extra bits are combined for this write and never stored in the record, so a later
        // call with 0 restores the level's own flags.
        write_level_flow_configs(model.queue, model.levels[k], record.flags | extra,
                                 static_cast<float>(record.physical.tau), inflow_speed, record.sponge_width);
    }
}

void write_transfer_config(const gpu::Queue& queue, const gpu::Buffer& buffer, const AmrLevelPair& pair,
                           std::uint8_t mirror, const AmrConfigVariant& v) {
    const auto words =
        amr_config_words(pair.layout, pair.offsets, 0.0f, mirror, v.upcoming, v.second, v.without_fields, v.flags);
    queue.write_buffer(buffer, 0, std::span<const std::byte>(words));
}

// The thirteen transfer uniforms of every pair, with the floor at rest.
void write_transfer_configs(AmrModel& model) {
    const AmrVariantSet<AmrConfigVariant> variants = amr_transfer_variants(kernel_set_family(model.kernels));
    // Pairs, references and layouts are matched by index, so the shortest list sets the limit.
    const std::size_t pairs = std::min({model.pairs.size(), model.references.size(), model.layouts.size()});
    for (std::size_t i = 0; i < pairs; ++i) {
        const AmrLevelPair& pair = model.pairs[i];
        const std::uint8_t mirror = amr_floor_mirror(model.layouts[i], model.floor_kind);
        // The CPU reference gets the same zero floor speed as the uniforms, so that a checked step
        // compares like with like.
        model.references[i].floor_speed = 0.0f;
        const AmrPairUniforms& u = pair.uniforms;
        // Six kinds with two variants each make twelve writes, and the single gather after the
        // loop is the thirteenth.
        for (std::size_t k = 0; k < 2; ++k) {
            write_transfer_config(model.queue, u.save[k], pair, mirror, variants.save[k]);
            write_transfer_config(model.queue, u.restrict_with_fields[k], pair, mirror,
                                  variants.restrict_with_fields[k]);
            write_transfer_config(model.queue, u.explode[k], pair, mirror, variants.explode[k]);
            write_transfer_config(model.queue, u.collect[k], pair, mirror, variants.collect[k]);
            write_transfer_config(model.queue, u.restrict_without_fields[k], pair, mirror,
                                  variants.restrict_without_fields[k]);
            write_transfer_config(model.queue, u.restrict_edge[k], pair, mirror, variants.restrict_edge[k]);
        }
        write_transfer_config(model.queue, u.gather, pair, mirror, variants.gather);
    }
}

// What the level steps of every coarse step of one batch share.
struct BatchState {
    std::uint32_t n = 0;
    float inflow_speed = 0.0f;
    std::vector<std::vector<ModelWheel>> wheels;  // per level, at the batch's inflow speed
    // Empty unless profiling is asked for and the device can take timestamps; its presence also
    // turns off chunked submission.
    std::optional<PassProfiler> profiler;
    // Filled before the first step and left empty when the model has no batch check.
    std::vector<LevelImpulseGather> gather_levels;
};

// The per-batch uniforms from the ramp: the batch's inflow speed and wheel records.
void write_batch_uniforms(AmrModel& model, BatchState& batch) {
    // The ramp is read once, at the step count where the batch begins, and held for the whole
    // batch. The speed therefore rises in stairs, one per batch.
    const float v = static_cast<float>(soft_start_value(model.ramp, model.steps));
    const std::uint64_t since = model.steps > model.ramp.start_step ? model.steps - model.ramp.start_step : 0;
    // With a start at 100 and a length of 400, the ramp is done from step 500. A step count before
    // the start counts as zero progress.
    model.ramp.done = since >= model.ramp.length;
    // Wheel records are scaled by the share of the full lattice speed reached, so the wheels keep
    // pace with the inflow.
    const float ratio = v / static_cast<float>(model.physical.lattice_speed);
    for (std::size_t k = 0; k < model.levels.size() && k < model.wheel_records.size(); ++k) {
        batch.wheels.push_back(wheels_scaled_by(model.wheel_records[k], ratio));
        // The scaled records also stay in the batch, because checked steps hand them to the CPU
        // side.
        write_level_wheels(model.queue, model.levels[k].wheels, model.levels[k].mid_base_wheels, batch.wheels.back());
    }
    // Passing no extra bits also clears the field flag that the end of the previous batch may have
    // left on.
    write_all_flow_configs(model, v, 0);
    write_transfer_configs(model);
    batch.inflow_speed = v;
}

std::optional<ImpulseGather> impulse_gather_of(const AmrModel& model, const BatchState& batch) {
    if (!model.batch_check) return std::nullopt;
    return ImpulseGather{&model.batch_check->impulse_gather, batch.gather_levels};
}

// Must be encoded after the level steps: the parity comes from counters that have already
// advanced, so it names the buffers as the last step left them.
void encode_final_copies(const AmrModel& model, gpu::CommandEncoder& encoder) {
    for (std::size_t L = 0; L < model.levels.size(); ++L) {
        const AmrLevel& level = model.levels[L];
        const std::uint64_t parity = model.level_steps[L] % 2;
        // With a batch check, the GPU reduces each level to partial results and gathered impulses,
        // and just these are copied. Without it, whole populations and fields go to the read-back.
        if (model.batch_check) {
            const BatchCheckKit& kit = *model.batch_check;
            const BatchCheckLevel& check = entry_of(kit.levels, L);
            encode_model_pass(encoder, kit.batch_check, check.batch_check_groups[parity], check.batch_check_count);
            encoder.copy_buffer_to_buffer(check.partials, 0, check.partials_readback, 0, check.partials.size());
            encoder.copy_buffer_to_buffer(check.impulse_slot0, 0, check.slot0_readback, 0, check.impulse_slot0.size());
            encoder.copy_buffer_to_buffer(check.impulse_slot1, 0, check.slot1_readback, 0, check.impulse_slot1.size());
            continue;
        }
        encode_readback_copies(model.readback, encoder, level.populations, entry_of(model.readback_level_offsets, L));
        const gpu::Buffer& fields = level.fields[parity];
        const gpu::ReadbackSegment& segment = readback_segment_at(model.readback, entry_of(model.readback_ends, L));
        encoder.copy_buffer_to_buffer(fields, 0, segment.buffer, 0, fields.size());
    }
}

std::expected<std::vector<std::byte>, std::string> read_whole(const gpu::Device& device, const gpu::Buffer& buffer) {
    auto bytes = gpu::read_buffer_blocking(device, {buffer, 0, 0});
    if (!bytes) return std::unexpected(gpu::message(bytes.error()));
    return std::move(*bytes);
}

std::expected<std::array<double, 3>, std::string> read_gathered_impulse(const gpu::Device& device,
                                                                        const gpu::Buffer& readback,
                                                                        std::uint32_t records) {
    auto bytes = read_whole(device, readback);
    if (!bytes) return std::unexpected(bytes.error());
    // Each gathered link cell takes 16 bytes. A shorter buffer is a programming fault and so
    // throws, unlike a failed read, which returns an error.
    if (bytes->size() < 16ull * records) throw FatalError("AMR impulse read-back shorter than its link cells");
    return sum_impulse_records(*bytes, records);
}

std::expected<std::vector<LevelImpulse>, std::string> read_batch_check(AmrModel& model) {
    const BatchCheckKit& kit = *model.batch_check;
    std::vector<LevelImpulse> impulses(model.levels.size());
    for (std::size_t L = 0; L < model.levels.size(); ++L) {
        const BatchCheckLevel& check = entry_of(kit.levels, L);
        auto partials = read_whole(model.device, check.partials_readback);
        // Levels are added to the flow statistics one after another, so an error on a later level
        // leaves the earlier ones already added.
        if (!partials) return std::unexpected(partials.error());
        if (auto added = add_batch_check_partials(model.flow_stats, *partials); !added)
            return std::unexpected(added.error());
        auto slot0 = read_gathered_impulse(model.device, check.slot0_readback, check.link_count);
        if (!slot0) return std::unexpected(slot0.error());
        auto slot1 = read_gathered_impulse(model.device, check.slot1_readback, check.link_count);
        if (!slot1) return std::unexpected(slot1.error());
        impulses[L] = {*slot0, *slot1};
    }
    return impulses;
}

std::expected<std::vector<LevelImpulse>, std::string> read_full(AmrModel& model) {
    auto image = read_back_segments(model.readback, model.device);
    if (!image) return std::unexpected(gpu::message(image.error()));
    const std::span<const std::byte> bytes(*image);
    // Nineteen populations per cell, at 2 bytes each with half floats and 4 without, give 38 or
    // 76.
    const std::uint64_t per_cell = model.device.features().contains(gpu::Feature::ShaderF16) ? 38 : 76;
    std::vector<LevelImpulse> impulses(model.levels.size());
    for (std::size_t L = 0; L < model.levels.size(); ++L) {
        const AmrLevel& level = model.levels[L];
        const LevelBuildRecord& record = entry_of(model.level_records, L);
        const std::uint64_t cells = level.cells;
        // Storage is rounded up to an even cell count. Five cells at 38 bytes would end at 190,
        // which is no multiple of 4; six give 228.
        const std::uint64_t population_bytes = per_cell * (cells + cells % 2);
        const std::uint64_t start = entry_of(model.readback_level_offsets, L);
        const std::uint64_t fields_at = entry_of(model.readback_ends, L);
        const std::uint64_t field_bytes = level.fields[0].size();
        const auto& slots = entry_of(model.readback_field_ranges, L);
        const std::uint64_t impulse_bytes = level.impulse.size();
        // The farthest end of the four ranges is tested once, before any of the spans below is cut
        // from the image.
        if (bytes.size() < std::max({start + population_bytes, fields_at + field_bytes, slots[0] + impulse_bytes,
                                     slots[1] + impulse_bytes}))
            throw FatalError("AMR read-back shorter than its layout");
        // Half-format codes are what the statistics take, so populations stored either way go
        // through the same call below.
        const std::vector<std::byte> codes =
            readback_populations_as_half(model.device, bytes.subspan(start, population_bytes));
        if (auto added = add_readback_to_flow_stats(model.flow_stats, codes, bytes.subspan(fields_at, field_bytes),
                                                    record.geometry.solid);
            !added)
            return std::unexpected(added.error());
        for (std::size_t k = 0; k < 2; ++k) {
            // Cells covered by a finer level's records are left out here, so their impulse is not
            // added again to the combined total.
            auto sum = sum_object_impulse(bytes.subspan(slots[k], impulse_bytes), cells, record.covered);
            if (!sum) return std::unexpected(sum.error());
            (k == 0 ? impulses[L].slot0 : impulses[L].slot1) = *sum;
        }
    }
    return impulses;
}

std::expected<void, std::string> read_batch_end(AmrModel& model) {
    auto impulses = model.batch_check ? read_batch_check(model) : read_full(model);
    if (!impulses) return std::unexpected(impulses.error());
    model.impulse_total = combine_level_impulses(*impulses);
    return {};
}

// Makes the decision and carries out its side effects: on a yes it records time and step, and
// turns the field flag on in all levels. It has to run before the step's first submission, and the
// caller turns the flag off afterwards.
bool decide_output_step(AmrModel& model, const BatchState& batch, std::uint32_t l) {
    OutputStepInputs in;
    in.l = l;
    in.n = batch.n;
    in.has_batch_check = model.batch_check.has_value();
    in.step_counter = model.steps;
    in.last_output_step = model.last_output_step;
    in.last_output_time = model.last_output_time;
    in.step_interval = output_step_interval(model.is_mid, env_set("KESTRUM_FIELD_TEST_US"),
                                            solver_share.load(std::memory_order_relaxed));
    in.time_interval = field_test_interval();
    in.now = std::chrono::steady_clock::now();
    if (!is_output_step(in)) return false;
    if (!model.last_output_time || model.steps == 0)
        fmt::print(stderr, "{}: output steps for the window (field of all levels) on\n", model.name);
    model.last_output_time = in.now;
    model.last_output_step = model.steps;
    write_all_flow_configs(model, batch.inflow_speed, ModelMode::field_step);
    return true;
}

std::expected<void, std::string> production_coarse_step(AmrModel& model, BatchState& batch, std::uint32_t l) {
    const bool last = l + 1 == batch.n;
    const bool output_step = decide_output_step(model, batch, l);
    // The last step's fields count as an output too, so the spacing of the next output step starts
    // from here.
    if (last) {
        model.last_output_time = std::chrono::steady_clock::now();
        model.last_output_step = model.steps;
    }
    gpu::CommandEncoder encoder = model.device.create_command_encoder();
    LevelStepContext context;
    context.levels = model.levels;
    context.pairs = model.pairs;
    context.impulse_slots = model.readback_field_ranges;
    context.impulse_gather = impulse_gather_of(model, batch);
    context.pipelines = &model.kernels;
    context.readback = model.readback;
    context.read_back_step = last;
    context.is_mid = model.is_mid;
    // For n = 10 this holds at l = 8 and 9 and at output steps, the same steps for which the field
    // flag is on when a batch check exists.
    context.near_end_or_output = std::uint64_t{l} + 2 >= batch.n || output_step;
    context.output_step = output_step;
    context.skip_ghost_init = model.skip_ghost_init;
    // Starts from zero in each coarse step, unlike the model's own counters, which run on for the
    // whole run.
    std::vector<std::uint64_t> sub_steps(model.levels.size(), 0);

    // Splitting needs the batch check and no profiler; otherwise the coarse step is recorded into
    // one encoder and submitted whole.
    if (model.batch_check && !batch.profiler) {
        // The budget turns a time allowance into cell updates by means of the measured throughput.
        // Both inputs are atomics read anew for each coarse step, so a changed allowance takes
        // effect at the next one.
        const std::uint64_t budget =
            submission_cell_budget(submission_time_budget_us.load(std::memory_order_relaxed),
                                   gpu_throughput_average.load(std::memory_order_relaxed), model.is_mid);
        ChunkedSubmitter submitter(model.device, model.queue, model.throughput, std::move(encoder), budget);
        amr_step_level(context, 0, submitter, model.level_steps, sub_steps, last);
        // The encoder was moved into the submitter, so the unfinished remainder must be taken back
        // before anything more is recorded.
        encoder = submitter.take_encoder();
        // Asked before the count below is raised, since the message depends on no earlier step
        // having been split.
        if (const auto line = split_step_message(model.name, submitter.pieces(), model.split_steps, budget))
            fmt::print(stderr, "{}\n", *line);
        model.split_steps += submitter.pieces();
        model.carried_work = submitter.work();
    } else {
        EncodingSink sink(encoder, batch.profiler ? &*batch.profiler : nullptr);
        amr_step_level(context, 0, sink, model.level_steps, sub_steps, last);
    }
    // The counts are compared before the remaining encoder is submitted, so a wrong recursion ends
    // the batch without its last piece.
    if (auto counted = check_sub_step_counts(model.name, sub_steps); !counted) return counted;
    if (last) encode_final_copies(model, encoder);
    const gpu::SubmissionIndex index = model.queue.submit(encoder.finish());
    // Comes after the submission, so the output step itself still runs with the flag and the
    // following steps run without it.
    if (output_step) write_all_flow_configs(model, batch.inflow_speed, 0);
    measure_gpu_throughput(model.throughput, model.device, index, model.carried_work);
    // Reset once the measurement has taken it, so the same work is not credited to a later
    // submission.
    model.carried_work = 0;
    if (model.sa) {
        // Runs after the level work is submitted and with the finest counter already advanced,
        // which makes its parity point at the field the next step will read.
        auto sa = run_mid_sa_after_step(model.device, model.queue, *model.sa, entry_of(model.level_steps, model.finest),
                                        model.finest_eddy, std::nullopt);
        if (!sa) return sa;
    }
    // The blocking read waits for the final copies, so it has to follow their submission; steps
    // before the last do not wait here.
    if (last)
        if (auto read = read_batch_end(model); !read) return read;
    // Raised at the very end: the output bookkeeping above uses the number of the step in
    // progress, and a failed step is not counted.
    ++model.steps;
    if (batch.profiler) batch.profiler->count_coarse_step();
    return {};
}

std::expected<void, std::string> check_step_counters(const AmrModel& model) {
    const std::size_t levels = std::min(model.initial_flow.size(), model.level_steps.size());
    // Compares the full step numbers, not just odd against even, so a CPU flow that is two steps
    // behind is caught as well.
    for (std::size_t m = 0; m < levels; ++m)
        if (model.initial_flow[m].parity != model.level_steps[m])
            return std::unexpected(fmt::format("{} CPU/GPU step counters differ", model.name));
    return {};
}

void raise_reference_maxima(AmrModel& model, const CheckedStepContext& context) {
    const std::array<float, 3> seen{context.largest_population, context.largest_field, context.largest_impulse};
    // Maxima only rise over the run. A NaN fails the comparison and so never replaces a stored
    // value.
    for (std::size_t k = 0; k < 3; ++k)
        if (seen[k] > model.reference_maxima[k]) model.reference_maxima[k] = seen[k];
}

// One coarse step with every level step checked against the CPU step and the CPU transfer
// reference.
std::expected<void, std::string> checked_coarse_step(AmrModel& model, BatchState& batch, std::uint32_t l) {
    // Tested before any work, as a CPU and a GPU state from different steps would make each
    // comparison that follows meaningless.
    if (auto counters = check_step_counters(model); !counters) return counters;
    CheckedStepContext context;
    context.device = model.device;
    context.queue = model.queue;
    context.pipelines = &model.kernels;
    context.levels = model.levels;
    context.pairs = model.pairs;
    context.records = model.level_records;
    context.readback = model.verify_readback;
    context.wheels = batch.wheels;
    context.name = model.name;
    context.coarse_step = model.steps;
    // Left unset without SA; with it, the CPU copy of the eddy values is viewed, not copied.
    if (model.sa) context.sa_eddy = std::span<const std::uint32_t>(model.sa->cpu.eddy);
    context.inflow_speed = batch.inflow_speed;
    context.mode = model.mode;
    std::vector<std::uint64_t> sub_steps(model.levels.size(), 0);
    std::vector<LevelImpulse> impulses(model.levels.size());

    auto stepped = amr_step_level_checked(context, 0, model.initial_flow, model.references, model.level_steps,
                                          sub_steps, impulses, l + 1 == batch.n);
    if (!stepped) return stepped;
    // The recursion may hand back an encoder with recorded work. It must be submitted before the
    // SA update below, which submits work of its own that reads the finest field.
    if (context.pending) {
        model.queue.submit(context.pending->finish());
        context.pending.reset();
    }
    if (auto counted = check_sub_step_counts(model.name, sub_steps); !counted) return counted;
    raise_reference_maxima(model, context);
    if (context.filter_scale_checks != 0)
        fmt::print("{} child filter scale (source lesScale) GPU = CPU: {} level(s), {} computed cells, max error "
                   "{:.2f}\n",
                   model.name, context.filter_scale_checks, context.filter_scale_cells, context.largest_filter_scale);
    // The coarse level has one step and so one impulse. Filling the second slot does not change
    // the total, as the combination reads level 0's first slot alone.
    impulses.front().slot1 = impulses.front().slot0;
    model.impulse_total = combine_level_impulses(impulses);
    if (model.sa) {
        std::optional<std::span<const PackedField>> kept;
        // Stays empty when the recursion kept no finest field, and the SA step then returns an
        // error.
        if (context.kept_finest_fields) kept = *context.kept_finest_fields;
        if (auto sa = checked_mid_sa_step(model, kept); !sa) return sa;
    }
    ++model.steps;
    return {};
}

}  // namespace

// Uniforms are written once up front, and each coarse step then depends on the counters the one
// before it left. The first failing step ends the batch at once, with the steps before it already
// applied to the model. A batch of zero steps still rewrites the uniforms and may mark the ramp as
// done.
std::expected<void, std::string> amr_step_batch(AmrModel& model, std::uint32_t n) {
    BatchState batch;
    batch.n = n;
    write_batch_uniforms(model, batch);
    // A request without timestamp support on the device is passed over, and the batch runs
    // unprofiled.
    if (env_set("KESTRUM_PROFILE_PASSES") && model.device.features().contains(gpu::Feature::TimestampQuery))
        batch.profiler.emplace(model.device);
    if (model.batch_check)
        for (const BatchCheckLevel& level : model.batch_check->levels)
            batch.gather_levels.push_back({&level.impulse_gather_groups, level.link_count});

    for (std::uint32_t l = 0; l < n; ++l) {
        // Turned on once, before the next-to-last step, and left on through the last one; the next
        // batch's first uniform write clears it.
        if (sets_near_end_fields(l, n, model.batch_check.has_value()))
            write_all_flow_configs(model, batch.inflow_speed, ModelMode::field_step);
        // In a checked run the impulse total is refreshed after each coarse step, in a production
        // run after the last one only.
        auto step = model.verify ? checked_coarse_step(model, batch, l) : production_coarse_step(model, batch, l);
        if (!step) return step;
    }
    // The report covers the whole batch, so it waits until all steps are submitted, and its
    // failure fails the batch.
    if (batch.profiler)
        if (auto report = batch.profiler->report(model.device, model.queue); !report) return report;
    return {};
}

}  // namespace kestrum
