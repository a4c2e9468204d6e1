// The A/B text's storage, codec and collision functions on the GPU against the CPU reference. The
// kernels' own entry points are cut off the patched text; small test entry points that call the
// functions are appended instead, with their buffer at binding 22, which the solver's layout
// leaves free.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/binary16.hpp"
#include "core/lattice_directions.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/pop_f32.hpp"
#include "precise/ab_storage_reference.hpp"
#include "precise/d3q27_reference.hpp"
#include "precise/patch_precise_shader.hpp"
#include "support/scoped_env.hpp"
#include "precise/precise_kernel_bindings.hpp"
#include "support/shared_gpu_suite.hpp"

namespace kestrum {
namespace {

// The tests put words into storage buffers, dispatch one small entry point of the shader text,
// read the words back and compare them with CPU functions given the same input. The suite's build
// makes the pipelines from two patched texts, with and without the dead-neighbour rule, and the
// fixture's put, run and words carry the data there and back. A test has to put each buffer its
// entry point reads before it calls run, and calls words after that. Collision tests go through
// one more layer, which packs cells into the buffer and unpacks their populations.
constexpr std::string_view kKernelsMarker = "// ---- Kernels ----";

// The one buffer holds both the input and the results, and floats travel as their bit patterns.
// Results start right behind the inputs, so the host has to size the buffer for both: for 8 codec
// samples the inputs fill words 1 to 24 and the results words 25 to 32. A change of layout here
// needs the same change in the test that packs the words.
constexpr const char* kTestEntries = R"(
@group(0) @binding(22) var<storage,read_write> io:array<u32>;
fn ioF(k:u32)->f32{return bitcast<f32>(io[k]);}
fn ioC(k:u32)->vec3i{return vec3i(bitcast<i32>(io[k]),bitcast<i32>(io[k+1u]),bitcast<i32>(io[k+2u]));}

// io: n, then (mode, direction, value) per sample, then one result per sample.
@compute @workgroup_size(64)
fn tCodec(@builtin(global_invocation_id) g:vec3u){
  let n=io[0];let k=g.x;if(k>=n){return;}
  let mode=io[1u+3u*k];let q=io[2u+3u*k];let v=io[3u+3u*k];
  var r=0u;
  if(mode==0u){r=abBits(q,bitcast<f32>(v));}
  else if(mode==1u){r=bitcast<u32>(abr16(bitcast<f32>(v)));}
  else{r=bitcast<u32>(abDec(q,v));}
  io[1u+3u*n+k]=r;
}

// io: direction, cell, value, copy flag.
@compute @workgroup_size(1)
fn tSet1(){abSet1(io[5]!=0u,io[0],ioC(1u),ioF(4u));}

// io: cell, then the 27 values of its row.
@compute @workgroup_size(1)
fn tInit(){let c=ioC(0u);for(var q=0u;q<27u;q++){stOut(q,c,ioF(3u+q));}initAB(c);}

// io: direction, cell, value.
@compute @workgroup_size(1)
fn tStIn(){stIn(io[0],ioC(1u),ioF(4u));}

// Every cell of the level and direction: ldIn, ldInD with the cell's dead bits, then ldInF.
@compute @workgroup_size(64)
fn tPull(@builtin(global_invocation_id) g:vec3u){
  let n=count()*27u;let i=g.x;if(i>=n){return;}
  let c=coord(i/27u);let q=i%27u;
  io[i]=bitcast<u32>(ldIn(q,c));
  io[n+i]=bitcast<u32>(ldInD(q,c,abDeadMask(c,cellIdx(c))));
  io[2u*n+i]=bitcast<u32>(ldInF(q,c));
}

// io: n, then n cells, then three velocity components per cell.
@compute @workgroup_size(64)
fn tVel(@builtin(global_invocation_id) g:vec3u){
  let n=io[0];let k=g.x;if(k>=n){return;}
  let v=velAt(ioC(1u+3u*k));
  for(var a=0u;a<3u;a++){io[1u+3u*n+3u*k+a]=bitcast<u32>(v[a]);}
}

// io: the box size and n, then the cells of surface indices 0..n-1.
@compute @workgroup_size(64)
fn tFace(@builtin(global_invocation_id) g:vec3u){
  let j=g.x;if(j>=io[3]){return;}
  let c=faceCell(j,vec3u(io[0],io[1],io[2]));
  for(var a=0u;a<3u;a++){io[4u+3u*j+a]=bitcast<u32>(c[a]);}
}

// io: n, then the mask entries 0..n-1.
@compute @workgroup_size(64)
fn tMask(@builtin(global_invocation_id) g:vec3u){let n=io[0];if(g.x>=n){return;}io[1u+g.x]=compactMask_mask(g.x);}

// io: n, then per case 27 populations, rho, u, tau, sigma, model, G row by row (G[i][j] = du_j/dx_i);
// then 27 results per case. Models: 0 full cumulant, 1 reduced, 2 HRR, 3 HRR unrolled, 4 MRT,
// 5 eq, 6 feqP.
@compute @workgroup_size(64)
fn tColl(@builtin(global_invocation_id) g:vec3u){
  let n=io[0];let k=g.x;if(k>=n){return;}
  let b=1u+43u*k;
  var f:array<f32,27>;
  for(var q=0u;q<27u;q++){f[q]=ioF(b+q);}
  let rho=ioF(b+27u);let u=vec3f(ioF(b+28u),ioF(b+29u),ioF(b+30u));
  let tau=ioF(b+31u);let sigma=ioF(b+32u);let model=io[b+33u];
  var G:mat3x3<f32>;
  for(var i=0u;i<3u;i++){G[i]=vec3f(ioF(b+34u+3u*i),ioF(b+35u+3u*i),ioF(b+36u+3u*i));}
  let pn=piNeqRaw(f,rho,u);
  var r:array<f32,27>;
  if(model==0u){r=collCumFull(f,rho,u,tau);}
  else if(model==1u){r=collCumRed(f,rho,u,tau);}
  else if(model==2u){r=collHRR(f,rho,u,tau,pn.diag,pn.cross,G,sigma);}
  else if(model==3u){r=collHRRU(f,rho,u,tau,pn.diag,pn.cross,G,sigma);}
  else if(model==4u){r=collMRT(f,rho,u,tau);}
  else{for(var q=0u;q<27u;q++){if(model==5u){r[q]=eq(q,rho,u);}else{r[q]=feqP(q,rho,u);}}}
  let o=1u+43u*n+27u*k;
  for(var q=0u;q<27u;q++){io[o+q]=bitcast<u32>(r[q]);}
}

// io: n, then (w1, X, rho) per case; then the three rates and X limited with the first one.
@compute @workgroup_size(64)
fn tRates(@builtin(global_invocation_id) g:vec3u){
  let n=io[0];let k=g.x;if(k>=n){return;}
  let w=cumRates(ioF(1u+3u*k));
  let o=1u+3u*n+4u*k;
  io[o]=bitcast<u32>(w.x);io[o+1u]=bitcast<u32>(w.y);io[o+2u]=bitcast<u32>(w.z);
  io[o+3u]=bitcast<u32>(cumLim(ioF(2u+3u*k),w.x,ioF(3u+3u*k)));
}
)";

// The environment variable is set for the lifetime of ab_fast, so the patch runs under the value
// of fast, and nullptr asks for the text with the dead rule. Both a failed patch and an absent
// marker give an empty string, which build takes as failure.
std::string test_text(const char* fast) {
    ScopedEnv ab_fast("KESTRUM_AB_FAST", fast);
    const auto patched = patch_precise_shader(true, MixingZoneInputs{});
    if (!patched) return {};
    // The marker itself is dropped along with all that follows it. The check for npos matters
    // because substr with npos as its length would keep the whole text, kernels included, and
    // append the test entries to that.
    const std::size_t cut = patched->text.find(kKernelsMarker);
    if (cut == std::string::npos) return {};
    return patched->text.substr(0, cut) + kTestEntries;
}

struct AbPipelines {
    // Keyed by the name that tests pass to run, which differs from the entry point's name where
    // one entry point is built several times.
    std::map<std::string, gpu::ComputePipeline> by_name;
    // Fifteen is the 8 pipelines named after their entry points, 2 more for the collision, 3 for
    // the pull, 1 for stIn and 1 for the 32-bit codec. Adding or removing a pipeline in build has
    // to change this number too. The empty map of an early return also counts as invalid.
    bool valid() const { return by_name.size() == 15; }
};

// Each test of the suite works with the pipelines that build returns, reached through built_, and
// keeps its buffers in its own fixture object.
class PreciseAbGpu : public test::SharedGpuSuite<PreciseAbGpu, AbPipelines> {
public:
    // Both texts are made before any module, so a failed patch returns an empty set and compiles
    // nothing.
    static AbPipelines build(const gpu::Device& device) {
        AbPipelines built;
        const std::string dead_text = test_text(nullptr);
        const std::string fast_text = test_text("1");
        if (dead_text.empty() || fast_text.empty()) return built;
        const gpu::ShaderModule dead = create_population_shader_module(device, {"precise ab test", dead_text});
        const gpu::ShaderModule fast = create_population_shader_module(device, {"precise ab fast test", fast_text});
        // The name is both the label and the map key. Adding a second pipeline under a name
        // already taken would replace the first, and the count in valid would then come out one
        // short.
        const auto add = [&](const std::string& name, const gpu::ShaderModule& module, const char* entry,
                             std::vector<gpu::ConstantEntry> constants = {}) {
            gpu::ComputePipelineDescriptor d;
            d.label = name;
            d.module = module;
            d.entry_point = entry;
            d.constants = std::move(constants);
            built.by_name[name] = device.create_compute_pipeline(d);
        };
        for (const char* entry : {"tCodec", "tSet1", "tInit", "tVel", "tFace", "tMask", "tColl", "tRates"}) {
            add(entry, dead, entry);
        }
        // The constants override values that the shader text declares, so one entry point gives
        // several pipelines without another text. The reference takes the matching choice as an
        // argument: bulk_to_equilibrium is false for this pipeline, and keep_third is false for
        // the next.
        add("tCollBulkShear", dead, "tColl", {{"HRR_BULK1", 0.0}});
        add("tCollNoThird", dead, "tColl", {{"PCUM", 0.0}});
        // E pipelines leave ODD at the text's default and are compared with parity 0 of the
        // reference; the O pipeline sets it to 1 and is compared with parity 1.
        add("tPullE", dead, "tPull");
        add("tPullO", dead, "tPull", {{"ODD", 1.0}});
        add("tPullFastE", fast, "tPull");
        add("tStInE", dead, "tStIn");
        // The text as a device without 16-bit floats compiles it: the codes must not change.
        const gpu::ShaderModule f32_text =
            device.create_shader_module({"precise ab f32 test", population_shader_text(dead_text, PopulationCodec::F32)});
        add("tCodecF32", f32_text, "tCodec");
        return built;
    }

protected:
    // gtest makes a new fixture object for each test, so this starts out anew and a test can't
    // rely on buffers that an earlier one has put.
    test::PreciseKernelBindings bindings;

