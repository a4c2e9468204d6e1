#pragma once
// The yardstick the solver's kernels are timed against: a plain periodic D3Q19 BGK pull step with
// 16-bit populations, compiled by our WGSL compiler and stepped through our GPU layer with the
// solver's dispatch shape (one pass per step).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/grid_dims.hpp"
#include "gpu/gpu.hpp"

namespace kestrum::bench {

struct PlainD3q19 {
    gpu::Device device;
    gpu::Queue queue;
    std::uint32_t cells = 0;
    gpu::ComputePipeline step;
    gpu::BindGroup forward;   // reads a, writes b
    gpu::BindGroup backward;  // reads b, writes a
    gpu::Buffer a;            // the populations the next even step reads
    gpu::Buffer b;
    std::uint64_t steps_done = 0;
};

// An n x n x n periodic box in a uniform flow; the device needs 16-bit shader floats.
std::expected<PlainD3q19, std::string> make_plain_d3q19(const gpu::Device& device, const gpu::Queue& queue,
                                                        std::uint32_t n);

// The relaxation rate (a viscosity like the solver's tunnels) and the initial x velocity of the
// plain kernels.
inline constexpr float kPlainOmega = 1.0f / 0.53f;
inline constexpr float kPlainInflow = 0.05f;

// What a plain pull kernel's text gives: entry points "plain_init" and "plain_step" over the
// uniform, source and target bindings 0 to 2, one 16-bit array of `populations` per direction.
struct PlainKernelText {
    std::string_view label;
    std::string_view text;
    std::uint32_t populations = 19;
};

// Such a kernel on a periodic box of `dims` in a uniform flow; the device needs 16-bit shader
// floats.
std::expected<PlainD3q19, std::string> make_plain_kernel(const gpu::Device& device, const gpu::Queue& queue,
                                                         const PlainKernelText& kernel, GridDims dims);

// Runs `steps` steps in submissions of `batch` and returns million cell updates per second.
std::expected<double, std::string> time_plain_d3q19(PlainD3q19& plain, std::uint32_t steps, std::uint32_t batch);

}  // namespace kestrum::bench
