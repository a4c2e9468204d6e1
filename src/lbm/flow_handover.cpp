/*
 * Carries the running flow over a model change, on the CPU side of two separate routes. For a
 * changed grid, read_back_flow copies each level's packed fields and mask to the CPU, and
 * continue_flow_field turns such records into a start field by filling newly opened cells from
 * neighbouring fluid. For an unchanged grid, read_flow_state_images takes raw buffer images and
 * write_flow_state_chunks queues them into the new model in the same buffer order. Both read paths
 * go through resume_readback, which submits one copy and blocks for it. Errors return as text, and
 * a failed read yields no partial result.
 */
#include "lbm/flow_handover.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/grid_dims.hpp"
#include "gpu/readback.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/d3q19_model_gpu.hpp"

namespace kestrum {

namespace {

// Given to cells that are solid in the new grid, whatever fill value the caller passes.
constexpr FlowRecord kRest{0.0f, 0.0f, 0.0f, 1.0f};

// The cell's known neighbours that are fluid in the new grid, averaged in f64; empty when
// there are none.
std::optional<FlowRecord> mean_of_known_fluid(GridDims dims, std::size_t i, const std::vector<FlowRecord>& field,
                                              const std::vector<std::uint8_t>& known,
                                              std::span<const std::uint8_t> new_solid) {
    // Signed sizes and coordinates let a step below 0 show up as negative and be skipped, where
    // unsigned ones would wrap.
    const auto nx = static_cast<std::int64_t>(dims.nx), ny = static_cast<std::int64_t>(dims.ny),
               nz = static_cast<std::int64_t>(dims.nz);
    const auto ii = static_cast<std::int64_t>(i);
    // Undoes i = x + nx * (y + ny * z). With nx = 4 and ny = 3, i = 17 gives x = 1, y = 4 % 3 = 1,
    // z = 17 / 12 = 1.
    const std::int64_t x = ii % nx, y = (ii / nx) % ny, z = ii / (nx * ny);
    std::array<double, 4> sum{};
    int count = 0;
    for (std::int64_t dz = -1; dz <= 1; ++dz) {
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                if (dx == 0 && dy == 0 && dz == 0) continue;
                const std::int64_t a = x + dx, b = y + dy, c = z + dz;
                if (a < 0 || b < 0 || c < 0 || a >= nx || b >= ny || c >= nz) continue;
                const auto j = static_cast<std::size_t>(a + nx * (b + ny * c));
                // A pending cell still holds the caller's fill value, so it must stay out of the
                // mean until a round has given it a real one.
                if (!known[j] || new_solid[j] == 1) continue;
                for (std::size_t k = 0; k < 4; ++k) sum[k] += static_cast<double>(field[j][k]);
                ++count;
            }
        }
    }
    if (count == 0) return std::nullopt;
    FlowRecord mean{};
    for (std::size_t k = 0; k < 4; ++k) mean[k] = static_cast<float>(sum[k] / count);
    return mean;
}

}  // namespace

// Sorts the cells into solid, opened and carried over, then grows the carried flow into the opened
// ones. All three spans are indexed up to the cell count without a check, so the caller must pass
// full lists.
std::vector<FlowRecord> continue_flow_field(GridDims dims, std::span<const FlowRecord> old_fields,
                                            std::span<const std::uint8_t> old_solid,
                                            std::span<const std::uint8_t> new_solid, FlowRecord fill) {
    const std::size_t n = std::size_t{dims.nx} * dims.ny * dims.nz;
    std::vector<FlowRecord> field(n, fill);
    std::vector<std::uint8_t> known(n, 0);
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < n; ++i) {
        if (new_solid[i] == 1) {
            // The new grid is tested first, so a cell that is solid in both grids ends here and
            // does not wait for a fill.
            field[i] = kRest;
        } else if (old_solid[i] == 1) {
            // The old record belongs to a solid cell and is no flow value, so it is not copied.
            pending.push_back(i);
        } else {
            field[i] = old_fields[i];
            known[i] = 1;
        }
    }
    // Writes of a round land only after it, so the visiting order within a round is irrelevant.
    for (int round = 0; round < kContinueFlowRounds && !pending.empty(); ++round) {
        // Means are collected first because a value written at once would be seen by later cells
        // of the same round and make the fill depend on direction. In a gap three cells deep, open
        // to old fluid on one side, round 1 fills the first layer, round 2 the second and round 3
        // the third.
        std::vector<std::pair<std::size_t, FlowRecord>> writes;
        std::vector<std::size_t> still_pending;
        for (std::size_t i : pending) {
            if (auto mean = mean_of_known_fluid(dims, i, field, known, new_solid)) {
                writes.emplace_back(i, *mean);
            } else {
                still_pending.push_back(i);
            }
        }
        for (const auto& [i, value] : writes) {
            field[i] = value;
            known[i] = 1;
        }
        // A pocket with no path to known fluid stays in this list through the last round and keeps
        // the fill value.
        pending = std::move(still_pending);
    }
    return field;
}

