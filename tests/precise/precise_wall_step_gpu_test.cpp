// The Precise wall step on the GPU against the CPU reference: from one state, read back, stepped on
// both and compared. The A/B text's library with the wall-step kernels cut from it is compiled;
// the bulk and face kernels are left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/binary16.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/pop_f32.hpp"
#include "precise/patch_precise_shader.hpp"
#include "precise/precise_wall_tables.hpp"
#include "precise/wall_level_fixture.hpp"
#include "precise/pipelines_on_demand.hpp"
#include "precise/precise_kernel_bindings.hpp"
#include "precise/wall_step_gpu_check.hpp"
#include "support/scoped_env.hpp"
#include "support/shared_gpu_suite.hpp"

namespace kestrum {
namespace {


// Steps a wall-cell level on the GPU and holds the result against a CPU computation of the same
// step, or against a known outcome such as zero force. The shared pipelines come from one shader
// text to which the two entry points below are appended. A comparison test uploads a level,
// dispatches the floor snapshot and then the step, and only afterwards advances the same level
// object on the CPU. That order matters because the CPU functions change the level in place.
// Buffers are read back by binding number, as raw 32-bit words.
constexpr const char* kTestEntries = R"(
// Per wall-list entry: the status of the cell's non-equilibrium correction.
@group(0) @binding(22) var<storage,read_write> io:array<u32>;
@compute @workgroup_size(128)
fn tNc(@builtin(global_invocation_id) g:vec3u){
  let k=g.x;if(k>=wallCount()){return;}
  let i=wallCell(k);let m=compactMask_mask(i);
  if(m<2u){io[k]=0u;return;}
  let c=coord(i);
  wallGather(c,i,m);
  wallCorrections(c,i,m);
  io[k]=ncStatus;
}

// io: n, then per case a cell, G column by column, s, y and cw; then per case lesScale, waleNu,
// utau and utauSpalding.
fn ioF(k:u32)->f32{return bitcast<f32>(io[k]);}
@compute @workgroup_size(64)
fn tLaw(@builtin(global_invocation_id) g:vec3u){
  let n=io[0];let k=g.x;if(k>=n){return;}
  let b=1u+15u*k;
  let c=vec3i(bitcast<i32>(io[b]),bitcast<i32>(io[b+1u]),bitcast<i32>(io[b+2u]));
  var G:mat3x3<f32>;
  for(var i=0u;i<3u;i++){G[i]=vec3f(ioF(b+3u+3u*i),ioF(b+4u+3u*i),ioF(b+5u+3u*i));}
  let s=ioF(b+12u);let y=ioF(b+13u);
  let o=1u+15u*n+4u*k;
  io[o]=bitcast<u32>(lesScale(c));
  io[o+1u]=bitcast<u32>(waleNu(G,ioF(b+14u)));
  io[o+2u]=bitcast<u32>(utau(s,y));
  io[o+3u]=bitcast<u32>(utauSpalding(s,y,nuLevel()));
}
)";

// les_flat goes into KESTRUM_LES_FLAT before the patching, so the two values build() uses give
// separate shader texts. An empty result means the patching failed, and build() tests for it.
std::string wall_step_text(const char* les_flat = nullptr) {
    ScopedEnv flat("KESTRUM_LES_FLAT", les_flat);
    const auto patched = patch_precise_shader(true, MixingZoneInputs{});
    if (!patched) return {};
    return patched->text + kTestEntries;
}

// Both early returns in build() come before the first module or pipeline is added, so a failed
// patch leaves this set empty and valid() false.
struct WallPipelines {
    test::PipelinesOnDemand pipelines;
    bool valid() const { return !pipelines.empty(); }
};

// Pipelines are shared by the suite, while the buffers in bindings belong to one test. In the
// pipeline names a final E means parity 0 and a final O means ODD is set. An even step leaves its
// populations in binding 2, an odd one in binding 1.
class PreciseWallStepGpu : public test::SharedGpuSuite<PreciseWallStepGpu, WallPipelines> {
public:
    static WallPipelines build(const gpu::Device&) {
        WallPipelines built;
        const std::string text = wall_step_text();
        if (text.empty()) return built;
        const std::string graded_text = wall_step_text("0");
        if (graded_text.empty()) return built;
        test::PipelinesOnDemand& p = built.pipelines;
        const std::size_t module = p.add_module("precise wall step test", text);
        const std::size_t graded = p.add_module("precise wall step test, graded LES", graded_text);
        p.add("stepE", module, "step", {{"QR_PART", 2.0}});
        p.add("stepHrrO", module, "step", {{"ODD", 1.0}, {"COLL", 1.0}, {"HRR_SIGMA_WALL", 0.7}});
        p.add("stepMrtO", module, "step", {{"ODD", 1.0}, {"COLL", 2.0}});
        p.add("stepT2E", module, "step", {{"TUNNEL2", 1.0}, {"P_OUT", 1.0}});
        p.add("stepFastE", module, "step", {{"OUT", 0.0}});
        p.add("stepAccE", module, "step", {{"ACC", 1.0}});
        p.add("snapFloorE", module, "snapFloorQ");
        p.add("snapFloorO", module, "snapFloorQ", {{"ODD", 1.0}});
        p.add("snapWallE", module, "snapWall");
        p.add("tNc", module, "tNc");
        // The law tests use the graded module because they compare lesScale at cells in different
        // places.
        p.add("tLaw", graded, "tLaw");
        p.add("tLawSpalding", graded, "tLaw", {{"SPALDING", 1.0}});
        // Wall functions without the iMEM model: the run's default tuning, then probeMm, logYc and
        // wallP6.
        const std::vector<gpu::ConstantEntry> tuning{{"SPALDING", 1.0}, {"SHARP_K", 0.45}};
        // Takes the list by value and puts the shared tuning in front, so with({{"NO_CAP", 1.0}})
        // gives SPALDING, SHARP_K, NO_CAP. The CPU side has to mirror the tuning through
        // sw.spalding and sw.sharp.k.
        const auto with = [&](std::vector<gpu::ConstantEntry> more) {
            more.insert(more.begin(), tuning.begin(), tuning.end());
            return more;
        };
        p.add("stepLaw", module, "step", with({{"NO_CAP", 1.0}}));
        p.add("stepProbe", module, "step", with({{"NO_CAP", 1.0}, {"Y_FIX", 1.3}}));
        p.add("stepLogYc", module, "step", with({{"NO_CAP", 1.0}, {"LOG_YC", 1.0}}));
        p.add("stepP6", module, "step", with({{"PONSIN", 1.0}, {"PONSIN_OWN", 1.0}, {"YC_OWN", 1.0}, {"PC", 1.0}}));
        return built;
    }

protected:
    // Buffers keyed by shader binding: 0 is the parameter block, 1 and 2 the population copies, 4
    // the correction cache, 11 the packed field, 12 the force entries and 22 the io array of the
    // test entries.
    test::PreciseKernelBindings bindings;

