#pragma once
// The device a timing program runs on: the first adapter, with those of the asked features
// that it has.
#include <span>
#include <optional>
#include <string>

#include "gpu/gpu.hpp"

namespace kestrum::bench {

struct BenchGpu {
    gpu::Instance instance;
    gpu::Device device;
    gpu::Queue queue;
    std::string adapter_name;
};

// The timestamp queries a timing program asks for, and those with 16-bit floats.
inline constexpr gpu::Feature kTimestampFeatures[] = {gpu::Feature::TimestampQuery,
                                                      gpu::Feature::TimestampQueryInsideEncoders,
                                                      gpu::Feature::TimestampQueryInsidePasses};
inline constexpr gpu::Feature kTimedFeatures[] = {gpu::Feature::ShaderF16, gpu::Feature::TimestampQuery,
                                                  gpu::Feature::TimestampQueryInsideEncoders,
                                                  gpu::Feature::TimestampQueryInsidePasses};

// None when there is no instance, adapter or device; a refused device prints its reason.
std::optional<BenchGpu> open_bench_gpu(const std::string& label, std::span<const gpu::Feature> wanted);

}  // namespace kestrum::bench
