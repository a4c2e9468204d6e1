#pragma once
// The yardstick the solver's kernels are timed against: a plain periodic D3Q19 BGK pull step with
// 16-bit populations, compiled by our WGSL compiler and stepped through our GPU layer with the
// solver's dispatch shape (one pass per step).
#include <cstdint>
#include <expected>
#include <string>

#include "gpu/gpu.hpp"

namespace kestrum::bench {

struct PlainD3q19 {
    gpu::Device device;
    gpu::Queue queue;
    std::uint32_t cells = 0;
    gpu::ComputePipeline step;
    gpu::BindGroup forward;   // reads a, writes b
    gpu::BindGroup backward;  // reads b, writes a
    std::uint64_t steps_done = 0;
};

// An n x n x n periodic box in a uniform flow; the device needs 16-bit shader floats.
std::expected<PlainD3q19, std::string> make_plain_d3q19(const gpu::Device& device, const gpu::Queue& queue,
                                                        std::uint32_t n);

// Runs `steps` steps in submissions of `batch` and returns million cell updates per second.
std::expected<double, std::string> time_plain_d3q19(PlainD3q19& plain, std::uint32_t steps, std::uint32_t batch);

}  // namespace kestrum::bench
