#pragma once
// Index rules of a flow grid that the host side of the GPU model and the CPU checks
// share with the kernels, and the populations of a grid in GPU memory: their upload,
// their read-back and the checks that fold a read-back flow into running statistics.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grid_dims.hpp"
#include "gpu/device.hpp"
#include "gpu/readback.hpp"
#include "lbm/d3q19.hpp"

namespace kestrum {

// Neighbour of a cell by an offset on a periodic grid (index = x + nx (y + ny z)).
// An empty grid, an overflowing cell count or a cell outside the grid is a broken
// invariant of the caller and stops the thread ("fixture cell").
std::uint64_t wrapped_neighbour_index(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
                                      std::uint64_t cell, std::int8_t dx, std::int8_t dy,
                                      std::int8_t dz);

// ---- population storage ------------------------------------------------------------
// Codes of direction q at cell i sit at element q·s + i, s the cell count rounded up
// to even, over three buffers: A holds directions 0–6, B 7–12, C 13–18. An even
// stride keeps every buffer a whole number of 32-bit words at either element width,
// so the three buffers read back end to end are exactly the code array.

std::uint64_t population_stride(std::uint64_t cells);

// First element and element count of each buffer's share of the code array.
struct PopulationRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};
std::array<PopulationRange, 3> population_ranges(std::uint64_t cells);

// Exact binary32 value of a binary16 code; a NaN is made quiet so the kernels never see
// a signalling NaN.
std::uint32_t widened_code_bits(std::uint16_t code);

// Bytes of a range as the device stores it: the binary16 codes themselves with 16-bit
// shader floats, else each code widened exactly to a binary32 (a NaN stays a quiet NaN
// with its payload in the high mantissa bits).
std::vector<std::byte> population_device_bytes(std::span<const std::uint16_t> codes, bool device_has_f16);

struct PopulationStorage {
    std::array<gpu::Buffer, 3> buffers{};      // A, B, C
    std::array<std::uint64_t, 3> bytes{};      // byte size of each buffer
};

// Creates the three buffers (storage, copy source and destination) and writes the codes,
// direction-major with stride s. A code count other than 19·s is a broken invariant of
// the caller ("population layout").
PopulationStorage upload_populations(const gpu::Device& device, const gpu::Queue& queue, std::string_view label,
                                     std::span<const std::uint16_t> codes, std::uint64_t cells);

// The single-grid model's storage: every code, the padding of an odd grid included,
// starts as 0x3555, and the buffers carry the label "D3Q19 model populations".
inline constexpr std::uint16_t kModelStartCode = 0x3555;
PopulationStorage create_model_population_storage(const gpu::Device& device, const gpu::Queue& queue,
                                                  std::uint64_t cells);

// ---- read-back ---------------------------------------------------------------------------

// The single-grid model's five read-back segments "D3Q19 model readback": population
// buffers A, B, C, the field buffer and the force buffer. Read-back mode 0 checks the
// flow on the GPU instead and gets 4-byte placeholders; any other mode gets segments as
// large as the buffers copied into them.
std::vector<gpu::ReadbackSegment> create_model_readback_segments(const gpu::Device& device,
                                                                 const PopulationStorage& storage,
                                                                 std::uint64_t field_bytes, std::uint64_t force_bytes,
                                                                 std::uint8_t readback_mode);

// Index of the segment that begins at `offset`; every population buffer fills exactly
// one segment, so an offset inside a segment is a caller's error ("readback copies
// start at a segment").
std::size_t segment_starting_at(std::span<const gpu::ReadbackSegment> segments, std::uint64_t offset);

// Records the copies of buffers A, B and C into the segments beginning at start,
// start + size(A) and start + size(A) + size(B).
void encode_readback_copies(std::span<const gpu::ReadbackSegment> segments, gpu::CommandEncoder& encoder,
                            const PopulationStorage& storage, std::uint64_t start);

// The whole read-back image: every segment's bytes in list order. The first failure
// is returned at once.
std::expected<std::vector<std::byte>, gpu::ReadbackError> read_back_segments(
    std::span<const gpu::ReadbackSegment> segments, const gpu::Device& device);

// Little-endian binary32 values to binary16 codes (round to nearest even, overflow to
// infinity, NaN kept a NaN); half the bytes come back.
std::vector<std::byte> narrow_population_bytes(std::span<const std::byte> bytes);

// The population part of a read-back as binary16 codes, 2 bytes each.
std::vector<std::byte> readback_populations_as_half(const gpu::Device& device, std::span<const std::byte> bytes);

// ---- flow statistics ----------------------------------------------------------------------

// Running statistics of every read-back a model has checked.
struct FlowStats {
    std::uint32_t seen = 0;  // 1 once a fluid cell has been added
    float min_density = 0.0f;
    float max_density = 0.0f;
    std::uint32_t readbacks = 0;
    float max_speed = 0.0f;
    friend bool operator==(const FlowStats&, const FlowStats&) = default;
};

// Checks one read-back grid and adds its fluid cells: codes are binary16 population
// bytes (stride from the cell count), fields one PackedField (8 bytes) per cell, solid
// one byte per cell (1 solid). A non-finite population leaves the statistics untouched;
// an invalid field keeps the cells added before it.
std::expected<void, std::string> add_readback_to_flow_stats(FlowStats& stats, std::span<const std::byte> codes,
                                                             std::span<const std::byte> fields,
                                                             std::span<const std::uint8_t> solid);

// The CPU-side flow of one grid, ready for a model's buffers.
struct LevelFlowState {
    std::vector<std::uint16_t> population_codes;  // 19·s, direction-major
    std::vector<PackedField> fields;              // one per cell
    std::vector<std::uint32_t> mask_words;        // one per cell
    std::array<std::uint32_t, 3> dimensions{};    // nx, ny, nz
};

// A grid at rest: code 0 decodes to the weight of its direction (density 1, velocity 0)
// and the zero field is velocity 0 at density 1. The cell count must fit in 32 bits,
// as the kernels index cells with u32.
LevelFlowState flow_state_at_rest(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz);

}  // namespace kestrum
