/*
 * Prepares the SA step of the finest level: one state buffer, two uniforms, a compute pipeline and
 * four bind groups. The state buffer is assembled as one word list in a fixed order, namely the
 * two halves of the SA variable, the wall distance, the RANS-layer table if there is one, and the
 * sparse tables if the level is kept in bricks. The uniforms carry offsets into that list, so the
 * order of appending and the offsets must change together. On a sparse level the per-cell tables
 * are first built for the dense grid and then moved to slot order. The pipeline is kept in a
 * process-wide slot and reused while its key matches.
 */
#include "precise/precise_sa3d.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/console_output.hpp"
#include "core/decimal_text.hpp"
#include "core/pack_byte_words.hpp"
#include "core/binary16.hpp"
#include "core/precise_tuning.hpp"
#include "core/shared_store.hpp"
#include "gpu/pipeline_cache_store.hpp"
#include "lbm/gpu_sadist.hpp"
#include "lbm/pop_f32.hpp"
#include "precise/precise_env.hpp"
#include "precise/precise_options.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_sa3d_wgsl.hpp"
#include "precise/shader_switches.hpp"

namespace kestrum {
namespace {

using namespace gpu::BufferUsage;

constexpr float kSaLimit = 0.05f;
constexpr std::uint32_t kGroupSize = 128;

// The pipeline of the last build, with what its compiled code depends on: the storage precision,
// whether the level is kept in bricks and the constant replacements. A build differing in any
// compiles its own.
struct Sa3dPipelineEntry {
    gpu::Device device;
    bool sa16 = true;
    bool sparse = true;
    std::optional<std::string> constants;
    gpu::BindGroupLayout layout;
    gpu::ComputePipeline pipeline;
};

using Sa3dPipelineSlot = SharedStore<std::optional<Sa3dPipelineEntry>>;

// The function-local static gives the process one slot, made on first use. It holds a single
// entry, so a build with another key replaces the previous pipeline.
Sa3dPipelineSlot& sa3d_pipeline_slot() {
    static Sa3dPipelineSlot slot;
    return slot;
}

}  // namespace

void release_stored_sa3d_pipeline() { sa3d_pipeline_slot().set(std::nullopt); }

namespace {

// NaN marks a tuning value that was not given, which leaves 0 usable as a real setting: a RANS
// factor of NaN becomes 2.0, while 0 turns the layer off.
double or_value(double value, double fallback) { return std::isnan(value) ? fallback : value; }

// The binding numbers, with their gap between 3 and 6, must agree with the bind groups made in
// precise_sa_new: uniform, field and mask are read, while the state at 3 and wlm at 6 are
// writable.
gpu::BindGroupLayout sa3d_layout(const gpu::Device& device) {
    using gpu::BufferBindingType;
    const auto entry = [](std::uint32_t binding, BufferBindingType type) {
        return gpu::buffer_entry(binding, gpu::ShaderStage::COMPUTE, type);
    };
    return device.create_bind_group_layout(
        {"Precise base SA layout",
         {entry(0, BufferBindingType::Uniform), entry(1, BufferBindingType::ReadOnlyStorage),
          entry(2, BufferBindingType::ReadOnlyStorage), entry(3, BufferBindingType::Storage),
          entry(6, BufferBindingType::Storage)}});
}

// The layout travels with the pipeline because precise_sa_new makes its bind groups from the
// layout the pipeline was created with, also when both come from the slot.
struct Sa3dPipeline {
    gpu::BindGroupLayout layout;
    gpu::ComputePipeline pipeline;
};

std::optional<Sa3dPipeline> stored_pipeline(const gpu::Device& device, bool sa16, bool sparse,
                                            const std::optional<std::string>& constants) {
    std::optional<Sa3dPipeline> found;
    sa3d_pipeline_slot().with([&](std::optional<Sa3dPipelineEntry>& entry) {
        // The constants compare as optionals, so a pipeline compiled without replacements matches
        // only a build that has none either.
        if (entry && entry->device == device && entry->sa16 == sa16 && entry->sparse == sparse &&
            entry->constants == constants) {
            found = Sa3dPipeline{entry->layout, entry->pipeline};
        }
    });
    return found;
}

// Looks in the slot first and compiles only on a miss. The entry is stored after the error scope
// has come back empty, so a pipeline that failed validation is not handed to a later build.
std::expected<Sa3dPipeline, std::string> sa3d_pipeline(const gpu::Device& device, bool sa16, bool sparse) {
    const std::optional<std::string> constants = precise_env("KESTRUM_SADEF");
    if (auto stored = stored_pipeline(device, sa16, sparse, constants)) return std::move(*stored);
    Sa3dPipeline made{sa3d_layout(device), {}};
    const gpu::PipelineLayout pipeline_layout =
        device.create_pipeline_layout({"Precise base SA pipeline layout", {made.layout}});
    auto text = sa3d_text();
    if (!text) return std::unexpected(text.error());
    // Opened after the text is ready, so the early return above cannot leave a scope on the
    // device's stack. It covers both the shader module and the pipeline, and turns a validation
    // error into the returned message.
    device.push_error_scope(gpu::ErrorFilter::Validation);
    const gpu::ShaderModule module = create_population_shader_module(device, {"Precise base SA3D", *text});
    gpu::ComputePipelineDescriptor descriptor = cached_pipeline_descriptor(device, module, "main2");
    descriptor.label = "SA3D main2";
    descriptor.layout = pipeline_layout;
    // Storage width and brick addressing are fixed when the pipeline is compiled, which is why
    // both flags belong to the slot's key.
    descriptor.constants.push_back({"SA16", sa16 ? 1.0 : 0.0});
    descriptor.constants.push_back({"SPARSE", sparse ? 1.0 : 0.0});
    made.pipeline = device.create_compute_pipeline(descriptor);
    if (const auto error = device.pop_error_scope()) return std::unexpected("Precise base SA3D: " + error->message);
    sa3d_pipeline_slot().set(Sa3dPipelineEntry{device, sa16, sparse, constants, made.layout, made.pipeline});
    return made;
}

// The lowest byte of a word is the first cell: cell 5 is words[1] shifted right by 8. `words` must
// hold at least count / 4 words, rounded up; the caller checks this.
std::vector<std::uint8_t> unpack_bytes(std::span<const std::uint32_t> words, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
    return bytes;
}

// Where a sparse level keeps each dense cell (kNoSlotCell for none) and its slot count.
struct SparseCells {
    std::vector<std::uint32_t> phys;
    std::uint32_t slot_count = 0;
};

// The size is at least 16 bytes and padded, so a buffer can be larger than its data. `usage` must
// include COPY_DST, since the content arrives through a queue write.
gpu::Buffer filled_buffer(const gpu::Device& device, const gpu::Queue& queue, std::string_view label,
                          std::span<const std::byte> bytes, std::uint32_t usage) {
    gpu::Buffer buffer = device.create_buffer(
        {std::string(label), gpu::padded_buffer_size(std::max<std::uint64_t>(16, bytes.size())), usage});
    queue.write_buffer(buffer, 0, bytes);
    return buffer;
}

}  // namespace

// With r finest steps per coarse step, one level gives r = 1, one pass and dt = 1; four levels
// give r = 8, two passes and dt = 4; five give r = 16, four passes and dt = 4. Passes times dt
// equals r, so SA time keeps pace with the flow.
SaSubSteps sa_sub_steps(std::size_t level_count) {
    const double r = std::ldexp(1.0, static_cast<int>(level_count) - 1);
    const auto n_sub = static_cast<std::uint32_t>(std::max(1.0, std::ceil(0.25 * r)));
    return {n_sub, r / n_sub};
}

// Lattice viscosity is (tau - 0.5) / 3 on the coarse level and doubles with each level, as cell
// size and time step both halve. With three levels and tau0 = 0.5003 it is 4 * 0.0003 / 3 =
// 0.0004. The floor of 1e-9 keeps it positive when tau0 is at or barely above 0.5.
double sa_finest_viscosity(std::size_t level_count, double tau0) {
    const double r = std::ldexp(1.0, static_cast<int>(level_count) - 1);
    return std::max(r * (tau0 - 0.5) / 3.0, 1e-9);
}

std::expected<std::vector<std::uint32_t>, std::string> sa_wall_distance_bytes(std::span<const std::uint32_t> mask,
                                                                             GridDims dims, bool mirror) {
    auto words = sa_wall_distance_cpu(dims, mask, mirror);
    if (!words) return std::unexpected("Precise base SA3D: " + std::string(message(words.error())));
    return std::move(*words);
}

std::expected<std::vector<std::uint32_t>, std::string> sa_slot_order_distance(
    std::span<const std::uint32_t> dense_words, std::span<const std::uint32_t> physical, std::uint32_t slot_count) {
    const std::uint64_t slotted = 64 * std::uint64_t{slot_count};
    // Four cells share a word, so 10 cells need 3 words. Without this check unpack_bytes would
    // read past a shorter table.
    if (dense_words.size() < (physical.size() + 3) / 4) {
        return std::unexpected(std::string("Precise base SA3D: the distance table is shorter than the level"));
    }
    const std::vector<std::uint8_t> dense = unpack_bytes(dense_words, physical.size());
    std::vector<std::uint8_t> bytes(slotted, 0u);
    for (std::size_t cell = 0; cell < physical.size(); ++cell) {
        // Tested before the range check, so the marker of a cell without a slot is not taken for
        // an index and reported as an error.
        if (physical[cell] == kNoSlotCell) continue;
        if (physical[cell] >= slotted) {
            return std::unexpected(
                fmt::format("Precise base SA3D: cell {} has physical index {} past {} slots", cell, physical[cell],
                            slot_count));
        }
        // A cell with physical index 130 lands in slot 2 at place 2, since 2 * 64 + 2 = 130.
        bytes[physical[cell]] = dense[cell];
    }
    return pack_byte_words(bytes);
}

std::optional<std::vector<std::uint32_t>> rans_layer_table(std::span<const std::uint32_t> mask, std::uint32_t nx,
                                                           double re_per_cell) {
    std::optional<std::uint32_t> front;
    // Finds the smallest x of a cell whose mask value is exactly 1; other values do not count as
    // the model. x runs fastest in the cell order, so i % nx gives it.
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] != 1) continue;
        const auto x = static_cast<std::uint32_t>(i % nx);
        front = front ? std::min(*front, x) : x;
    }
    if (!front) return std::nullopt;
    std::vector<std::uint8_t> bytes(mask.size());
    for (std::size_t i = 0; i < mask.size(); ++i) {
        // Distance from the front to the cell centre in cells. Cells ahead of the front would come
        // out negative and are held at 0.5, which keeps the power law defined.
        const double x = std::max(static_cast<double>(i % nx) + 0.5 - *front, 0.5);
        // The turbulent flat-plate estimate 0.37 x Re_x^(-1/5), with Re_x held at 1000 or more. At
        // 10000 per cell, the cell 10 past the front has x = 10.5 and Re_x = 105000, giving a
        // thickness of about 0.385 cells.
        const double delta = 0.37 * x * std::pow(std::max(re_per_cell * x, 1000.0), -0.2);
        // Stored in tenths of a cell, rounded: 0.385 cells becomes 4. One byte ends at 255, so
        // layers thicker than 25.5 cells are stored as 25.5.
        bytes[i] = static_cast<std::uint8_t>(std::clamp(std::floor(10.0 * delta + 0.5), 0.0, 255.0));
    }
    return pack_byte_words(bytes);
}

