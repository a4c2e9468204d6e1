// The sample cube under the default wall model (iMEM with its velocity coupling, HRR collision,
// WALE, SA transport): a run of 500 coarse steps stays healthy and feels drag, and one wall step of
// its flow on the GPU matches the CPU reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/mask_forms.hpp"
#include "precise/imem_reference.hpp"
#include "precise/imem_run_fixture.hpp"
#include "precise/precise_kernel_bindings.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_steps.hpp"
#include "precise/precise_wall_tables.hpp"
#include "precise/wall_step_gpu_check.hpp"
#include "support/shared_gpu_suite.hpp"

namespace kestrum {
namespace {

// Runs the sample cube through the real solver, then checks a single further wall step in
// isolation. The test builds the run, advances it 500 steps and reads the level's GPU buffers back
// into a WallStepLevel. That snapshot is uploaded to separate test bindings, stepped once there
// with the run's own pipeline and once on the CPU, and the two results are compared. The suite
// therefore has no pipelines to build itself, and its pipeline set is empty and reports itself
// valid.
struct NoPipelines {
    bool valid() const { return true; }
};

class PreciseImemCubeGpu : public test::SharedGpuSuite<PreciseImemCubeGpu, NoPipelines> {
public:
    static NoPipelines build(const gpu::Device&) { return {}; }

protected:
    std::vector<std::uint32_t> words(const gpu::Buffer& b) { return test::read_words(gpu_->device, b); }
};

// Reinterprets the bits rather than converting the number: the word 0x3f800000 becomes 1.0f.
std::vector<float> floats(const std::vector<std::uint32_t>& w) {
    std::vector<float> f(w.size());
    for (std::size_t k = 0; k < w.size(); ++k) f[k] = std::bit_cast<float>(w[k]);
    return f;
}

// The cell mask back from its compact form.
std::vector<std::uint32_t> full_mask(const std::vector<std::uint32_t>& compact, std::size_t cells) {
    std::vector<std::uint32_t> mask(cells);
    // Word 0 tells the two forms apart and the cells start at word 2. In the narrow form two cells
    // share a word, the even one in the low half: cell 5 is the high half of word 4.
    const bool narrow = compact[0] == kMask16Marker;
    for (std::size_t i = 0; i < cells; ++i)
        mask[i] = narrow ? (compact[2 + i / 2] >> (16 * (i % 2))) & 0xffffu : compact[2 + i];
    return mask;
}

TEST_F(PreciseImemCubeGpu, FiveHundredStepsAndOneWallStepAgainstTheReference) {
    testing::internal::CaptureStdout();
    auto run = precise_build_run(gpu_->device, gpu_->queue, test::unit_cube_settings());
    // Capture ends before the assertion below, which may leave the test early and would otherwise
    // keep stdout captured.
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run.has_value()) << run.error();
    // Everything below reads only level 0 and its uniforms.
    ASSERT_EQ(run->solver.levels.size(), 1u);
    const auto reduced = precise_run_steps(run->solver, 500);
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite((*reduced)[k])) << k;
    EXPECT_GT((*reduced)[0], 0.0);  // drag along the flow
    EXPECT_EQ((*reduced)[3], 0.0);  // no unhealthy cell

    // The level as the next wall step finds it.
    const PreciseLevel& l = run->solver.levels[0];
    const PreciseParams params = run->solver.uniforms[0].params;
    const Cell3 dims{int(l.dims.nx), int(l.dims.ny), int(l.dims.nz)};
    const std::size_t cells = std::size_t(l.dims.nx) * l.dims.ny * l.dims.nz;
    const std::vector<std::uint32_t> mask = full_mask(words(l.mask), cells);
    const auto unpack_fields = [&](const gpu::Buffer& b) {
        const std::vector<std::uint32_t> w = words(b);
        std::vector<PackedField> f(cells);
        for (std::size_t i = 0; i < cells; ++i) f[i] = {{w[2 * i], w[2 * i + 1]}};
        return f;
    };
    const std::vector<float> force_words = floats(words(l.buffers[0]));
    std::vector<std::array<float, 4>> forces(std::size_t(l.wall_list_length));
    // The values are matched by position, so their order must follow WallStepLevel. The parts held
    // as groups of four floats and the two storage copies are filled in afterwards.
    WallStepLevel level{params,
                        mask,
                        words(l.buffers[2]),
                        words(l.buffers[3]),
                        words(l.wlm),
                        unpack_fields(l.previous_field),
                        unpack_fields(l.field),
                        floats(words(l.buffers[4])),
                        {},
                        words(l.buffers[9]),
                        AbLevelReference(dims, mask, true)};
    level.forces.resize(force_words.size() / 4);
    for (std::size_t r = 0; r < level.forces.size(); ++r)
        for (int a = 0; a < 4; ++a) level.forces[r][std::size_t(a)] = force_words[4 * r + std::size_t(a)];
    const std::vector<float> state = floats(words(l.buffers[5]));
    level.imem_state.resize(state.size() / 4);
    for (std::size_t e = 0; e < level.imem_state.size(); ++e)
        for (int a = 0; a < 4; ++a) level.imem_state[e][std::size_t(a)] = state[4 * e + std::size_t(a)];
    for (int copy = 0; copy < 2; ++copy) {
        // Each copy is cut or zero-padded to the size the reference storage expects.
        std::vector<std::uint32_t> w = words(l.buffers[6 + std::size_t(copy)]);
        w.resize(level.storage.copy(copy).size());
        level.storage.copy(copy) = w;
    }
    // The run's default wall model and collision, as its pipelines hold them.
    WallStepSwitches sw = test::imem_run_switches();
    // An even parity value selects the odd pass, and with it the stepOWall pipeline below.
    sw.odd = (l.parity & 1u) == 0;  // the parity of the pass the level runs next
    sw.spalding = false;
    sw.sharp.k = 1.0f;
    sw.mass_f = 0.95f;
    sw.coll = 1;
    sw.hrr_sigma_wall = 1.0f;
    // Guards the switches against the run: the state buffer must hold exactly one stride of
    // entries per force record.
    ASSERT_EQ(precise_imem_layout(sw.imem).stride() * level.forces.size(), level.imem_state.size());

    test::PreciseKernelBindings bindings;
    // The upload must precede precise_wall_step, which advances level in place; otherwise the GPU
    // would start one step ahead.
    test::upload_wall_level(bindings, *gpu_, level);
    const std::string label = sw.odd ? "stepOWall" : "stepEWall";
    ASSERT_TRUE(run->solver.pipelines.contains(label));
    // Rounds up to whole groups of 128 entries: 128 entries take one group, 129 take two.
    bindings.run(*gpu_, run->solver.pipelines.at(label), label, (l.wall_list_length + 127) / 128);
    precise_wall_step(level, sw);
    // Bindings 1 and 2 trade places with the parity: the odd pass hands over 2 then 1, the even
    // pass 1 then 2.
    test::expect_wall_step_matches(level, sw.odd, "cube after 500 steps", bindings.words(*gpu_, sw.odd ? 2 : 1),
                                   bindings.words(*gpu_, sw.odd ? 1 : 2), bindings.words(*gpu_, 11),
                                   bindings.words(*gpu_, 12), bindings.words(*gpu_, 17));
}

}  // namespace
}  // namespace kestrum
