// The bulk kernel and the force reduction of the A/B text on the GPU against the CPU reference.
// The text is taken whole, entry points still being written elsewhere cut off; a few small test
// entry points are appended with their buffer at binding 22, which the solver's layout leaves free.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/binary16.hpp"
#include "core/lattice_directions.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "precise/precise_kernel_bindings.hpp"
#include "lbm/pop_f32.hpp"
#include "precise/ab_storage_reference.hpp"
#include "precise/patch_precise_shader.hpp"
#include "precise/precise_reduce2_wgsl.hpp"
#include "precise/precise_step_reference.hpp"
#include "precise/precise_wall_tables.hpp"
#include "support/scoped_env.hpp"
#include "support/shared_gpu_suite.hpp"

namespace kestrum {
namespace {

// The gradient from the workgroup's shared velocities and from the field, per work item of the
// brick enumeration: io[3t .. 3t+2] the largest difference of each column, io[last] written when a
// cell has all six axis neighbours in its workgroup.
constexpr const char* kTestEntries = R"(
@group(0) @binding(22) var<storage,read_write> io:array<u32>;
@compute @workgroup_size(WGB)
fn tGradSh(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let t=gid.x+gid.y*nwg.x*WGB;
  let c=brickCell(t);
  let live=(t>>6u)<brickCount()&&inBox(c);
  var v=vec3f(0.0);
  if(live){v=previous(cellIdx(c)).xyz;}
  bulkVel[t&(WGB-1u)]=v;
  workgroupBarrier();
  if(!live){return;}
  let a=velGradSh(c,t);let b=velGrad(c);
  var inside=1u;
  for(var k=0u;k<3u;k++){
    let e=vec3i(i32(k==0u),i32(k==1u),i32(k==2u));
    for(var s=-1;s<=1;s+=2){
      let n=c+s*e;
      if(!inBox(n)){inside=0u;continue;}
      let pb=pbrick(n);
      if(((64u*pb.x+pb.y)&~(WGB-1u))!=(t&~(WGB-1u))){inside=0u;}
    }
    let d=abs(a[k]-b[k]);
    io[4u*t+k]=bitcast<u32>(max(d.x,max(d.y,d.z)));
  }
  io[4u*t+3u]=1u+inside;
}

// io: n, then the speed per case; then u_tau at height 0.5 per case.
@compute @workgroup_size(64)
fn tUtau(@builtin(global_invocation_id) g:vec3u){
  let n=io[0];let k=g.x;if(k>=n){return;}
  io[1u+n+k]=bitcast<u32>(utau(bitcast<f32>(io[1u+k]),0.5));
}

// io: u, rho; then the velocity after the floor friction of the floor cell (1, 0, 0) and the
// change of population 1 (+x).
@compute @workgroup_size(1)
fn tFloor(){
  rhoC=bitcast<f32>(io[3]);
  let u=floorFriction(vec3i(1,0,0),vec3f(bitcast<f32>(io[0]),bitcast<f32>(io[1]),bitcast<f32>(io[2])));
  io[4]=bitcast<u32>(u.x);io[5]=bitcast<u32>(u.y);io[6]=bitcast<u32>(u.z);io[7]=bitcast<u32>(fc[1]);
}

// io: n, then per case the cell, rho, diag, cross; then tau per case with the gradient of the cell.
@compute @workgroup_size(64)
fn tTau(@builtin(global_invocation_id) g:vec3u){
  let n=io[0];let k=g.x;if(k>=n){return;}
  let b=1u+10u*k;
  let c=vec3i(bitcast<i32>(io[b]),bitcast<i32>(io[b+1u]),bitcast<i32>(io[b+2u]));
  let pn=PiNeq(vec3f(bitcast<f32>(io[b+4u]),bitcast<f32>(io[b+5u]),bitcast<f32>(io[b+6u])),vec3f(bitcast<f32>(io[b+7u]),bitcast<f32>(io[b+8u]),bitcast<f32>(io[b+9u])));
  var G=mat3x3<f32>();
  if(gradOn()){G=velGrad(c);}
  io[1u+10u*n+k]=bitcast<u32>(eddyTau(c,cellIdx(c),bitcast<f32>(io[b+3u]),pn,G,1.0));
}

// io: n, then per case the gradient column by column and C_w; then one viscosity per case.
@compute @workgroup_size(64)
fn tWale(@builtin(global_invocation_id) g:vec3u){
  let n=io[0];let k=g.x;if(k>=n){return;}
  let b=1u+10u*k;
  var G:mat3x3<f32>;
  for(var c=0u;c<3u;c++){G[c]=vec3f(bitcast<f32>(io[b+3u*c]),bitcast<f32>(io[b+3u*c+1u]),bitcast<f32>(io[b+3u*c+2u]));}
  io[1u+10u*n+k]=bitcast<u32>(waleNu(G,bitcast<f32>(io[b+9u])));
}
)";

// The text with the WALE switch on, as a default run has it: the floor's Cf² becomes model.z².
std::string test_text() {
    ScopedEnv wale("KESTRUM_WALE", "1");
    const auto patched = patch_precise_shader(true, MixingZoneInputs{});
    if (!patched) return {};
    return patched->text + kTestEntries;
}

struct BulkVariant {
    std::uint32_t coll;
    bool shared;
    std::uint32_t wgb;
};
constexpr std::array<BulkVariant, 6> kBulkVariants{{
    {0, false, 64}, {0, true, 256}, {1, true, 64}, {1, false, 256}, {2, true, 256}, {2, false, 64},
}};

std::string face_name(std::uint32_t coll, int parity) {
    return "faceK c" + std::to_string(coll) + " p" + std::to_string(parity);
}

std::string bulk_name(const BulkVariant& v, int parity) {
    return "bulk c" + std::to_string(v.coll) + (v.shared ? " sh" : "") + " w" + std::to_string(v.wgb) + " p" +
           std::to_string(parity);
}

std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }
float float_of(std::uint32_t w) { return std::bit_cast<float>(w); }