    void put(std::uint32_t binding, const std::vector<std::uint32_t>& words, bool uniform = false) {
        bindings.put(*gpu_, binding, words, uniform);
    }

    // The uniform block: the level size and the symmetry flag.
    void params(Cell3 dims, bool symmetry = false) {
        // Words 0 to 2 hold the level size as integers and word 12 the symmetry flag as float
        // bits; the other words stay zero. Tests whose functions depend on the level size have to
        // call this before run.
        std::vector<std::uint32_t> block(120, 0u);
        for (int a = 0; a < 3; ++a) block[a] = static_cast<std::uint32_t>(dims[a]);
        block[12] = std::bit_cast<std::uint32_t>(symmetry ? 1.0f : 0.0f);
        put(0, block, true);
    }

    // groups counts workgroups, not invocations, so callers divide by the entry point's workgroup
    // size and round up. An unknown name makes at() throw, which fails the test.
    void run(const std::string& name, std::uint32_t groups) { bindings.run(*gpu_, built_->by_name.at(name), name, groups); }

    std::vector<std::uint32_t> words(std::uint32_t binding) { return bindings.words(*gpu_, binding); }
};

std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }
float float_of(std::uint32_t w) { return std::bit_cast<float>(w); }

// ---- Codec --------------------------------------------------------------------------------------

struct CodecSample {
    // The shader decodes for any mode other than 0 and 1.
    std::uint32_t mode;  // 0 abBits of a population, 1 abr16 of a raw value, 2 decode of code bits
    std::uint32_t q;
    // Float bits for modes 0 and 1, the half-precision code itself for mode 2.
    std::uint32_t value;
};

// Runs hand-worked values through encode, rounding and decode. A code is the deviation from the
// direction's weight, times 32768, held as a half float, so a population equal to its weight has
// code 0.
TEST_F(PreciseAbGpu, CodeOfTheWeightSaturationAndTheSubnormalRange) {
    struct Case {
        std::uint32_t mode;
        int q;
        float value;
        // Compared bit for bit. A deviation of 2.5 scales to 81920, beyond the largest half 65504,
        // so the code stops at 0x7bff; decoding that gives 65504 / 32768 = 1.9990234375 on top of
        // the weight. Mode 1 gives float bits, not half bits.
        std::uint32_t expected;
    };
    // A deviation of 1e-9 is below what a population near its weight can hold in 32 bits, so it
    // enters as its scaled value 3.2768e-5, below 2^-14: rounded to 550 · 2^-24 (half bits 550).
    const std::vector<Case> cases{
        {0, 0, d3q27_weight(0), 0x0000u},
        {0, 7, d3q27_weight(7) + 2.5f, 0x7bffu},
        {0, 20, d3q27_weight(20) - 2.5f, 0xfbffu},
        {1, 0, 1e-9f * 32768.0f, bits_of(550.0f * 0x1p-24f)},
        {2, 0, 0.0f, bits_of(d3q27_weight(0))},
        {2, 7, 0.0f, bits_of(d3q27_weight(7) + 1.9990234375f)},
        {2, 20, 0.0f, bits_of(d3q27_weight(20) - 1.9990234375f)},
        {2, 1, 0.0f, bits_of(d3q27_weight(1) + float(550.0 * 0x1p-24 / 32768.0))},
    };
    // Word 0 is the sample count, which the shader uses both to stop surplus invocations and to
    // find where the results begin.
    std::vector<std::uint32_t> io{std::uint32_t(cases.size())};
    for (const Case& c : cases) {
        // Decodes read the half bits that the encodes above are expected to give.
        std::uint32_t value = bits_of(c.value);
        // The direction alone selects the code, so a new decode case with another direction would
        // silently read 550 unless this line is extended.
        if (c.mode == 2) value = c.q == 0 ? 0u : c.q == 7 ? 0x7bffu : c.q == 20 ? 0xfbffu : 550u;
        io.insert(io.end(), {c.mode, std::uint32_t(c.q), value});
    }
    // One result word per sample is added behind the inputs: 1 + 3 · 8 = 25 words grow to 33.
    io.resize(io.size() + cases.size());
    put(22, io);
    run("tCodec", 1);
    const std::vector<std::uint32_t> out = words(22);
    for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(out[1 + 3 * cases.size() + k], cases[k].expected) << k;
    // 550 · 2^-24 / 32768 is the decoded deviation 1.00044e-9.
    EXPECT_NEAR(550.0 * 0x1p-24 / 32768.0, 1.00044e-9, 1e-14);
}

