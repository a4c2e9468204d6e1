#pragma once
// The CPU check of a single-grid model built for verification: after every GPU step the
// model's CPU copy of the flow advances by the CPU reference step, the whole GPU flow is
// read back, and populations, fields and per-cell forces are compared with fixed
// tolerances. The first difference beyond its tolerance ends the batch with a message that
// names the run mode, the step, the cell and the size of the difference.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "lbm/d3q19.hpp"
#include "lbm/wall_kinematics.hpp"

namespace kestrum {

struct D3q19Model;

// Tolerances of the comparison.
inline constexpr float kCheckPopulationTolerance = 8e-6f;
inline constexpr float kCheckFieldTolerance = 3.1e-5f;
inline constexpr float kCheckForceTolerance = 2e-5f;

inline constexpr std::string_view kPaddingOverwritten = "D3Q19 model half-buffer padding was overwritten";

// The largest differences seen so far; NaN never raises them.
struct CheckMaxima {
    float population = 0.0f;
    float field = 0.0f;
    float force = 0.0f;
};

// The CPU side of one checked step.
struct CheckedCpuStep {
    std::span<const D3q19Populations> populations;
    std::span<const PackedField> fields;
    std::span<const Vec3f> forces;
};

// The GPU side: population codes (binary16, stride s = cells rounded up to even, in the
// storage arrangement after the step), the new fields (8 bytes a cell) and the force
// records (16 bytes a cell).
struct CheckedGpuStep {
    std::span<const std::uint16_t> codes;
    std::span<const std::byte> fields;
    std::span<const std::byte> forces;
};

// Compares a step that started at counter `step` (parity step mod 2) and returns the GPU
// force sum in 64-bit floats.
std::expected<std::array<double, 3>, std::string> compare_checked_step(bool mid, std::uint64_t step, GridDims dims,
                                                                       const CheckedGpuStep& gpu,
                                                                       const CheckedCpuStep& cpu, CheckMaxima& maxima);

// The bound on a total-force difference: max(0.001 |T|, 2e-5 + 1e-8 k) with k the CPU
// records with a nonzero component; the second term when |T| is NaN.
double total_force_bound(std::span<const Vec3f> cpu_forces, double* size_out = nullptr);

// One checked step of a model in CPU check mode, after its GPU step was submitted: advances
// the CPU copy, compares and, on success, sets the model's force and advances its step
// counter. `sa_due`: an SA update was due in this step.
std::expected<void, std::string> check_model_step(D3q19Model& model, float inflow_speed,
                                                  std::span<const ModelWheel> wheels, bool sa_due);

}  // namespace kestrum
