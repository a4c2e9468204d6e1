#pragma once
// The Spalart-Allmaras state of a Mid model on the GPU: parameters, wall distances, the two
// ping-pong ν̃ buffers, the packed eddy buffer the Mid collision reads, the transport
// kernel and its bind groups, with a CPU copy that the Mid SA check advances alongside.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/gpu.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/sa.hpp"
#include "lbm/wall_kinematics.hpp"

namespace kestrum {

// What the model builder hands over for one grid.
struct SaGpuInputs {
    gpu::Device device;
    gpu::Queue queue;
    GridDims dims;
    std::uint32_t scale = 1;            // cell size ratio to the coarse level
    double tau = 0.0;                   // relaxation time of the coarse level
    std::uint32_t reference_cells = 0;  // coarse cells across the model's reference length
    std::span<const std::uint32_t> mask;
    gpu::Buffer mask_buffer;                 // one word per cell or the packed form
    std::array<gpu::Buffer, 2> field_buffers;  // packed macro fields, 8 bytes a cell
    bool symmetry = false;
    bool half_precision = false;  // ν̃ as binary16 pairs
};

// Parameters that follow from the grid's scale and the relaxation time.
struct SaGpuParams {
    std::uint32_t steps_per_update = 8;   // k
    std::uint32_t passes_per_update = 1;  // m
    float dt = 8.0f;
    float nu = 0.0f;
    float limit = 0.05f;
    float ddes_length = 0.7f;
};

// A scale of 0 breaks the builder's invariant and stops the thread.
SaGpuParams sa_gpu_params(std::uint32_t scale, double tau);

// First updated column: half a model length (N·s cells, rounded) upstream of the first
// solid column, never below 0; 0 without solids.
float sa_first_column(GridDims dims, std::span<const std::uint32_t> mask, std::uint32_t reference_cells,
                      std::uint32_t scale);

// The kernel's uniform "SA parameters" (WGSL struct U).
struct SaUniform {
    std::array<std::uint32_t, 4> dims{};  // nx, ny, nz, symmetry
    std::array<float, 4> a{};             // dt, ν, DDES length, ν̃ limit
    std::array<float, 4> b{};             // 0 (shielded length on), 3ν, 0, first updated column
};
static_assert(sizeof(SaUniform) == 48);

// The copy of the SA state that the Mid SA check advances on the CPU.
struct SaCpuCopy {
    std::vector<std::uint32_t> mask;
    std::vector<std::uint32_t> distances;
    std::vector<float> nu_tilde;
    std::vector<std::uint32_t> eddy;
    SaSettings settings;
    GridDims dims;
    bool symmetry = false;
    std::uint64_t checks = 0;
    double largest_difference = 0.0;
    float largest_gpu_eddy = 0.0f;
};

struct SaGpuState {
    SaGpuParams params;
    float x_start = 0.0f;
    GridDims dims;
    bool symmetry = false;
    std::uint32_t variant = 1;  // DDES form
    std::uint32_t cells = 0;
    bool mid = true;  // one cell per invocation (main_mid)
    bool half_precision = false;
    SaUniform uniform;

    gpu::Buffer uniform_buffer;
    gpu::Buffer distances;                 // "SA byte distances"
    std::array<gpu::Buffer, 2> nu_tilde;   // "SA pingpong", state 0 and state 1
    gpu::Buffer eddy;                      // "dynamic packed SA WLM"
    gpu::ShaderModule module;
    gpu::ComputePipeline pipeline;
    // [field buffer][direction]: direction d reads state d and writes state 1 − d.
    std::array<std::array<gpu::BindGroup, 2>, 2> bind_groups;

    // Passes recorded so far; its low bit names the state buffer holding the newest ν̃.
    std::uint64_t pass_counter = 0;
    std::uint32_t steps_since_update = 0;

    SaCpuCopy cpu;
};

std::expected<SaGpuState, std::string> create_sa_gpu_state(const SaGpuInputs& inputs);

// Records one SA pass; `pair` is the state's bind-group pair of the field buffer the step
// selects, of which the pass number's parity picks the direction.
void encode_sa_pass(const SaGpuState& state, gpu::CommandEncoder& encoder, std::uint64_t pass_number,
                    const std::array<gpu::BindGroup, 2>& pair);

// The Mid SA check: advances the CPU copy by one SA update on `fields`, reads the GPU ν̃
// and eddy back and compares them cell by cell. With `adopt` the copy then takes the GPU's
// values.
std::expected<void, std::string> mid_sa_readback_step(SaGpuState& state, const gpu::Device& device,
                                                      const gpu::Queue& queue, std::span<const PackedField> fields,
                                                      bool adopt);

// The check of one GPU eddy value (binary16 code) against the unrounded CPU value: none
// when it lies within half a binary16 step plus 2e-6, else the error text.
std::optional<std::string> sa_eddy_mismatch(std::size_t cell, std::uint16_t gpu_code, float cpu_unrounded);

}  // namespace kestrum
