/*
 * Runs the turbulence transport on the GPU and checks it against the CPU update. Creation derives
 * the time step and viscosity, validates the inputs with a trial CPU step, then uploads the
 * buffers and builds the pipeline and its four bind groups. Each pass reads one ν̃ buffer and
 * writes the other, so the parity of the pass count tells which holds the newest values. The
 * readback step advances a CPU copy by the same number of passes and compares both results cell by
 * cell.
 */
#include "lbm/sa_gpu.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/fatal_error.hpp"
#include "gpu/pipeline_cache_store.hpp"
#include "gpu/readback.hpp"
#include "lbm/gpu_sadist.hpp"
#include "lbm/pop_f32.hpp"
#include "lbm/sa_transport_wgsl.hpp"

namespace kestrum {

namespace {

// The returned bytes only view the vector, which must outlive their use.
template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& values) {
    return std::as_bytes(std::span<const T>(values));
}

// The grid checks of the builder, in its order of messages.
std::optional<std::string> grid_error(GridDims dims) {
    if (dims.nx == 0 || dims.ny == 0 || dims.nz == 0) return "grid dimensions must be nonzero";
    // The product of three 32-bit sides can need 96 bits, so the limits are tested on a wider
    // type.
    const unsigned __int128 n = static_cast<unsigned __int128>(dims.nx) * dims.ny * dims.nz;
    if (n > std::numeric_limits<std::uint64_t>::max()) return "grid cell count exceeds u64";
    // Passing this check is what makes the later narrowing of the cell count to 32 bits lossless.
    if (n > std::numeric_limits<std::uint32_t>::max()) return "out of range integral type conversion attempted";
    return std::nullopt;
}

// ν̃ as the state buffers hold it: one f32 a cell, or binary16 pairs of ν̃ / (16ν).
std::vector<std::uint32_t> encode_state(std::span<const float> values, float nu, bool half_precision) {
    if (!half_precision) {
        std::vector<std::uint32_t> words(values.size());
        std::memcpy(words.data(), values.data(), values.size() * 4);
        return words;
    }
    // Scaling by 16ν moves small viscosities into the range binary16 resolves well: the starting
    // value 3ν becomes 0.1875.
    const float scale = 1.0f / (16.0f * nu);
    std::vector<std::uint32_t> words((values.size() + 1) / 2, 0u);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The cap lies below 65504, the largest finite binary16 value, so a large ν̃ can't turn
        // into infinity.
        const std::uint32_t half = float_to_half_bits(std::min(values[i] * scale, 65000.0f));
        words[i / 2] |= half << (16 * (i % 2));
    }
    return words;
}

// Reads the parameters, dimensions, symmetry and first column from the state, so these must be set
// before the call. The 3ν entry equals the value the ν̃ buffers start with.
SaUniform make_uniform(const SaGpuState& s) {
    SaUniform u;
    u.dims = {s.dims.nx, s.dims.ny, s.dims.nz, s.symmetry ? 1u : 0u};
    u.a = {s.params.dt, s.params.nu, s.params.ddes_length, s.params.limit};
    u.b = {0.0f, 3.0f * s.params.nu, 0.0f, s.x_start};
    return u;
}

// Direction 0 binds nu_tilde[0] at 4 and nu_tilde[1] at 5, and direction 1 swaps them. The layout
// is taken from the pipeline, which therefore has to exist first.
gpu::BindGroup pingpong_group(const gpu::Device& device, const SaGpuState& s, const gpu::Buffer& field,
                              const gpu::Buffer& mask, int direction) {
    return device.create_bind_group({"SA pingpong group",
                                     s.pipeline.get_bind_group_layout(0),
                                     {gpu::buffer_entry(0, s.uniform_buffer), gpu::buffer_entry(1, field),
                                      gpu::buffer_entry(2, mask), gpu::buffer_entry(3, s.distances),
                                      gpu::buffer_entry(4, s.nu_tilde[direction]),
                                      gpu::buffer_entry(5, s.nu_tilde[1 - direction]),
                                      gpu::buffer_entry(6, s.eddy)}});
}

std::expected<std::vector<std::byte>, std::string> read_back(const gpu::Device& device, const gpu::Buffer& staging) {
    auto bytes = gpu::read_buffer_blocking(device, {staging, 0, 0});
    if (!bytes) return std::unexpected(gpu::message(bytes.error()));
    return *std::move(bytes);
}

template <class T>
std::vector<T> values_of(const std::vector<std::byte>& bytes) {
    // Trailing bytes that don't fill a whole T are dropped.
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

}  // namespace