    void put(std::uint32_t binding, const std::vector<std::uint32_t>& words, bool uniform = false) {
        bindings.put(*gpu_, binding, words, uniform);
    }
    std::vector<std::uint32_t> words(std::uint32_t binding) { return bindings.words(*gpu_, binding); }

    // Writes the level's whole starting state again, so results of an earlier dispatch have to be
    // read with words() before the next upload.
    void upload(const WallStepLevel& level) { test::upload_wall_level(bindings, *gpu_, level); }

    // Made at its first dispatch in this process.
    static const gpu::ComputePipeline* pipeline(const std::string& name) { return built_->pipelines.get(gpu_->device, name); }

    // Rounds items up to whole groups of 128, with at least one group: 1080 items give 9 groups,
    // or 1152 invocations. The surplus invocations are why tNc checks its index against
    // wallCount().
    void run(const std::string& name, std::uint32_t items) {
        const gpu::ComputePipeline* p = pipeline(name);
        ASSERT_TRUE(p) << name;
        bindings.run(*gpu_, *p, name, std::max<std::uint32_t>(1, (items + 127) / 128));
    }

    // The GPU side of one step: the floor snapshot, then the wall step.
    void step_on_gpu(const WallStepLevel& level, const std::string& pipeline, bool odd) {
        upload(level);
        // The floor spans dims[0] by dims[2]. A 12 x 10 x 10 level has 120 columns, and at 9 items
        // per column the snapshot gets 1080 items.
        const std::uint32_t columns = level.params.dims[0] * level.params.dims[2];
        run(odd ? "snapFloorO" : "snapFloorE", 9 * columns);
        run(pipeline, std::uint32_t(level.forces.size()));
    }
};

// The pipeline name and the switches describe one configuration twice: odd, coll and tunnel2 must
// agree with the ODD, COLL and TUNNEL2 constants given to that pipeline in build(), or the two
// sides would compute different steps.
struct StepCase {
    const char* name;
    const char* pipeline;
    bool odd;
    std::uint32_t coll;
    bool tunnel2;
    PreciseVec4 test;  // symmetry, floor code, tunnel walls, floor speed
    float sa = 0.0f;   // wall.z
    std::uint32_t face_mode = 0;  // dims.w
};

TEST_F(PreciseWallStepGpu, StepMatchesTheReferenceInEveryBoundaryConfiguration) {
    const std::vector<StepCase> cases{
        {"no floor", "stepE", false, 0, false, {0, 0, 0, 0}},
        {"no-slip floor", "stepE", false, 0, false, {0, 1, 0, 0}},
        {"moving slip floor", "stepE", false, 0, false, {0, 2, 0, 0.04f}},
        {"stationary slip floor", "stepE", false, 0, false, {0, 3, 0, 0}},
        {"symmetry plane", "stepE", false, 0, false, {1, 0, 0, 0}},
        {"symmetry on a slip floor", "stepE", false, 0, false, {1, 3, 0, 0}},
        {"tunnel walls 1", "stepE", false, 0, false, {0, 0, 1, 0}},
        {"tunnel walls 2", "stepE", false, 0, false, {0, 3, 2, 0}},
        {"TUNNEL2 with P_OUT", "stepT2E", false, 0, true, {0, 1, 1, 0}},
        {"HRR, parity 1", "stepHrrO", true, 1, false, {1, 2, 1, 0.04f}},
        {"HRR on a slip floor in a closed tunnel", "stepHrrO", true, 1, false, {0, 3, 1, 0}},
        {"MRT parity 1", "stepMrtO", true, 2, false, {1, 1, 2, 0}},
        {"SA term on a refined level", "stepE", false, 0, false, {0, 3, 0, 0}, 2.0f, 3},
    };
    // Each case gets its own seed, 10 to 22 for the 13 cases, so a case's starting state depends
    // on its place in the list.
    std::uint32_t seed = 10;
    for (const StepCase& k : cases) {
        PreciseParams params = test::default_wall_params({12, 10, 10});
        params.test = k.test;
        params.wall[2] = k.sa;
        params.dims[3] = k.face_mode;
        test::WallLevelSpec spec;
        spec.seed = seed++;
        WallStepLevel level = test::make_wall_level(spec, params);
        WallStepSwitches sw;
        sw.odd = k.odd;
        sw.coll = k.coll;
        sw.tunnel2 = k.tunnel2;
        // stepT2E sets TUNNEL2 and P_OUT together, so one flag drives both switches.
        sw.p_out = k.tunnel2;
        // Must equal the HRR_SIGMA_WALL constant of stepHrrO.
        if (k.coll == 1) sw.hrr_sigma_wall = 0.7f;
        // The GPU goes first: the two calls below advance level itself, and an upload after them
        // would start from the stepped state.
        step_on_gpu(level, k.pipeline, k.odd);
        precise_snap_floor(level, k.odd ? 1 : 0);
        precise_wall_step(level, sw);
        // The population buffers swap roles with parity. An even step passes binding 1 and then 2,
        // an odd step 2 and then 1, so the buffer just written comes second.
        test::expect_wall_step_matches(level, k.odd, k.name, words(k.odd ? 2 : 1), words(k.odd ? 1 : 2), words(11), words(12),
                       words(17));
    }
}

TEST_F(PreciseWallStepGpu, WallFunctionSlipMatchesTheReferenceInEveryWallMode) {
    struct Case {
        const char* name;
        const char* pipeline;
        float mode;
        WallLawSwitches law;
    };
    // Counterpart of the NO_CAP constant. The probe and log_yc variants copy it, whereas p6 starts
    // from the defaults because stepP6 is built without NO_CAP.
    WallLawSwitches uncapped;
    uncapped.no_cap = true;
    WallLawSwitches probe = uncapped;
    probe.y_fix = 1.3f;
    WallLawSwitches log_yc = uncapped;
    log_yc.log_yc = true;
    WallLawSwitches p6;
    p6.ponsin = p6.ponsin_own = p6.yc_own = true;
    const std::vector<Case> cases{
        {"wall mode 1", "stepLaw", 1.0f, uncapped},        {"wall mode 2", "stepLaw", 2.0f, uncapped},
        {"wall mode 5", "stepLaw", 5.0f, uncapped},        {"wall mode 3, Smagorinsky", "stepLaw", 3.0f, uncapped},
        {"probeMm", "stepProbe", 1.0f, probe},             {"logYc", "stepLogYc", 1.0f, log_yc},
        {"wallP6 with SA viscosity", "stepP6", 1.0f, p6},
    };
    std::uint32_t seed = 40;
    for (const Case& k : cases) {
        PreciseParams params = test::default_wall_params({12, 10, 10});
        params.wall[0] = k.mode;
        params.wall[1] = 0.7f;
        params.wall[2] = 2.0f;
        params.model[3] = 3.0f;  // smooth link fractions: wall distances vary
        test::WallLevelSpec spec;
        spec.seed = seed++;
        if (k.mode == 3.0f) {
            // Smagorinsky (WALE and the SA term would hide the damping) with a large constant on a
            // rough state, so the damped constant shows in τ.
            params.model[0] = 0.0f;
            // Overrides the 2.0 set above for the other modes, which would keep the SA term
            // switched on.
            params.wall[2] = 0.0f;
            params.model[2] = 1.0f;
            spec.noise = 0.4f;
        }
        WallStepLevel level = test::make_wall_level(spec, params);
        WallStepSwitches sw;
        // These two values repeat the tuning list in build(), which every pipeline of this test
        // includes.
        sw.spalding = true;
        sw.sharp.k = 0.45f;
        sw.law = k.law;
        step_on_gpu(level, k.pipeline, false);
        precise_snap_floor(level, 0);
        precise_wall_step(level, sw);
        test::expect_wall_step_matches(level, false, k.name, words(1), words(2), words(11), words(12), words(17));
    }
}

TEST_F(PreciseWallStepGpu, CorrectionStatusesMatchTheReference) {
    PreciseParams params = test::default_wall_params({12, 10, 10});
    params.test = {1, 3, 0, 0};
    test::WallLevelSpec spec;
    spec.seed = 3;
    WallStepLevel level = test::make_wall_level(spec, params);
    upload(level);
    // The wall list starts at off2[3] in links: first the number of cells, then one cell index per
    // entry.
    const std::uint32_t n = level.links[level.params.off2[3]];
    // Filled with 99, which is none of the statuses counted below, so an entry the shader fails to
    // write shows up as a mismatch.
    put(22, std::vector<std::uint32_t>(n, 99u));
    run("snapFloorE", 9 * 12 * 10);
    run("tNc", n);
    const std::vector<std::uint32_t> got = words(22);
    precise_snap_floor(level, 0);
    std::map<std::uint32_t, int> seen;
    const WallStepSwitches sw;
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t i = level.links[level.params.off2[3] + 1 + k];
        WallCellState s = precise_wall_gather(level, sw, level.cell(i));
        // A cell without links counts as status 0 and skips the correction, as tNc writes 0 for
        // mask codes below 2. The gather has to come first because the correction works on the
        // state it returns.
        const std::uint32_t status = s.links == 0 ? 0u : precise_nc_correct(level, sw, i, level.mask[i], s, true);
        EXPECT_EQ(got[k], status) << "cell " << i;
        ++seen[status];
    }
    // The level has cells without links, applied corrections, sharp-edge cells.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[4], 0);
}