std::vector<std::uint32_t> params_words(const PreciseParams& params) {
    const auto bytes = precise_params_bytes(params);
    std::vector<std::uint32_t> w(kPreciseParamsBytes / 4);
    std::memcpy(w.data(), bytes.data(), bytes.size());
    return w;
}

// ---- The test level ------------------------------------------------------------------------------

// 16 × 10 × 10 with a solid block on the floor and against the symmetry plane, the wall cells
// around it numbered in index order; a slip floor and the symmetry plane.
struct TestLevel {
    Cell3 dims{16, 10, 10};
    std::vector<std::uint32_t> mask;
    std::vector<std::uint32_t> links;
    std::vector<std::uint32_t> face_list;  // face cells, then solid cells
    std::uint32_t wall_cells = 0;
    PreciseParams params;

    int idx(const Cell3& c) const { return c[0] + dims[0] * (c[1] + dims[1] * c[2]); }
    bool inside(const Cell3& c) const {
        for (int a = 0; a < 3; ++a)
            if (c[a] < 0 || c[a] >= dims[a]) return false;
        return true;
    }
    std::size_t cells() const { return std::size_t(dims[0] * dims[1] * dims[2]); }

    explicit TestLevel(std::uint32_t face_mode, bool wale) {
        mask.assign(cells(), 0u);
        for (int z = 0; z < 3; ++z)
            for (int y = 0; y < 4; ++y)
                for (int x = 6; x < 10; ++x) mask[std::size_t(idx({x, y, z}))] = 1;
        std::uint32_t record = 0;
        for (std::size_t i = 0; i < cells(); ++i) {
            if (mask[i] == 1) continue;
            const Cell3 c{int(i) % dims[0], (int(i) / dims[0]) % dims[1], int(i) / (dims[0] * dims[1])};
            for (int q = 1; q < 27; ++q) {
                const auto& e = D3q27Directions[std::size_t(q)];
                const Cell3 s{c[0] - e[0], c[1] - e[1], c[2] - e[2]};
                if (inside(s) && mask[std::size_t(idx(s))] == 1) {
                    mask[i] = 2 + record++;
                    break;
                }
            }
        }
        const GridDims g{std::uint32_t(dims[0]), std::uint32_t(dims[1]), std::uint32_t(dims[2])};
        const PreciseCellLists lists = precise_cell_lists(mask, g, true);
        links = pack_precise_links({}, lists, mask);
        face_list = lists.face;
        face_list.insert(face_list.end(), lists.solid.begin(), lists.solid.end());
        wall_cells = record;
        params.dims = {g.nx, g.ny, g.nz, face_mode};
        params.fluid = {0.05f, 0.53f, 0.0f, 6.0f};
        params.body = {0.0f, 0.0f, 0.0f, 3.0f};
        params.test = {1.0f, 3.0f, 0.0f, 0.0f};
        params.model = {wale ? 1.0f : 0.0f, 0.0f, 0.05f, 3.0f};
        params.wall = {1.0f, 0.5f, 2.0f, 0.0f};
        params.off2 = {0, 0, 0, precise_list_start(0)};
    }
};

PreciseKernelConstants text_constants(const TestLevel& level) {
    PreciseKernelConstants k;
    k.wale_floor_cs2 = level.params.model[2] * level.params.model[2];
    return k;
}

// Random codes in both copies (small deviations, a flow along +x), a random previous field and
// random SA eddy viscosities.
struct RandomState {
    std::vector<std::uint32_t> a, b, field0, field1, wlm;
    std::vector<float> floor_posts;
    // The boundary posts: 27 floats per wall record, then the floor block.
    std::vector<std::uint32_t> posts(std::uint32_t wall_cells) const {
        std::vector<std::uint32_t> w(27 * std::size_t(wall_cells), 0u);
        for (const float f : floor_posts) w.push_back(std::bit_cast<std::uint32_t>(f));
        return w;
    }
};

RandomState random_state(const TestLevel& level, std::size_t words, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> code(-60.0f, 60.0f), vel(-0.04f, 0.04f), dens(-0.02f, 0.02f), nut(0.0f, 0.004f);
    RandomState s;
    for (auto* copy : {&s.a, &s.b}) {
        copy->resize(words);
        for (std::size_t k = 0; k < words; ++k) {
            const std::uint32_t q0 = std::uint32_t(2 * ((k / 64) % 14));
            std::array<std::uint32_t, 2> h{};
            for (std::uint32_t half = 0; half < 2; ++half) {
                const int ex = D3q27Directions[std::min<std::size_t>(q0 + half, 26)][0];
                h[half] = float_to_half_bits(code(rng) + 40.0f * float(ex));
            }
            (*copy)[k] = h[0] | (h[1] << 16);
        }
    }
    for (auto* f : {&s.field0, &s.field1}) {
        for (std::size_t i = 0; i < level.cells(); ++i) {
            const PackedField p = pack_precise_field({0.05f + vel(rng), vel(rng), vel(rng)}, 1.0f + dens(rng));
            f->insert(f->end(), {p.words[0], p.words[1]});
        }
    }
    for (int column = 0; column < level.dims[0] * level.dims[2]; ++column)
        for (int q = 0; q < 27; ++q) s.floor_posts.push_back(d3q27_weight(q) + code(rng) / 32768.0f);
    for (std::size_t i = 0; i < (level.cells() + 1) / 2; ++i) {
        s.wlm.push_back(std::uint32_t(float_to_half_bits(nut(rng))) | (std::uint32_t(float_to_half_bits(nut(rng))) << 16));
    }
    return s;
}

std::uint32_t brick_items(const Cell3& dims) {
    std::uint32_t n = 64;
    for (int a = 0; a < 3; ++a) n *= std::uint32_t(dims[a] + 5) / 4;
    return n;
}

struct ReductionLevel {
    std::vector<PackedField> field;
    std::vector<std::uint32_t> mask;
    std::vector<std::array<float, 4>> forces;
};