// A neighbour outside the grid gives the default hit with index 0, while one inside that is
// waiting or not plain fluid gives its real index with fluid false. Index 0 without fluid is
// therefore ambiguous for the caller.
NeighbourHit known_fluid_neighbour(std::array<std::uint32_t, 3> cell, std::array<int, 3> offset, GridDims dims,
                                   const std::unordered_set<std::uint64_t>& waiting,
                                   std::span<const std::uint32_t> mask) {
    if (offset[0] == 0 && offset[1] == 0 && offset[2] == 0) return {};
    if (dims.nx == 0 || dims.ny == 0 || dims.nz == 0) return {};
    const std::uint64_t layer = std::uint64_t{dims.nx} * dims.ny;
    // The layer size, a product of two 32-bit values, fits 64 bits; this test makes sure that the
    // cell index j does too.
    if (layer > UINT64_MAX / dims.nz) return {};
    const std::array<std::uint32_t, 3> size{dims.nx, dims.ny, dims.nz};
    std::array<std::uint64_t, 3> at{};
    for (std::size_t k = 0; k < 3; ++k) {
        // Unsigned arithmetic: -1 below 0 wraps beyond 2^32 and is rejected with the rest.
        const std::uint64_t moved = std::uint64_t{cell[k]} + static_cast<std::uint64_t>(std::int64_t{offset[k]});
        // Cell 5 with offset -1 wraps round to 4 and passes; cell 0 with offset -1 becomes 2^64 -
        // 1 and is rejected.
        if (moved >= (std::uint64_t{1} << 32) || moved >= size[k]) return {};
        at[k] = moved;
    }
    const std::uint64_t j = at[0] + std::uint64_t{dims.nx} * (at[1] + std::uint64_t{dims.ny} * at[2]);
    if (waiting.contains(j)) return {false, j};
    // A mask shorter than the grid makes the cell count as not fluid instead of being read past
    // its end.
    if (j >= mask.size()) return {false, j};
    return {mask[j] == 0, j};
}

// ---- reading the running flow back ------------------------------------------------------------