// Chooses how often the update runs and how far it advances. Scales 1, 2 and 4 update every 8, 4
// and 2 flow steps with one pass of dt 8. From scale 8 on it runs after every step and splits the
// scale over several passes: scale 12 gives 2 passes of dt 6, scale 16 gives 2 of dt 8.
SaGpuParams sa_gpu_params(std::uint32_t scale, double tau) {
    if (scale == 0) throw FatalError("SA state: grid scale must be at least 1");
    SaGpuParams p;
    p.steps_per_update = std::max(8u / scale, 1u);
    p.passes_per_update = (scale + 7) / 8;
    p.dt = scale < 8 ? 8.0f : static_cast<float>(scale) / static_cast<float>(p.passes_per_update);
    // At τ = 0.5 the viscosity would be 0; the floor keeps it above the minimum the CPU update
    // accepts and keeps divisions by ν finite.
    p.nu = static_cast<float>(std::max((tau - 0.5) * scale / 3.0, 1e-9));
    return p;
}

// Finds the first column to update: half a reference length upstream of the leftmost solid cell,
// never below 0. With that cell at x = 100, 40 reference cells and scale 2, the result is 100 - 40
// = 60. Without solid cells every column is updated. The grid needs a nonzero nx, as the column is
// a remainder by it.
float sa_first_column(GridDims dims, std::span<const std::uint32_t> mask, std::uint32_t reference_cells,
                      std::uint32_t scale) {
    std::optional<std::uint32_t> x_solid;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] != 1) continue;
        const auto x = static_cast<std::uint32_t>(i % dims.nx);
        if (!x_solid || x < *x_solid) x_solid = x;
    }
    if (!x_solid) return 0.0f;
    const double upstream = std::round(0.5 * static_cast<double>(reference_cells) * scale);
    return static_cast<float>(std::max(0.0, static_cast<double>(*x_solid) - upstream));
}

// The inputs are checked before any GPU buffer is created, and the steps depend on each other: the
// parameters feed the uniform, the pipeline feeds the bind groups. Failures come back as text,
// except a zero scale, which throws.
std::expected<SaGpuState, std::string> create_sa_gpu_state(const SaGpuInputs& in) {
    SaGpuState s;
    s.params = sa_gpu_params(in.scale, in.tau);
    s.dims = in.dims;
    s.symmetry = in.symmetry;
    s.half_precision = in.half_precision;
    // The guard avoids a remainder by zero; such a grid is rejected further down.
    s.x_start = in.dims.nx == 0 ? 0.0f : sa_first_column(in.dims, in.mask, in.reference_cells, in.scale);
    const std::string sa_invalid(message(SaError::Invalid));

    auto distances = sa_wall_distance_cpu(in.dims, in.mask, in.symmetry);
    if (!distances) return std::unexpected(sa_invalid);
    if (const auto error = grid_error(in.dims)) return std::unexpected(*error);
    const std::size_t n = std::size_t{in.dims.nx} * in.dims.ny * in.dims.nz;
    s.cells = static_cast<std::uint32_t>(n);
    const std::vector<float> initial(n, 3.0f * s.params.nu);

    s.cpu.mask.assign(in.mask.begin(), in.mask.end());
    s.cpu.distances = *std::move(distances);
    s.cpu.nu_tilde = initial;
    s.cpu.eddy.assign((n + 1) / 2, 0u);
    // The CPU copy gets the same dt, ν, limit and first column as the uniform. If the two
    // differed, the later comparison would fail.
    s.cpu.settings = {s.variant, s.params.ddes_length, s.params.dt, s.params.nu, s.params.limit, s.x_start};
    s.cpu.dims = in.dims;
    s.cpu.symmetry = in.symmetry;

    const auto rest = pack_macro_field(0.0f, 0.0f, 0.0f, 1.0f);
    if (!rest) return std::unexpected(std::string(message(rest.error())));
    const std::vector<PackedField> at_rest(n, *rest);
    // The result is discarded. This trial step only shows that the grid, array lengths and
    // settings are accepted by the CPU update, which also limits the cell count to 2^31 - 1.
    if (!sa_update_cpu(in.dims, in.symmetry, at_rest, s.cpu.mask, s.cpu.distances, initial, s.cpu.settings))
        return std::unexpected(sa_invalid);

    // A packed field takes 8 bytes, so 1000 cells need a buffer of exactly 8000.
    if (in.field_buffers[0].size() != 8 * std::uint64_t{n})
        return std::unexpected(std::string("Invalid SA GPU history or field size"));

    const gpu::Device& device = in.device;
    using namespace gpu::BufferUsage;
    s.uniform = make_uniform(s);
    s.uniform_buffer = gpu::create_buffer_with_data(
        device, in.queue, "SA parameters", std::as_bytes(std::span<const SaUniform>(&s.uniform, 1)), UNIFORM);
    s.distances = gpu::create_buffer_with_data(device, in.queue, "SA byte distances", bytes_of(s.cpu.distances), STORAGE);
    const std::vector<std::uint32_t> state = encode_state(initial, s.params.nu, s.half_precision);
    // Both buffers start with the same values, and COPY_SRC lets either one be read back.
    for (gpu::Buffer& buffer : s.nu_tilde)
        buffer = gpu::create_buffer_with_data(device, in.queue, "SA pingpong", bytes_of(state), STORAGE | COPY_SRC);
    s.eddy = gpu::create_buffer_with_data(device, in.queue, "dynamic packed SA WLM", bytes_of(s.cpu.eddy),
                                          STORAGE | COPY_SRC);

    // The scope covers both the module and the pipeline, so an error in either is reported by the
    // single pop below, before the pipeline's layout is used.
    device.push_error_scope(gpu::ErrorFilter::Validation);
    s.module = create_population_shader_module(device, {"Precise SA transport", std::string(kSaTransportText)});
    gpu::ComputePipelineDescriptor descriptor;
    descriptor.label = "SA transport";
    descriptor.module = s.module;
    descriptor.entry_point = "main_mid";
    // Must follow the same flag as encode_state, because it tells the shader how the ν̃ words are
    // stored.
    descriptor.constants = {{"SA16", s.half_precision ? 1.0 : 0.0}};
    descriptor.zero_initialize_workgroup_memory = true;
    descriptor.cache = gpu::pipeline_cache_for_device(device);
    s.pipeline = device.create_compute_pipeline(descriptor);
    if (const auto error = device.pop_error_scope())
        return std::unexpected(fmt::format("SA shader validation: {}", error->message));

    // The first index picks the field buffer, the second the ping-pong direction.
    for (int f = 0; f < 2; ++f)
        for (int d = 0; d < 2; ++d)
            s.bind_groups[f][d] = pingpong_group(device, s, in.field_buffers[f], in.mask_buffer, d);
    return s;
}