// A 32-bit state takes one word per cell; otherwise two cells share a word and an odd count rounds
// up, so 5 cells take 3 words.
std::uint64_t sa_half_words(std::uint64_t cells, bool state32) { return state32 ? cells : (cells + 1) / 2; }

// The 16-bit code is a fraction of 16ν and so the same for every viscosity; `nu` matters only for
// the 32-bit state. Both halves get the value, so a pass may begin from either one.
std::vector<std::uint32_t> sa_initial_state(std::uint64_t cells, bool state32, double nu) {
    // 0x3200 is 0.1875 in binary16, the code of 3ν in units of 16ν.
    const std::uint32_t word = state32 ? std::bit_cast<std::uint32_t>(static_cast<float>(3.0 * nu)) : 0x32003200u;
    return std::vector<std::uint32_t>(2 * sa_half_words(cells, state32), word);
}

std::array<PreciseSaUniform, 2> sa_uniforms(const SaUniformInputs& in) {
    PreciseSaUniform u;
    u.dims = {in.dims.nx, in.dims.ny, in.dims.nz, in.mirror ? 1u : 0u};
    u.a = {static_cast<float>(in.dt), static_cast<float>(in.nu), static_cast<float>(in.c_des), kSaLimit};
    // The offset passes through a float slot by its bits. A numeric conversion would give the
    // kernel other bits, and large offsets would also lose their low digits.
    u.b = {0.0f, static_cast<float>(3.0 * in.nu), in.iddes ? 1.0f : 0.0f, std::bit_cast<float>(in.sparse_header)};
    u.o = {0, in.half_words, 2 * in.half_words, std::bit_cast<std::uint32_t>(in.rans_bits)};
    PreciseSaUniform second = u;
    // The second uniform differs only in direction. With 500 words per half, A reads at 0 and
    // writes at 500, B reads at 500 and writes at 0, and both find the distance table at 1000.
    second.o[0] = in.half_words;
    second.o[1] = 0;
    return {u, second};
}