TEST_F(PreciseWallStepGpu, CachedBasisGivesTheSamePopulationsAsAFreshOne) {
    PreciseParams params = test::default_wall_params({12, 10, 10});
    WallStepLevel level = test::make_wall_level({}, params);
    step_on_gpu(level, "stepE", false);
    const std::vector<std::uint32_t> fresh = words(2);
    const std::vector<std::uint32_t> cache = words(4);
    int ranked = 0;
    // The cache holds 80 words per force record, and the first word is 3 in the records counted
    // here. More than ten are required, so that the second step has cached entries to work from.
    for (std::size_t r = 0; r < level.forces.size(); ++r) ranked += cache[80 * r] == 3u;
    EXPECT_GT(ranked, 10);
    // Only the cache differs between the two runs, since the CPU never advances level here. The
    // populations must then agree bit for bit, with no tolerance.
    level.nc_cache = cache;
    step_on_gpu(level, "stepE", false);
    EXPECT_EQ(words(2), fresh);
}

TEST_F(PreciseWallStepGpu, ForceEntriesWithOutAccAndWithout) {
    PreciseParams params = test::default_wall_params({12, 10, 10});
    test::WallLevelSpec a_spec, b_spec;
    b_spec.seed = 77;
    WallStepLevel a = test::make_wall_level(a_spec, params);
    WallStepLevel b = test::make_wall_level(b_spec, params);
    step_on_gpu(a, "stepE", false);
    const std::vector<std::uint32_t> f1 = words(12);
    step_on_gpu(b, "stepE", false);
    const std::vector<std::uint32_t> f2 = words(12);
    // The second sub-step of a child level, on top of the first one's entries.
    WallStepLevel b_after_a = b;
    // Puts the first run's four force components per record into the second state, giving stepAccE
    // earlier entries to average with.
    for (std::size_t r = 0; r < b.forces.size(); ++r)
        for (int k = 0; k < 4; ++k) b_after_a.forces[r][std::size_t(k)] = std::bit_cast<float>(f1[4 * r + std::size_t(k)]);
    step_on_gpu(b_after_a, "stepAccE", false);
    const std::vector<std::uint32_t> mean = words(12);
    for (std::size_t k = 0; k < mean.size(); ++k) {
        // With ACC the entries end as the mean of both sub-steps: 0.2 and 0.4 should give 0.3,
        // within 1e-6 times 1.3.
        const float expected = 0.5f * (std::bit_cast<float>(f1[k]) + std::bit_cast<float>(f2[k]));
        EXPECT_NEAR(std::bit_cast<float>(mean[k]), expected, 1e-6f * (1.0f + std::fabs(expected))) << k;
    }
    // Without OUT the entries stay as they were.
    step_on_gpu(b_after_a, "stepFastE", false);
    // The upload inside step_on_gpu has put f1 back over the averaged entries, so an exact match
    // shows that this step wrote none of them.
    EXPECT_EQ(words(12), f1);
}

