/*
 * Starts each newly fluid cell from the average state of its surroundings, computed on the CPU
 * between a blocking GPU readback and a scatter pass. refill_fresh_nodes drives the work: it
 * filters the change list, gathers usable neighbours per cell and merges them into one ascending
 * list without duplicates. The copy runs, the decoded fields and the binary lookups all depend on
 * that order. Each average then becomes one packed field plus a write record of three words per
 * direction. Errors are returned before the first write to the field or population buffers, so a
 * failed refill leaves both as they were.
 */
#include "amr/fresh_node_refill.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "amr/fresh_node_scatter_wgsl.hpp"
#include "gpu/pipeline_cache_store.hpp"
#include "gpu/readback.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/flow_handover.hpp"
#include "lbm/model_bind_groups.hpp"

namespace kestrum {

namespace {

constexpr std::uint32_t kGroupSize = 64;
constexpr std::uint32_t kMaxGroupsPerRow = 65535;
constexpr std::uint64_t kFieldBytes = 8;

// Rounds up: ceil_div(65, 64) is 2 and ceil_div(0, 64) is 0. b must not be zero, and a + b - 1
// must not wrap.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

bool is_fresh(const CellChange& change) {
    return change.new_class == kCellFluid && (change.old_class == kCellSolid || change.old_class == kCellBoundary);
}

// Inverts cell = x + nx * (y + ny * z): on a 4 by 3 by 2 grid, cell 17 gives x = 17 % 4 = 1, y = 4
// % 3 = 1 and z = 17 / 12 = 1.
std::array<std::uint32_t, 3> coordinates(GridDims dims, std::uint64_t cell) {
    const std::uint64_t nx = dims.nx;
    const std::uint64_t ny = dims.ny;
    return {static_cast<std::uint32_t>(cell % nx), static_cast<std::uint32_t>((cell / nx) % ny),
            static_cast<std::uint32_t>(cell / (nx * ny))};
}

// A neighbour's decoded field, by its place in the ascending neighbour list.
const MacroField& field_of(std::span<const std::uint64_t> neighbours, std::span<const MacroField> fields,
                           std::uint64_t cell) {
    // The search does not check for a match, so `cell` must be in the list; refill_fresh_nodes
    // ensures this by building the list from every cell that is looked up later.
    const auto at = std::lower_bound(neighbours.begin(), neighbours.end(), cell);
    return fields[static_cast<std::size_t>(at - neighbours.begin())];
}

// Gathers the wanted fields into one tightly packed staging buffer, waits for it and decodes them
// so that result i belongs to neighbours[i]. One field that cannot be decoded fails the whole
// read.
std::expected<std::vector<MacroField>, std::string> read_neighbour_fields(const RefillInputs& in,
                                                                          std::span<const std::uint64_t> neighbours) {
    if (neighbours.empty()) return std::vector<MacroField>{};
    // The list is ascending, so its last cell bounds every copy: if that is cell 99, the buffer
    // must hold 8 * 100 = 800 bytes.
    const std::uint64_t needed = kFieldBytes * (neighbours.back() + 1);
    if (!in.fields || in.fields.size() < needed || (in.fields.usage() & gpu::BufferUsage::COPY_SRC) == 0)
        return std::unexpected("fresh_node_refill: current field cannot be read at the required offsets");
    const std::uint64_t bytes = kFieldBytes * neighbours.size();
    // A single neighbour takes only 8 bytes, but the buffer is never made smaller than 16; the
    // read below still asks for just the bytes that were copied.
    const gpu::Buffer staging = in.device.create_buffer(
        {"fresh node neighbours", std::max<std::uint64_t>(16, bytes), gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    gpu::CommandEncoder encoder = in.device.create_command_encoder();
    for (const FieldCopy& copy : neighbour_field_copies(neighbours))
        encoder.copy_buffer_to_buffer(in.fields, copy.source, staging, copy.destination, copy.size);
    in.queue.submit(encoder.finish());
    auto data = gpu::read_buffer_blocking(in.device, {staging, 0, bytes});
    if (!data) return std::unexpected(gpu::message(data.error()));
    std::vector<MacroField> fields;
    fields.reserve(neighbours.size());
    for (std::size_t i = 0; i < neighbours.size(); ++i) {
        PackedField packed;
        std::memcpy(packed.words.data(), data->data() + kFieldBytes * i, kFieldBytes);
        auto field = unpack_macro_field(packed);
        if (!field)
            return std::unexpected(
                fmt::format("fresh_node_refill: neighbour {}: {}", neighbours[i], message(field.error())));
        fields.push_back(*field);
    }
    return fields;
}

// The mean of the known neighbours in double precision, or the fallback without any.
MacroField neighbour_average(std::span<const std::uint64_t> own, std::span<const std::uint64_t> neighbours,
                             std::span<const MacroField> fields, const MacroField& fallback) {
    if (own.empty()) return fallback;
    // The sums are narrowed to float once, at the end, so float rounding does not build up over as
    // many as 26 neighbours.
    std::array<double, 4> sum{};
    for (std::uint64_t j : own) {
        const MacroField& f = field_of(neighbours, fields, j);
        sum[0] += f.ux;
        sum[1] += f.uy;
        sum[2] += f.uz;
        sum[3] += f.density;
    }
    const double k = static_cast<double>(own.size());
    return {static_cast<float>(sum[0] / k), static_cast<float>(sum[1] / k), static_cast<float>(sum[2] / k),
            static_cast<float>(sum[3] / k)};
}

// Rejects NaN, infinities and a density of zero or less. The fallback goes through the same test
// as a computed average.
bool physical(const MacroField& f) {
    return std::isfinite(f.ux) && std::isfinite(f.uy) && std::isfinite(f.uz) && std::isfinite(f.density) &&
           f.density > 0.0f;
}

}  // namespace

std::array<std::uint32_t, 3> scatter_dispatch_size(std::uint64_t word_count) {
    // The division drops an incomplete record: 600 words are 200 writes, hence 4 groups and {4, 1,
    // 1}. Beyond one row the size is a full rectangle, so 65536 groups give {65535, 2, 1}, more
    // than were needed. An empty list gives {0, 0, 1}, which runs no group.
    const std::uint64_t groups = ceil_div(word_count / 3, kGroupSize);
    return {static_cast<std::uint32_t>(std::min<std::uint64_t>(groups, kMaxGroupsPerRow)),
            static_cast<std::uint32_t>(ceil_div(groups, kMaxGroupsPerRow)), 1};
}

void build_fresh_node_scatter(const gpu::Device& device, const gpu::Queue& queue,
                              const std::array<gpu::Buffer, 3>& populations, std::vector<std::uint32_t> words) {
    // This must agree with the flag given to population_write, since the offsets and bits in
    // `words` depend on it; refill_fresh_nodes derives it from the same device feature.
    const bool native_half = device.features().contains(gpu::Feature::ShaderF16);
    const gpu::ShaderModule module =
        device.create_shader_module({"fresh node population writes", std::string(kFreshNodeScatterText)});
    gpu::ComputePipelineDescriptor descriptor;
    descriptor.label = "fresh node population scatter";
    descriptor.module = module;
    descriptor.entry_point = "scatter";
    descriptor.constants = {{"native_half", native_half ? 1.0 : 0.0}};
    descriptor.zero_initialize_workgroup_memory = true;
    descriptor.cache = gpu::pipeline_cache_for_device(device);
    const gpu::ComputePipeline pipeline = device.create_compute_pipeline(descriptor);

    const std::array<std::uint32_t, 3> groups = scatter_dispatch_size(words.size());
    // An empty buffer cannot be bound, so a list without words still gets 16 bytes.
    const std::uint64_t bytes = std::max<std::uint64_t>(16, 4 * words.size());
    const gpu::Buffer writes =
        device.create_buffer({"fresh node writes", bytes, gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST});
    // Queue writes take effect before work that is submitted later, so the pass below sees the
    // complete list.
    if (!words.empty()) queue.write_buffer(writes, 0, std::span<const std::uint32_t>(words));
    words = {};
    const std::array<ModelBindingEntry, 4> entries{
        {{0, writes}, {1, populations[0]}, {2, populations[1]}, {3, populations[2]}}};
    const gpu::BindGroup group = create_model_bind_group(device, pipeline, entries);

    gpu::CommandEncoder encoder = device.create_command_encoder();
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass();
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(groups[0], groups[1], groups[2]);
    pass.end();
    queue.submit(encoder.finish());
}

// Splits the nineteen direction slots over three buffers that hold 7, 6 and 6 of them. With a
// stride of 100, index 750 is element 50 of part 1, at byte 100 for 2-byte elements or byte 200
// for 4-byte ones.
std::expected<std::array<std::uint32_t, 3>, std::string> population_write(std::uint16_t code, std::uint64_t index,
                                                                          std::uint64_t stride, bool native_half) {
    std::uint32_t part = 2;
    // For an index in the first two parts this subtraction wraps, which is well defined for
    // unsigned values, and the branches below replace the result.
    std::uint64_t element = index - 13 * stride;
    if (index < 7 * stride) {
        part = 0;
        element = index;
    } else if (index < 13 * stride) {
        part = 1;
        element = index - 7 * stride;
    }
    const std::uint64_t offset = element * (native_half ? 2 : 4);
    // The record carries the offset in one 32-bit word, so a larger one would be cut off; with
    // 4-byte elements the limit is reached at element 2^30.
    if (offset >= (std::uint64_t{1} << 32)) return std::unexpected("fresh_node_refill: population offset overflow");
    const std::uint32_t bits = native_half ? std::uint32_t{code} : widened_code_bits(code);
    return std::array<std::uint32_t, 3>{part, static_cast<std::uint32_t>(offset), bits};
}

// Directions 1 and 2, 3 and 4, and so on share two slots that swap with parity, which must be 0 or
// 1. At parity 0, direction 2 is in slot 1 at the cell and direction 1 in slot 2 at the neighbour;
// at parity 1 the two slots are exchanged. Filling one cell therefore also writes elements stored
// under neighbouring cells.
std::uint64_t fresh_population_index(GridDims dims, std::uint64_t cell, std::size_t q, std::uint32_t parity) {
    // Widening the first factor keeps the whole product in 64 bits. population_write must be given
    // this same stride, or it would split the index at the wrong slots.
    const std::uint64_t stride = population_stride(std::uint64_t{dims.nx} * dims.ny * dims.nz);
    if (q == 0) return cell;
    if (q % 2 == 0) return (q - 1 + parity) * stride + cell;
    const auto& e = D3q19Directions::vectors[q];
    const std::uint64_t m = wrapped_neighbour_index(dims.nx, dims.ny, dims.nz, cell, e[0], e[1], e[2]);
    return (q + 1 - parity) * stride + m;
}

std::vector<std::uint64_t> fresh_node_cells(std::span<const CellChange> changes) {
    std::vector<std::uint64_t> cells;
    std::unordered_set<std::uint64_t> seen;
    // is_fresh is tested first, so only fresh entries are remembered: fresh changes of cells 7, 3,
    // 7 give 7, 3.
    for (const CellChange& change : changes)
        if (is_fresh(change) && seen.insert(change.cell).second) cells.push_back(change.cell);
    return cells;
}

std::vector<std::uint64_t> known_fluid_neighbours(GridDims dims, std::uint64_t cell,
                                                  const std::vector<std::uint64_t>& fresh_sorted,
                                                  std::span<const std::uint32_t> mask,
                                                  std::optional<std::span<const std::uint32_t>> covered) {
    // known_fluid_neighbour skips the cells of this set; the fresh ones are filtered below.
    static const std::unordered_set<std::uint64_t> none;
    std::vector<std::uint64_t> found;
    const auto at = coordinates(dims, cell);
    // The zero offset is visited too; the cell itself drops out because refill_fresh_nodes has it
    // in fresh_sorted.
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const NeighbourHit hit = known_fluid_neighbour(at, {dx, dy, dz}, dims, none, mask);
                if (!hit.fluid) continue;
                // A fresh neighbour is fluid in the new mask but has no valid field yet, so it
                // must not enter an average. The search needs fresh_sorted in ascending order.
                if (std::binary_search(fresh_sorted.begin(), fresh_sorted.end(), hit.index)) continue;
                // A cell beyond the end of the marks counts as covered, which also keeps the
                // lookup in bounds.
                if (covered && (hit.index >= covered->size() || (*covered)[hit.index] != 0)) continue;
                found.push_back(hit.index);
            }
    return found;
}

std::vector<FieldCopy> neighbour_field_copies(std::span<const std::uint64_t> neighbours) {
    std::vector<FieldCopy> copies;
    // Cells 5, 6, 9 give two copies: 16 bytes from 40 to 0, then 8 bytes from 72 to 16.
    // Destinations leave no gaps, so field i lands at byte 8 * i, where read_neighbour_fields
    // expects it.
    for (std::size_t i = 0; i < neighbours.size();) {
        std::size_t j = i;
        while (j + 1 < neighbours.size() && neighbours[j + 1] == neighbours[j] + 1) ++j;
        copies.push_back({kFieldBytes * neighbours[i], kFieldBytes * i, kFieldBytes * (j - i + 1)});
        i = j + 1;
    }
    return copies;
}

std::expected<std::uint64_t, std::string> refill_fresh_nodes(const RefillInputs& in) {
    const std::vector<std::uint64_t> fresh = fresh_node_cells(in.changes);
    if (fresh.empty()) return 0;
    // Results follow change-list order, while the membership test needs sorted cells, so both
    // orders are kept.
    std::vector<std::uint64_t> fresh_sorted = fresh;
    std::sort(fresh_sorted.begin(), fresh_sorted.end());

    std::vector<std::vector<std::uint64_t>> own(fresh.size());
    std::vector<std::uint64_t> neighbours;
    for (std::size_t k = 0; k < fresh.size(); ++k) {
        own[k] = known_fluid_neighbours(in.dims, fresh[k], fresh_sorted, in.mask, in.covered);
        neighbours.insert(neighbours.end(), own[k].begin(), own[k].end());
    }
    // Fresh cells close together share neighbours; removing duplicates reads each one once, and
    // the sort has to come first because unique only drops adjacent equals.
    std::sort(neighbours.begin(), neighbours.end());
    neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
    auto fields = read_neighbour_fields(in, neighbours);
    if (!fields) return std::unexpected(std::move(fields.error()));

    const bool native_half = in.device.features().contains(gpu::Feature::ShaderF16);
    const std::uint64_t stride = population_stride(std::uint64_t{in.dims.nx} * in.dims.ny * in.dims.nz);
    std::vector<std::uint32_t> words;
    words.reserve(fresh.size() * 3 * D3q19Directions::count);
    std::vector<PackedField> packed;
    packed.reserve(fresh.size());
    for (std::size_t k = 0; k < fresh.size(); ++k) {
        const std::uint64_t c = fresh[k];
        const MacroField average = neighbour_average(own[k], neighbours, *fields, in.fallback);
        if (!physical(average))
            return std::unexpected(fmt::format("fresh_node_refill: cell {} has a non-physical neighbour average", c));
        const D3q19Populations f = d3q19_equilibrium(average.density, {average.ux, average.uy, average.uz});
        for (std::size_t q = 0; q < D3q19Directions::count; ++q) {
            auto write = population_write(encode_population(q, f[q]), fresh_population_index(in.dims, c, q, in.parity),
                                          stride, native_half);
            if (!write) return std::unexpected(std::move(write.error()));
            words.insert(words.end(), write->begin(), write->end());
        }
        // Packing can fail, so the result is held back until every cell has passed, instead of
        // being written inside this loop.
        auto field = pack_macro_field(average.ux, average.uy, average.uz, average.density);
        if (!field) return std::unexpected(fmt::format("fresh_node_refill: cell {}: {}", c, message(field.error())));
        packed.push_back(*field);
    }
    for (std::size_t k = 0; k < fresh.size(); ++k)
        in.queue.write_buffer(in.fields, kFieldBytes * fresh[k], std::span<const std::uint32_t>(packed[k].words));
    build_fresh_node_scatter(in.device, in.queue, in.populations, std::move(words));
    return fresh.size();
}

}  // namespace kestrum
