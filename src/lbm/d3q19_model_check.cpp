/*
 * Repeats a GPU flow step on the CPU and compares the two results value by value. check_model_step
 * advances the model's CPU copy, cuts the GPU read-back into populations, fields and forces, and
 * hands both sides to compare_checked_step, which checks them in that order and then compares the
 * force totals. The helpers stop at the first difference beyond its tolerance and raise the shared
 * CheckMaxima on the way. Differences come back as error strings, while a read-back too short to
 * compare throws FatalError. The step counter moves on only after the checks have passed, since
 * its parity decides where the populations lie.
 */
#include "lbm/d3q19_model_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/fatal_error.hpp"
#include "lbm/cpu_reference.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/sa_gpu.hpp"

namespace kestrum {

namespace {

std::string_view mode_name(bool mid) { return mid ? "Mid" : "Fast"; }

// Copies the bytes out because a byte span promises no float alignment. The offset is not checked
// here; compare_forces tests the length of the whole span first.
float float_at(std::span<const std::byte> bytes, std::size_t offset) {
    float value = 0.0f;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

PackedField field_at(std::span<const std::byte> bytes, std::size_t cell) {
    PackedField field;
    std::memcpy(field.words.data(), bytes.data() + 8 * cell, 8);
    return field;
}

// A difference beyond the tolerance, NaN included.
bool beyond(float difference, float tolerance) { return !std::isfinite(difference) || difference > tolerance; }

// fmax returns the other operand when one is NaN, so a NaN difference leaves the maximum alone
// while an infinite one raises it. Both are still rejected by beyond.
void raise(float& maximum, float difference) { maximum = std::fmax(maximum, difference); }

// Where the code of direction q of cell x lies after a step of parity p: its storage slot
// and the cell whose slot holds it (streaming in place swaps opposite pairs each step).
std::uint64_t code_index(GridDims dims, std::uint64_t stride, std::uint64_t x, std::size_t q, std::uint32_t p) {
    // Direction 0 has no opposite to swap with, so its code stays in slot 0 at its own cell for
    // both parities.
    if (q == 0) return x;
    const auto& c = D3q19Directions::vectors[q];
    // An odd q and the even q + 1 share two slots and trade them with the parity. With stride 8, q
    // = 3 lies in slot 3 (from index 24) at parity 0 and in slot 4 (from 32) at parity 1, both
    // times in the neighbour's entry; q = 4 lies in slot 4, then slot 3, in the cell's own entry.
    if (q % 2 == 1)
        return stride * (q + p) + wrapped_neighbour_index(dims.nx, dims.ny, dims.nz, x, c[0], c[1], c[2]);
    // q is at least 2 here, so q - p cannot wrap below zero.
    return stride * (q - p) + x;
}

std::expected<void, std::string> compare_populations(bool mid, std::uint64_t step, GridDims dims,
                                                     std::span<const std::uint16_t> codes,
                                                     std::span<const D3q19Populations> cpu, CheckMaxima& maxima) {
    const std::uint64_t stride = population_stride(cpu.size());
    const auto p = static_cast<std::uint32_t>(step & 1u);
    for (std::uint64_t x = 0; x < cpu.size(); ++x) {
        for (std::size_t q = 0; q < D3q19Directions::count; ++q) {
            // Decoding takes the direction q, not the slot the code was read from; at parity 1 the
            // two differ for each q but 0.
            const float gpu = decode_population(q, checked_at(codes, code_index(dims, stride, x, q, p)));
            const float d = std::fabs(gpu - cpu[x][q]);
            // Raised before the test, so the maxima include the difference that ends the check.
            raise(maxima.population, d);
            if (beyond(d, kCheckPopulationTolerance))
                return std::unexpected(
                    fmt::format("{} model step {} population {}/{} mismatch {}", mode_name(mid), step + 1, x, q, d));
        }
    }
    return {};
}

std::expected<void, std::string> compare_fields(bool mid, std::uint64_t step, std::span<const std::byte> gpu,
                                                std::span<const PackedField> cpu, CheckMaxima& maxima) {
    if (gpu.size() / 8 < cpu.size()) throw FatalError("checked fields read back short");
    for (std::size_t cell = 0; cell < cpu.size(); ++cell) {
        const auto got = unpack_macro_field(field_at(gpu, cell));
        if (!got) return std::unexpected(std::string(message(got.error())));
        const auto want = unpack_macro_field(cpu[cell]);
        if (!want) return std::unexpected(std::string(message(want.error())));
        // Velocity and density share one tolerance, and the message names the cell but not which
        // of the four values differed.
        const std::array<float, 4> a{got->ux, got->uy, got->uz, got->density};
        const std::array<float, 4> b{want->ux, want->uy, want->uz, want->density};
        for (std::size_t k = 0; k < 4; ++k) {
            const float d = std::fabs(a[k] - b[k]);
            raise(maxima.field, d);
            if (beyond(d, kCheckFieldTolerance))
                return std::unexpected(
                    fmt::format("{} model step {} field {} mismatch {}", mode_name(mid), step + 1, cell, d));
        }
    }
    return {};
}

std::expected<std::array<double, 3>, std::string> compare_forces(bool mid, std::uint64_t step,
                                                                 std::span<const std::byte> gpu,
                                                                 std::span<const Vec3f> cpu, CheckMaxima& maxima) {
    if (gpu.size() / 16 < cpu.size()) throw FatalError("checked forces read back short");
    std::array<double, 3> sum{};
    for (std::size_t cell = 0; cell < cpu.size(); ++cell) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            // Records lie 16 bytes apart and only their first 12 bytes are read: cell 2, axis 1 is
            // at byte 36.
            const float got = float_at(gpu, 16 * cell + 4 * axis);
            const float d = std::fabs(got - cpu[cell][axis]);
            raise(maxima.force, d);
            if (beyond(d, kCheckForceTolerance))
                return std::unexpected(fmt::format("{} model step {} force {}/{} mismatch {}", mode_name(mid),
                                                   step + 1, cell, axis, d));
            // Sums the GPU values in double, as the caller does for the CPU side, so that rounding
            // in a long sum does not show up as a difference.
            sum[axis] += got;
        }
    }
    return sum;
}

}  // namespace

