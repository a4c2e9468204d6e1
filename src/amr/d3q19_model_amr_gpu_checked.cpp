/*
 * Advances a multi-level flow on the GPU and on the CPU side by side and stops with an error text
 * at the first value that differs beyond its tolerance. A level step submits its passes, reads the
 * result back, runs the CPU step on the mirrored flow state and compares the two; the mirror then
 * takes over the GPU values, so each comparison starts from equal states. The step recurses into
 * two steps of the next finer level before restricting back. Transfer passes between levels wait
 * in a pending encoder that the following level step picks up, which keeps them in recording
 * order. The comparison functions need no GPU and also report the largest difference seen.
 */
#include "amr/d3q19_model_amr_gpu_checked.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "amr/d3q19_model_amr_gpu_step.hpp"
#include "core/fatal_error.hpp"
#include "geometry/voxel/voxel_error.hpp"
#include "lbm/cpu_reference.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/model_bind_groups.hpp"

namespace kestrum {

// ---- the comparisons ----------------------------------------------------------------------------

std::string shortest_f32_text(float value) {
    // NaN and infinity get fixed spellings here because the library's own text for them may carry
    // a sign or extra characters.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0.0f ? "-inf" : "inf";
    // Fixed notation without a precision is the shortest round-trip text in that notation.
    std::array<char, 64> buffer;
    // The result code is not tested because 64 characters hold any finite float: the largest has
    // 39 digits, and the tiniest need about 50 characters with sign and leading zeros.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    return std::string(buffer.data(), result.ptr);
}

// A NaN or infinite difference counts as beyond; the plain comparison alone would let NaN pass. A
// difference equal to the tolerance is accepted.
bool beyond_tolerance(float difference, float tolerance) {
    return !std::isfinite(difference) || difference > tolerance;
}

namespace {

void raise(float& largest, float difference) {
    // NaN never raises a maximum.
    if (difference > largest) largest = difference;
}

// Density enters as its deviation from 1, so a failure text for the fourth component shows that
// deviation and not the density.
std::array<float, 4> field_components(const MacroField& f) { return {f.ux, f.uy, f.uz, f.density - 1.0f}; }

}  // namespace

// Both lists hold one block of `stride` slots per direction. The length of `cpu` sets how many are
// compared, and further GPU slots are ignored. Wrong sizes throw, while a differing value is
// returned as text.
std::expected<void, std::string> compare_population_codes(std::string_view prefix, std::span<const std::uint16_t> gpu,
                                                          std::span<const std::uint16_t> cpu, std::uint64_t stride,
                                                          float& largest) {
    if (gpu.size() < cpu.size() || stride == 0) throw FatalError("checked populations read back short");
    float step_largest = 0.0f;
    for (std::uint64_t s = 0; s < cpu.size(); ++s) {
        // With a stride of 1000, slot 2005 is direction 2, cell 5.
        const std::size_t q = s / stride;
        // Codes are decoded with their own direction first, so the tolerance applies to population
        // values and not to steps of the code.
        const float a = decode_population(q, gpu[s]);
        const float b = decode_population(q, cpu[s]);
        const float d = std::fabs(a - b);
        raise(step_largest, d);
        if (beyond_tolerance(d, kCheckedPopulationTolerance)) {
            // The running maximum is handed over on failure too, so the caller's largest
            // difference includes the failing one unless that is NaN.
            raise(largest, step_largest);
            return std::unexpected(fmt::format("{}: population slot {} (cell {}, q {}) GPU {} vs CPU {}", prefix, s,
                                               s % stride, q, shortest_f32_text(a), shortest_f32_text(b)));
        }
    }
    raise(largest, step_largest);
    return {};
}

// Each packed cell is unpacked on both sides before comparing. A cell that cannot be unpacked ends
// the comparison with the unpacking error's own text, without the prefix.
std::expected<void, std::string> compare_packed_fields(std::string_view prefix, std::span<const PackedField> gpu,
                                                       std::span<const PackedField> cpu, float& largest) {
    if (gpu.size() < cpu.size()) throw FatalError("checked fields read back short");
    for (std::size_t cell = 0; cell < cpu.size(); ++cell) {
        const auto got = unpack_macro_field(gpu[cell]);
        if (!got) return std::unexpected(std::string(message(got.error())));
        const auto want = unpack_macro_field(cpu[cell]);
        if (!want) return std::unexpected(std::string(message(want.error())));
        const auto a = field_components(*got);
        const auto b = field_components(*want);
        for (std::size_t k = 0; k < 4; ++k) {
            const float d = std::fabs(a[k] - b[k]);
            raise(largest, d);
            if (beyond_tolerance(d, kCheckedFieldTolerance))
                return std::unexpected(fmt::format("{}: field cell {} GPU {} vs CPU {}", prefix, cell,
                                                   shortest_f32_text(a[k]), shortest_f32_text(b[k])));
        }
    }
    return {};
}

// The allowed difference of a summed impulse grows with the number of contributing cells, since
// each adds its own rounding. For 1000 cells it is about 0.00002 + 0.00001 = 0.00003.
double impulse_total_bound(std::uint64_t cells_with_impulse) {
    return 0.000019999999494757503 + 0.00000001 * static_cast<double>(cells_with_impulse);
}

// Tests each cell first and then the sum per axis, because many small differences of the same sign
// can pass one by one and still shift the total. On success the GPU totals are returned, which the
// level step stores as the level's impulse.
std::expected<std::array<double, 3>, std::string> compare_level_impulses(std::string_view prefix,
                                                                         std::span<const Vec3f> gpu,
                                                                         std::span<const Vec3f> cpu,
                                                                         std::span<const std::uint32_t> covered,
                                                                         float& largest) {
    if (gpu.size() < cpu.size()) throw FatalError("checked impulses read back short");
    std::array<double, 3> gpu_total{}, cpu_total{}, squares{};
    std::array<float, 3> per_cell_max{};
    std::uint64_t computed = 0, with_impulse = 0;
    for (std::size_t cell = 0; cell < cpu.size(); ++cell) {
        // Covered cells count neither in the comparison nor in the totals. A list of marks shorter
        // than the grid leaves the remaining cells uncovered.
        if (cell < covered.size() && covered[cell] != 0) continue;
        ++computed;
        // Only cells where the CPU has a nonzero impulse widen the bound; cells without one would
        // loosen it for no reason.
        if (cpu[cell][0] != 0.0f || cpu[cell][1] != 0.0f || cpu[cell][2] != 0.0f) ++with_impulse;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const float d = std::fabs(gpu[cell][axis] - cpu[cell][axis]);
            raise(largest, d);
            raise(per_cell_max[axis], d);
            if (beyond_tolerance(d, kCheckedImpulseTolerance))
                return std::unexpected(fmt::format("{}: impulse cell {}/{} GPU {} vs CPU {}", prefix, cell, axis,
                                                   shortest_f32_text(gpu[cell][axis]),
                                                   shortest_f32_text(cpu[cell][axis])));
            gpu_total[axis] += gpu[cell][axis];
            cpu_total[axis] += cpu[cell][axis];
            // The difference is formed again in double so that the squares for the rms value do
            // not carry float rounding.
            const double dd = static_cast<double>(gpu[cell][axis]) - static_cast<double>(cpu[cell][axis]);
            squares[axis] += dd * dd;
        }
    }
    const double bound = impulse_total_bound(with_impulse);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const double difference = std::fabs(gpu_total[axis] - cpu_total[axis]);
        // Both totals are finite here, because a NaN or infinite value in any counted cell has
        // already failed the per-cell test.
        if (!(difference > bound)) continue;
        // The divisor is at least 1, so a level where no CPU cell has an impulse does not divide
        // by zero.
        const double rms = std::sqrt(squares[axis] / static_cast<double>(std::max<std::uint64_t>(with_impulse, 1)));
        // Independent random differences add up to roughly sqrt(n) times their rms. A total far
        // above that figure in the text points to an error with a preferred sign.
        const double root_n = std::sqrt(static_cast<double>(with_impulse));
        return std::unexpected(fmt::format(
            "{}: total impulse axis {} GPU {:.9f} vs CPU {:.9f} (difference {:.2f} > bound {:.2f}, {} cells, {} with "
            "impulse; per cell max {:.2f}, rms {:.2f}, sqrt(n)*rms {:.2f})",
            prefix, axis, gpu_total[axis], cpu_total[axis], difference, bound, computed, with_impulse,
            per_cell_max[axis], rms, root_n * rms));
    }
    return gpu_total;
}