struct LeanPipelines {
    std::map<std::string, gpu::ComputePipeline> by_name;
    bool valid() const { return by_name.size() == 2 * kBulkVariants.size() + 12 + 6 + 2; }
};

class PreciseLeanGpu : public test::SharedGpuSuite<PreciseLeanGpu, LeanPipelines> {
public:
    static LeanPipelines build(const gpu::Device& device) {
        LeanPipelines built;
        const std::string text = test_text();
        if (text.empty()) return built;
        const gpu::ShaderModule module = create_population_shader_module(device, {"precise lean test", text});
        const auto add = [&](const std::string& name, const gpu::ShaderModule& m, const char* entry,
                             std::vector<gpu::ConstantEntry> constants) {
            gpu::ComputePipelineDescriptor d;
            d.label = name;
            d.module = m;
            d.entry_point = entry;
            d.constants = std::move(constants);
            built.by_name[name] = device.create_compute_pipeline(d);
        };
        for (const BulkVariant& v : kBulkVariants) {
            for (const int parity : {0, 1}) {
                add(bulk_name(v, parity), module, "bulk",
                    {{"COLL", double(v.coll)}, {"HRR_SHARED", v.shared ? 1.0 : 0.0}, {"WGB", double(v.wgb)},
                     {"ODD", double(parity)}});
            }
        }
        // The floor's wall law: Spalding's with the HRR pipelines, the two-layer law with the others.
        for (const std::uint32_t coll : {0u, 1u, 2u}) {
            for (const int parity : {0, 1}) {
                add(face_name(coll, parity), module, "faceK",
                    {{"COLL", double(coll)}, {"ODD", double(parity)}, {"SPALDING", coll == 1 ? 1.0 : 0.0}});
            }
        }
        add("faceK pout", module, "faceK", {{"COLL", 1.0}, {"P_OUT", 1.0}});
        add("faceK tunnel2", module, "faceK", {{"COLL", 1.0}, {"TUNNEL2", 1.0}});
        std::string no_collision = text;
        no_collision.replace(no_collision.find("const BULK_DIAG=0u;"), 19, "const BULK_DIAG=2u;");
        add("bulk diag 2", create_population_shader_module(device, {"precise lean diag test", no_collision}), "bulk",
            {{"COLL", 1.0}});
        add("bulk bkd", module, "bulk", {{"BKD", 1.0}, {"COLL", 1.0}});
        add("bulk nofout", module, "bulk", {{"FOUT", 0.0}, {"COLL", 1.0}});
        add("wale", module, "tWale", {});
        add("tau", module, "tTau", {});
        add("utau", module, "tUtau", {});
        add("utau spalding", module, "tUtau", {{"SPALDING", 1.0}});
        add("floor", module, "tFloor", {});
        add("grad sh 64", module, "tGradSh", {{"WGB", 64.0}});
        add("grad sh 256", module, "tGradSh", {{"WGB", 256.0}});
        add("reduceB", module, "reduceB", {});
        const gpu::ShaderModule reduce2 = device.create_shader_module({"precise reduce2 test", std::string(kPreciseReduce2Text)});
        add("reduce2", reduce2, "main", {});
        return built;
    }

protected:
    test::PreciseKernelBindings bindings;
    std::map<std::uint32_t, gpu::Buffer>& buffers = bindings.buffers;

    gpu::Buffer make(const std::vector<std::uint32_t>& words, bool uniform = false) {
        return test::PreciseKernelBindings::make(*gpu_, words, uniform);
    }
    void put(std::uint32_t binding, const std::vector<std::uint32_t>& words, bool uniform = false) {
        buffers[binding] = make(words, uniform);
    }

    // The level's buffers for a pass of parity 0: the uniforms, sA (the read copy) and sB, field
    // and previous field, mask, links, boundary posts and SA viscosities.
    void bind_level(const TestLevel& level, const RandomState& s, const std::vector<std::uint32_t>& read_copy) {
        put(0, params_words(level.params), true);
        put(1, read_copy);
        put(2, s.b);
        put(11, s.field0);
        put(14, precise_compact_mask(level.mask));
        put(15, level.links);
        put(16, s.field1);
        put(17, s.posts(level.wall_cells));
        put(20, s.wlm);
    }

    void run(const std::string& name, std::uint32_t groups) {
        bindings.run(*gpu_, built_->by_name.at(name), name, groups);
    }

    std::vector<std::uint32_t> words(std::uint32_t binding) { return bindings.words(*gpu_, binding); }
    // One face pass of parity 0 over the test level with side mode `side_mode`; the read copy holds
    // NaN codes when `nan_copy` is set, so a cell that pulls anything gets a NaN density.
    void face_pass(const TestLevel& level, const RandomState& s, const std::string& pipeline, bool nan_copy) {
        bind_level(level, s, nan_copy ? std::vector<std::uint32_t>(s.a.size(), 0x7e007e00u) : s.a);
        run(pipeline, std::uint32_t(level.face_list.size() + 127) / 128);
    }
    std::array<float, 4> field_at(const TestLevel& level, const Cell3& c) {
        const std::vector<std::uint32_t> f = words(11);
        const std::size_t i = std::size_t(level.idx(c));
        return unpack_precise_field(PackedField{{f[2 * i], f[2 * i + 1]}});
    }
    // reduceB over a level, its summary read back (with one spare group filled with a pattern that
    // must survive), then REDUCE2 over exactly the level's groups.
    struct Result {
        std::vector<float> summary;
        std::vector<std::uint32_t> spare;
        std::array<float, 8> values{};
    };
    Result reduce(const ReductionLevel& level) {
        const auto n = std::uint32_t(level.field.size());
        PreciseParams params;
        params.dims = {n, 1, 1, 0};
        put(0, params_words(params), true);
        std::vector<std::uint32_t> fw;
        for (const PackedField& f : level.field) fw.insert(fw.end(), {f.words[0], f.words[1]});
        put(11, fw);
        std::vector<std::uint32_t> forces;
        for (const auto& f : level.forces)
            for (const float v : f) forces.push_back(bits_of(v));
        put(12, forces);
        put(14, precise_compact_mask(level.mask));
        const std::uint32_t groups = (n + 127) / 128;
        put(13, std::vector<std::uint32_t>(8 * std::size_t(groups + 1), 0xdeadbeefu));
        const std::uint32_t workgroups = (groups + 3) / 4;
        run("reduceB", workgroups);
        const std::vector<std::uint32_t> all = words(13);
        Result r;
        for (std::size_t k = 0; k < 8 * std::size_t(groups); ++k) r.summary.push_back(float_of(all[k]));
        r.spare.assign(all.begin() + 8 * std::ptrdiff_t(groups), all.end());
        put(0, std::vector<std::uint32_t>(all.begin(), all.begin() + 8 * std::ptrdiff_t(groups)));
        put(1, std::vector<std::uint32_t>(8, 0u));
        run("reduce2", 1);
        const std::vector<std::uint32_t> out = words(1);
        for (std::size_t k = 0; k < 8; ++k) r.values[k] = float_of(out[k]);
        return r;
    }
};