double total_force_bound(std::span<const Vec3f> cpu_forces, double* size_out) {
    std::array<double, 3> total{};
    std::uint64_t nonzero = 0;
    for (const Vec3f& f : cpu_forces) {
        if (f[0] != 0.0f || f[1] != 0.0f || f[2] != 0.0f) ++nonzero;
        for (std::size_t axis = 0; axis < 3; ++axis) total[axis] += f[axis];
    }
    const double size = std::sqrt(total[0] * total[0] + total[1] * total[1] + total[2] * total[2]);
    if (size_out) *size_out = size;
    // With 1000 nonzero records the floor is 3e-5, so the relative term takes over once the total
    // force exceeds 0.03.
    const double floor = 2e-5 + 1e-8 * static_cast<double>(nonzero);
    // The NaN case needs its own branch: std::max would return its first argument, the NaN, and a
    // test such as d > bound would then be false for any d.
    return std::isnan(size) ? floor : std::max(0.001 * size, floor);
}

std::expected<std::array<double, 3>, std::string> compare_checked_step(bool mid, std::uint64_t step, GridDims dims,
                                                                       const CheckedGpuStep& gpu,
                                                                       const CheckedCpuStep& cpu, CheckMaxima& maxima) {
    const std::uint64_t cells = cpu.populations.size();
    const std::uint64_t stride = population_stride(cells);
    if (gpu.codes.size() < D3q19Directions::count * stride) throw FatalError("checked populations read back short");
    // An odd cell count leaves one unused entry at the end of each slot. With 5 cells the stride
    // is 6 and the entry tested is 19 * 6 - 1 = 113, which must still hold the start code.
    if (cells % 2 == 1 && gpu.codes[D3q19Directions::count * stride - 1] != kModelStartCode)
        return std::unexpected(std::string(kPaddingOverwritten));
    if (auto populations = compare_populations(mid, step, dims, gpu.codes, cpu.populations, maxima); !populations)
        return std::unexpected(populations.error());
    if (auto fields = compare_fields(mid, step, gpu.fields, cpu.fields, maxima); !fields)
        return std::unexpected(fields.error());
    auto gpu_sum = compare_forces(mid, step, gpu.forces, cpu.forces, maxima);
    if (!gpu_sum) return gpu_sum;

    double size = 0.0;
    const double bound = total_force_bound(cpu.forces, &size);
    std::array<double, 3> cpu_sum{};
    for (const Vec3f& f : cpu.forces)
        for (std::size_t axis = 0; axis < 3; ++axis) cpu_sum[axis] += f[axis];
    // Small differences of one sign pass the per-cell test yet add up: 10000 cells off by 1e-5
    // each give 0.1, while the bound for a total force of size 1 is 0.001.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const double d = std::fabs((*gpu_sum)[axis] - cpu_sum[axis]);
        if (d > bound)
            return std::unexpected(
                fmt::format("{} model step {} total force axis {} differs by {:.2f} (bound {:.2f}, total force size {:.3f})",
                            mode_name(mid), step + 1, axis, d, bound, size));
    }
    return gpu_sum;
}