// The scale is 2 up to one cell away from the nearest counted face and falls linearly to 1 at 25
// cells: distance 13 gives t = 12/24 = 0.5 and a scale of 1.5. The coordinates must lie inside the
// grid, otherwise the unsigned distances wrap.
float expected_filter_scale(const FilterScaleLevel& level, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    if (!level.enabled) return 1.0f;
    const auto [nx, ny, nz] = level.dims;
    std::uint32_t d = std::min({x, nx - 1 - x, ny - 1 - y, nz - 1 - z});
    // The low y face is left out when `floor` is set, and the low z face when `symmetry` is set.
    // The other four faces count on every enabled level.
    if (!level.floor) d = std::min(d, y);
    if (!level.symmetry) d = std::min(d, z);
    // The distance becomes a float before 1 is subtracted, so distance 0 gives -1 and is clamped
    // to 0 instead of wrapping.
    const float t = std::clamp((static_cast<float>(d) - 1.0f) / 24.0f, 0.0f, 1.0f);
    return 2.0f - t;
}

// Returns how many cells were compared. The length of `covered` drives the loop, so an empty list
// compares nothing and returns 0.
std::expected<std::uint64_t, std::string> compare_filter_scale(std::string_view prefix, const FilterScaleLevel& level,
                                                               std::span<const float> gpu,
                                                               std::span<const std::uint32_t> covered, float& largest) {
    const auto [nx, ny, nz] = level.dims;
    const std::uint64_t cells = std::uint64_t{nx} * ny * nz;
    constexpr std::uint32_t kLimit = std::numeric_limits<std::int32_t>::max();
    std::uint64_t compared = 0;
    for (std::size_t i = 0; i < covered.size(); ++i) {
        if (covered[i] != 0) continue;
        // Tested at the first uncovered cell, ahead of the divisions below that a zero dimension
        // would break. A level with every cell covered never gets here.
        if (nx == 0 || ny == 0 || nz == 0 || nx > kLimit || ny > kLimit || nz > kLimit)
            return std::unexpected(std::string(message(D3q19ModelError{D3q19ModelError::Kind::InvalidGrid})));
        if (i >= cells || i >= gpu.size()) return std::unexpected(std::string("filter scale coordinate"));
        // The index runs fastest in x, then y, then z. With nx = 10 and ny = 5, index 123 gives x
        // = 3, y = 12 % 5 = 2 and z = 123 / 50 = 2.
        const auto x = static_cast<std::uint32_t>(i % nx);
        const auto y = static_cast<std::uint32_t>((i / nx) % ny);
        const auto z = static_cast<std::uint32_t>(i / (std::uint64_t{nx} * ny));
        const float want = expected_filter_scale(level, x, y, z);
        const float d = std::fabs(gpu[i] - want);
        raise(largest, d);
        if (beyond_tolerance(d, kCheckedFilterScaleTolerance))
            return std::unexpected(fmt::format("{}: filter scale cell {} [{}, {}, {}] GPU {} vs CPU {}", prefix, i, x,
                                               y, z, shortest_f32_text(gpu[i]), shortest_f32_text(want)));
        ++compared;
    }
    return compared;
}