// Compares the shader with the CPU codec on some hundred thousand samples, through both the normal
// pipeline and the one compiled for 32-bit populations. The fixed seed makes a failing sample
// number repeatable.
TEST_F(PreciseAbGpu, CodeBitsMatchTheReferenceOverManyPatterns) {
    std::mt19937 rng(103);
    std::vector<CodecSample> samples;
    // abr16 over raw values within the half range: ties at both mantissa cuts, the subnormal range.
    const std::vector<std::uint32_t> raw_fixed{
        bits_of(0x1p-25f),          bits_of(3 * 0x1p-25f),      bits_of(0x1p-14f),         bits_of(0x1.ffcp-15f),
        bits_of(0x1.ffep-15f),      bits_of(-0x1.ffep-15f),     bits_of(65504.0f),         bits_of(-65504.0f),
        bits_of(1.0f) | 0x1000u,    bits_of(1.0f) | 0x3000u,    bits_of(-1.0f) | 0x1000u,  bits_of(0.0f),
        bits_of(-0.0f),             bits_of(5.0e-8f),           bits_of(6.0e-8f),          bits_of(2047.5f),
    };
    for (const std::uint32_t v : raw_fixed) samples.push_back({1u, 0u, v});
    std::uniform_int_distribution<std::uint32_t> any;
    // The loop runs on the size and not on a counter because some draws are rejected below. The 16
    // fixed values count towards the 40000.
    while (samples.size() < 40000) {
        // Exponents 0..142 keep the value within 65504; the low 13 bits are often exactly a tie.
        std::uint32_t v = any(rng);
        const std::uint32_t exponent = any(rng) % 143u;
        // Sign and mantissa of the random word are kept and only the 8 exponent bits are replaced.
        v = (v & 0x807fffffu) | (exponent << 23);
        // A float mantissa has 23 bits and a half 10, so 13 are cut off. Setting those to 0x1000
        // puts a normal value exactly halfway between two halves, which random bits would hit only
        // once in 8192 draws.
        if (any(rng) % 4 == 0) v = (v & ~0x1fffu) | 0x1000u;
        // Exponent 142 covers 32768 up to just below 65536, so values between 65504 and 65536
        // still turn up and are dropped here.
        if (float_of(v) > 65504.0f || float_of(v) < -65504.0f) continue;
        samples.push_back({1u, 0u, v});
    }
    // abBits over populations near the rest state and far beyond the saturation.
    std::uniform_real_distribution<float> near(-1e-3f, 1e-3f), wide(-3.0f, 3.0f), tiny(-1e-8f, 1e-8f);
    for (int k = 0; k < 60000; ++k) {
        const int q = k % 27;
        const float dev = k % 3 == 0 ? near(rng) : k % 3 == 1 ? wide(rng) : tiny(rng);
        samples.push_back({0u, std::uint32_t(q), bits_of(d3q27_weight(q) + dev)});
    }
    // These are whole populations, so they are scaled by 32768 as well and lie far beyond
    // saturation in both signs.
    for (const float f : {65504.0f, -65504.0f, 1e6f, -1e6f}) samples.push_back({0u, 5u, bits_of(f)});
    std::vector<std::uint32_t> io{static_cast<std::uint32_t>(samples.size())};
    for (const CodecSample& s : samples) io.insert(io.end(), {s.mode, s.q, s.value});
    io.resize(io.size() + samples.size());
    // The input is put again for the second pipeline, so it starts with zeroed results and can't
    // pass on what the first one left in the buffer.
    for (const char* pipeline : {"tCodec", "tCodecF32"}) {
        put(22, io);
        // 100004 samples need 1563 groups of 64, which is 100032 invocations; the last 28 find
        // their index past n and return.
        run(pipeline, static_cast<std::uint32_t>((samples.size() + 63) / 64));
        const std::vector<std::uint32_t> out = words(22);
        const std::size_t base = 1 + 3 * samples.size();
        int mismatches = 0;
        // Stops after ten mismatches, so a broken codec doesn't print a hundred thousand failures.
        for (std::size_t k = 0; k < samples.size() && mismatches < 10; ++k) {
            const CodecSample& s = samples[k];
            // Mode 0 compares half codes and mode 1 compares the bits of a rounded float.
            // Comparing bits rather than floats also tells −0 from +0.
            const std::uint32_t expected = s.mode == 0 ? ab_bits(int(s.q), float_of(s.value))
                                                       : bits_of(ab_round16(float_of(s.value)));
            if (out[base + k] != expected) {
                ++mismatches;
                ADD_FAILURE() << pipeline << " sample " << k << " mode " << s.mode << " value 0x" << std::hex
                              << s.value << ": 0x" << out[base + k] << " against 0x" << expected;
            }
        }
    }
}

// ---- Storage ------------------------------------------------------------------------------------

std::vector<std::uint32_t> cell_words(Cell3 c) {
    // Negative coordinates wrap to large unsigned words, −1 to 0xffffffff, and ioC turns them back
    // with a bitcast to i32.
    return {std::uint32_t(c[0]), std::uint32_t(c[1]), std::uint32_t(c[2])};
}

// Two directions share one 32-bit word, so writing one must leave the other half as it was. The
// reference level serves only to find the element of a cell and word.
TEST_F(PreciseAbGpu, HalfWordWriteKeepsThePartnerDirection) {
    const Cell3 dims{3, 2, 2};
    const AbLevelReference level(dims, std::vector<std::uint32_t>(12, 0u), true);
    const Cell3 c{2, 1, 0};
    struct Case {
        int q;
        int word;
        // The half that belongs to the partner direction and has to survive the write.
        std::uint32_t kept_mask;
    };
    // Direction q lies in word q / 2, even in the low half and odd in the high half: 26 is the low
    // half of word 13, 25 the high half of word 12. The two cases cover both halves.
    for (const Case& k : {Case{26, 13, 0xffff0000u}, Case{25, 12, 0x0000ffffu}}) {
        for (const std::uint32_t copy : {0u, 1u}) {
            params(dims);
            // Cell (3, 2, 2) lies one step past the last cell on each axis, as the storage also
            // has room for cells just outside the level. Sizing the buffers by the last inner cell
            // would make them too short.
            const std::size_t n = level.word_element({dims[0], dims[1], dims[2]}, 13) + 1;
            // The two halves of the pattern differ, so a write to the wrong half or a swap of
            // halves shows up. Both copies are filled anew for each case.
            put(1, std::vector<std::uint32_t>(n, 0xa5a5c3c3u));
            put(2, std::vector<std::uint32_t>(n, 0xa5a5c3c3u));
            const float f = d3q27_weight(k.q) + 0.375f;
            std::vector<std::uint32_t> io{std::uint32_t(k.q)};
            for (const std::uint32_t w : cell_words(c)) io.push_back(w);
            io.insert(io.end(), {bits_of(f), copy});
            put(22, io);
            run("tSet1", 1);
            const std::uint32_t element = level.word_element(c, k.word);
            // Copy 0 is at binding 1 and copy 1 at binding 2, so 1 + copy is the one written and 2
            // − copy the other.
            const std::uint32_t word = words(1 + copy)[element];
            EXPECT_EQ(word & k.kept_mask, 0xa5a5c3c3u & k.kept_mask) << k.q << " copy " << copy;
            const std::uint32_t written = k.kept_mask == 0xffff0000u ? word & 0xffffu : word >> 16;
            EXPECT_EQ(written, ab_bits(k.q, f)) << k.q;
            // The other copy is untouched.
            EXPECT_EQ(words(2 - copy)[element], 0xa5a5c3c3u);
        }
    }
}