std::expected<void, std::string> check_model_step(D3q19Model& model, float inflow_speed,
                                                  std::span<const ModelWheel> wheels, bool sa_due) {
    if (!model.check_geometry) throw FatalError("CPU check without its geometry");
    const bool sa = model.sa.has_value();
    std::optional<std::vector<PackedField>> fields_before;
    // Copied now because the CPU step below replaces initial_fields, and the SA update works from
    // the fields as they were before the step.
    if (sa_due && sa) fields_before = model.initial_fields;

    CpuReferenceInputs in;
    in.dims = model.dims;
    in.geometry = {model.check_geometry->mask, model.solid, model.check_geometry->link_fractions,
                   model.check_geometry->cell_normal, model.symmetry, has_floor(model.floor_kind)};
    in.populations = model.initial_populations;
    in.fields = model.initial_fields;
    in.tau0 = model.tau;
    in.inflow_speed = inflow_speed;
    in.mid = model.mid;
    in.floor_kind = model.floor_kind;
    in.closed_tunnel = model.closed_tunnel ? 1 : 0;
    in.wheels = wheels;
    in.sponge_width = static_cast<float>(model.sponge_width);
    if (sa) in.eddy = std::span<const std::uint32_t>(model.sa->cpu.eddy);
    auto cpu = run_cpu_reference_threads(in);
    if (!cpu) return std::unexpected(cpu.error());
    // Replaced only once the reference step has succeeded. If a later comparison fails, the CPU
    // copy is already one step ahead of model.step, so the same step cannot simply be checked
    // again.
    model.initial_populations = std::move(cpu->populations);
    model.initial_fields = std::move(cpu->fields);
    model.check_forces = std::move(cpu->impulses);

    auto image = read_back_segments(model.buffers.readback, model.device);
    if (!image) return std::unexpected(gpu::message(image.error()));
    const std::uint64_t stride = population_stride(model.cells);
    // The image holds the three population buffers first, then the fields, then the forces; the
    // cuts below depend on that order.
    const std::uint64_t population_bytes =
        model.buffers.populations.bytes[0] + model.buffers.populations.bytes[1] + model.buffers.populations.bytes[2];
    if (image->size() < population_bytes) throw FatalError("CPU check read-back shorter than its populations");
    const std::vector<std::byte> half = readback_populations_as_half(
        model.device, std::span<const std::byte>(*image).first(population_bytes));
    // Entries beyond the 19 slots are dropped. A shorter buffer gives a shorter vector, which
    // compare_checked_step refuses before it indexes it.
    std::vector<std::uint16_t> codes(std::min<std::uint64_t>(half.size() / 2, D3q19Directions::count * stride));
    std::memcpy(codes.data(), half.data(), 2 * codes.size());
    const std::uint64_t field_bytes = model.buffers.fields.size();
    const auto rest = std::span<const std::byte>(*image).subspan(population_bytes);
    // The min keeps both cuts inside the image. If it ends within the fields, the forces come out
    // empty and the length tests in the comparison throw.
    const CheckedGpuStep gpu{codes, rest.first(std::min<std::uint64_t>(field_bytes, rest.size())),
                             rest.subspan(std::min<std::uint64_t>(field_bytes, rest.size()))};
    const CheckedCpuStep reference{model.initial_populations, model.initial_fields, model.check_forces};
    auto force = compare_checked_step(model.mid, model.step, model.dims, gpu, reference, model.check_maxima);
    if (!force) return std::unexpected(force.error());
    model.force = *force;

    if (fields_before)
        if (auto checked = mid_sa_readback_step(*model.sa, model.device, model.queue, *fields_before, false); !checked)
            return std::unexpected(checked.error());
    // Must come last: the comparison above takes the parity and the step number in its messages
    // from the value before the increment.
    ++model.step;
    return {};
}

}  // namespace kestrum
