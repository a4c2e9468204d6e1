/*
 * Moves a flow grid's populations between the CPU and three GPU buffers and checks what comes
 * back. Upload cuts the direction-major code array into three ranges and stores each at the
 * element width the device supports. Read-back runs the other way: copies are recorded into
 * segments, the segments are joined into one byte image, and 32-bit values are narrowed to
 * binary16 codes before the statistics see them. The even stride is shared by upload, read-back
 * checks and the rest state, so all must derive it from the same cell count. Broken layout
 * invariants throw FatalError, while bad flow values and failed reads come back as errors.
 */
#include "lbm/d3q19_flow_gpu.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/fatal_error.hpp"
#include "core/grid_dims.hpp"
#include "lbm/pop_f32.hpp"

namespace kestrum {

namespace {

// The caller must rule out n = 0, since the remainder divides by it. With c = 0, d = -1 and n = 5
// the remainder is -1, and adding the size gives 4.
std::int32_t wrap_coordinate(std::int64_t c, std::int8_t d, std::uint32_t n) {
    // Euclidean remainder, as the kernels take it; the sum is formed wide so a
    // coordinate near the signed limit cannot overflow.
    // A dimension beyond the signed range has no valid wrapped coordinate.
    if (n > 0x7FFFFFFFu) throw FatalError("wrapped cell");
    const auto size = static_cast<std::int64_t>(n);
    std::int64_t r = (c + d) % size;
    if (r < 0) r += size;
    if (r < 0 || r >= size) throw FatalError("wrapped cell");
    return static_cast<std::int32_t>(r);
}

// First direction and direction count of each buffer. The two tables must stay in step: each start
// is the previous start plus its count, and the counts sum to 19.
constexpr std::array<std::uint64_t, 3> kFirstDirection{0, 7, 13};
constexpr std::array<std::uint64_t, 3> kDirectionCount{7, 6, 6};

// Bit 22 is the top mantissa bit of a binary32, which marks a NaN as quiet; the other payload bits
// are kept.
std::uint32_t quiet_nan_bits(std::uint32_t bits) { return bits | 0x00400000u; }

}  // namespace

std::uint32_t widened_code_bits(std::uint16_t code) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(half_bits_to_float(code));
    return std::isnan(std::bit_cast<float>(bits)) ? quiet_nan_bits(bits) : bits;
}

namespace {

// Built from the highest byte down with shifts, so the result depends neither on the host's byte
// order nor on the alignment of p.
std::uint32_t load_le32(const std::byte* p) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | std::to_integer<std::uint32_t>(p[k]);
    return v;
}

std::uint16_t load_le16(const std::byte* p) {
    return static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(p[0]) |
                                      (std::to_integer<std::uint16_t>(p[1]) << 8));
}

void store_le16(std::byte* p, std::uint16_t v) {
    p[0] = static_cast<std::byte>(v & 0xFFu);
    p[1] = static_cast<std::byte>(v >> 8);
}

void store_le32(std::byte* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::byte>((v >> (8 * k)) & 0xFFu);
}

// Slot of the first population that does not decode to a finite value.
std::optional<std::size_t> first_non_finite_population(std::span<const std::byte> codes, std::uint64_t stride) {
    // The scan covers padding slots of an odd grid too, so a non-finite value there is also
    // reported.
    const std::size_t slots = codes.size() / 2;
    for (std::size_t j = 0; j < slots; ++j) {
        // A grid without cells has no directions to speak of; weight 0 decodes the same
        // finiteness.
        const std::size_t q = stride == 0 ? D3q19Directions::count : j / stride;
        // The direction matters because its weight is part of the decoded value. With stride 4,
        // slot 9 is direction 2 at cell 1.
        if (!std::isfinite(decode_population(q, load_le16(codes.data() + 2 * j)))) return j;
    }
    return std::nullopt;
}

void add_fluid_cell(FlowStats& stats, const MacroField& field) {
    // The first fluid cell sets both extremes; otherwise the initial 0 would remain the minimum
    // for any positive density. The maximum speed needs no such case, as a speed is not below 0.
    if (stats.seen == 0) {
        stats.seen = 1;
        stats.min_density = field.density;
        stats.max_density = field.density;
    } else {
        stats.max_density = std::max(stats.max_density, field.density);
        stats.min_density = std::min(stats.min_density, field.density);
    }
    const float speed = std::sqrt(field.ux * field.ux + field.uy * field.uy + field.uz * field.uz);
    stats.max_speed = std::max(stats.max_speed, speed);
}

}  // namespace