TEST_F(PreciseWallStepGpu, SolidAndSkippedWallListEntries) {
    PreciseParams params = test::default_wall_params({12, 10, 10});
    WallStepLevel level = test::make_wall_level({}, params);
    const Cell3 solid{5, 2, 1};
    const Cell3 skipped{1, 5, 5};
    const std::uint32_t si = level.index(solid), ki = level.index(skipped);
    ASSERT_EQ(level.mask[si], 1u);
    // A mask of 2 or more is a record index plus 2, so mask 7 means record 5. It has to be read
    // before the next line clears the mask.
    const std::uint32_t skipped_record = level.mask[ki] - 2;
    level.mask[ki] = 0;
    // A wall list of just these two cells.
    const std::uint32_t b = level.params.off2[3];
    // Cuts links at the start of the wall list, then appends a count of 2 and the two cell
    // indices.
    level.links.resize(b);
    level.links.insert(level.links.end(), {2u, si, ki, 0xffffffffu});
    // A recognisable pattern in both words of each cell tells an untouched field entry from one
    // written as zero.
    for (PackedField& f : level.field) f.words = {0xabcdabcdu, 0xabcdabcdu};
    step_on_gpu(level, "stepE", false);
    const std::vector<std::uint32_t> field = words(11);
    EXPECT_EQ(field[2 * si], 0u);  // u = 0 and density 1: every half zero
    EXPECT_EQ(field[2 * si + 1], 0u);
    EXPECT_EQ(field[2 * ki], 0xabcdabcdu);
    EXPECT_EQ(field[2 * ki + 1], 0xabcdabcdu);
    // Neither entry may write populations, so the destination still equals the copy that was
    // uploaded.
    EXPECT_EQ(words(2), level.storage.copy(1));
    const std::vector<std::uint32_t> forces = words(12);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(std::bit_cast<float>(forces[4 * skipped_record + std::size_t(k)]), level.forces[skipped_record][std::size_t(k)]);
}

