/*
 * Fills the uniform and the bind group through which the CPU drives the clip kernels. Captures and
 * playback write the same per-level uniform buffer, so each must write its own values before its
 * passes are submitted. A capture also binds the run's field in place of the display field.
 */
#include "app/record/freeze_clip_shader.hpp"

#include <span>

#include "app/record/freeze_loop.hpp"

namespace kestrum {

Clip freeze_clip_uniform(std::array<std::uint32_t, 3> fine_dims, std::array<std::uint32_t, 3> coarse_dims,
                         std::uint32_t factor, std::uint32_t capture_slot, std::array<std::uint32_t, 4> slots,
                         std::array<float, 4> weights) {
    Clip clip;
    // The fourth component of each dims vector carries an unrelated value: the factor here, the
    // capture slot in coarse.
    clip.fine = {fine_dims[0], fine_dims[1], fine_dims[2], factor};
    clip.coarse = {coarse_dims[0], coarse_dims[1], coarse_dims[2], capture_slot};
    clip.slots = slots;
    clip.w = weights;
    clip.misc = {1, 0, 0, 0};
    return clip;
}

void freeze_write_clip_uniforms(const FreezeLoop& loop, const gpu::Queue& queue, std::uint32_t capture_slot,
                                std::array<std::uint32_t, 4> slots, std::array<float, 4> weights) {
    // Only the dims differ between levels; factor, slots and weights are shared, so all levels
    // blend the same frames.
    for (const FreezeLevel& level : loop.levels) {
        const Clip clip =
            freeze_clip_uniform(level.fine_dims, level.coarse_dims, loop.factor, capture_slot, slots, weights);
        queue.write_buffer(level.uniform, 0, std::span<const Clip>(&clip, 1));
    }
}

gpu::BindGroup freeze_clip_bind_group(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                      const gpu::Buffer& uniform, const gpu::Buffer& field,
                                      const gpu::Buffer& frames, const gpu::Buffer& blend,
                                      const gpu::Buffer& mask) {
    // The binding numbers must match the layout made in build_freeze_pipelines, where the mask
    // alone is read-only storage.
    return device.create_bind_group({"Freeze",
                                     layout,
                                     {gpu::buffer_entry(0, uniform), gpu::buffer_entry(1, field),
                                      gpu::buffer_entry(2, frames), gpu::buffer_entry(3, blend),
                                      gpu::buffer_entry(4, mask)}});
}

}  // namespace kestrum