// A 5 × 4 × 3 level with two solid cells and the wall cells around them, its compact mask in the
// 16-bit form and the dead-neighbour words of its wall records.
struct SmallLevel {
    Cell3 dims{5, 4, 3};
    // 0 is an ordinary cell, 1 a solid, and 2 + r a wall cell that owns record r.
    std::vector<std::uint32_t> mask;
    std::vector<std::uint32_t> compact;
    // Indexed by record number, so the cell with mask value 2 + r has its bits in word r. Bit q is
    // set when direction q would be pulled from a solid.
    std::vector<std::uint32_t> dead_words;

    // x runs fastest, then y, then z: (2, 1, 1) is 2 + 5 · (1 + 4 · 1) = 27. The cell must be
    // inside the level, so callers test inside first.
    int idx(const Cell3& c) const { return c[0] + dims[0] * (c[1] + dims[1] * c[2]); }
    bool inside(const Cell3& c) const {
        for (int a = 0; a < 3; ++a)
            if (c[a] < 0 || c[a] >= dims[a]) return false;
        return true;
    }

    // Places the solids first, then numbers the wall cells in index order while collecting their
    // bits. The mask is changed during the walk, which does no harm because records start at 2 and
    // the search looks only for 1.
    SmallLevel() {
        const int n = dims[0] * dims[1] * dims[2];
        mask.assign(std::size_t(n), 0u);
        mask[std::size_t(idx({2, 1, 1}))] = 1;
        mask[std::size_t(idx({2, 2, 1}))] = 1;
        std::uint32_t record = 0;
        for (int i = 0; i < n; ++i) {
            // Solids get no record, even where they touch each other, and so have no word in
            // dead_words.
            if (mask[std::size_t(i)] == 1) continue;
            const Cell3 c{i % dims[0], (i / dims[0]) % dims[1], i / (dims[0] * dims[1])};
            std::uint32_t bits = 0;
            for (int q = 1; q < 27; ++q) {
                const auto& e = D3q27Directions[std::size_t(q)];
                // A population moving along e arrives from c − e, so the source cell is looked up
                // and not the one that e points at.
                const Cell3 s{c[0] - e[0], c[1] - e[1], c[2] - e[2]};
                if (inside(s) && mask[std::size_t(idx(s))] == 1) bits |= 1u << q;
            }
            if (bits != 0) {
                // The record number and the push below advance together; pushing without
                // numbering, or the reverse, would shift the bits of every later wall cell.
                mask[std::size_t(i)] = 2 + record++;
                dead_words.push_back(bits);
            }
        }
        // Two header words, the form's tag and the number of entries, stand before the data. With
        // 60 cells at two per word the buffer has 32 words.
        compact = {0x4d313600u, std::uint32_t(n)};
        for (int i = 0; i < n; i += 2) {
            // An odd number of cells leaves the last upper half without a cell, and it is filled
            // with 0.
            const std::uint32_t high = i + 1 < n ? mask[std::size_t(i + 1)] : 0u;
            compact.push_back(mask[std::size_t(i)] | (high << 16));
        }
    }
};

// Random codes with finite halves in both copies, the same in the reference and on the GPU.
void fill_random(AbLevelReference& level, std::mt19937& rng) {
    // Halves with exponent 31 would be infinities or NaNs, and a NaN never compares equal, so a
    // correct pull would be reported as wrong. The reference's copies are filled in place, and the
    // test then uploads those same words.
    std::uniform_int_distribution<std::uint32_t> any;
    for (const int copy : {0, 1}) {
        for (std::uint32_t& w : level.copy(copy)) {
            w = any(rng) & 0xbbffbbffu;  // exponent bit 14 cleared in both halves: never 31
        }
    }
}

// Pulls all 27 directions of each cell in three ways and checks each against the reference, for
// both parities with the dead rule and for one parity without it.
TEST_F(PreciseAbGpu, PullWithTheDeadRuleMatchesTheReference) {
    const SmallLevel shape;
    const int cells = shape.dims[0] * shape.dims[1] * shape.dims[2];
    struct Case {
        const char* pipeline;
        int parity;
        bool dead_rule;
    };
    std::mt19937 rng(7);
    for (const Case& k : {Case{"tPullE", 0, true}, Case{"tPullO", 1, true}, Case{"tPullFastE", 0, false}}) {
        AbLevelReference level(shape.dims, shape.mask, k.dead_rule);
        fill_random(level, rng);
        params(shape.dims);
        put(1, level.copy(0));
        put(2, level.copy(1));
        put(3, shape.dead_words);
        put(14, shape.compact);
        // Three blocks of 27 · 60 = 1620 words: ldIn first, then ldInD, then ldInF. Within a block
        // cell i and direction q are at 27 i + q.
        put(22, std::vector<std::uint32_t>(std::size_t(3 * 27 * cells), 0u));
        run(k.pipeline, std::uint32_t((27 * cells + 63) / 64));
        const std::vector<std::uint32_t> out = words(22);
        int mismatches = 0;
        // The mismatch limit is tested once per cell, so the directions of a cell that has been
        // started are all reported.
        for (int i = 0; i < cells && mismatches < 10; ++i) {
            const Cell3 c{i % shape.dims[0], (i / shape.dims[0]) % shape.dims[1], i / (shape.dims[0] * shape.dims[1])};
            for (int q = 0; q < 27; ++q) {
                const float expected = level.pull(k.parity, q, c);
                const float pulled = float_of(out[std::size_t(27 * i + q)]);
                const float with_bits = float_of(out[std::size_t(27 * cells + 27 * i + q)]);
                // Solid cells own no wall record, so their dead bits are only those of the surface.
                const bool solid = shape.mask[std::size_t(i)] == 1;
                // The face kernel's pull counts only neighbours outside the box as dead.
                const auto& e = D3q27Directions[std::size_t(q)];
                const Cell3 from{c[0] - e[0], c[1] - e[1], c[2] - e[2]};
                // A dead pull reads the opposite direction at the cell itself from the other copy,
                // 1 − parity; an ordinary pull reads direction q at the source cell from the copy
                // of this parity. Direction 0 has no source other than its own cell and is
                // excluded.
                const float face_expected = q != 0 && k.dead_rule && level.outside(from)
                                                ? level.get(1 - k.parity, d3q27_opposite(q), c)
                                                : level.get(k.parity, q, from);
                const float face = float_of(out[std::size_t(2 * 27 * cells + 27 * i + q)]);
                // Solid cells are left out of the ldInD comparison only; ldIn and ldInF are still
                // checked there.
                if (pulled != expected || (!solid && with_bits != expected) || face != face_expected) {
                    ++mismatches;
                    ADD_FAILURE() << k.pipeline << " cell (" << c[0] << ", " << c[1] << ", " << c[2] << ") q " << q
                                  << ": ldIn " << pulled << ", ldInD " << with_bits << ", reference " << expected
                                  << "; ldInF " << face << ", expected " << face_expected;
                }
            }
        }
    }
}