// ---- the checked level step ---------------------------------------------------------------------

namespace {

using CheckedResult = std::expected<void, std::string>;

std::unexpected<std::string> fail(FastRefinementError error) { return std::unexpected(std::string(message(error))); }

// Indexing with a bounds test. A missing entry means the lists do not fit together, so it throws
// with `what` in the text, whereas a difference between GPU and CPU is returned.
template <class List>
auto& entry_of(List& list, std::size_t i, std::string_view what) {
    if (i >= list.size()) throw FatalError(fmt::format("AMR checked level step: no {} {}", what, i));
    return list[i];
}

// Hands over the pending encoder with the transfer passes already recorded in it, or a new one.
// The caller then owns it and must submit it or put it back, or those passes are lost.
gpu::CommandEncoder take_encoder(CheckedStepContext& context) {
    if (context.pending) {
        gpu::CommandEncoder encoder = std::move(*context.pending);
        // Moving out of an optional leaves it engaged, so without the reset the next call would
        // take an encoder that was already moved from.
        context.pending.reset();
        return encoder;
    }
    return context.device.create_command_encoder();
}

// Gives 1 after an even number of steps and 0 after an odd number: a new flow reads with parity 1,
// and its first step writes with parity 0.
std::uint32_t storage_parity_of(std::uint64_t steps) { return 1u - static_cast<std::uint32_t>(steps % 2); }

// The populations are spread over three buffers. Their total size is also the offset at which the
// fields start in the read-back image.
std::uint64_t population_bytes(const AmrLevel& level) {
    const auto& bytes = level.populations.bytes;
    return bytes[0] + bytes[1] + bytes[2];
}

// The level's populations, its fields of the new parity and its impulse into its segments.
void encode_level_copies(const CheckedStepContext& context, std::uint32_t level, gpu::CommandEncoder& encoder,
                         std::uint64_t parity) {
    const AmrLevel& own = context.levels[level];
    const auto& segments = entry_of(context.readback, level, "read-back of level");
    encode_readback_copies(segments, encoder, own.populations, 0);
    // The image order is populations, fields, impulse. `read_level` computes the same offsets, so
    // the two must change together.
    const std::uint64_t fields_at = population_bytes(own);
    const gpu::Buffer& fields = own.fields[parity];
    // Writing starts at offset 0 of the segment found, so the fields and the impulse must each
    // begin a segment of their own.
    encoder.copy_buffer_to_buffer(fields, 0, readback_segment_at(segments, fields_at).buffer, 0, fields.size());
    const gpu::ReadbackSegment& impulse = readback_segment_at(segments, fields_at + fields.size());
    encoder.copy_buffer_to_buffer(own.impulse, 0, impulse.buffer, 0, own.impulse.size());
}

// A `filter_scale` of 2 does not reach this function, as no dump is recorded for such a level.
FilterScaleLevel filter_scale_level(const AmrLevel& level, const LevelBuildRecord& record) {
    return {level.dims, record.filter_scale == 1, record.box_faces[0] != 0, record.box_faces[1] != 0};
}

// Holds the mappable copy of the dump until the submission has run. An empty optional in its place
// means that no dump was recorded for this step.
struct FilterScaleDump {
    gpu::Buffer readback;
};

// Records the Mid filter-scale dump of the level's first step in the run.
std::optional<FilterScaleDump> encode_filter_scale_dump(const CheckedStepContext& context, std::uint32_t level,
                                                        std::uint64_t sub_step, gpu::CommandEncoder& encoder) {
    const LevelBuildRecord& record = context.records[level];
    // Finer levels take several steps per coarse step, so both the coarse step and the sub-step
    // must be zero to pick out the first one.
    if (!context.pipelines->les_scale_dump || record.filter_scale == 2 || context.coarse_step != 0 || sub_step != 0)
        return std::nullopt;
    using namespace gpu::BufferUsage;
    const AmrLevel& own = context.levels[level];
    // Grids of fewer than four cells still get 16 bytes. The copy below takes just the 4 bytes of
    // each cell.
    const std::uint64_t bytes = std::max<std::uint64_t>(16, 4 * own.cells);
    gpu::Buffer dump = context.device.create_buffer({"Mid AMR filter scale dump", bytes, STORAGE | COPY_SRC});
    const std::array<ModelBindingEntry, 2> entries{ModelBindingEntry{4, own.configs[0]}, ModelBindingEntry{5, dump}};
    const gpu::BindGroup group = create_model_bind_group(context.device, *context.pipelines->les_scale_dump, entries);
    encode_model_pass(encoder, *context.pipelines->les_scale_dump, group, static_cast<std::uint32_t>(own.cells));
    gpu::Buffer readback = context.device.create_buffer({"Mid AMR filter scale readback", bytes, MAP_READ | COPY_DST});
    encoder.copy_buffer_to_buffer(dump, 0, readback, 0, 4 * own.cells);
    return FilterScaleDump{readback};
}

// Must run after the encoder with the dump was submitted, since it waits for the buffer's
// contents. The counters in the context rise only when the whole level agrees.
CheckedResult check_filter_scale(CheckedStepContext& context, std::uint32_t level, const FilterScaleDump& dump) {
    auto bytes = gpu::read_buffer_blocking(context.device, {dump.readback, 0, 0});
    if (!bytes) return std::unexpected(gpu::message(bytes.error()));
    std::vector<float> values(bytes->size() / 4);
    std::memcpy(values.data(), bytes->data(), 4 * values.size());
    const LevelBuildRecord& record = context.records[level];
    const std::string prefix = fmt::format("{} level {} first step", context.name, level);
    auto compared = compare_filter_scale(prefix, filter_scale_level(context.levels[level], record), values,
                                         record.covered, context.largest_filter_scale);
    if (!compared) return std::unexpected(compared.error());
    context.filter_scale_checks += 1;
    context.filter_scale_cells += *compared;
    return {};
}

// Every cell's populations as the CPU step reads them, at the flow state's step parity.
std::vector<D3q19Populations> decoded_populations(const FastLevelState& flow, std::uint64_t cells) {
    std::vector<D3q19Populations> populations(cells);
    // A slot depends on cell, direction and parity. This must be the parity with which the
    // previous step wrote, or directions would be read from the wrong slots.
    const std::uint32_t parity = storage_parity_of(flow.parity);
    const auto [nx, ny, nz] = flow.dims;
    for (std::uint64_t i = 0; i < cells; ++i) {
        const FastRefinementCell cell = unravel_cell_index(i, nx, ny);
        for (std::size_t q = 0; q < D3q19Directions::count; ++q)
            populations[i][q] =
                decode_population(q, entry_of(flow.populations, refinement_cell_index(cell, flow.dims, q, parity),
                                              "population slot"));
    }
    return populations;
}

// Runs the CPU step of the level on its flow state; returns the per-cell impulses.
std::expected<std::vector<Vec3f>, std::string> cpu_level_step(CheckedStepContext& context, std::uint32_t level,
                                                              FastLevelState& flow) {
    const auto [nx, ny, nz] = flow.dims;
    // Comes before the overflow test, which divides by nz. The product of two 32-bit dimensions
    // fits 64 bits, so only the factor nz can overflow.
    if (nx == 0 || ny == 0 || nz == 0) return std::unexpected(std::string(message(GridError::ZeroDimension)));
    const std::uint64_t plane = std::uint64_t{nx} * ny;
    if (plane > std::numeric_limits<std::uint64_t>::max() / nz)
        return std::unexpected(std::string(message(GridError::CellCountOverflow)));
    const std::uint64_t cells = plane * nz;
    const bool finest = level + 1 == context.levels.size();
    // Kept before the loop below overwrites them, so the context holds the finest level's fields
    // as they were before this step.
    if (finest && context.sa_eddy) context.kept_finest_fields = flow.fields;

    const LevelBuildRecord& record = context.records[level];
    const LevelGeometry& geometry = record.geometry;
    // The step works on a decoded copy, so writing the new codes into the flow state below cannot
    // disturb its input.
    const std::vector<D3q19Populations> populations = decoded_populations(flow, cells);
    CpuReferenceInputs in;
    in.dims = GridDims{nx, ny, nz};
    in.geometry = {geometry.mask,           geometry.solid,           geometry.link_fractions,
                   geometry.cell_normal,    geometry.symmetry != 0,   has_floor(record.floor_kind)};
    in.populations = populations;
    in.fields = flow.fields;
    in.tau0 = record.physical.tau;
    in.inflow_speed = context.inflow_speed;
    in.mid = context.mode == 1;
    in.floor_kind = record.floor_kind;
    in.closed_tunnel = record.closed_tunnel;
    // Levels beyond the end of the wheel list run with the default wheel input.
    if (level < context.wheels.size()) in.wheels = context.wheels[level];
    in.sponge_width = record.sponge_width;
    in.skip = std::span<const std::uint32_t>(record.covered);
    // The value 2 leaves the face scale unset; it is the same case in which no filter-scale dump
    // is recorded.
    if (record.filter_scale != 2)
        in.face_scale = FaceScaleSetting{record.filter_scale == 1, record.box_faces[0] != 0, record.box_faces[1] != 0};
    if (finest && context.sa_eddy) in.eddy = *context.sa_eddy;
    auto cpu = run_cpu_reference_threads(in);
    if (!cpu) return std::unexpected(cpu.error());

    // The results are stored with the parity of the step count after this step, which is the one
    // the next decoding uses once `flow.parity` has been raised.
    const std::uint32_t parity = storage_parity_of(flow.parity + 1);
    for (std::uint64_t i = 0; i < cells; ++i) {
        // Nothing is written for a covered cell, and its impulse is zeroed. Its populations and
        // fields still take part in the comparison, so the GPU passes must leave them unchanged as
        // well.
        if (i < record.covered.size() && record.covered[i] != 0) {
            cpu->impulses[i] = Vec3f{};
            continue;
        }
        const FastRefinementCell cell = unravel_cell_index(i, nx, ny);
        for (std::size_t q = 0; q < D3q19Directions::count; ++q)
            entry_of(flow.populations, refinement_cell_index(cell, flow.dims, q, parity), "population slot") =
                encode_population(q, cpu->populations[i][q]);
        flow.fields[i] = cpu->fields[i];
    }
    flow.parity += 1;
    return std::move(cpu->impulses);
}

// Host copies of one level after its step: 16-bit population codes, packed fields and three
// impulse components per cell.
struct LevelReadback {
    std::vector<std::uint16_t> codes;
    std::vector<PackedField> fields;
    std::vector<Vec3f> impulses;
};

// Splits the joined image into its three parts and may only be called after the copies for the
// same `parity` were submitted. A failed read-back is returned as text, a wrong size is thrown.
std::expected<LevelReadback, std::string> read_level(const CheckedStepContext& context, std::uint32_t level,
                                                     std::uint64_t parity) {
    const AmrLevel& own = context.levels[level];
    auto image = read_back_segments(context.readback[level], context.device);
    if (!image) return std::unexpected(gpu::message(image.error()));
    const std::span<const std::byte> bytes(*image);
    const std::uint64_t pops = population_bytes(own);
    const std::uint64_t field_bytes = own.fields[parity].size();
    // Guards the raw copies below, which take 8 bytes of field and a 16-byte impulse slot per
    // cell.
    if (bytes.size() < pops + field_bytes + 16 * own.cells || field_bytes < 8 * own.cells)
        throw FatalError("AMR checked read-back shorter than its level");
    LevelReadback out;
    // The populations are brought to 16-bit codes here, the form in which the flow state holds
    // them, so that both can be compared and later copied slot by slot.
    const std::vector<std::byte> half = readback_populations_as_half(context.device, bytes.first(pops));
    out.codes.resize(half.size() / 2);
    std::memcpy(out.codes.data(), half.data(), 2 * out.codes.size());
    out.fields.resize(own.cells);
    std::memcpy(out.fields.data(), bytes.data() + pops, 8 * own.cells);
    out.impulses.resize(own.cells);
    // Impulses lie 16 bytes apart with 12 bytes used: cell 3 starts 48 bytes into the impulse
    // part, and its last 4 bytes are dropped.
    for (std::uint64_t i = 0; i < own.cells; ++i)
        std::memcpy(out.impulses[i].data(), bytes.data() + pops + field_bytes + 16 * i, 12);
    return out;
}

// Compares populations, then fields, then impulses, and stops at the first failure. `gpu_totals`
// is written only when all three agree.
CheckedResult compare_level(CheckedStepContext& context, std::uint32_t level, FastLevelState& flow,
                            const LevelReadback& gpu, std::span<const Vec3f> cpu_impulses,
                            std::array<double, 3>& gpu_totals, std::uint64_t sub_step) {
    // Steps are numbered from 1 in the text, levels from 0.
    const std::string prefix =
        fmt::format("{} coarse step {} level {} step {}", context.name, context.coarse_step + 1, level, sub_step + 1);
    if (gpu.codes.size() < flow.populations.size())
        throw FatalError("AMR checked read-back holds fewer population codes than the flow state");
    // The flow state holds an equal block of slots for every direction, so this quotient is the
    // block length.
    const std::uint64_t stride = flow.populations.size() / D3q19Directions::count;
    if (auto populations =
            compare_population_codes(prefix, gpu.codes, flow.populations, stride, context.largest_population);
        !populations)
        return populations;
    if (auto fields = compare_packed_fields(prefix, gpu.fields, flow.fields, context.largest_field); !fields)
        return fields;
    auto totals =
        compare_level_impulses(prefix, gpu.impulses, cpu_impulses, context.records[level].covered,
                               context.largest_impulse);
    if (!totals) return std::unexpected(totals.error());
    gpu_totals = *totals;
    return {};
}

// Overwriting the mirror with the GPU's values makes the tolerances apply to a single step;
// otherwise small differences would build up over the run. The sizes were tested by the
// comparison, which must come first.
void adopt_gpu_state(FastLevelState& flow, const LevelReadback& gpu) {
    std::copy_n(gpu.codes.begin(), flow.populations.size(), flow.populations.begin());
    std::copy_n(gpu.fields.begin(), flow.fields.size(), flow.fields.begin());
}

// Records a transfer pass into the pending encoder, which stays pending.
void record_pending(CheckedStepContext& context, const gpu::ComputePipeline& pipeline, const gpu::BindGroup& group,
                    std::uint32_t invocations) {
    gpu::CommandEncoder encoder = take_encoder(context);
    encode_model_pass(encoder, pipeline, group, invocations);
    // Putting the encoder back keeps later passes behind this one in the same command stream.
    context.pending = std::move(encoder);
}

// Carries the finer level's result back to its parent on both sides. GPU and CPU must take the
// same branch, or the parent's next comparison fails.
CheckedResult restrict_checked(CheckedStepContext& context, std::uint32_t level, FastLevelState& parent,
                               const FastLevelState& child, FastRefinementReference& reference, bool ends_batch,
                               std::uint64_t parity) {
    const AmrLevelPair& pair = entry_of(context.pairs, level, "level pair");
    const AmrTransferPipelines& kernels = *context.pipelines;
    const std::uint32_t box = pair.counts.box_cells;
    // With mode 1 the fields are restricted only at the end of a batch; in between, the gather is
    // left out too. In any other mode the fields are restricted every time.
    if (!ends_batch && context.mode == 1) {
        record_pending(context, kernels.restrict, pair.groups.restrict_without_fields[parity], box);
        if (auto done = fast_refinement_restrict_c(reference, parent, false); !done) return fail(done.error());
        return {};
    }
    gpu::CommandEncoder encoder = take_encoder(context);
    encode_model_pass(encoder, kernels.gather, pair.groups.gather, box);
    encode_model_pass(encoder, kernels.restrict, pair.groups.restrict_with_fields[parity], box);
    // The passes run with the next submitted encoder. After the restriction into level 0 no
    // further step of this call submits them, so they remain in the context for the caller.
    context.pending = std::move(encoder);
    if (auto gathered = fast_refinement_gather(reference, child); !gathered) return fail(gathered.error());
    if (auto done = fast_refinement_restrict_c(reference, parent, true); !done) return fail(done.error());
    return {};
}

}  // namespace

