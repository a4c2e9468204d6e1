/*
 * Applies a new pose to a model that voxelises on the GPU, whether it has one grid or several
 * levels. Both kinds are first reduced to one target holding the voxeliser, device, queue and
 * output buffers, so the recording, submission and error check are written once. The optional CPU
 * check and mask dump follow the submission, because they read what the passes wrote.
 */
#include "amr/d3q19_model_amr_gpu_pose.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "amr/d3q19_model_amr_gpu_build.hpp"
#include "core/diagnostic_logs.hpp"

namespace kestrum {

namespace {

// What a pose reaches of either kind of model.
struct PoseTarget {
    // These pointers refer into the model, so a target must not outlive it; at most one of single
    // and multi is set.
    GpuVoxelizer* voxelizer = nullptr;
    const GpuPoseState* pose = nullptr;
    gpu::Device device;
    gpu::Queue queue;
    GpuPoseOutputs outputs;
    D3q19Model* single = nullptr;
    AmrModel* multi = nullptr;
};

// Gives nothing unless both the voxeliser and its pose state exist, which is also the test behind
// has_gpu_voxelizer.
std::optional<PoseTarget> pose_target(const FastMidModel& model) {
    PoseTarget t;
    if (D3q19Model* m = model.single_grid()) {
        if (!m->voxelizer || !m->gpu_voxel_pose) return std::nullopt;
        t.voxelizer = &*m->voxelizer;
        t.pose = &*m->gpu_voxel_pose;
        t.device = m->device;
        t.queue = m->queue;
        t.outputs = GpuPoseOutputs{m->buffers.mask, m->buffers.links, m->buffers.normals, false, 0};
        t.single = m;
        return t;
    }
    AmrModel* m = model.multi_level();
    if (!m || !m->gpu_voxels || !m->gpu_pose) return std::nullopt;
    const AmrLevel& finest = m->levels.at(m->finest);
    t.voxelizer = &*m->gpu_voxels;
    t.pose = &*m->gpu_pose;
    t.device = m->device;
    t.queue = m->queue;
    t.outputs = GpuPoseOutputs{finest.mask, finest.links, finest.normals, false, 0};
    t.multi = m;
    return t;
}

// The finest mask as one byte per cell; a dump that cannot be read or written is left out.
void dump_pose_mask(const PoseTarget& t) {
    const char* prefix = std::getenv("KESTRUM_DUMP_MASK");
    if (prefix == nullptr || t.multi == nullptr) return;
    const gpu::Buffer& mask = t.multi->levels.at(t.multi->finest).mask;
    const auto words = read_gpu_voxel_output(t.device, t.queue, mask, mask.size());
    if (!words) return;
    write_mask_dump(pose_mask_dump_path(prefix, t.voxelizer->pose_count), *words);
}

}  // namespace

// Pose 7 gives "{prefix}-pose007.bin"; the width is a minimum, so pose 1000 takes four digits.
std::string pose_mask_dump_path(std::string_view prefix, std::uint64_t pose_count) {
    return fmt::format("{}-pose{:03}.bin", prefix, pose_count);
}

bool has_gpu_voxelizer(const FastMidModel& model) { return pose_target(model).has_value(); }

std::expected<bool, std::string> amr_apply_gpu_pose(FastMidModel& model, std::span<const MovingPart> parts,
                                                    std::span<const Triangle> posed) {
    const std::optional<PoseTarget> target = pose_target(model);
    if (!target) return false;
    const PoseTarget& t = *target;
    // Opened before the encoder so that recording and submission errors both land in it. Each way
    // out below has to pop it, or the device's scope stack would stay one too deep.
    t.device.push_error_scope(gpu::ErrorFilter::Validation);
    gpu::CommandEncoder encoder = t.device.create_command_encoder({"gpu pose"});
    // On failure the encoder is dropped without a submit, so none of the recorded passes run.
    if (auto recorded = gpu_voxelize_pose(*t.voxelizer, t.queue, encoder, parts); !recorded) {
        (void)t.device.pop_error_scope();
        return std::unexpected(recorded.error());
    }
    t.queue.submit(encoder.finish());
    if (const auto error = t.device.pop_error_scope())
        return std::unexpected(fmt::format("GPU voxels: {}", error->message));
    // A Mid base grid builds its ghost layer again from the new geometry before its next step.
    if (t.single) t.single->ghost_ready = false;
    // The result of the check is printed and does not change the return value.
    if (env_var_present("KESTRUM_POSE_VERIFY"))
        fmt::print("GPU pose {}: {}\n", t.voxelizer->pose_count,
                   verify_gpu_pose_window(*t.pose, t.outputs, t.device, t.queue, posed));
    dump_pose_mask(t);
    return true;
}

}  // namespace kestrum