// Writes different values into the two places a surface cell could pull from, so the result tells
// which one was read.
TEST_F(PreciseAbGpu, SurfaceCellPullsFromItsMailboxOnlyUnderTheDeadRule) {
    const Cell3 dims{2, 2, 2};
    const Cell3 c{0, 1, 1};
    for (const bool dead_rule : {true, false}) {
        // A mask of eight zeros makes each cell an ordinary one, leaving the level's surface as
        // the only cause of a dead direction.
        AbLevelReference level(dims, std::vector<std::uint32_t>(8, 0u), dead_rule);
        // Direction 1 at c comes from (−1, 1, 1), outside: its mailbox is direction 2 of c in W = sB.
        level.set(1, 2, c, d3q27_weight(2) + 0.125f);
        level.set(0, 1, {-1, 1, 1}, d3q27_weight(1) + 0.25f);
        params(dims);
        put(1, level.copy(0));
        put(2, level.copy(1));
        // Eight zero words are the mask's plain form without a header, one word per cell.
        put(14, std::vector<std::uint32_t>(8, 0u));
        put(22, std::vector<std::uint32_t>(3 * 27 * 8, 0u));
        run(dead_rule ? "tPullE" : "tPullFastE", 4);
        // Cell (0, 1, 1) has index 0 + 2 · (1 + 2 · 1) = 6, so direction 1 of the first block is
        // word 27 · 6 + 1 = 163.
        const float pulled = float_of(words(22)[std::size_t(27 * (0 + 2 * (1 + 2 * 1)) + 1)]);
        EXPECT_EQ(pulled, dead_rule ? d3q27_weight(2) + 0.125f : d3q27_weight(1) + 0.25f) << dead_rule;
    }
}

// Initialises one cell on both sides and compares the whole of both copies, so a stray write to
// any other element fails as well as a wrong value.
TEST_F(PreciseAbGpu, FirstWriteOfACellNextToASolid) {
    const SmallLevel shape;
    // (1, 1, 1): its +x neighbour (2, 1, 1) is solid.
    const Cell3 c{1, 1, 1};
    AbLevelReference level(shape.dims, shape.mask, true);
    Populations27 row{};
    // The deviation grows with q, from 0.002 to 0.054, so values stored under the wrong direction
    // don't go unnoticed.
    for (int q = 0; q < 27; ++q) row[std::size_t(q)] = d3q27_weight(q) + 0.002f * float(q + 1);
    level.init_cell(c, row);
    params(shape.dims);
    const std::size_t n = level.copy(0).size();
    put(1, std::vector<std::uint32_t>(n, 0u));
    put(2, std::vector<std::uint32_t>(n, 0u));
    put(14, shape.compact);
    std::vector<std::uint32_t> io = cell_words(c);
    for (const float f : row) io.push_back(bits_of(f));
    put(22, io);
    run("tInit", 1);
    EXPECT_EQ(words(1), level.copy(0));
    EXPECT_EQ(words(2), level.copy(1));
    // Direction 1 points at the solid: sA holds its initial value, sB code 0.
    const std::uint32_t word0 = level.word_element(c, 0);
    EXPECT_EQ(words(1)[word0] >> 16, ab_bits(1, row[1]));
    EXPECT_EQ(words(2)[word0] >> 16, 0u);
}

// Stores a value with stIn and lets the CPU reference pull it, which checks that the shader
// chooses the same slot as the reference's pull.
TEST_F(PreciseAbGpu, StInSetsWhatTheCellPullsNext) {
    // Direction 1 at (3, 1, 1) comes from the solid (2, 1, 1): the value goes to the mailbox; at
    // (1, 0, 0) it comes from the live cell (0, 0, 0).
    const SmallLevel shape;
    struct Case {
        Cell3 cell;
        int q;
    };
    for (const Case& k : {Case{{3, 1, 1}, 1}, Case{{1, 0, 0}, 1}, Case{{0, 0, 0}, 19}, Case{{4, 3, 2}, 0}}) {
        AbLevelReference level(shape.dims, shape.mask, true);
        params(shape.dims);
        const std::size_t n = level.copy(0).size();
        put(1, std::vector<std::uint32_t>(n, 0u));
        put(2, std::vector<std::uint32_t>(n, 0u));
        put(14, shape.compact);
        put(3, shape.dead_words);
        // The deviation 0.0625 scales to 2048, which a half holds exactly, so the value survives
        // the codec and can be compared for equality below.
        const float v = d3q27_weight(k.q) + 0.0625f;
        std::vector<std::uint32_t> io{std::uint32_t(k.q)};
        for (const std::uint32_t w : cell_words(k.cell)) io.push_back(w);
        io.push_back(bits_of(v));
        put(22, io);
        run("tStInE", 1);
        // The words written by the shader replace the reference's own copies, so pull works on
        // what the GPU stored.
        level.copy(0) = words(1);
        level.copy(1) = words(2);
        EXPECT_EQ(level.pull(0, k.q, k.cell), v) << k.q;
        // Exactly one word changed.
        int changed = 0;
        // Both copies were uploaded as zeros and the code written isn't 0, so counting the nonzero
        // words finds each slot that was touched.
        for (const int copy : {0, 1})
            for (const std::uint32_t w : level.copy(copy)) changed += w != 0u;
        EXPECT_EQ(changed, 1);
    }
}

// ---- Field, surface walk and mask ---------------------------------------------------------------

TEST_F(PreciseAbGpu, PreviousVelocityWithTheSymmetryMirrorAndClamping) {
    // The reference velocity_at gets the same packed field, size, cell and flag as the shader, so
    // the two are compared without a tolerance.
    const Cell3 dims{3, 2, 2};
    std::vector<PackedField> previous(12);
    std::vector<std::uint32_t> field_words;
    for (int i = 0; i < 12; ++i) {
        // Each cell has its own velocity, so reading a wrong neighbour gives a different number:
        // cell 4 has base 0.05 and z component 0.025.
        const float base = 0.01f * float(i + 1);
        previous[std::size_t(i)] = *pack_macro_field(base, -base, 0.5f * base, 1.0f + base);
        field_words.insert(field_words.end(), previous[std::size_t(i)].words.begin(), previous[std::size_t(i)].words.end());
    }
    // The first two lie below z = 0, where the mirror matters, the next three are outside on other
    // sides, and the last is inside and is read as it stands.
    const std::vector<Cell3> cells{{1, 1, -1}, {0, 0, -2}, {3, 1, 1}, {5, 5, 5}, {-3, 0, 0}, {2, 0, 1}};
    for (const bool symmetry : {true, false}) {
        params(dims, symmetry);
        put(16, field_words);
        std::vector<std::uint32_t> io{std::uint32_t(cells.size())};
        for (const Cell3& c : cells)
            for (const std::uint32_t w : cell_words(c)) io.push_back(w);
        io.resize(io.size() + 3 * cells.size());
        put(22, io);
        run("tVel", 1);
        const std::vector<std::uint32_t> out = words(22);
        for (std::size_t k = 0; k < cells.size(); ++k) {
            const Vec3f expected = velocity_at(previous, dims, cells[k], symmetry);
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(float_of(out[1 + 3 * cells.size() + 3 * k + std::size_t(a)]), expected[std::size_t(a)])
                    << "cell " << k << " axis " << a << " symmetry " << symmetry;
            }
        }
        // By hand: (1, 1, −1) mirrors to (1, 1, 0), index 4, u_z = 0.5 · 0.05 negated.
        const float uz = float_of(out[1 + 3 * cells.size() + 2]);
        if (symmetry) {
            // The packed field holds half floats, so the hand value passes through the same
            // rounding before it is negated.
            EXPECT_EQ(uz, -half_bits_to_float(float_to_half_bits(0.025f)));
        }
    }
}