namespace {

// Copies the word out because a byte span promises no alignment for a 32-bit read. The caller
// checks the range.
std::uint32_t mask_word(std::span<const std::byte> mask, std::uint64_t word) {
    std::uint32_t value = 0;
    std::memcpy(&value, mask.data() + 4 * word, sizeof value);
    return value;
}

// The value of cell i in the mask's form; none when its word lies beyond the mask.
std::optional<std::uint32_t> mask_value(std::span<const std::byte> mask, std::uint32_t form, std::uint64_t i) {
    // Bytes after the last whole word are ignored.
    const std::uint64_t words = mask.size() / 4;
    auto at = [&](std::uint64_t word) -> std::optional<std::uint32_t> {
        if (word >= words) return std::nullopt;
        return mask_word(mask, word);
    };
    switch (form) {
        // Four cells share a word after eight header words: cell 5 is in word 9, bits 8 to 15.
        case kPackedMaskMarker: {
            const auto word = at(8 + i / 4);
            if (!word) return std::nullopt;
            return (*word >> (8 * (i % 4))) & 0xffu;
        }
        // Two cells share a word after two header words: cell 5 is in word 4, the upper half.
        case kMask16Marker: {
            const auto word = at(2 + i / 2);
            if (!word) return std::nullopt;
            return (*word >> (16 * (i % 2))) & 0xffffu;
        }
        case kMask32Marker: return at(2 + i);
        // Without a marker there is no header, and the word that was read as the form is the value
        // of cell 0.
        default: return at(i);
    }
}

std::vector<std::uint8_t> as_uint8(std::vector<std::byte> bytes) {
    std::vector<std::uint8_t> out(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

}  // namespace

// The source buffer must allow COPY_SRC. The copy is submitted before the staging buffer is read,
// since the read waits for work already on the queue.
std::expected<std::vector<std::byte>, std::string> resume_readback(const gpu::Device& device, const gpu::Queue& queue,
                                                                   const gpu::Buffer& buffer, std::uint64_t bytes) {
    gpu::Buffer staging = device.create_buffer({.label = "resume readback",
                                                .size = gpu::padded_buffer_size(bytes),
                                                .usage = gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    gpu::CommandEncoder encoder = device.create_command_encoder({.label = "resume readback"});
    encoder.copy_buffer_to_buffer(buffer, 0, staging, 0, bytes);
    queue.submit(encoder.finish());
    auto image = gpu::read_buffer_blocking(device, {staging, 0, 0});
    if (!image) return std::unexpected(gpu::message(image.error()));
    // The staging buffer may be padded beyond the request, so the tail is cut. Taking the minimum
    // keeps a short image short, where a plain resize would fill it with zeros and hide the
    // shortfall from size checks.
    image->resize(std::min<std::uint64_t>(image->size(), bytes));
    return std::move(*image);
}

// Reads one buffer at a time, so image i belongs to buffer i, the pairing write_flow_state_chunks
// relies on.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> collect_resume_readbacks(
    std::span<const gpu::Buffer> buffers, const gpu::Device& device, const gpu::Queue& queue) {
    std::vector<std::vector<std::uint8_t>> images;
    images.reserve(buffers.size());
    for (const gpu::Buffer& buffer : buffers) {
        auto image = resume_readback(device, queue, buffer, buffer.size());
        if (!image) return std::unexpected(image.error());
        images.push_back(as_uint8(std::move(*image)));
    }
    return images;
}

// The first word selects the form for the whole mask. Other non-zero values, such as 2, are not
// solid.
std::optional<std::vector<std::uint8_t>> solid_flags_of_mask(std::span<const std::byte> mask, std::uint64_t cells) {
    if (mask.size() < 4) return std::nullopt;
    const std::uint32_t form = mask_word(mask, 0);
    std::vector<std::uint8_t> solid(cells);
    for (std::uint64_t i = 0; i < cells; ++i) {
        const auto value = mask_value(mask, form, i);
        if (!value) return std::nullopt;
        solid[i] = *value == 1 ? 1 : 0;
    }
    return solid;
}

std::expected<VelocityDensity, std::string> read_back_flow(const gpu::Device& device, const gpu::Queue& queue,
                                                           std::span<const ModelLevelView> levels, std::uint64_t step,
                                                           double inflow_speed) {
    VelocityDensity snapshot;
    snapshot.inflow_speed = inflow_speed;
    for (std::size_t level = 0; level < levels.size(); ++level) {
        const ModelLevelView& view = levels[level];
        // A finer level makes an even number of sub-steps per coarse step.
        const std::size_t copy = level == 0 ? static_cast<std::size_t>(step & 1u) : 0;
        // At step 7 the coarse level is read from copy 1 and each finer level from copy 0.
        auto field_bytes = resume_readback(device, queue, view.fields[copy], view.field_bytes[copy]);
        if (!field_bytes) return std::unexpected(field_bytes.error());
        auto mask_bytes = resume_readback(device, queue, view.mask, view.mask_bytes);
        if (!mask_bytes) return std::unexpected(mask_bytes.error());
        const std::uint64_t n = checked_cell_count(view.dims.nx, view.dims.ny, view.dims.nz).value_or(0);
        // A packed field takes 8 bytes per cell, and the mask needs at least the word that tells
        // its form.
        if (field_bytes->size() / 8 < n || mask_bytes->size() < 4)
            return std::unexpected(std::string(kFlowReadbackWrongSize));
        std::vector<FlowRecord> fields(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            PackedField packed;
            std::memcpy(packed.words.data(), field_bytes->data() + 8 * i, 8);
            const auto field = unpack_macro_field(packed);
            // One record that cannot be unpacked ends the whole read-back.
            if (!field) return std::unexpected(std::string(message(field.error())));
            fields[i] = {field->ux, field->uy, field->uz, field->density};
        }
        auto solid = solid_flags_of_mask(*mask_bytes, n);
        if (!solid) return std::unexpected(std::string(kFlowReadbackWrongSize));
        // Both lists grow together after the level's last check, so they keep the same length and
        // level order.
        snapshot.fields.push_back(std::move(fields));
        snapshot.solid.push_back(std::move(*solid));
    }
    return snapshot;
}

std::expected<FullFlowState, std::string> read_flow_state_images(const gpu::Device& device, const gpu::Queue& queue,
                                                                 std::span<const gpu::Buffer> buffers,
                                                                 std::uint64_t step) {
    // Both preconditions are tested before the first copy, so a refusal costs no GPU work.
    if (step % 2 != 0) return std::unexpected(std::string(kStepParityDiffers));
    const bool readable = std::all_of(buffers.begin(), buffers.end(), [](const gpu::Buffer& buffer) {
        return (buffer.usage() & gpu::BufferUsage::COPY_SRC) != 0;
    });
    if (!readable) return std::unexpected(std::string(kFlowBufferUnreadable));
    auto images = collect_resume_readbacks(buffers, device, queue);
    if (!images) return std::unexpected(images.error());
    // Only the images are known here; the SA index and the level steps stay empty for the caller
    // to fill in.
    return FullFlowState{std::nullopt, std::move(*images), {}};
}

std::expected<void, std::string> write_flow_state_chunks(const gpu::Queue& queue,
                                                         std::span<const gpu::Buffer> buffers,
                                                         std::span<const std::vector<std::uint8_t>> chunks) {
    if (chunks.size() != buffers.size())
        return std::unexpected(fmt::format("Model update: full flow state does not fit ({} vs {} buffers)",
                                           chunks.size(), buffers.size()));
    // Every length is compared before the first write, so a mismatch in the last buffer leaves the
    // new model untouched.
    for (std::size_t i = 0; i < buffers.size(); ++i)
        if (chunks[i].size() != buffers[i].size())
            return std::unexpected(fmt::format("Model update: full flow state does not fit (buffer {}: {} vs {} bytes)",
                                               i, chunks[i].size(), buffers[i].size()));
    for (std::size_t i = 0; i < buffers.size(); ++i)
        queue.write_buffer(buffers[i], 0, std::as_bytes(std::span(chunks[i])));
    return {};
}

}  // namespace kestrum
