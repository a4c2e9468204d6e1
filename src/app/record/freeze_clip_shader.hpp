#pragma once
// The "CLIP3D" module's side on the CPU: the per-level uniform `Clip` that all three kernels
// read, the routine that writes it for every level of a loop, and a level's bind group.
#include <array>
#include <cstddef>
#include <cstdint>

#include "gpu/gpu.hpp"

namespace kestrum {

struct FreezeLoop;

// Binding 0 of the module, 80 bytes, laid out as the shader declares it.
struct Clip {
    std::array<std::uint32_t, 4> fine{};    // fine dims, reduction factor
    std::array<std::uint32_t, 4> coarse{};  // coarse dims, the GPU slot `record` writes
    std::array<std::uint32_t, 4> slots{};   // GPU slot of each `blend` input
    std::array<float, 4> w{};               // weight of each `blend` input; 0 = unused
    std::array<std::uint32_t, 4> misc{};    // x: 1 = `upsample` puts solid cells at rest
};
static_assert(sizeof(Clip) == 80, "Clip is 80 bytes, as the shader declares it");
static_assert(offsetof(Clip, coarse) == 16 && offsetof(Clip, slots) == 32 && offsetof(Clip, w) == 48 &&
                  offsetof(Clip, misc) == 64,
              "Clip members sit where the shader reads them");

// The GPU slot `record` writes; slots 0 to 3 hold the frames playback blends.
inline constexpr std::uint32_t kFreezeCaptureSlot = 4;
inline constexpr std::uint32_t kFreezeWorkgroupSize = 128;

// The uniform of one level: its dims and the loop's factor, the capture slot, the blend
// inputs, and solid cells put at rest.
Clip freeze_clip_uniform(std::array<std::uint32_t, 3> fine_dims, std::array<std::uint32_t, 3> coarse_dims,
                         std::uint32_t factor, std::uint32_t capture_slot, std::array<std::uint32_t, 4> slots,
                         std::array<float, 4> weights);

// Writes every level's uniform, level 0 first, through the queue. Captures pass capture
// slot 4 with all slots and weights 0; playback passes slot 0 with its blend inputs.
void freeze_write_clip_uniforms(const FreezeLoop& loop, const gpu::Queue& queue, std::uint32_t capture_slot,
                                std::array<std::uint32_t, 4> slots, std::array<float, 4> weights);

// The "Freeze" bind group of one level: bindings 0 to 4 over the whole of each buffer.
gpu::BindGroup freeze_clip_bind_group(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                      const gpu::Buffer& uniform, const gpu::Buffer& field,
                                      const gpu::Buffer& frames, const gpu::Buffer& blend,
                                      const gpu::Buffer& mask);

}  // namespace kestrum