TEST_F(PreciseAbGpu, SurfaceWalkOfABox) {
    // Sends the box size and a count, and gives the cells of surface indices 0 to n − 1. A cell of
    // (−1, −1, −1) comes back as 0xffffffff words, which the conversion to int turns into −1.
    const auto walk = [&](Cell3 size, std::uint32_t n) {
        std::vector<std::uint32_t> io{std::uint32_t(size[0]), std::uint32_t(size[1]), std::uint32_t(size[2]), n};
        io.resize(4 + 3 * n, 0u);
        put(22, io);
        run("tFace", (n + 63) / 64);
        const std::vector<std::uint32_t> out = words(22);
        std::vector<Cell3> cells(n);
        for (std::uint32_t j = 0; j < n; ++j) cells[j] = {int(out[4 + 3 * j]), int(out[5 + 3 * j]), int(out[6 + 3 * j])};
        return cells;
    };
    // 2 x 2 x 2: every cell lies on three faces, and index 24 is past the end.
    const std::vector<Cell3> cube = walk({2, 2, 2}, 25);
    // The 2 · (4 + 4 + 4) = 24 indices spread over 8 corner cells, three visits each, because a
    // cell on several faces is walked once for each of them.
    std::map<Cell3, int> visits;
    for (std::uint32_t j = 0; j < 24; ++j) ++visits[cube[j]];
    EXPECT_EQ(visits.size(), 8u);
    for (const auto& [cell, n] : visits) EXPECT_EQ(n, 3);
    EXPECT_EQ(cube[24], (Cell3{-1, -1, -1}));
    // An uneven box tells the axes apart: 2 (2·4 + 3·4 + 3·2) = 52 surface indices.
    const Cell3 box{3, 2, 4};
    const std::vector<Cell3> cells = walk(box, 53);
    for (std::uint32_t j = 0; j < 53; ++j) EXPECT_EQ(cells[j], face_cell(j, box)) << j;
    // Eight indices come before this one, the 2 · 4 cells of one y–z face.
    EXPECT_EQ(cells[8], (Cell3{2, 0, 0}));   // first cell of the x = F_x − 1 face
    EXPECT_EQ(cells[52], (Cell3{-1, -1, -1}));
}

TEST_F(PreciseAbGpu, CompactMaskInItsThreeForms) {
    // Seven entries make the last 16-bit word half full, and 65535 is the largest value that form
    // can hold.
    const std::vector<std::uint32_t> values{0, 1, 2, 7, 65535, 1, 0};
    std::vector<std::uint32_t> m16{0x4d313600u, 7u};
    for (std::size_t i = 0; i < values.size(); i += 2)
        m16.push_back(values[i] | (i + 1 < values.size() ? values[i + 1] << 16 : 0u));
    std::vector<std::uint32_t> m32{0x4d333200u, 7u};
    std::vector<std::uint32_t> plain{0, 1, 2, 70000, 65536, 1, 0};
    // 70000 and 65536 don't fit into 16 bits, so reading these entries as halves would give wrong
    // values.
    const std::vector<std::uint32_t> values32{0, 1, 2, 70000, 65536, 1, 0};
    m32.insert(m32.end(), values32.begin(), values32.end());
    struct Case {
        std::vector<std::uint32_t> words;
        std::vector<std::uint32_t> expected;
    };
    // The shader's function and the CPU's compact_mask_entry are checked against the same expected
    // list, so neither serves as the other's reference.
    for (const Case& k : {Case{m16, values}, Case{m32, values32}, Case{plain, plain}}) {
        put(14, k.words);
        std::vector<std::uint32_t> io(1 + k.expected.size(), 0u);
        io[0] = std::uint32_t(k.expected.size());
        put(22, io);
        run("tMask", 1);
        const std::vector<std::uint32_t> out = words(22);
        EXPECT_EQ(std::vector<std::uint32_t>(out.begin() + 1, out.begin() + 1 + std::ptrdiff_t(k.expected.size())), k.expected);
        for (std::size_t i = 0; i < k.expected.size(); ++i) EXPECT_EQ(compact_mask_entry(k.words, std::uint32_t(i)), k.expected[i]);
    }
}


// ---- Collision ----------------------------------------------------------------------------------

enum Model : std::uint32_t { kCumFull = 0, kCumReduced, kHrr, kHrrUnrolled, kMrt, kEq, kFeqP };

// One case fills 43 words of the buffer: 27 populations, rho, three velocity components, tau,
// sigma, the model and nine gradient components. collide writes them in that order and tColl reads
// them at fixed offsets.
struct CollisionCase {
    Populations27 f{};
    float rho = 1;
    Vec3f u{};
    float tau = 1;
    // Used by the two HRR models: 1 takes the stress of the populations alone, 0 the stress from
    // the velocity gradient alone.
    float sigma = 1;
    Model model = kCumFull;
    // Row i holds the derivatives along axis i, so g[i][j] is du_j/dx_i; a transposed gradient
    // would go unnoticed by the type.
    Gradient3 g{};
};

float density(const Populations27& f) {
    float rho = 0;
    for (const float v : f) rho += v;
    return rho;
}

Vec3f velocity(const Populations27& f, float rho) {
    Vec3f m{};
    for (int q = 0; q < 27; ++q)
        for (int a = 0; a < 3; ++a) m[std::size_t(a)] += f[std::size_t(q)] * float(D3q27Directions[std::size_t(q)][std::size_t(a)]);
    // Needs a nonzero density; the random cells have one near 0.9 to 1.1.
    return {m[0] / rho, m[1] / rho, m[2] / rho};
}

// A cell away from equilibrium: the product equilibrium of a random density and velocity with a
// random deviation of up to `spread` times each weight; rho and u are then measured from it.
CollisionCase random_cell(std::mt19937& rng, float tau, Model model, float spread = 0.02f) {
    std::uniform_real_distribution<float> rho_d(0.9f, 1.1f), u_d(-0.1f, 0.1f), dev(-spread, spread), grad(-0.01f, 0.01f),
        sigma_d(0.0f, 1.0f);
    CollisionCase c;
    const float rho0 = rho_d(rng);
    const Vec3f u0{u_d(rng), u_d(rng), u_d(rng)};
    for (int q = 0; q < 27; ++q) c.f[std::size_t(q)] = feq_product(q, rho0, u0) + d3q27_weight(q) * dev(rng);
    // The deviations change mass and momentum, so the drawn rho0 and u0 no longer fit the
    // populations. Passing those on would break the collisions' assumption that rho and u are the
    // moments of f.
    c.rho = density(c.f);
    c.u = velocity(c.f, c.rho);
    c.tau = tau;
    c.sigma = sigma_d(rng);
    c.model = model;
    for (auto& row : c.g)
        for (float& v : row) v = grad(rng);
    return c;
}

// Chooses the CPU function for the case's model. bulk_to_equilibrium affects only HRR and
// keep_third only the full cumulant, and each has to match the pipeline that was run.
Populations27 reference(const CollisionCase& c, bool bulk_to_equilibrium = true, bool keep_third = true) {
    switch (c.model) {
    case kCumFull: return collide_cumulant_full(c.f, c.rho, c.u, c.tau, keep_third);
    case kCumReduced: return collide_cumulant_reduced(c.f, c.rho, c.u, c.tau);
    // Both HRR forms share one reference, since unrolling must not change the result.
    case kHrr:
    case kHrrUnrolled: {
        HrrInputs in{pi_neq_raw(c.f, c.rho, c.u), c.g, c.sigma, bulk_to_equilibrium};
        return collide_hrr(c.f, c.rho, c.u, c.tau, in);
    }
    case kMrt: return collide_mrt(c.f, c.rho, c.u, c.tau);
    case kEq:
    case kFeqP: break;
    }
    Populations27 out{};
    for (int q = 0; q < 27; ++q) out[std::size_t(q)] = c.model == kEq ? eq_population(q, c.rho, c.u) : feq_product(q, c.rho, c.u);
    return out;
}