std::vector<std::uint32_t> field_words(const std::vector<PackedField>& f) {
    std::vector<std::uint32_t> w;
    for (const PackedField& p : f) w.insert(w.end(), {p.words[0], p.words[1]});
    return w;
}
std::vector<PackedField> packed_fields(const std::vector<std::uint32_t>& w, std::size_t n) {
    std::vector<PackedField> f(n);
    for (std::size_t i = 0; i < n; ++i) f[i].words = {w[2 * i], w[2 * i + 1]};
    return f;
}

// A half as an ordered integer, so that neighbouring values differ by one (both zeros at 0).
int ordered_half(std::uint32_t h) { return (h & 0x8000u) ? -int(h & 0x7fffu) : int(h); }

// The number of halves that differ by more than one binary16 step, with the first few reported.
// With `codes`, population codes within 4 ulp of 1.0 scaled by 32768 also agree: a code near zero
// holds the 32-bit rounding of a population near its weight, which no half step can resolve.
int halves_apart(const std::vector<std::uint32_t>& got, const std::vector<std::uint32_t>& want, const std::string& what,
                 bool codes = true) {
    constexpr float kCodeUlps = 4.0f * 0x1p-24f * 32768.0f;
    int bad = 0;
    for (std::size_t k = 0; k < std::min(got.size(), want.size()); ++k) {
        for (const int sh : {0, 16}) {
            const auto hg = std::uint16_t((got[k] >> sh) & 0xffffu), hw = std::uint16_t((want[k] >> sh) & 0xffffu);
            if (std::abs(ordered_half(hg) - ordered_half(hw)) <= 1) continue;
            if (codes && std::fabs(half_bits_to_float(hg) - half_bits_to_float(hw)) <= kCodeUlps) continue;
            if (++bad <= 5) {
                ADD_FAILURE() << what << " word " << k << " half " << sh / 16 << ": 0x" << std::hex << hg << " against 0x" << hw;
            }
        }
    }
    return bad;
}

// ---- Bulk ----------------------------------------------------------------------------------------

// Side modes: 0 open, 1 closed (frictionless top and z faces), 2 frictionless z faces only.
struct BulkCase {
    BulkVariant variant;
    std::uint32_t face_mode;
    bool wale;
    float side_mode;
};
const std::array<BulkCase, 8> kLevelStepCases{{
    {kBulkVariants[0], 0, true, 0.0f},
    {kBulkVariants[1], 3, false, 1.0f},
    {kBulkVariants[2], 0, true, 2.0f},
    {kBulkVariants[3], 3, true, 0.0f},
    {kBulkVariants[4], 0, false, 1.0f},
    {kBulkVariants[5], 3, true, 2.0f},
    {kBulkVariants[2], 3, false, 0.0f},
    {kBulkVariants[5], 0, false, 1.0f},
}};

// Three steps, parities 0, 1, 0, each from the GPU's own state, the bulk and the face kernel: every
// word of both copies and both field buffers as the reference leaves them, to one binary16 step.
// Cells neither kernel owns (halo, walls) and work items past the last brick or the face list must
// leave their words as they were, which the comparison of the whole buffers checks.
TEST_F(PreciseLeanGpu, ThreeStepsOfBulkAndFaceMatchTheReference) {
    for (const BulkCase& bc : kLevelStepCases) {
        SCOPED_TRACE(bulk_name(bc.variant, 0) + " face mode " + std::to_string(bc.face_mode) + (bc.wale ? " WALE" : "") +
                     " side mode " + std::to_string(bc.side_mode));
        TestLevel level(bc.face_mode, bc.wale);
        level.params.test[2] = bc.side_mode;
        AbLevelReference pops(level.dims, level.mask, true);
        const std::size_t words_per_copy = pops.copy(0).size();
        const RandomState s = random_state(level, words_per_copy, 107 + bc.variant.coll);
        put(0, params_words(level.params), true);
        put(1, s.a);
        put(2, s.b);
        put(14, precise_compact_mask(level.mask));
        put(15, level.links);
        put(17, s.posts(level.wall_cells));
        put(20, s.wlm);
        std::array<gpu::Buffer, 2> fields{make(s.field0), make(s.field1)};
        const std::uint32_t face_groups = std::uint32_t(level.face_list.size() + 127) / 128 + 1;
        const std::uint32_t groups = (brick_items(level.dims) + bc.variant.wgb - 1) / bc.variant.wgb + 1;
        PreciseKernelConstants k = text_constants(level);
        k.coll = bc.variant.coll;
        for (int step = 0; step < 3; ++step) {
            const int parity = step % 2;
            buffers[11] = fields[std::size_t(parity)];
            buffers[16] = fields[std::size_t(1 - parity)];
            pops.copy(0) = words(1);
            pops.copy(1) = words(2);
            PreciseLevelState state;
            state.params = level.params;
            state.mask = level.mask;
            state.field = packed_fields(words(11), level.cells());
            state.previous = packed_fields(words(16), level.cells());
            state.wlm = s.wlm;
            state.floor_posts = s.floor_posts;
            const std::vector<std::uint32_t> previous_before = words(16);
            bulk_step_reference(pops, parity, state, k);
            face_step_reference(pops, parity, state, level.face_list, k, k.coll == 1);
            run(bulk_name(bc.variant, parity), groups);
            run(face_name(k.coll, parity), face_groups);
            const std::string at = "step " + std::to_string(step);
            EXPECT_EQ(halves_apart(words(1), pops.copy(0), at + " sA"), 0);
            EXPECT_EQ(halves_apart(words(2), pops.copy(1), at + " sB"), 0);
            EXPECT_EQ(halves_apart(words(11), field_words(state.field), at + " field", false), 0);
            EXPECT_EQ(words(16), previous_before) << at;
        }
    }
}