std::string sa_summary_line(double factor, double mass_f, double re_per_cell, bool table_built,
                            std::string_view suffix) {
    const std::string_view status = table_built ? "on" : factor > 0 ? "off (no model cell)" : "off";
    return fmt::format("Precise SA RANS layer: factor {}, MASS_F {}, Re per cell {:.0f}, {}{}",
                       plain_decimal_text(factor), plain_decimal_text(mass_f), re_per_cell, status, suffix);
}

// Called only when a pipeline has to be compiled, so a build that takes the stored one prints no
// notes. A setting that cannot be applied comes back as the error.
std::expected<std::string, std::string> sa3d_text() {
    std::string text(kPreciseSa3dText);
    const std::optional<std::string> settings = precise_env("KESTRUM_SADEF");
    if (!settings) return text;
    return apply_const_settings(std::move(text), *settings, "KESTRUM_SADEF", "wandproef: SA ");
}

// The offsets count from the start of the state buffer, so the result must be appended exactly at
// word `at`. With at = 1000, 8 bricks and 5 slots the header is 1003, 1011, 4, followed by the 8
// brick entries and the 5 slot entries.
std::vector<std::uint32_t> sa_sparse_tables(const LrBricks& bricks, std::uint32_t at) {
    const auto brick_count = static_cast<std::uint32_t>(bricks.brick_slot.size());
    std::vector<std::uint32_t> words{at + 3, at + 3 + brick_count,
                                     static_cast<std::uint32_t>(bricks.slot_brick.size()) - 1};
    words.insert(words.end(), bricks.brick_slot.begin(), bricks.brick_slot.end());
    words.insert(words.end(), bricks.slot_brick.begin(), bricks.slot_brick.end());
    return words;
}