class PreciseAbCollision : public PreciseAbGpu {
protected:
    std::vector<Populations27> collide(const std::vector<CollisionCase>& cases, const std::string& pipeline = "tColl") {
        std::vector<std::uint32_t> io{std::uint32_t(cases.size())};
        for (const CollisionCase& c : cases) {
            for (const float v : c.f) io.push_back(bits_of(v));
            for (const float v : {c.rho, c.u[0], c.u[1], c.u[2], c.tau, c.sigma}) io.push_back(bits_of(v));
            // The model goes in as an integer, unlike its neighbours, because the shader compares
            // it without a bitcast.
            io.push_back(c.model);
            for (const auto& row : c.g)
                for (const float v : row) io.push_back(bits_of(v));
        }
        io.resize(io.size() + 27 * cases.size());
        put(22, io);
        run(pipeline, std::uint32_t((cases.size() + 63) / 64));
        const std::vector<std::uint32_t> out = words(22);
        std::vector<Populations27> result(cases.size());
        // Results begin after the count and 43 words per case, the same offset that tColl computes
        // from n.
        const std::size_t base = 1 + 43 * cases.size();
        for (std::size_t k = 0; k < cases.size(); ++k)
            for (std::size_t q = 0; q < 27; ++q) result[k][q] = float_of(out[base + 27 * k + q]);
        return result;
    }
};

// An absolute bound for each population, whatever the size of its weight.
constexpr float kTolerance = 2e-6f;

void expect_near_rows(const Populations27& got, const Populations27& expected, const std::string& what) {
    for (std::size_t q = 0; q < 27; ++q) EXPECT_NEAR(got[q], expected[q], kTolerance) << what << " q " << q;
}

std::string describe(const CollisionCase& c) {
    return "model " + std::to_string(c.model) + " tau " + std::to_string(c.tau) + " sigma " + std::to_string(c.sigma);
}

// Checks each model against the CPU over relaxation times from just above 0.5 to 60, then the two
// pipelines with changed constants.
TEST_F(PreciseAbCollision, EveryModelMatchesTheReferenceOnRandomCells) {
    std::mt19937 rng(1103);
    std::vector<CollisionCase> cases;
    for (const float tau : {0.5005f, 0.52f, 0.8f, 1.0f, 1.6f, 4.0f, 60.0f})
        for (const Model m : {kCumFull, kCumReduced, kHrr, kHrrUnrolled, kMrt, kEq, kFeqP})
            for (int k = 0; k < 6; ++k) cases.push_back(random_cell(rng, tau, m));
    // Far from equilibrium, where the products of second- and third-order moments in the higher
    // moments are large enough to matter.
    for (const float tau : {1.0f, 1.6f, 60.0f})
        for (const Model m : {kCumFull, kCumReduced, kHrr, kMrt})
            for (int k = 0; k < 6; ++k) cases.push_back(random_cell(rng, tau, m, 0.6f));
    const std::vector<Populations27> out = collide(cases);
    for (std::size_t k = 0; k < cases.size(); ++k) expect_near_rows(out[k], reference(cases[k]), describe(cases[k]));
    // Bulk rate equal to the shear rate, and the full form without the third order.
    std::vector<CollisionCase> hrr, full;
    for (const float tau : {0.6f, 2.0f, 9.0f}) {
        for (int k = 0; k < 8; ++k) {
            hrr.push_back(random_cell(rng, tau, kHrr));
            full.push_back(random_cell(rng, tau, kCumFull));
        }
    }
    // These cases run through a pipeline with an overridden constant, so the reference must get
    // the same choice, false for bulk_to_equilibrium; the default would compare two different
    // collisions.
    const std::vector<Populations27> shear = collide(hrr, "tCollBulkShear");
    for (std::size_t k = 0; k < hrr.size(); ++k) expect_near_rows(shear[k], reference(hrr[k], false), describe(hrr[k]));
    const std::vector<Populations27> no_third = collide(full, "tCollNoThird");
    for (std::size_t k = 0; k < full.size(); ++k) {
        expect_near_rows(no_third[k], reference(full[k], true, false), describe(full[k]));
        // Without third-order cumulants the full form is the reduced one.
        CollisionCase reduced = full[k];
        reduced.model = kCumReduced;
        expect_near_rows(no_third[k], reference(reduced), describe(full[k]));
    }
}

TEST_F(PreciseAbCollision, UnrolledHrrIsTheGenericHrrBitForBit) {
    std::mt19937 rng(31);
    std::vector<CollisionCase> cases;
    for (const float tau : {0.51f, 0.9f, 1.0f, 2.5f})
        for (int k = 0; k < 16; ++k) cases.push_back(random_cell(rng, tau, kHrr));
    std::vector<CollisionCase> unrolled = cases;
    for (CollisionCase& c : unrolled) c.model = kHrrUnrolled;
    // The unrolled cases follow the generic ones in the same order, so case k and case n + k
    // differ in nothing but the model.
    cases.insert(cases.end(), unrolled.begin(), unrolled.end());
    for (const std::string pipeline : {"tColl", "tCollBulkShear"}) {
        const std::vector<Populations27> out = collide(cases, pipeline);
        const std::size_t n = cases.size() / 2;
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t q = 0; q < 27; ++q)
                EXPECT_EQ(bits_of(out[k][q]), bits_of(out[n + k][q])) << pipeline << " case " << k << " q " << q;
    }
}

TEST_F(PreciseAbCollision, ProductEquilibriumIsAFixedPoint) {
    std::mt19937 rng(5);
    std::vector<CollisionCase> cases;
    for (const float tau : {0.51f, 0.8f, 1.0f, 3.0f, 40.0f}) {
        // kHrr is listed twice because each time relaxes it in two set-ups. Its two entries follow
        // each other, so one meets an even case count and gets sigma 1, the other an odd one and
        // gets the zero gradient.
        for (const Model m : {kCumFull, kCumReduced, kMrt, kHrr, kHrr}) {
            CollisionCase c = random_cell(rng, tau, m);
            for (int q = 0; q < 27; ++q) c.f[std::size_t(q)] = feq_product(q, c.rho, c.u);
            // Density and velocity are measured again from the rounded populations, so they match
            // what the collision receives to the last bit.
            c.rho = density(c.f);
            c.u = velocity(c.f, c.rho);
            // HRR: either the populations alone (sigma 1) or a blend with a zero gradient.
            if (m == kHrr && cases.size() % 2 == 0) c.sigma = 1.0f;
            else if (m == kHrr) c.g = {};
            cases.push_back(c);
        }
    }
    const std::vector<Populations27> out = collide(cases);
    for (std::size_t k = 0; k < cases.size(); ++k) expect_near_rows(out[k], cases[k].f, describe(cases[k]));
}

TEST_F(PreciseAbCollision, UnitRelaxationTimeGivesTheProductEquilibrium) {
    std::mt19937 rng(9);
    std::vector<CollisionCase> cases;
    // The full cumulant isn't in the list: at a shear rate of 1 its third-order rates are 1.6, 1.6
    // and 16/11, so its result isn't the product equilibrium.
    for (const Model m : {kCumReduced, kHrr, kMrt})
        for (int k = 0; k < 12; ++k) cases.push_back(random_cell(rng, 1.0f, m));
    const std::vector<Populations27> out = collide(cases);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        Populations27 feq{};
        for (int q = 0; q < 27; ++q) feq[std::size_t(q)] = feq_product(q, cases[k].rho, cases[k].u);
        expect_near_rows(out[k], feq, describe(cases[k]));
    }
}