// Advances `level` by one step and every finer level by two steps per step of its parent. With
// three levels the order is 0, 1, 2, 2, 1, 2, 2, seven level steps in all. After an error the flow
// states and counters stay partly advanced.
std::expected<void, std::string> amr_step_level_checked(CheckedStepContext& context, std::uint32_t level,
                                                        std::span<FastLevelState> flows,
                                                        std::span<FastRefinementReference> references,
                                                        std::span<std::uint64_t> step_counters,
                                                        std::span<std::uint64_t> sub_steps,
                                                        std::span<LevelImpulse> impulses, bool ends_batch) {
    const std::size_t n = context.levels.size();
    if (level >= n || level >= flows.size() || level >= step_counters.size() || level >= sub_steps.size() ||
        level >= impulses.size() || level >= context.records.size())
        throw FatalError(fmt::format("AMR checked level step: no level {}", level));
    const AmrLevel& own = context.levels[level];
    const AmrTransferPipelines& kernels = *context.pipelines;
    FastLevelState& flow = flows[level];
    // The parity before the step selects the bind groups and the pass list for this step.
    const std::uint64_t p0 = step_counters[level] % 2;
    const bool finest = level + 1 == n;

    gpu::CommandEncoder encoder = take_encoder(context);
    if (level > 0) {
        // Pair L − 1 joins level L to its parent. Its surface data must enter the level before the
        // passes run, and the CPU mirror gets the same transfer at the same point.
        const AmrLevelPair& parent = entry_of(context.pairs, level - 1, "level pair");
        encode_model_pass(encoder, kernels.explode, parent.groups.explode[p0], parent.counts.fine_surface);
        if (auto exploded = fast_refinement_explode(entry_of(references, level - 1, "reference"), flow); !exploded)
            return fail(exploded.error());
    }
    // The shell is saved ahead of the passes, because they replace the state it is taken from.
    if (!finest) {
        const AmrLevelPair& pair = entry_of(context.pairs, level, "level pair");
        encode_model_pass(encoder, kernels.save, pair.groups.save[p0], pair.counts.shell);
        if (auto saved = fast_refinement_save_e(entry_of(references, level, "reference"), flow); !saved)
            return fail(saved.error());
    }
    for (const PassEntry& entry : own.passes[p0]) {
        if (entry.pipeline >= kernels.passes.size())
            throw FatalError(fmt::format("AMR checked level step: no pass pipeline {}", entry.pipeline));
        encode_model_pass(encoder, kernels.passes[entry.pipeline], entry.group, entry.invocations);
    }
    // Raised before the copies are recorded, so that p1 names the field buffer this step has just
    // written.
    step_counters[level] += 1;
    const std::uint64_t p1 = step_counters[level] % 2;
    encode_level_copies(context, level, encoder, p1);
    const std::uint64_t sub_step = sub_steps[level];
    const auto dump = encode_filter_scale_dump(context, level, sub_step, encoder);
    // This also runs the transfer passes left pending by earlier level steps, which sit ahead of
    // this step's passes. The read-backs below depend on the submission.
    context.queue.submit(encoder.finish());
    if (dump)
        if (auto checked = check_filter_scale(context, level, *dump); !checked) return checked;

    // The mirror has already had its explode and save, so both sides step from the same state.
    auto cpu_impulses = cpu_level_step(context, level, flow);
    if (!cpu_impulses) return std::unexpected(cpu_impulses.error());
    auto gpu = read_level(context, level, p1);
    if (!gpu) return std::unexpected(gpu.error());
    std::array<double, 3> gpu_totals{};
    if (auto compared = compare_level(context, level, flow, *gpu, *cpu_impulses, gpu_totals, sub_step); !compared)
        return compared;
    adopt_gpu_state(flow, *gpu);
    // A sub-step without a slot is still compared, but its total is not kept.
    if (const auto slot = level_impulse_slot(level, sub_step))
        (*slot == 0 ? impulses[level].slot0 : impulses[level].slot1) = gpu_totals;
    sub_steps[level] += 1;
    if (finest) return {};

    const AmrLevelPair& pair = entry_of(context.pairs, level, "level pair");
    FastRefinementReference& reference = entry_of(references, level, "reference");
    FastLevelState& child = entry_of(flows, level + 1, "flow state");
    // Only the second child step can end the batch, since the first is always followed by another.
    for (std::uint32_t k = 0; k < 2; ++k) {
        if (auto stepped = amr_step_level_checked(context, level + 1, flows, references, step_counters, sub_steps,
                                                  impulses, k == 1 && ends_batch);
            !stepped)
            return stepped;
        // Collected after each child step, with k choosing the matching bind group. The first
        // collect is submitted with the second child step, the second stays pending together with
        // the restriction.
        record_pending(context, kernels.collect, pair.groups.collect[k], pair.counts.fine_surface);
        if (auto collected = fast_refinement_collect(reference, child, k); !collected) return fail(collected.error());
    }
    // The recursion raises only the counters of finer levels, so this parity is still p1, the
    // state this level has just written.
    return restrict_checked(context, level, flow, child, reference, ends_batch, step_counters[level] % 2);
}

}  // namespace kestrum