// The reference itself moves bulk cells: a state that the kernels would leave unchanged would make
// the comparison above empty.
TEST(PreciseBulkReference, StepsEveryBulkCellAndNothingElse) {
    const TestLevel level(0, true);
    AbLevelReference pops(level.dims, level.mask, true);
    const RandomState s = random_state(level, pops.copy(0).size(), 5);
    pops.copy(0) = s.a;
    pops.copy(1) = s.b;
    PreciseLevelState state{level.params, level.mask, packed_fields(s.field1, level.cells()),
                            packed_fields(s.field0, level.cells()), s.wlm, {}};
    bulk_step_reference(pops, 0, state, text_constants(level));
    int changed = 0, bulk = 0;
    for (int z = 0; z < level.dims[2]; ++z)
        for (int y = 0; y < level.dims[1]; ++y)
            for (int x = 0; x < level.dims[0]; ++x) {
                const Cell3 c{x, y, z};
                const bool stepped = state.field[std::size_t(level.idx(c))] != packed_fields(s.field0, level.cells())[std::size_t(level.idx(c))];
                const bool is_bulk = precise_bulk_cell(state, c);
                bulk += is_bulk;
                changed += stepped;
                EXPECT_EQ(stepped, is_bulk) << x << " " << y << " " << z;
            }
    // 14 × 8 × 8 interior cells less the solid block's interior part and its wall shell.
    EXPECT_GT(bulk, 600);
    EXPECT_EQ(changed, bulk);
}

// BKD 1 stores nothing; FOUT false writes the populations but leaves the field of bulk cells.
TEST_F(PreciseLeanGpu, TimingVariantStoresNothingAndFieldOffKeepsTheField) {
    const TestLevel level(0, false);
    AbLevelReference pops(level.dims, level.mask, true);
    const RandomState s = random_state(level, pops.copy(0).size(), 11);
    struct Case {
        const char* pipeline;
        bool populations_written;
    };
    for (const Case& c : {Case{"bulk bkd", false}, Case{"bulk nofout", true}}) {
        bind_level(level, s, s.a);
        run(c.pipeline, (brick_items(level.dims) + 127) / 128);
        EXPECT_EQ(words(1), s.a) << c.pipeline;
        EXPECT_EQ(words(2) != s.b, c.populations_written) << c.pipeline;
        EXPECT_EQ(words(11), s.field0) << c.pipeline;
    }
}

// BULK_DIAG 2 streams without collision: on a refined level (no sponge) every bulk cell stores
// what it pulled, the code of its upstream neighbour.
TEST_F(PreciseLeanGpu, DiagnosticVariantWithoutCollisionOnlyStreams) {
    const TestLevel level(3, false);
    AbLevelReference pops(level.dims, level.mask, true);
    const RandomState s = random_state(level, pops.copy(0).size(), 17);
    bind_level(level, s, s.a);
    run("bulk diag 2", (brick_items(level.dims) + 127) / 128);
    pops.copy(0) = s.a;
    pops.copy(1) = words(2);
    PreciseLevelState state{level.params, level.mask, {}, {}, {}, {}};
    int cells = 0;
    for (int z = 1; z < level.dims[2] - 1; ++z)
        for (int y = 1; y < level.dims[1] - 1; ++y)
            for (int x = 1; x < level.dims[0] - 1; ++x) {
                if (!precise_bulk_cell(state, {x, y, z})) continue;
                ++cells;
                for (int q = 0; q < 27; ++q) {
                    const auto& e = D3q27Directions[std::size_t(q)];
                    EXPECT_EQ(pops.get(1, q, {x, y, z}), pops.get(0, q, {x - e[0], y - e[1], z - e[2]})) << x << y << z << " q " << q;
                }
            }
    EXPECT_GT(cells, 600);
}

// With HRR_SHARED, a cell whose six axis neighbours lie in its workgroup gets exactly the field's
// gradient; the others fall back to the field, so every cell matches.
TEST_F(PreciseLeanGpu, SharedGradientEqualsTheFieldGradient) {
    const TestLevel level(0, false);
    const RandomState s = random_state(level, 16, 13);
    for (const std::uint32_t wgb : {64u, 256u}) {
        const std::uint32_t items = brick_items(level.dims);
        put(0, params_words(level.params), true);
        put(16, s.field1);
        put(22, std::vector<std::uint32_t>(4 * std::size_t(items), 0u));
        run("grad sh " + std::to_string(wgb), (items + wgb - 1) / wgb);
        const std::vector<std::uint32_t> out = words(22);
        int shared_cells = 0, cells = 0;
        for (std::uint32_t t = 0; t < items; ++t) {
            if (out[4 * t + 3] == 0) continue;
            ++cells;
            shared_cells += out[4 * t + 3] == 2;
            for (int k = 0; k < 3; ++k) EXPECT_EQ(float_of(out[4 * t + std::uint32_t(k)]), 0.0f) << "item " << t << " wgb " << wgb;
        }
        EXPECT_EQ(cells, 1600);
        EXPECT_GT(shared_cells, 100) << wgb;
    }
}