// Records one pass and leaves pass_counter alone, since the state is const. The caller supplies
// the pair for the current field buffer and a pass number that rises by one each time, or the two
// ν̃ buffers would stop alternating.
void encode_sa_pass(const SaGpuState& state, gpu::CommandEncoder& encoder, std::uint64_t pass_number,
                    const std::array<gpu::BindGroup, 2>& pair) {
    const std::uint32_t groups = std::max<std::uint32_t>((state.cells + 63) / 64, 1);
    const std::uint32_t x = std::min<std::uint32_t>(groups, 65535);
    // One dimension of a dispatch is limited to 65535 groups, so larger grids spill into y.
    // 10,000,000 cells need 156,250 groups and get 65535 x 3, which is more than needed because y
    // is rounded up.
    const std::uint32_t y = (groups + x - 1) / x;
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({"SA after flow step"});
    pass.set_pipeline(state.pipeline);
    pass.set_bind_group(0, pair[pass_number % 2]);
    pass.dispatch_workgroups(x, y);
    pass.end();
}

// Accepts a GPU value that could be the correct rounding of the CPU value, plus a small absolute
// margin. Near 0.01 the binary16 step is about 7.6e-6, so a difference of up to roughly 5.8e-6
// passes.
std::optional<std::string> sa_eddy_mismatch(std::size_t cell, std::uint16_t gpu_code, float cpu_unrounded) {
    const float g = half_bits_to_float(gpu_code);
    if (!std::isfinite(g)) return std::string(message(WallForceError::InvalidInput));
    // The step is measured to the next code up, except at the largest finite code, whose upper
    // neighbour is infinity.
    const std::uint16_t neighbour = gpu_code >= 0x7BFF ? gpu_code - 1 : gpu_code + 1;
    const double step = std::fabs(static_cast<double>(half_bits_to_float(neighbour)) - g);
    const double c = cpu_unrounded;
    if (g < 0.0f || !std::isfinite(cpu_unrounded) || std::fabs(g - c) > 0.5 * step + 2e-6)
        return fmt::format("SA packed eddy mismatch cell {}: {} vs unrounded {}", cell, g, cpu_unrounded);
    return std::nullopt;
}