std::uint64_t wrapped_neighbour_index(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
                                      std::uint64_t cell, std::int8_t dx, std::int8_t dy,
                                      std::int8_t dz) {
    // Overflow and an empty grid both become 0 here, so one test rejects them and also keeps the
    // divisions below from dividing by zero.
    const std::uint64_t count = checked_cell_count(nx, ny, nz).value_or(0);
    if (count == 0 || cell >= count) throw FatalError("fixture cell");
    const std::uint64_t plane = static_cast<std::uint64_t>(nx) * ny;
    const std::uint64_t z = cell / plane;
    const std::uint64_t r = cell % plane;
    const std::uint64_t y = r / nx;
    const std::uint64_t x = r % nx;
    const auto wx = static_cast<std::uint64_t>(wrap_coordinate(static_cast<std::int64_t>(x), dx, nx));
    const auto wy = static_cast<std::uint64_t>(wrap_coordinate(static_cast<std::int64_t>(y), dy, ny));
    const auto wz = static_cast<std::uint64_t>(wrap_coordinate(static_cast<std::int64_t>(z), dz, nz));
    // The product is formed in 64 bits because the wrapped coordinates are. On a 4×3×2 grid, cell
    // 0 with dx = -1 wraps to x = 3, index 3; with dz = -1 it wraps to z = 1, index 12.
    return wx + nx * (wy + ny * wz);
}

std::uint64_t population_stride(std::uint64_t cells) { return cells + (cells % 2); }

// For 5 cells the stride is 6, so the ranges are 42 elements from 0, 36 from 42 and 36 from 78,
// together 19·6 = 114.
std::array<PopulationRange, 3> population_ranges(std::uint64_t cells) {
    const std::uint64_t s = population_stride(cells);
    std::array<PopulationRange, 3> ranges{};
    for (std::size_t b = 0; b < 3; ++b) ranges[b] = {kFirstDirection[b] * s, kDirectionCount[b] * s};
    return ranges;
}

std::vector<std::byte> population_device_bytes(std::span<const std::uint16_t> codes, bool device_has_f16) {
    std::vector<std::byte> bytes(codes.size() * (device_has_f16 ? 2 : 4));
    for (std::size_t k = 0; k < codes.size(); ++k) {
        if (device_has_f16)
            store_le16(bytes.data() + 2 * k, codes[k]);
        else
            store_le32(bytes.data() + 4 * k, widened_code_bits(codes[k]));
    }
    return bytes;
}

PopulationStorage upload_populations(const gpu::Device& device, const gpu::Queue& queue, std::string_view label,
                                     std::span<const std::uint16_t> codes, std::uint64_t cells) {
    // This check must come first: it guarantees that the three subspans below lie inside the code
    // array.
    if (codes.size() != D3q19Directions::count * population_stride(cells)) throw FatalError("population layout");
    const bool has_f16 = population_bytes_for_device(device) == 2;
    PopulationStorage storage;
    const auto ranges = population_ranges(cells);
    for (std::size_t b = 0; b < 3; ++b) {
        const std::vector<std::byte> bytes =
            population_device_bytes(codes.subspan(ranges[b].first, ranges[b].count), has_f16);
        storage.buffers[b] = gpu::create_buffer_with_data(device, queue, label, bytes,
                                                          gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC);
        // The padded size is recorded, not the data size, because read-back segments and copy
        // lengths are taken from it.
        storage.bytes[b] = gpu::padded_buffer_size(bytes.size());
    }
    return storage;
}

PopulationStorage create_model_population_storage(const gpu::Device& device, const gpu::Queue& queue,
                                                  std::uint64_t cells) {
    const std::vector<std::uint16_t> codes(D3q19Directions::count * population_stride(cells), kModelStartCode);
    return upload_populations(device, queue, "D3Q19 model populations", codes, cells);
}

std::vector<gpu::ReadbackSegment> create_model_readback_segments(const gpu::Device& device,
                                                                 const PopulationStorage& storage,
                                                                 std::uint64_t field_bytes, std::uint64_t force_bytes,
                                                                 std::uint8_t readback_mode) {
    // With these placeholders the offsets no longer follow the population buffer sizes, so
    // encode_readback_copies needs segments made with a nonzero mode.
    std::vector<std::uint64_t> sizes(5, 4);
    if (readback_mode != 0) sizes = {storage.bytes[0], storage.bytes[1], storage.bytes[2], field_bytes, force_bytes};
    return gpu::create_readback_segments(device, "D3Q19 model readback", sizes);
}