// WALE against the reference over random gradients of the sizes a flow gives, and two by hand: a
// pure rotation has S = 0 and gives C_w² b^1.5 / (1e-30^2.5 + b^1.25) with b from G² = −ω² on the
// rotation plane; a pure shear G = [[0, γ], [0, 0]] has G² = 0, so b = 1e-30 and ν ≈ 0.
TEST_F(PreciseLeanGpu, WaleViscosityMatchesTheReference) {
    std::mt19937 rng(120);
    std::uniform_real_distribution<float> grad(-0.03f, 0.03f);
    std::vector<Gradient3> gs;
    for (int k = 0; k < 200; ++k) {
        Gradient3 g{};
        for (auto& col : g)
            for (float& v : col) v = grad(rng);
        gs.push_back(g);
    }
    Gradient3 shear{};
    shear[1][0] = 0.02f;  // ∂u_x/∂y
    gs.push_back(shear);
    std::vector<std::uint32_t> io{std::uint32_t(gs.size())};
    for (const Gradient3& g : gs) {
        for (const auto& col : g)
            for (const float v : col) io.push_back(bits_of(v));
        io.push_back(bits_of(0.5f));
    }
    io.resize(io.size() + gs.size());
    put(22, io);
    run("wale", std::uint32_t(gs.size() + 63) / 64);
    const std::vector<std::uint32_t> out = words(22);
    for (std::size_t k = 0; k < gs.size(); ++k) {
        const float want = precise_wale_nu(gs[k], 0.5f);
        EXPECT_NEAR(float_of(out[1 + 10 * gs.size() + k]), want, 1e-5f * want + 1e-12f) << k;
    }
    EXPECT_LT(precise_wale_nu(shear, 0.5f), 1e-12f);
}

// The relaxation time of random cells of the test level with WALE on and off, the SA viscosity and
// stresses of the sizes a flow gives.
TEST_F(PreciseLeanGpu, EddyTauMatchesTheReference) {
    std::mt19937 rng(121);
    std::uniform_real_distribution<float> stress(-2e-2f, 2e-2f), dens(0.95f, 1.05f);
    std::uniform_int_distribution<int> cx(0, 15), cy(0, 9);
    for (const bool wale : {false, true}) {
        const TestLevel level(0, wale);
        const RandomState s = random_state(level, 16, 31);
        PreciseLevelState state{level.params, level.mask, packed_fields(s.field1, level.cells()), {}, s.wlm, {}};
        struct Sample {
            Cell3 c;
            float rho;
            StressMoments m;
        };
        std::vector<Sample> samples;
        std::vector<std::uint32_t> io{300};
        for (int k = 0; k < 300; ++k) {
            Sample x{{cx(rng), cy(rng), cy(rng)}, dens(rng), {{stress(rng), stress(rng), stress(rng)}, {stress(rng), stress(rng), stress(rng)}}};
            samples.push_back(x);
            io.insert(io.end(), {std::uint32_t(x.c[0]), std::uint32_t(x.c[1]), std::uint32_t(x.c[2]), bits_of(x.rho)});
            for (const float v : x.m.diag) io.push_back(bits_of(v));
            for (const float v : x.m.cross) io.push_back(bits_of(v));
        }
        io.resize(io.size() + samples.size());
        put(0, params_words(level.params), true);
        put(16, s.field1);
        put(20, s.wlm);
        put(22, io);
        run("tau", 5);
        const std::vector<std::uint32_t> out = words(22);
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const Sample& x = samples[k];
            const float want = precise_eddy_tau(state, x.c, x.rho, x.m, previous_velocity_gradient(state, x.c), text_constants(level));
            EXPECT_NEAR(float_of(out[1 + 10 * samples.size() + k]), want, 1e-6f) << k << " wale " << wale;
        }
    }
}

// The floor's friction velocity at height 0.5, expected values from the laws solved in double
// precision by hand: the viscous sublayer below y+ = 11, the ten-step log-law iterate, and
// Spalding's law to convergence.
TEST_F(PreciseLeanGpu, FloorWallLawsGiveTheFrictionVelocity) {
    struct Case {
        float tau0;
        float speed;
        float two_layer;
        float spalding;
    };
    const std::vector<Case> cases{
        {0.5003f, 0.5f, 0.0288579f, 0.0289973f},
        {0.5003f, 0.1f, 0.0071774f, 0.0074231f},
        {0.53f, 0.1f, 0.0447214f, 0.0447634f},  // y+ = 2.24: laminar, u_tau = sqrt(nu s / y)
    };
    for (const Case& c : cases) {
        PreciseParams params;
        params.fluid = {0.05f, c.tau0, 0.0f, 6.0f};
        put(0, params_words(params), true);
        for (const bool spalding : {false, true}) {
            put(22, {1u, bits_of(c.speed), 0u});
            run(spalding ? "utau spalding" : "utau", 1);
            const float want = spalding ? c.spalding : c.two_layer;
            EXPECT_NEAR(float_of(words(22)[2]), want, 2e-3f * want) << c.tau0 << " " << c.speed << " spalding " << spalding;
            PreciseLevelState level;
            level.params = params;
            EXPECT_NEAR(precise_utau(c.speed, 0.5f, precise_level_nu(level.params), spalding), want, 2e-3f * want);
        }
    }
}