TEST_F(PreciseWallStepGpu, RestingPopulationsAtTheirWeightsGiveNoForce) {
    PreciseParams params = test::default_wall_params({12, 10, 10});
    WallStepLevel level = test::make_wall_level({}, params);
    for (int copy = 0; copy < 2; ++copy)
        for (std::uint32_t& w : level.storage.copy(copy)) w = 0u;  // code 0: f = w_q
    // There are 27 values per record, so k % 27 is the direction: k = 30 is direction 3 of the
    // second record.
    for (std::size_t k = 0; k < level.posts.size(); ++k) level.posts[k] = d3q27_weight(int(k % 27));
    for (PackedField& f : level.previous) f = test::pack_field({0, 0, 0}, 1.0f);
    step_on_gpu(level, "stepE", false);
    const std::vector<std::uint32_t> forces = words(12);
    int body = 0;
    for (std::size_t r = 0; r < level.forces.size(); ++r) {
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(std::bit_cast<float>(forces[4 * r + std::size_t(a)]), 0.0f, 1e-7f) << r;
        // Counts records with a nonzero normal, so that the zero-force check cannot pass on a
        // level with hardly any body cells.
        body += level.normals[r] != 0u;
    }
    EXPECT_GT(body, 20);
}

TEST_F(PreciseWallStepGpu, LesScaleWaleAndWallLawsMatchTheReference) {
    // A child level with graded LES lengths; tau 0.52.
    PreciseParams params = test::default_wall_params({60, 60, 60});
    params.plo[3] = 1.0f;
    params.phi[3] = 1.0f;  // on the floor
    struct Case {
        Cell3 c;
        Gradient3 g;
        float s, y, cw;
    };
    const std::vector<Case> cases{
        {{0, 30, 30}, {{{0.01f, 0, 0}, {0, -0.01f, 0}, {0, 0, 0}}}, 1e-4f, 0.5f, 0.5f},
        {{1, 30, 30}, {{{0.002f, 0.01f, 0}, {0.003f, -0.001f, 0.004f}, {0, 0.002f, -0.001f}}}, 0.05f, 0.5f, 0.5f},
        {{13, 30, 30}, {{{0, 0.01f, 0}, {0, 0, 0}, {0, 0, 0}}}, 0.02f, 2.5f, 0.25f},
        {{30, 0, 30}, {{{0.03f, -0.02f, 0.01f}, {0.01f, 0.02f, -0.03f}, {-0.02f, 0.01f, -0.05f}}}, 0.08f, 0.5f, 0.5f},
        {{30, 30, 46}, {}, 1e-3f, 1.5f, 0.5f},
        {{40, 30, 30}, {}, 0.03f, 0.5f, 0.5f},
    };
    const auto bytes = precise_params_bytes(params);
    std::vector<std::uint32_t> block(bytes.size() / 4);
    std::memcpy(block.data(), bytes.data(), bytes.size());
    // One count word, 15 input words per case, then 4 result words per case. With six cases the
    // results start at word 91 and the array has 115 words.
    std::vector<std::uint32_t> io{std::uint32_t(cases.size())};
    for (const Case& k : cases) {
        for (const int v : k.c) io.push_back(std::uint32_t(v));
        for (const auto& column : k.g)
            for (const float v : column) io.push_back(std::bit_cast<std::uint32_t>(v));
        for (const float v : {k.s, k.y, k.cw}) io.push_back(std::bit_cast<std::uint32_t>(v));
    }
    io.resize(io.size() + 4 * cases.size());
    // Viscosity from tau: (0.52 - 0.5) / 3, about 0.00667.
    const float nu = 0.02f / 3.0f;
    for (const bool spalding : {false, true}) {
        // Both passes start from the same inputs with only bindings 0 and 22 filled, so no results
        // carry over from the first law to the second.
        bindings.buffers.clear();
        put(0, block, true);
        put(22, io);
        const gpu::ComputePipeline* law = pipeline(spalding ? "tLawSpalding" : "tLaw");
        ASSERT_TRUE(law);
        // Dispatched directly with one group, because tLaw has groups of 64 and run() divides by
        // 128. One group covers the six cases.
        bindings.run(*gpu_, *law, "tLaw", 1);
        const std::vector<std::uint32_t> out = words(22);
        for (std::size_t k = 0; k < cases.size(); ++k) {
            // Result j of case k: for k = 2 and j = 1 this reads word 1 + 90 + 8 + 1 = 100.
            const auto at = [&](std::size_t j) { return std::bit_cast<float>(out[1 + 15 * cases.size() + 4 * k + j]); };
            const Case& c = cases[k];
            EXPECT_NEAR(at(0), precise_les_scale(params, c.c, false), 1e-6f) << k;
            const float wale = precise_wale_nu(c.g, c.cw);
            // The added 1e-12 keeps the bound above zero if wale is 0, where a purely relative
            // bound would demand an exact match.
            EXPECT_NEAR(at(1), wale, 1e-4f * wale + 1e-12f) << k;
            const float t = precise_utau(c.s, c.y, nu, spalding);
            EXPECT_NEAR(at(2), t, 1e-5f * t) << k << (spalding ? " Spalding" : " two-layer");
            // The Spalding result is checked in both passes, because tLaw calls utauSpalding
            // directly whatever SPALDING is set to.
            const float ts = precise_utau_spalding(c.s, c.y, nu);
            EXPECT_NEAR(at(3), ts, 1e-5f * ts) << k;
        }
    }
}

}  // namespace
}  // namespace kestrum