// Expects the GPU passes of this update to be submitted and counted already, and ν̃ to be stored
// as one f32 per cell. The CPU copy advances before the comparison, so it has moved on even when
// an error is returned.
std::expected<void, std::string> mid_sa_readback_step(SaGpuState& state, const gpu::Device& device,
                                                      const gpu::Queue& queue, std::span<const PackedField> fields,
                                                      bool adopt) {
    SaCpuCopy& cpu = state.cpu;
    // The velocity fields stay the same through all passes; only ν̃ carries over from one to the
    // next.
    for (std::uint32_t pass = 0; pass < state.params.passes_per_update; ++pass) {
        auto next = sa_update_cpu(cpu.dims, cpu.symmetry, fields, cpu.mask, cpu.distances, cpu.nu_tilde, cpu.settings);
        if (!next) return std::unexpected(std::string(message(next.error())));
        cpu.nu_tilde = std::move(next->nu_tilde);
        cpu.eddy = std::move(next->eddy);
    }

    // After one pass the counter is 1 and the newest ν̃ is in buffer 1.
    const gpu::Buffer& current = state.nu_tilde[state.pass_counter & 1];
    const std::uint64_t sizes[2] = {current.size(), state.eddy.size()};
    gpu::Buffer staging[2];
    gpu::CommandEncoder encoder = device.create_command_encoder();
    for (int k = 0; k < 2; ++k) {
        staging[k] = device.create_buffer({"Mid SA readback", gpu::padded_buffer_size(sizes[k]),
                                           gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
        encoder.copy_buffer_to_buffer(k == 0 ? current : state.eddy, 0, staging[k], 0, sizes[k]);
    }
    queue.submit(encoder.finish());
    auto nu_bytes = read_back(device, staging[0]);
    if (!nu_bytes) return std::unexpected(nu_bytes.error());
    auto eddy_bytes = read_back(device, staging[1]);
    if (!eddy_bytes) return std::unexpected(eddy_bytes.error());
    std::vector<float> gpu_nu = values_of<float>(*nu_bytes);
    std::vector<std::uint32_t> gpu_eddy = values_of<std::uint32_t>(*eddy_bytes);

    // The staging buffers have a padded size, so the readback can hold more values than there are
    // cells.
    const std::size_t compared = std::min(gpu_nu.size(), cpu.nu_tilde.size());
    for (std::size_t i = 0; i < compared; ++i) {
        const float delta = gpu_nu[i] - cpu.nu_tilde[i];
        // NaN compares false with the tolerance, hence the separate finiteness test.
        if (!std::isfinite(delta) || std::fabs(delta) > 2e-6f)
            return std::unexpected(fmt::format("Mid SA update {}: working cell {} GPU {} vs CPU {}",
                                               state.pass_counter, i, gpu_nu[i], cpu.nu_tilde[i]));
        cpu.largest_difference = std::max(cpu.largest_difference, static_cast<double>(std::fabs(delta)));
    }

    const std::size_t n = state.cells;
    const auto gpu_code = [&](std::size_t i) {
        return static_cast<std::uint16_t>(gpu_eddy[i / 2] >> (16 * (i % 2)));
    };
    for (std::size_t i = 0; i < n; ++i) {
        // The CPU update writes no eddy viscosity for these cells, so there is nothing to compare.
        if (static_cast<float>(i % cpu.dims.nx) < cpu.settings.x_start || cpu.mask[i] == 1) continue;
        if (i / 2 >= gpu_eddy.size()) return std::unexpected(std::string(message(WallForceError::InvalidInput)));
        const float nt = cpu.nu_tilde[i];
        // Recomputed from ν̃, because cpu.eddy is already rounded and would hide which way the GPU
        // rounded.
        if (auto mismatch = sa_eddy_mismatch(i, gpu_code(i), nt * sa_fv1(nt / cpu.settings.nu)))
            return std::unexpected(*std::move(mismatch));
    }

    // Reached only when every comparison has passed, so failed checks aren't counted.
    ++cpu.checks;
    float largest = 0.0f;
    // Unlike the comparison, this maximum includes the kept columns and solid cells.
    for (std::size_t i = 0; i < n && i / 2 < gpu_eddy.size(); ++i) {
        const float g = half_bits_to_float(gpu_code(i));
        if (!std::isnan(g)) largest = std::max(largest, g);
    }
    cpu.largest_gpu_eddy = largest;

    // Adopting the GPU values makes the next check start from the same state, so it measures one
    // update alone. Otherwise the CPU keeps its own history and differences can build up. The
    // resizing drops any padding first.
    if (adopt) {
        gpu_nu.resize(cpu.nu_tilde.size());
        gpu_eddy.resize(cpu.eddy.size());
        cpu.nu_tilde = std::move(gpu_nu);
        cpu.eddy = std::move(gpu_eddy);
    }
    return {};
}

}  // namespace kestrum