// Laminar friction on a floor moving at 0.04 under a flow of (0.1, 0, 0.02) (nu = 0.01): u_t =
// (0.06, 0, 0.02), u_tau² = nu |u_t| / y, F = −u_tau² u_t / |u_t|; u drops by F/ρ, population 1
// (+x) gains 3 w_1 F_x.
TEST_F(PreciseLeanGpu, FloorFrictionTakesTheWallShearOutOfTheMomentum) {
    PreciseParams params;
    params.fluid = {0.05f, 0.53f, 0.0f, 6.0f};
    params.test = {0.0f, 2.0f, 0.0f, 0.04f};
    put(0, params_words(params), true);
    put(22, {bits_of(0.1f), bits_of(0.0f), bits_of(0.02f), bits_of(1.0f), 0u, 0u, 0u, 0u});
    run("floor", 1);
    const std::vector<std::uint32_t> out = words(22);
    const float s = std::sqrt(0.06f * 0.06f + 0.02f * 0.02f);
    const float t2 = 0.01f * s / 0.5f;
    EXPECT_NEAR(float_of(out[4]), 0.1f - t2 * 0.06f / s, 1e-7f);
    EXPECT_EQ(float_of(out[5]), 0.0f);
    EXPECT_NEAR(float_of(out[6]), 0.02f - t2 * 0.02f / s, 1e-7f);
    EXPECT_NEAR(float_of(out[7]), 3.0f * (2.0f / 27.0f) * (-t2 * 0.06f / s), 1e-9f);
}

// ---- Face kernel --------------------------------------------------------------------------------


// The row the kernel stored for a cell in sB: finite when it was made from an equilibrium.
bool row_finite(const AbLevelReference& shape, const std::vector<std::uint32_t>& copy, const Cell3& c) {
    for (int k = 0; k < 14; ++k) {
        const std::uint32_t w = copy[shape.word_element(c, k)];
        if (!std::isfinite(half_bits_to_float(std::uint16_t(w & 0xffffu))) ||
            !std::isfinite(half_bits_to_float(std::uint16_t(w >> 16))))
            return false;
    }
    return true;
}

TEST_F(PreciseLeanGpu, InflowAndOpenFacesTakeTheEquilibriumWithoutAPull) {
    struct Case {
        const char* name;
        float side_mode;
        Cell3 cell;
        bool inflow;  // else it pulls, and the NaN codes reach its density
    };
    const std::vector<Case> cases{
        {"inflow face", 0.0f, {0, 5, 5}, true},
        {"open top", 0.0f, {5, 9, 5}, true},
        {"open top, side walls only", 2.0f, {5, 9, 5}, true},
        {"open z face", 0.0f, {3, 5, 9}, true},
        {"symmetry plane", 0.0f, {3, 5, 0}, false},
        {"z wall, side walls only", 2.0f, {3, 5, 9}, false},
        {"closed top", 1.0f, {5, 9, 5}, false},
    };
    TestLevel level(0, false);
    AbLevelReference shape(level.dims, level.mask, true);
    const RandomState s = random_state(level, shape.copy(0).size(), 21);
    for (const Case& c : cases) {
        level.params.test[2] = c.side_mode;
        face_pass(level, s, face_name(1, 0), true);
        const std::array<float, 4> f = field_at(level, c.cell);
        if (c.inflow) {
            EXPECT_EQ(f, (std::array<float, 4>{half_bits_to_float(float_to_half_bits(0.05f)), 0.0f, 0.0f, 1.0f})) << c.name;
            EXPECT_TRUE(row_finite(shape, words(2), c.cell)) << c.name;
        } else {
            EXPECT_TRUE(std::isnan(f[3])) << c.name;
        }
    }
}

TEST_F(PreciseLeanGpu, SolidCellsGetRestFieldAndNoStore) {
    const TestLevel level(0, false);
    AbLevelReference shape(level.dims, level.mask, true);
    const RandomState s = random_state(level, shape.copy(0).size(), 22);
    face_pass(level, s, face_name(0, 0), false);
    const std::vector<std::uint32_t> out = words(2);
    for (const Cell3 c : {Cell3{7, 1, 1}, Cell3{6, 0, 0}, Cell3{9, 3, 2}}) {
        EXPECT_EQ(field_at(level, c), (std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}));
        for (int k = 0; k < 14; ++k) EXPECT_EQ(out[shape.word_element(c, k)], s.b[shape.word_element(c, k)]);
    }
}

// A z wall with side walls only keeps the cell's density and stops u_z; the closed inflow of
// TUNNEL2 takes the density of the next cell downstream; the outlet takes the upstream density
// unless P_OUT fixes it at 1. From the outlet rule, ρ = (terms independent of ρ_o) − ρ_o u'_x, so
// the two outlet densities differ by (1 − ρ') u'_x.
TEST_F(PreciseLeanGpu, WallInflowAndOutletFaces) {
    TestLevel level(0, false);
    AbLevelReference pops(level.dims, level.mask, true);
    RandomState s = random_state(level, pops.copy(0).size(), 23);
    const Vec3f upstream{0.0625f, 0.0f, 0.0f};
    for (const Cell3 c : {Cell3{1, 5, 5}, Cell3{14, 5, 5}}) {
        const PackedField f = pack_precise_field(upstream, 1.25f);
        s.field1[2 * std::size_t(level.idx(c))] = f.words[0];
        s.field1[2 * std::size_t(level.idx(c)) + 1] = f.words[1];
    }
    level.params.test[2] = 2.0f;
    face_pass(level, s, face_name(1, 0), false);
    const std::array<float, 4> z_wall = field_at(level, {3, 5, 9});
    const std::array<float, 4> outlet = field_at(level, {15, 5, 5});
    EXPECT_EQ(z_wall[2], 0.0f);
    pops.copy(0) = s.a;
    pops.copy(1) = s.b;
    PreciseLevelState state{level.params, level.mask, packed_fields(s.field1, level.cells()),
                            packed_fields(s.field0, level.cells()), s.wlm, s.floor_posts};
    PreciseKernelConstants k = text_constants(level);
    k.coll = 1;
    face_step_reference(pops, 0, state, level.face_list, k, true);
    EXPECT_NEAR(z_wall[3], unpack_precise_field(state.field[std::size_t(level.idx({3, 5, 9}))])[3], 1e-4f);
    EXPECT_NE(z_wall[3], 1.0f);
    face_pass(level, s, "faceK pout", false);
    const std::array<float, 4> fixed = field_at(level, {15, 5, 5});
    EXPECT_NEAR(outlet[3] - fixed[3], (1.0f - 1.25f) * upstream[0], 2e-4f);
    level.params.test[2] = 1.0f;
    face_pass(level, s, "faceK tunnel2", false);
    EXPECT_EQ(field_at(level, {0, 5, 5}), (std::array<float, 4>{half_bits_to_float(float_to_half_bits(0.05f)), 0.0f, 0.0f, 1.25f}));
}