std::size_t segment_starting_at(std::span<const gpu::ReadbackSegment> segments, std::uint64_t offset) {
    for (std::size_t k = 0; k < segments.size(); ++k)
        if (segments[k].offset == offset) return k;
    throw FatalError("readback copies start at a segment");
}

void encode_readback_copies(std::span<const gpu::ReadbackSegment> segments, gpu::CommandEncoder& encoder,
                            const PopulationStorage& storage, std::uint64_t start) {
    // The offset advances by the stored buffer sizes and must meet a segment start each time; a
    // mismatch throws instead of copying to the wrong place. The copies are only recorded here and
    // run once the encoder's commands are submitted.
    std::uint64_t offset = start;
    for (std::size_t b = 0; b < 3; ++b) {
        const gpu::ReadbackSegment& segment = segments[segment_starting_at(segments, offset)];
        encoder.copy_buffer_to_buffer(storage.buffers[b], 0, segment.buffer, 0, storage.bytes[b]);
        offset += storage.bytes[b];
    }
}

std::expected<std::vector<std::byte>, gpu::ReadbackError> read_back_segments(
    std::span<const gpu::ReadbackSegment> segments, const gpu::Device& device) {
    std::vector<std::byte> image;
    for (const gpu::ReadbackSegment& segment : segments) {
        auto bytes = gpu::read_buffer_blocking(device, gpu::BufferSlice{segment.buffer, 0, 0});
        // Bytes gathered from earlier segments are dropped, so a caller never gets a partial
        // image.
        if (!bytes) return std::unexpected(bytes.error());
        image.insert(image.end(), bytes->begin(), bytes->end());
    }
    return image;
}

// A finite value that came from widening a code narrows back to that same code; other values are
// rounded. Trailing bytes short of a full 4-byte value are ignored.
std::vector<std::byte> narrow_population_bytes(std::span<const std::byte> bytes) {
    const std::size_t values = bytes.size() / 4;
    std::vector<std::byte> codes(values * 2);
    for (std::size_t k = 0; k < values; ++k)
        store_le16(codes.data() + 2 * k, float_to_half_bits(std::bit_cast<float>(load_le32(bytes.data() + 4 * k))));
    return codes;
}

std::vector<std::byte> readback_populations_as_half(const gpu::Device& device, std::span<const std::byte> bytes) {
    // The same width test as in the upload decides here, so both sides agree on the element size.
    // The bytes must hold populations only, since anything else in them would be narrowed as well.
    if (population_bytes_for_device(device) == 2) return {bytes.begin(), bytes.end()};
    return narrow_population_bytes(bytes);
}

std::expected<void, std::string> add_readback_to_flow_stats(FlowStats& stats, std::span<const std::byte> codes,
                                                             std::span<const std::byte> fields,
                                                             std::span<const std::uint8_t> solid) {
    const std::uint64_t cells = solid.size();
    // All populations are scanned before any statistic changes. The reported slot counts elements
    // across the three buffers joined end to end.
    if (auto slot = first_non_finite_population(codes, population_stride(cells)))
        return std::unexpected(fmt::format("GPU mode: non-finite population in slot {}", *slot));
    const std::size_t values = fields.size() / 8;
    // The loop ends at the shorter of the two lists, so cells without a field value add nothing.
    for (std::size_t i = 0; i < cells && i < values; ++i) {
        const PackedField packed{{load_le32(fields.data() + 8 * i), load_le32(fields.data() + 8 * i + 4)}};
        const auto field = unpack_macro_field(packed);
        // A field is validated before the solid flag is looked at, so an invalid value inside a
        // solid cell fails the read-back too.
        if (!field) return std::unexpected(fmt::format("GPU mode: invalid field at cell {}: {}", i, message(field.error())));
        if (solid[i] == 0) add_fluid_cell(stats, *field);
    }
    // Reached only when every check has passed, so failed read-backs are not counted.
    ++stats.readbacks;
    return {};
}

LevelFlowState flow_state_at_rest(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) {
    const auto count = checked_cell_count(nx, ny, nz);
    if (!count || *count > std::numeric_limits<std::uint32_t>::max())
        throw FatalError("flow state of a grid beyond 2^32 cells");
    const auto cells = static_cast<std::uint32_t>(*count);
    LevelFlowState state;
    // The stride is computed in 64 bits, so rounding the largest odd 32-bit cell count up to 2^32
    // does not wrap to 0.
    state.population_codes.assign(D3q19Directions::count * population_stride(cells), 0);
    state.fields.assign(cells, PackedField{});
    state.mask_words.assign(cells, 0);
    state.dimensions = {nx, ny, nz};
    return state;
}

}  // namespace kestrum
