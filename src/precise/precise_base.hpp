#pragma once
// The whole GPU state of one Precise run: its levels with their buffers and bind groups, the
// pipelines, the inflow ramp and the recording state of the submission being built. One owner,
// the thread that steps the run; moved as a whole, never shared.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grid_dims.hpp"
#include "geometry/voxel/gpu_voxelizer.hpp"
#include "gpu/gpu.hpp"
#include "lbm/soft_start.hpp"
#include "lbm/throughput.hpp"
#include "moving/gpu_pose.hpp"
#include "precise/precise_lr_tables.hpp"
#include "precise/precise_params.hpp"
#include "precise/precise_pass_timing.hpp"
#include "precise/precise_pipeline_table.hpp"
#include "precise/precise_run_description.hpp"
#include "precise/precise_sa3d.hpp"

namespace kestrum {

// A level's finer box in its own cells (hi inclusive) with the box's touch bits.
struct PreciseChildBox {
    std::array<std::int32_t, 3> lo{};
    std::array<std::int32_t, 3> hi{};
    std::uint32_t touch = 0;
};

struct PreciseLevel {
    // forces, summary, links, wall normals, boundary posts, imem filter, then the four
    // population buffers of bindings 1 to 4: kept alive and counted for the footprint
    std::vector<gpu::Buffer> buffers;
    std::optional<PreciseChildBox> child_box;
    bool local_layer = false;
    std::uint32_t ghost_count = 0;
    std::array<gpu::BindGroup, 2> bind_groups;  // by parity: crossed over the field pair
    gpu::BindGroup reduce2_group;
    gpu::Buffer reduce_out;
    gpu::Buffer reduce_read;
    gpu::Buffer field;
    gpu::Buffer previous_field;
    gpu::Buffer mask;
    gpu::Buffer wlm;
    gpu::Buffer wall_diag;
    std::optional<gpu::Buffer> wall_diag_read;  // only beside a full-size wall diagnostics buffer
    std::optional<gpu::Buffer> display_mask;    // a second handle on `mask` for the view
    // The dead-neighbour words as built from this level's geometry (A/B layout only): a
    // carried flow state brings the old geometry's words, which must be put back.
    std::vector<std::uint32_t> dead_neighbour_words;
    std::uint64_t parity = 1;
    std::uint64_t step_count = 0;
    std::uint32_t fill_count = 0;
    std::uint32_t gather_count = 0;
    std::uint32_t shell_cells = 0;
    std::uint32_t covered_cells = 0;
    std::uint32_t restrict_targets = 0;
    bool parent_of_local_layer = false;
    GridDims dims;
    std::uint32_t cell_count = 0;
    std::uint32_t first_steps = 2;  // steps still to run with the first face count
    std::uint32_t first_face_count = 1;
    std::uint32_t face_count = 1;
    std::uint32_t wall_list_length = 0;
    std::uint32_t bulk_count = 0;
    std::uint32_t band_count = 0;
    bool wall_snap_pending = true;
    bool sparse = false;
};

// One pass as it is recorded: its label, workgroup counts and the bind group it runs with.
struct PreciseRecordedPass {
    std::string_view label;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    const gpu::BindGroup* group = nullptr;
};

// The template every uniform write starts from, beside the buffer it goes to.
struct PreciseLevelUniform {
    gpu::Buffer buffer;
    PreciseParams params;
};

// Waits, when the run holding it is released, until the device has finished what was submitted:
// the software driver may still be compiling and running the last step, and the device itself
// can outlive the run in the pipeline store until process exit, when a wait inside the exit
// handlers races the driver's compiler threads against the teardown of the statics they use.
class PreciseWorkDrain {
public:
    PreciseWorkDrain() = default;
    explicit PreciseWorkDrain(gpu::Device device) : device_(std::move(device)) {}
    PreciseWorkDrain(PreciseWorkDrain&&) noexcept = default;
    PreciseWorkDrain& operator=(PreciseWorkDrain&& other) noexcept {
        drain();
        device_ = std::move(other.device_);
        return *this;
    }
    ~PreciseWorkDrain() { drain(); }

private:
    void drain() {
        if (device_) (void)device_.poll(gpu::Maintain::wait());
        device_ = {};
    }
    gpu::Device device_;
};

struct PreciseBase {
    gpu::Device device;
    gpu::Queue queue;
    std::optional<gpu::CommandEncoder> encoder;
    std::optional<gpu::ComputePassEncoder> pass;  // the one untimed pass of the open submission
    std::uint64_t work_count = 0;                  // cell updates since the last submission
    std::uint64_t pending_cell_updates = 0;
    GpuStepTimer throughput;
    std::optional<PreciseTiming> timing;  // per-pass timing, only while profiling is asked for
    // Sees every pass as it is recorded; set by tests that check the schedule.
    std::function<void(const PreciseRecordedPass&)> pass_recorder;
    std::vector<PreciseLevel> levels;
    std::vector<PreciseLevelUniform> uniforms;
    SoftStart ramp;  // `from_rest`: the soft start whose chunks the run loop refreshes
    PrecisePipelineTable pipelines;
    gpu::ComputePipeline reduce2;
    gpu::Buffer mom;
    // The local-refinement image of `mom` as this run's geometry built it, from word
    // `lr_image_word` on (empty without a local layer): a carried flow state brings the old
    // run's, which must be put back.
    std::vector<std::uint32_t> lr_image;
    std::uint64_t lr_image_word = 0;
    // Where the finest level keeps its cells when it is stored in bricks: a flow read back for
    // a rebuild spreads that level over its dense grid and a continued one gathers it again.
    std::optional<LrBricks> lr_bricks;
    std::optional<PreciseSa> sa;  // the finest level's SA transport, when the run enables it
    // Re-voxelises the moving parts into the finest level's own buffers at every pose, when
    // the run build prepared a window for it.
    std::optional<GpuVoxelizer> voxelizer;
    // The window's preparation beside the voxeliser, by which a pose is checked on the CPU.
    std::optional<GpuPoseState> pose_state;
    std::uint64_t step_counter = 0;
    double inflow = 0.0;  // lattice inflow speed, the reference of the ramp
    bool plan_once = false;
    bool ab = true;
    // Last, so that it is released first: the work ends before the buffers it uses go.
    PreciseWorkDrain drain;
};

// Builds the run from the patched shader text of this device. Fails with the shader text
// step's, the wall tables' or the pipeline build's message, or with the GPU's own error text
// when a buffer or bind group cannot be made.
std::expected<PreciseBase, std::string> precise_base_new(const gpu::Device& device, const gpu::Queue& queue,
                                                         const PreciseRunDescription& run,
                                                         std::span<const PreciseLevelInput> levels);

// The same from a given final shader text of the given variant.
std::expected<PreciseBase, std::string> precise_base_from_text(const gpu::Device& device, const gpu::Queue& queue,
                                                               const PreciseRunDescription& run,
                                                               std::span<const PreciseLevelInput> levels,
                                                               std::string_view text, bool ab_variant);

}  // namespace kestrum