// Mass and momentum must come through each of the listed collisions unchanged, up to rounding.
TEST_F(PreciseAbCollision, DensityMomentumAndTheCumulantTraceAreKept) {
    std::mt19937 rng(77);
    std::vector<CollisionCase> cases;
    for (const float tau : {0.51f, 0.7f, 1.3f, 5.0f})
        for (const Model m : {kCumFull, kCumReduced, kHrr, kMrt})
            for (int k = 0; k < 6; ++k) cases.push_back(random_cell(rng, tau, m));
    const std::vector<Populations27> out = collide(cases);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const CollisionCase& c = cases[k];
        const float rho = density(out[k]);
        EXPECT_NEAR(rho, c.rho, 1e-6f * c.rho) << describe(c);
        const Vec3f u = velocity(out[k], rho);
        // velocity divides by the density measured after the collision, so multiplying by the same
        // density gives back the momentum itself.
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(rho * u[std::size_t(a)], c.rho * c.u[std::size_t(a)], 1e-6f * c.rho) << describe(c);
        if (c.model == kCumFull || c.model == kCumReduced) {
            // The trace is taken about the mean velocity. Each axis has rho / 3 at equilibrium, so
            // the three together give rho when the bulk part has relaxed fully.
            double trace = 0;
            for (int q = 0; q < 27; ++q) {
                for (int a = 0; a < 3; ++a) {
                    const double d = D3q27Directions[std::size_t(q)][std::size_t(a)] - double(c.u[std::size_t(a)]);
                    trace += double(out[k][std::size_t(q)]) * d * d;
                }
            }
            EXPECT_NEAR(trace, c.rho, 1e-6 * c.rho) << describe(c);
        }
    }
}

// Σ f |e|² − ρ (1 + |u|²): the trace of the non-equilibrium stress.
double stress_trace(const Populations27& f, float rho, const Vec3f& u) {
    double sum = 0;
    for (int q = 0; q < 27; ++q) {
        const auto& e = D3q27Directions[std::size_t(q)];
        sum += double(f[std::size_t(q)]) * double(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    }
    // At equilibrium the sum is rho / 3 for each of three axes plus rho |u|², so what is left
    // after the subtraction is the non-equilibrium part.
    return sum - double(rho) * (1.0 + double(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]));
}

TEST_F(PreciseAbCollision, HrrStressSourcesAndBulkRate) {
    std::mt19937 rng(12);
    // Two cells with the same density, velocity and gradient whose populations differ by a pair
    // deviation that moves neither mass nor momentum.
    CollisionCase a = random_cell(rng, 0.7f, kHrr);
    CollisionCase b = a;
    // Both directions of the pair gain 0.002 and the rest population loses 0.004, so the mass
    // balances; the stress changes.
    for (int q = 7; q <= 8; ++q) b.f[std::size_t(q)] += 0.002f;
    b.f[0] -= 0.004f;
    b.rho = density(b.f);
    b.u = velocity(b.f, b.rho);
    // The first cell takes over the second one's density and velocity, which removes their
    // rounding difference and leaves the populations as the only difference.
    a.rho = b.rho;
    a.u = b.u;
    std::vector<CollisionCase> cases{a, b, a, b};
    for (std::size_t k = 0; k < 2; ++k) cases[k].sigma = 0.0f;
    for (std::size_t k = 2; k < 4; ++k) cases[k].sigma = 1.0f;
    const std::vector<Populations27> out = collide(cases);
    // sigma 0: the finite-difference stress alone, the populations' own stress has no say.
    expect_near_rows(out[0], out[1], "sigma 0");
    // With sigma 1 the stress of the populations counts, so the two results have to differ
    // clearly; otherwise the equality at sigma 0 would prove nothing.
    float largest = 0;
    for (std::size_t q = 0; q < 27; ++q) largest = std::max(largest, std::fabs(out[2][q] - out[3][q]));
    EXPECT_GT(largest, 1e-4f);
    // tau 2 with the bulk rate equal to the shear rate keeps half the stress trace; rate 1 drops it.
    std::vector<CollisionCase> bulk;
    for (int k = 0; k < 8; ++k) {
        // tau 2 is a shear rate of 1 / 2, so a trace relaxed at that rate keeps the factor 1 − 0.5
        // = 0.5.
        CollisionCase c = random_cell(rng, 2.0f, kHrr);
        c.sigma = 1.0f;
        bulk.push_back(c);
    }
    const std::vector<Populations27> shear = collide(bulk, "tCollBulkShear");
    const std::vector<Populations27> unit = collide(bulk);
    for (std::size_t k = 0; k < bulk.size(); ++k) {
        const double before = stress_trace(bulk[k].f, bulk[k].rho, bulk[k].u);
        // A trace near zero would satisfy both checks below whatever the bulk rate, so the cell
        // must start with a noticeable one.
        EXPECT_GT(std::fabs(before), 1e-4);
        EXPECT_NEAR(stress_trace(shear[k], bulk[k].rho, bulk[k].u), 0.5 * before, 2e-6) << k;
        EXPECT_NEAR(stress_trace(unit[k], bulk[k].rho, bulk[k].u), 0.0, 2e-6) << k;
    }
}

TEST_F(PreciseAbCollision, ThirdOrderRatesAndTheLimiter) {
    struct Case {
        float w1;
        float x;
        float rho;
    };
    const std::vector<Case> cases{
        {1.0f, 0.0f, 1.0f},  {1.5f, 0.0f, 1.0f},    {1.999f, 0.0f, 1.0f}, {0.02f, 0.0f, 1.0f},
        {0.05f, 0.0f, 1.0f}, {1.0f, 100.0f, 1.0f}, {1.0f, -50.0f, 0.5f}, {1.0f, 1e-7f, 1.0f},
    };
    std::vector<std::uint32_t> io{std::uint32_t(cases.size())};
    for (const Case& c : cases) io.insert(io.end(), {bits_of(c.w1), bits_of(c.x), bits_of(c.rho)});
    io.resize(io.size() + 4 * cases.size());
    put(22, io);
    run("tRates", 1);
    const std::vector<std::uint32_t> out = words(22);
    // k is the case and j the result: 0 to 2 are the three rates, 3 is X after the limiter.
    const auto at = [&](std::size_t k, std::size_t j) { return float_of(out[1 + 3 * cases.size() + 4 * k + j]); };
    // By hand at w1 = 1: 24/15, 24/15, 144/99.
    EXPECT_NEAR(at(0, 0), 1.6f, 1e-6f);
    EXPECT_NEAR(at(0, 1), 1.6f, 1e-6f);
    EXPECT_NEAR(at(0, 2), 16.0f / 11.0f, 1e-6f);
    // w1 = 1.5: the formula gives 3.2 for the differences, clamped.
    EXPECT_EQ(at(1, 1), 1.95f);
    // Case 2 has w1 = 1.999, close to the upper end of 2, where the rates must still stay within 0
    // and 1.95.
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_GE(at(2, j), 0.0f);
        EXPECT_LE(at(2, j), 1.95f);
        EXPECT_EQ(at(3, j), at(4, j)) << j;  // w1 = 0.02 uses 0.05
    }
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const ThirdOrderRates r = cumulant_rates(cases[k].w1);
        EXPECT_NEAR(at(k, 0), r.w3, 1e-6f);
        EXPECT_NEAR(at(k, 1), r.w4, 1e-6f);
        EXPECT_NEAR(at(k, 2), r.w5, 1e-6f);
    }
    EXPECT_EQ(at(0, 3), 0.0f);  // X = 0 stays 0
    // X far beyond 0.1 rho: the effective rate is near 1, so almost nothing is left.
    EXPECT_LT(std::fabs(at(5, 3)), 0.01f * 100.0f);
    EXPECT_LT(std::fabs(at(6, 3)), 0.01f * 50.0f);
    // A tiny X relaxes with the plain rate 1.6: it changes sign and keeps 60 % of its size.
    EXPECT_NEAR(at(7, 3), -0.6f * 1e-7f, 1e-12f);
}

}  // namespace
}  // namespace kestrum