namespace {

// A dense per-cell byte table in the order the kernel indexes cells: as is on a dense level,
// moved to the physical indices of a sparse one.
std::expected<std::vector<std::uint32_t>, std::string> in_cell_order(std::vector<std::uint32_t> dense,
                                                                     const SparseCells* sparse) {
    if (sparse == nullptr) return dense;
    return sa_slot_order_distance(dense, sparse->phys, sparse->slot_count);
}

}  // namespace

std::expected<PreciseSa, std::string> precise_sa_new(const gpu::Device& device, const gpu::Queue& queue,
                                                     const PreciseSaInputs& in) {
    // Must come first: the brick tables are dereferenced below for the cell order, the slot count
    // and the header.
    if (in.sparse && in.bricks == nullptr) {
        return std::unexpected(std::string("Precise base SA3D: a finest level stored in bricks needs its brick tables"));
    }
    const PreciseTuning& tuning = precise_tuning();
    const SaSubSteps steps = sa_sub_steps(in.level_count);
    const double nu = sa_finest_viscosity(in.level_count, in.tau0);
    std::optional<SparseCells> sparse;
    if (in.sparse) {
        const LrDims child{in.dims.nx, in.dims.ny, in.dims.nz};
        sparse = SparseCells{lr_slot_cells(*in.bricks, child, in.mask_values).phys,
                             static_cast<std::uint32_t>(in.bricks->slot_brick.size())};
    }
    const SparseCells* cells_order = sparse ? &*sparse : nullptr;
    // On a sparse level the state has room for 64 cells in each slot whatever the dense grid's
    // size, and the half size, tables and dispatch all follow from this count.
    const std::uint64_t cells = sparse ? std::uint64_t{kLrBrickCells} * sparse->slot_count : in.dims.cells();
    const bool state32 = precise_env("KESTRUM_SA32").has_value();

    auto dense_distance = sa_wall_distance_bytes(in.mask_values, in.dims, in.mirror);
    if (!dense_distance) return std::unexpected(dense_distance.error());
    auto distance = in_cell_order(std::move(*dense_distance), cells_order);
    if (!distance) return std::unexpected(distance.error());
    // The halves come first because the uniforms place the distance table at twice the half size;
    // it is appended right behind them.
    std::vector<std::uint32_t> words = sa_initial_state(cells, state32, nu);
    words.insert(words.end(), distance->begin(), distance->end());

    const double factor = or_value(tuning.rans_layer.load(), 2.0);
    std::optional<std::vector<std::uint32_t>> rans;
    // Needs a positive factor and a positive Reynolds number per cell, and still yields no table
    // when the mask has no model cell.
    if (factor > 0 && in.re_per_cell > 0) rans = rans_layer_table(in.mask_values, in.dims.nx, in.re_per_cell);
    if (rans) {
        // On a sparse level the table follows the cells into slot order, so the kernel finds a
        // cell's byte at the same index as its distance byte.
        auto ordered = in_cell_order(std::move(*rans), cells_order);
        if (!ordered) return std::unexpected(ordered.error());
        words.insert(words.end(), ordered->begin(), ordered->end());
    }
    print_line(sa_summary_line(factor, or_value(tuning.mass_f.load(), 0.95), in.re_per_cell, rans.has_value(),
                               precise_collision_suffix()));
    // Taken before the sparse tables are appended, so it is the word where their header will
    // start. It moves with the presence of the RANS table; a dense level passes 0.
    const auto header = static_cast<std::uint32_t>(sparse ? words.size() : 0);
    if (sparse) {
        const std::vector<std::uint32_t> tables = sa_sparse_tables(*in.bricks, header);
        words.insert(words.end(), tables.begin(), tables.end());
    }

    const auto half = static_cast<std::uint32_t>(sa_half_words(cells, state32));
    // The RANS entry is minus the factor only if the table was really appended, else 0, so the
    // kernel is not pointed at a table that is absent. The C_DES fallback here is 0.7 and replaces
    // the struct's default.
    const SaUniformInputs uniform_inputs{in.dims,
                                         in.mirror,
                                         steps.dt,
                                         nu,
                                         or_value(tuning.c_des.load(), 0.7),
                                         switch_one("KESTRUM_IDDES"),
                                         half,
                                         header,
                                         rans ? static_cast<float>(-factor) : 0.0f};
    const std::array<PreciseSaUniform, 2> uniforms = sa_uniforms(uniform_inputs);

    auto pipeline = sa3d_pipeline(device, !state32, sparse.has_value());
    if (!pipeline) return std::unexpected(pipeline.error());

    // Opened after the pipeline step, whose failure returns early, so each push on this path meets
    // its pop. It gathers validation errors of the buffers and bind groups together.
    device.push_error_scope(gpu::ErrorFilter::Validation);
    PreciseSa sa;
    sa.state = filled_buffer(device, queue, "Precise base SA state", std::as_bytes(std::span(words)),
                             STORAGE | COPY_DST | COPY_SRC);
    sa.uniform_a = filled_buffer(device, queue, "Precise base SA uniform", std::as_bytes(std::span(&uniforms[0], 1)),
                                 UNIFORM | COPY_DST);
    sa.uniform_b = filled_buffer(device, queue, "Precise base SA uniform 2",
                                 std::as_bytes(std::span(&uniforms[1], 1)), UNIFORM | COPY_DST);
    // Rows choose the flow field by the finest level's parity, columns the uniform and so the
    // direction. groups[1][0] reads the parity-1 field and SA half 0 and writes half 1. The run
    // loop indexes by parity and `k` in this same order.
    const std::array<const gpu::Buffer*, 2> rows{in.field_parity0, in.field_parity1};
    const std::array<const gpu::Buffer*, 2> columns{&sa.uniform_a, &sa.uniform_b};
    for (std::size_t row = 0; row < 2; ++row) {
        for (std::size_t column = 0; column < 2; ++column) {
            sa.groups[row][column] = device.create_bind_group(
                {"Precise base SA group", pipeline->layout,
                 {gpu::buffer_entry(0, *columns[column]), gpu::buffer_entry(1, *rows[row]),
                  gpu::buffer_entry(2, *in.mask), gpu::buffer_entry(3, sa.state), gpu::buffer_entry(6, *in.wlm)}});
        }
    }
    if (const auto error = device.pop_error_scope()) return std::unexpected("Precise base SA3D: " + error->message);
    const PreciseGroups groups = precise_dispatch_groups(cells, kGroupSize);
    sa.pipeline = std::move(pipeline->pipeline);
    sa.x = groups.x;
    sa.y = groups.y;
    sa.n_sub = steps.n_sub;
    sa.half_words = half;
    sa.state32 = state32;
    // Copies all that follows the two halves, so with 500 words per half it starts at word 1000.
    // `k` keeps its initial 0, which makes the first pass use uniform A.
    sa.geometry_words.assign(words.begin() + 2 * std::ptrdiff_t{half}, words.end());
    return sa;
}

}  // namespace kestrum