// ---- Force reduction -----------------------------------------------------------------------------



PackedField fluid(float ux, float rho) { return pack_precise_field({ux, 0.0f, 0.0f}, rho); }

TEST_F(PreciseLeanGpu, OneCellGivesItsOwnValues) {
    struct Case {
        const char* name;
        std::uint32_t mask;
        std::array<float, 8> expected;
    };
    // u = (0.125, 0, 0) and ρ = 1.03125 are exact halves; the wall cell's entry is (1, −2, 3, 0.75).
    const std::vector<Case> cases{
        {"fluid", 0, {0, 0, 0, 0, 0.125f, 0, -1.03125f, 1.03125f}},
        {"wall", 2, {1, -2, 3, 0, 0.125f, 0.75f, -1.03125f, 1.03125f}},
    };
    for (const Case& c : cases) {
        const Result r = reduce({{fluid(0.125f, 1.03125f)}, {c.mask}, {{1.0f, -2.0f, 3.0f, 0.75f}}});
        for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(r.values[k], c.expected[k]) << c.name << " value " << k;
        for (const std::uint32_t w : r.spare) EXPECT_EQ(w, 0xdeadbeefu) << c.name;
    }
}

// 300 cells (not a multiple of 128), all healthy at ρ between 0.9 and 1.1 except the table's cells;
// no wall cells. The padding adds nothing and raises no maximum.
TEST_F(PreciseLeanGpu, HealthLimitsCountAndPaddingAddsNothing) {
    ReductionLevel level;
    for (int i = 0; i < 300; ++i) level.field.push_back(fluid(0.01f * float(i % 7), 0.9375f + 0.0625f * float(i % 3)));
    level.mask.assign(300, 0u);
    level.forces.push_back({9, 9, 9, 9});
    struct Case {
        int cell;
        PackedField value;
        bool unhealthy;
    };
    const std::vector<Case> cases{
        {3, fluid(0.0f, 0.5f), true},
        {130, fluid(0.0f, 1.5f), true},
        {200, fluid(0.25f, 1.0f), true},
        {20, fluid(0.0f, 0.50048828125f), false},  // the next half above 0.5
        {21, fluid(0.0f, 1.499f), false},
        {299, fluid(0.2498f, 1.0f), false},
    };
    int unhealthy = 0;
    for (const Case& c : cases) {
        level.field[std::size_t(c.cell)] = c.value;
        unhealthy += c.unhealthy;
    }
    const Result r = reduce(level);
    EXPECT_EQ(r.values[3], float(unhealthy));
    EXPECT_EQ(r.values[0], 0.0f);
    EXPECT_EQ(r.values[1], 0.0f);
    EXPECT_EQ(r.values[2], 0.0f);
    EXPECT_EQ(r.values[5], 0.0f);  // no force entry: τ maximum 0
    EXPECT_EQ(r.values[4], 0.25f);
    EXPECT_EQ(r.values[6], -0.5f);
    EXPECT_EQ(r.values[7], 1.5f);
    for (const std::uint32_t w : r.spare) EXPECT_EQ(w, 0xdeadbeefu);
}

// A non-finite density makes both range tests false; only the count is defined for it.
TEST_F(PreciseLeanGpu, NanDensityCountsAsUnhealthy) {
    const PackedField nan = pack_precise_field({0.0f, 0.0f, 0.0f}, std::numeric_limits<float>::quiet_NaN());
    const Result r = reduce({{fluid(0.0f, 1.0f), nan, fluid(0.0f, 1.0f)}, {0, 0, 0}, {{0, 0, 0, 0}}});
    EXPECT_EQ(r.values[3], 1.0f);
}

// A random level with wall cells, larger than 256 groups so REDUCE2 folds several per lane: the
// summary and the eight values as the reference folds them.
TEST_F(PreciseLeanGpu, RandomLevelMatchesTheReference) {
    std::mt19937 rng(118);
    std::uniform_real_distribution<float> vel(-0.2f, 0.2f), dens(0.7f, 1.3f), force(-1e-3f, 1e-3f), tau(0.5f, 0.9f);
    ReductionLevel level;
    const std::size_t n = 257 * 128 + 45;
    for (std::size_t i = 0; i < n; ++i) {
        level.field.push_back(pack_precise_field({vel(rng), vel(rng), vel(rng)}, dens(rng)));
        if (i % 5 == 0) {
            level.mask.push_back(2 + std::uint32_t(level.forces.size()));
            level.forces.push_back({force(rng), force(rng), force(rng), tau(rng)});
        } else {
            level.mask.push_back(i % 11 == 0 ? 1u : 0u);
        }
    }
    const ForceReduction want = force_reduction_reference(level.field, level.forces, level.mask);
    const Result r = reduce(level);
    ASSERT_EQ(r.summary.size(), 4 * want.summary.size());
    for (std::size_t g = 0; g < want.summary.size(); ++g)
        for (std::size_t a = 0; a < 4; ++a) {
            const float w = want.summary[g][a];
            EXPECT_NEAR(r.summary[4 * g + a], w, 1e-6f * std::max(1.0f, std::fabs(w))) << "entry " << g << "." << a;
        }
    for (std::size_t k = 0; k < 8; ++k)
        EXPECT_NEAR(r.values[k], want.values[k], 1e-6f * std::max(1.0f, std::fabs(want.values[k]))) << "value " << k;
    EXPECT_GT(r.values[3], 0.0f);
}

}  // namespace
}  // namespace kestrum
