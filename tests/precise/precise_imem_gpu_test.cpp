// The iMEM wall model of the Precise wall step: the A/B text's model block on single wall cells
// against the CPU reference in each of its configurations, with the model's own rules checked by
// hand on the reference, and the wall step with the wall-diagnostic record.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/binary16.hpp"
#include "core/lattice_directions.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/pop_f32.hpp"
#include "precise/imem_reference.hpp"
#include "precise/imem_run_fixture.hpp"
#include "precise/patch_precise_shader.hpp"
#include "precise/pipelines_on_demand.hpp"
#include "precise/precise_kernel_bindings.hpp"
#include "precise/wall_law_reference.hpp"
#include "precise/wall_level_fixture.hpp"
#include "precise/wall_step_gpu_check.hpp"
#include "support/scoped_env.hpp"
#include "support/shared_gpu_suite.hpp"

namespace kestrum {
namespace {

constexpr const char* kImemEntries = R"(
@group(0) @binding(22) var<storage,read_write> io:array<vec4<f32>>;
// Per wall-list entry: the gathered cell after the wall-model terms.
@compute @workgroup_size(128)
fn tImem(@builtin(global_invocation_id) g:vec3u){
  let k=g.x;if(k>=wallCount()){return;}
  let i=wallCell(k);let m=compactMask_mask(i);
  if(m<2u){return;}
  let c=coord(i);
  wallGather(c,i,m);
  wallModelTerms(c,i,m);
  io[4u*k]=vec4f(imo.ui,select(0.0,1.0,imo.ran));
  io[4u*k+1u]=vec4f(imo.tw,imo.ft,imo.beta,imo.meas);
  io[4u*k+2u]=vec4f(wa.force,wa.inj);
  io[4u*k+3u]=vec4f(jC,rhoC);
}
// Probe heights: io[0].x cases, each (cell, y_c) then (normal, answer).
@compute @workgroup_size(64)
fn tProbe(@builtin(global_invocation_id) g:vec3u){
  let k=g.x;if(k>=u32(io[0].x)){return;}
  let a=io[1u+2u*k];let b=io[2u+2u*k];
  io[2u+2u*k]=vec4f(b.xyz,imH(vec3i(a.xyz),b.xyz,a.w));
}
)";

using Env = std::vector<std::pair<const char*, const char*>>;
using Constants = std::vector<gpu::ConstantEntry>;

// The overrides of a run with untouched tuning values: iMEM without mass correction or dimple
// limit, Spalding's law and the default sharp-edge strength.
Constants run_constants(Constants more = {}) {
    Constants c{{"IMEM", 1.0}, {"NO_MASS", 1.0}, {"NO_KUIL", 1.0}, {"SPALDING", 1.0}, {"SHARP_K", 0.45}};
    c.insert(c.end(), more.begin(), more.end());
    return c;
}

WallStepSwitches run_switches() { return test::imem_run_switches(); }

// The velocity coupling switched off: the text keeps its own gain and no blending.
void coupling_off(WallStepSwitches& sw) {
    sw.imem.vel = false;
    sw.imem.vel_g = 0.2f;
    sw.imem.vel_mix = 0.0f;
}

// One text of the model and what the reference needs to follow it.
struct TextCase {
    const char* name;
    Env env;
    std::function<void(WallStepSwitches&)> set;
};

// Body front x 4, length 3, cell Reynolds number 1: the mixing zone of the fixture's block.
const MixingZoneInputs& fixture_mixing() {
    static const std::vector<std::uint32_t> mask = [] {
        std::vector<std::uint32_t> m(12 * 10 * 10, 0u);
        for (int z = 0; z <= 2; ++z)
            for (int y = 1; y <= 3; ++y)
                for (int x = 4; x <= 6; ++x) m[std::size_t(x + 12 * (y + 10 * z))] = 1u;
        return m;
    }();
    static const MixingZoneInputs inputs{3.0, 1.0, mask, 12};
    return inputs;
}

void set_beta(WallStepSwitches& sw, std::uint32_t mode, float lo, float hi, float a, float b, float tf) {
    sw.imem.beta_mode = mode;
    sw.imem.beta_lo = lo;
    sw.imem.beta_hi = hi;
    sw.imem.beta_a = a;
    sw.imem.beta_b = b;
    sw.imem.beta_tf = tf;
}

const std::vector<TextCase>& text_cases() {
    static const std::vector<TextCase> cases{
        {"default", {}, [](WallStepSwitches&) {}},
        {"force balance without probe",
         {{"KESTRUM_IMEM_VEL", "0"}, {"KESTRUM_IMEM_M3", "0"}, {"KESTRUM_IMEM_YS", "0"}},
         [](WallStepSwitches& sw) {
             coupling_off(sw);
             sw.imem.m3 = false;
             sw.imem.ys = 0.0f;
         }},
        {"3x3 solve", {{"KESTRUM_IMEM_VEL", "0"}},
         [](WallStepSwitches& sw) {
             coupling_off(sw);
         }},
        {"time filter and sharing", {{"KESTRUM_IMEM_TF", "0.5"}, {"KESTRUM_IMEM_SHARE", "1"}},
         [](WallStepSwitches& sw) {
             sw.imem.tf = 0.5f;
             sw.imem.share = true;
         }},
        {"PGE law, full vector, slip, shortfall force, reverse target, beta 2",
         {{"KESTRUM_IMEM_WLAW", "4"}, {"KESTRUM_IMEM_FULL", "1"}, {"KESTRUM_IMEM_SLIP", "1"},
          {"KESTRUM_IMEM_VEL_F", "1"}, {"KESTRUM_IMEM_VEL_REV", "1"}, {"KESTRUM_BETA_MODE", "2"},
          {"KESTRUM_BETA_LO", "0.25"}, {"KESTRUM_BETA_HI", "0.8"}, {"KESTRUM_BETA_A", "-0.5"},
          {"KESTRUM_BETA_B", "0.5"}, {"KESTRUM_BETA_TF", "0.5"}},
         [](WallStepSwitches& sw) {
             sw.imem.wlaw = 4;
             sw.imem.full = true;
             sw.imem.slip = true;
             sw.imem.vel_f = true;
             sw.imem.vel_rev = true;
             set_beta(sw, 2, 0.25f, 0.8f, -0.5f, 0.5f, 0.5f);
         }},
        {"Duprat, profile, beta 7",
         {{"KESTRUM_IMEM_DUPRAT", "1"}, {"KESTRUM_IMEM_WM", "2"}, {"KESTRUM_BETA_MODE", "7"},
          {"KESTRUM_BETA_LO", "0.25"}, {"KESTRUM_BETA_HI", "0.8"}, {"KESTRUM_BETA_A", "0.0"},
          {"KESTRUM_BETA_B", "0.1"}, {"KESTRUM_BETA_TF", "0.3"}},
         [](WallStepSwitches& sw) {
             sw.imem.duprat = true;
             sw.imem.wm = 2;
             set_beta(sw, 7, 0.25f, 0.8f, 0.0f, 0.1f, 0.3f);
         }},
        {"APG law, light non-equilibrium, beta 8",
         {{"KESTRUM_IMEM_WLAW", "3"}, {"KESTRUM_IMEM_WM", "1"}, {"KESTRUM_BETA_MODE", "8"},
          {"KESTRUM_BETA_LO", "0.25"}, {"KESTRUM_BETA_HI", "0.8"}, {"KESTRUM_BETA_A", "0.1"},
          {"KESTRUM_BETA_B", "0.4"}, {"KESTRUM_BETA_TF", "0.5"}},
         [](WallStepSwitches& sw) {
             sw.imem.wlaw = 3;
             sw.imem.wm = 1;
             set_beta(sw, 8, 0.25f, 0.8f, 0.1f, 0.4f, 0.5f);
         }},
        {"patches", {{"KESTRUM_IMEM_PATCH", "1"}, {"KESTRUM_IMEM_VEL", "0"}},
         [](WallStepSwitches& sw) {
             sw.imem.patch = true;
             coupling_off(sw);
         }},
        {"patches under the coupling, beta 4",
         {{"KESTRUM_IMEM_PATCH", "1"}, {"KESTRUM_BETA_MODE", "4"}, {"KESTRUM_BETA_LO", "0.25"},
          {"KESTRUM_BETA_HI", "0.8"}, {"KESTRUM_BETA_A", "0.5"}, {"KESTRUM_BETA_B", "1.5"},
          {"KESTRUM_BETA_TF", "0.01"}},
         [](WallStepSwitches& sw) {
             sw.imem.patch = true;
             set_beta(sw, 4, 0.25f, 0.8f, 0.5f, 1.5f, 0.01f);
         }},
        {"patches of capped cells", {{"KESTRUM_IMEM_PATCH_CAP", "1"}, {"KESTRUM_IMEM_VEL", "0"}},
         [](WallStepSwitches& sw) {
             sw.imem.patch = true;
             sw.imem.patch_cap = true;
             coupling_off(sw);
         }},
        {"beta 1, mixing zone by thickness",
         {{"KESTRUM_BETA_MODE", "1"}, {"KESTRUM_BETA_LO", "0.25"}, {"KESTRUM_BETA_HI", "0.8"},
          {"KESTRUM_BETA_A", "0.5"}, {"KESTRUM_BETA_B", "1.5"}, {"KESTRUM_BETA_TF", "0.01"},
          {"KESTRUM_MIX", "delta"}, {"KESTRUM_MIX_A0", "0.1"}, {"KESTRUM_MIX_A1", "0.5"}},
         [](WallStepSwitches& sw) {
             set_beta(sw, 1, 0.25f, 0.8f, 0.5f, 1.5f, 0.01f);
             sw.imem.mix_mode = 1;
             sw.imem.mix_front = 4.0f;
             sw.imem.mix_len = 3.0f;
             sw.imem.mix_re = 1.0f;
             sw.imem.mix_a0 = 0.1f;
             sw.imem.mix_a1 = 0.5f;
             sw.imem.mix_s = 1.0f;
         }},
        {"beta 5, edge brake",
         {{"KESTRUM_BETA_MODE", "5"}, {"KESTRUM_BETA_LO", "0.1"}, {"KESTRUM_BETA_HI", "0.8"},
          {"KESTRUM_BETA_A", "0.1"}, {"KESTRUM_BETA_B", "0.5"}, {"KESTRUM_BETA_TF", "0.01"},
          {"KESTRUM_EDGE_BRAKE", "0.5"}},
         [](WallStepSwitches& sw) {
             set_beta(sw, 5, 0.1f, 0.8f, 0.1f, 0.5f, 0.01f);
             sw.imem.edge_brake = 0.5f;
             sw.sharp.two = true;
         }},
    };
    return cases;
}

std::string patched_text(const Env& env) {
    std::deque<ScopedEnv> set;
    for (const auto& [name, value] : env) set.emplace_back(name, value);
    testing::internal::CaptureStdout();
    const auto patched = patch_precise_shader(true, fixture_mixing());
    testing::internal::GetCapturedStdout();
    if (!patched) return {};
    return patched->text + kImemEntries;
}

struct ImemPipelines {
    test::PipelinesOnDemand pipelines;
    bool valid() const { return !pipelines.empty(); }
};

class PreciseImemGpu : public test::SharedGpuSuite<PreciseImemGpu, ImemPipelines> {
public:
    // The texts are patched here, under the environment each names alone; their modules and
    // pipelines are made when a test first dispatches them.
    static ImemPipelines build(const gpu::Device&) {
        ImemPipelines built;
        test::PipelinesOnDemand& p = built.pipelines;
        for (const TextCase& k : text_cases()) {
            const std::string text = patched_text(k.env);
            if (text.empty()) return {};
            const std::size_t module = p.add_module(k.name, text);
            const Constants sharp = std::string(k.name) == "beta 5, edge brake" ? Constants{{"SHARP_TWO", 1.0}}
                                                                                  : Constants{};
            p.add(std::string(k.name) + " E", module, "tImem", run_constants(sharp));
            p.add(std::string(k.name) + " O", module, "tImem", run_constants([&] {
                      Constants c = sharp;
                      c.push_back({"ODD", 1.0});
                      return c;
                  }()));
            if (std::string(k.name) == "beta 1, mixing zone by thickness") {
                p.add("mixing step", module, "step", run_constants());
            }
            if (std::string(k.name) == "default") {
                p.add("iMEM off", module, "tImem", {{"SPALDING", 1.0}, {"SHARP_K", 0.45}});
                p.add("probe", module, "tProbe");
                p.add("moving part step", module, "step",
                      {{"IMEM", 1.0}, {"NO_MASS", 1.0}, {"NO_KUIL", 0.0}, {"SPALDING", 1.0}, {"SHARP_K", 0.45},
                       {"PRECISE_MOVING", 1.0}});
            }
        }
        for (const auto& [name, env] : std::vector<std::pair<std::string, Env>>{
                 {"diag step", {{"KESTRUM_WALLDIAG", "x.csv"}, {"KESTRUM_BETA_MODE", "6"}}},
                 {"diag iMEM step", {{"KESTRUM_WALLDIAG", "x.csv"}, {"KESTRUM_WALLDIAG_IMEM", "1"}}}}) {
            const std::string text = patched_text(env);
            if (text.empty()) return {};
            p.add(name, p.add_module(name, text), "step", run_constants());
        }
        return built;
    }

protected:
    test::PreciseKernelBindings bindings;

    std::vector<std::uint32_t> words(std::uint32_t binding) { return bindings.words(*gpu_, binding); }
    // Made at its first dispatch in this process.
    void run(const std::string& name, std::uint32_t items) {
        const gpu::ComputePipeline* p = built_->pipelines.get(gpu_->device, name);
        ASSERT_TRUE(p) << name;
        bindings.run(*gpu_, *p, name, std::max<std::uint32_t>(1, (items + 127) / 128));
    }
    std::vector<std::array<float, 4>> vec4s(std::uint32_t binding) {
        const std::vector<std::uint32_t> w = words(binding);
        std::vector<std::array<float, 4>> v(w.size() / 4);
        for (std::size_t k = 0; k < v.size(); ++k)
            for (int a = 0; a < 4; ++a) v[k][std::size_t(a)] = std::bit_cast<float>(w[4 * k + std::size_t(a)]);
        return v;
    }
};

// What the model block left in one cell.
struct CellTerms {
    Vec3f ui{};
    bool ran = false;
    float tw = 0, ft = 0, beta = 0, meas = 0;
    Vec3f force{};
    float inj = 0;
    Vec3f j{};
    float rho = 0;
};

std::vector<std::uint32_t> wall_list(const WallStepLevel& level) {
    const std::uint32_t start = level.params.off2[3];
    return {level.links.begin() + start + 1, level.links.begin() + start + 1 + level.links[start]};
}

// The reference over the wall list, in its order; the state changes as the kernel's would.
std::vector<CellTerms> reference_terms(WallStepLevel& level, const WallStepSwitches& sw,
                                       std::vector<ImemReport>* reports = nullptr) {
    std::vector<CellTerms> out;
    for (const std::uint32_t i : wall_list(level)) {
        const std::uint32_t m = level.mask[i];
        CellTerms t;
        ImemReport r;
        if (m >= 2) {
            WallCellState s = precise_wall_gather(level, sw, level.cell(i));
            r = precise_imem_terms(level, sw, i, m, s);
            t = {r.ui, r.ran, r.tw, r.ft, r.beta, r.meas, s.force, s.inj, s.j, s.rho};
        }
        out.push_back(t);
        if (reports) reports->push_back(r);
    }
    return out;
}

std::vector<CellTerms> gpu_terms(const std::vector<std::array<float, 4>>& io, std::size_t n) {
    std::vector<CellTerms> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto& a = io[4 * k];
        const auto& b = io[4 * k + 1];
        const auto& c = io[4 * k + 2];
        const auto& d = io[4 * k + 3];
        out[k] = {{a[0], a[1], a[2]}, a[3] > 0.5f, b[0], b[1], b[2], b[3], {c[0], c[1], c[2]}, c[3], {d[0], d[1], d[2]},
                  d[3]};
    }
    return out;
}

// Rounding of a force sum between the GPU and the reference.
constexpr float kForceRounding = 4e-9f;

float norm3(const Vec3f& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
bool close(float g, float r, float rel, float abs_tol) { return std::fabs(g - r) <= abs_tol + rel * std::fabs(r); }

void expect_terms_match(const std::vector<CellTerms>& gpu, const std::vector<CellTerms>& ref, const std::string& what) {
    ASSERT_EQ(gpu.size(), ref.size());
    int bad = 0;
    for (std::size_t k = 0; k < ref.size() && bad < 8; ++k) {
        const CellTerms& g = gpu[k];
        const CellTerms& r = ref[k];
        // u_I is proportional to the excess f_t − τ_w: the force sums' rounding (a few 1e-10 in
        // forces of 1e-3) reaches u_I through that difference.
        const float excess = r.ran ? std::max(std::fabs(r.ft - r.tw), 1e-12f) : 1.0f;
        const float rel = 1e-5f + kForceRounding / excess;
        const float scale = std::max(norm3(r.ui), 1e-9f);
        bool ok = g.ran == r.ran;
        for (int a = 0; a < 3; ++a) {
            ok = ok && close(g.ui[a], r.ui[a], 0.0f, rel * scale);
            ok = ok && close(g.force[a], r.force[a], 1e-5f, 1e-6f) && close(g.j[a], r.j[a], 1e-5f, 1e-6f);
        }
        ok = ok && close(g.tw, r.tw, 1e-4f, 1e-9f) && close(g.ft, r.ft, 1e-5f, kForceRounding) &&
             close(g.beta, r.beta, 1e-5f, 1e-6f) && close(g.meas, r.meas, 1e-4f, 1e-6f) &&
             close(g.inj, r.inj, rel, 1e-8f) && close(g.rho, r.rho, 1e-6f, 1e-6f);
        if (!ok) {
            ++bad;
            ADD_FAILURE() << what << ": wall entry " << k << " ran " << g.ran << "/" << r.ran << " u_I (" << g.ui[0]
                          << ", " << g.ui[1] << ", " << g.ui[2] << ") against (" << r.ui[0] << ", " << r.ui[1] << ", "
                          << r.ui[2] << ") tau_w " << g.tw << "/" << r.tw << " f_t " << g.ft << "/" << r.ft
                          << " beta " << g.beta << "/" << r.beta << " m " << g.meas << "/" << r.meas << " inj "
                          << g.inj << "/" << r.inj << " rho " << g.rho << "/" << r.rho;
        }
    }
}

void expect_state_matches(const std::vector<std::array<float, 4>>& gpu, const std::vector<std::array<float, 4>>& ref,
                          const std::string& what) {
    ASSERT_GE(gpu.size(), ref.size());
    int bad = 0;
    for (std::size_t e = 0; e < ref.size() && bad < 8; ++e) {
        for (int a = 0; a < 4; ++a) {
            if (!close(gpu[e][std::size_t(a)], ref[e][std::size_t(a)], 1e-4f, 1e-7f)) {
                ++bad;
                ADD_FAILURE() << what << ": state entry " << e << " component " << a << ": " << gpu[e][std::size_t(a)]
                              << " against " << ref[e][std::size_t(a)];
            }
        }
    }
}

// The tangential link weight T = Σ a_q (e_q·t)² over a cell's link mask.
float tangential_weight(const WallCellState& s, const Vec3f& t) {
    float T = 0.0f;
    for (int q = 1; q < 27; ++q) {
        if (((s.links >> q) & 1u) == 0) continue;
        const auto& e = D3q27Directions[std::size_t(q)];
        const float et = float(e[0]) * t[0] + float(e[1]) * t[1] + float(e[2]) * t[2];
        T += s.coef[q] * et * et;
    }
    return T;
}

// The momentum the wall-model terms put into a cell's populations: Σ_q (f_q after − f_q before) e_q.
// The force balance is met only if this is what the slip brings in, so it is read from the
// populations themselves, not from the slip the model reports.
Vec3f injected_momentum(const WallCellState& before, const WallCellState& after) {
    Vec3f m{};
    for (int q = 1; q < 27; ++q) {
        const auto& e = D3q27Directions[std::size_t(q)];
        const float d = after.f[std::size_t(q)] - before.f[std::size_t(q)];
        for (int a = 0; a < 3; ++a) m[a] += d * float(e[a]);
    }
    return m;
}

// Whether a cell's link matrix Σ a_q e_q e_qᵀ is singular by the model's test |det| ≤ 1e-6 T³.
bool singular_links(const WallCellState& s, const Vec3f& t) {
    std::array<std::array<float, 3>, 3> m{};
    const float T = tangential_weight(s, t);
    for (int q = 1; q < 27; ++q) {
        if (((s.links >> q) & 1u) == 0) continue;
        const auto& e = D3q27Directions[std::size_t(q)];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m[std::size_t(r)][std::size_t(c)] += s.coef[q] * float(e[r] * e[c]);
    }
    const float det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                      m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    return std::fabs(det) <= 1e-6f * T * T * T;
}

// The fixture level under wall mode 1 with the state of `sw` sized for its wall records; with
// `reverse` the previous field flows against x.
WallStepLevel imem_level(const WallStepSwitches& sw, std::uint32_t seed, bool reverse = false) {
    test::WallLevelSpec spec;
    spec.seed = seed;
    WallStepLevel level = test::make_wall_level(spec, test::default_wall_params({12, 10, 10}));
    if (reverse) {
        for (PackedField& f : level.previous) {
            const float ux = half_bits_to_float(std::uint16_t(f.words[0] & 0xffffu));
            f.words[0] = (f.words[0] & 0xffff0000u) | float_to_half_bits(-ux);
        }
    }
    if (sw.sharp.two) {
        // Two normal words per record: the normal, then an edge direction along z.
        std::vector<std::uint32_t> two(2 * level.normals.size(), 0u);
        for (std::size_t r = 0; r < level.normals.size(); ++r) {
            two[2 * r] = level.normals[r];
            two[2 * r + 1] = test::encode_normal({0.0f, 0.0f, 1.0f}, 0.0f);
        }
        level.normals = two;
    }
    const std::size_t records = level.forces.size();
    level.imem_state.assign(std::max<std::size_t>(1, precise_imem_layout(sw.imem).stride() * records), {});
    return level;
}

Vec3f unit_tangent(const WallStepLevel& level, const WallStepSwitches& sw, std::uint32_t i) {
    const Vec3f ut = precise_own_tangent(level, sw, level.cell(i));
    const float s = norm3(ut);
    return {ut[0] / s, ut[1] / s, ut[2] / s};
}

TEST_F(PreciseImemGpu, ModelMatchesTheReferenceInEveryConfiguration) {
    std::uint32_t seed = 40;
    for (const TextCase& k : text_cases()) {
        for (const bool reverse : {false, true}) {
            if (reverse && std::string(k.name).find("reverse") == std::string::npos) continue;
            WallStepSwitches sw = run_switches();
            k.set(sw);
            WallStepLevel level = imem_level(sw, seed++, reverse);
            const std::size_t n = wall_list(level).size();
            test::upload_wall_level(bindings, *gpu_, level);
            // Two steps, so that the parity halves of sharing and patches are read back.
            for (const bool odd : {false, true}) {
                const std::string what = std::string(k.name) + (reverse ? ", reverse flow" : "") + (odd ? ", step 2" : ", step 1");
                bindings.put(*gpu_, 22, std::vector<std::uint32_t>(16 * n, 0u));
                run(std::string(k.name) + (odd ? " O" : " E"), std::uint32_t(n));
                sw.odd = odd;
                const std::vector<CellTerms> ref = reference_terms(level, sw);
                expect_terms_match(gpu_terms(vec4s(22), n), ref, what);
                expect_state_matches(vec4s(25), level.imem_state, what);
                EXPECT_GT(std::count_if(ref.begin(), ref.end(), [](const CellTerms& t) { return t.ran; }), 20) << what;
            }
        }
    }
}

TEST_F(PreciseImemGpu, ModelOffLeavesTheGatheredCell) {
    WallStepSwitches sw = run_switches();
    WallStepLevel level = imem_level(sw, 3);
    const std::size_t n = wall_list(level).size();
    test::upload_wall_level(bindings, *gpu_, level);
    bindings.put(*gpu_, 22, std::vector<std::uint32_t>(16 * n, 0u));
    run("iMEM off", std::uint32_t(n));
    sw.law.imem = false;
    const std::vector<CellTerms> gpu = gpu_terms(vec4s(22), n);
    std::size_t k = 0;
    for (const std::uint32_t i : wall_list(level)) {
        const WallCellState s = precise_wall_gather(level, sw, level.cell(i));
        const CellTerms& g = gpu[k++];
        EXPECT_FALSE(g.ran);
        EXPECT_EQ(g.ui, (Vec3f{0, 0, 0}));
        for (int a = 0; a < 3; ++a) EXPECT_TRUE(close(g.force[a], s.force[a], 1e-5f, 1e-6f)) << "entry " << k;
        EXPECT_TRUE(close(g.inj, s.inj, 1e-5f, 1e-7f));
        // The reference leaves the cell as gathered too.
        WallCellState r = s;
        WallStepLevel copy = level;
        const ImemReport report = precise_imem_terms(copy, sw, i, level.mask[i], r);
        EXPECT_FALSE(report.ran);
        EXPECT_EQ(r.f, s.f);
    }
    EXPECT_EQ(vec4s(25)[0], (std::array<float, 4>{0, 0, 0, 0}));
}

// The force balance by hand: a cell whose tangential force does not exceed the wall stress gets
// no slip from it, the slip never exceeds 1.5 uRef, and without a probe the friction velocity is
// the law's at half a cell with the cell's own speed.
TEST(PreciseImemReference, ForceBalanceWithoutProbe) {
    WallStepSwitches sw = run_switches();
    text_cases()[1].set(sw);
    WallStepLevel level = imem_level(sw, 7);
    const float cap = 1.5f * level.params.fluid[0];
    const float nu = precise_level_nu(level.params);
    int below = 0, above = 0;
    for (const std::uint32_t i : wall_list(level)) {
        const Cell3 c = level.cell(i);
        WallCellState s = precise_wall_gather(level, sw, c);
        const WallCellState gathered = s;
        const ImemReport r = precise_imem_terms(level, sw, i, level.mask[i], s);
        if (!r.ran) continue;
        const float speed = norm3(precise_own_tangent(level, sw, c));
        const float ut = precise_utau(speed, 0.5f, nu, true);
        const float av = norm3(gathered.av);
        EXPECT_NEAR(r.tw, gathered.rho * ut * ut * 3.0f * av, 1e-6f * r.tw);
        const Vec3f t = unit_tangent(level, sw, i);
        const float T = tangential_weight(gathered, t);
        const float alpha = std::clamp((r.ft - r.tw) / T, 0.0f, cap);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(r.ui[a], alpha * t[a], 1e-5f * cap);
        // The slip enters the links as a moving wall would: the populations gain α·T along t,
        // less the mixing zone's share.
        const Vec3f gained = injected_momentum(gathered, s);
        const float along = gained[0] * t[0] + gained[1] * t[1] + gained[2] * t[2];
        EXPECT_NEAR(along, (1.0f - gathered.mix_w) * alpha * T, 1e-4f * alpha * T + 1e-7f);
        if (r.ft <= r.tw) {
            ++below;
            EXPECT_EQ(r.ui, (Vec3f{0, 0, 0}));
            EXPECT_EQ(s.f, gathered.f);
        } else {
            ++above;
        }
        EXPECT_LE(norm3(r.ui), cap * (1.0f + 1e-6f));
    }
    EXPECT_GT(below, 0);
    EXPECT_GT(above, 0);
}

// The 3 × 3 solve: the slip's injected force lies along t with the force-balance excess, capped
// at 1.5 uRef; a singular system keeps the force-balance value.
TEST(PreciseImemReference, ThreeByThreeSolveCapAndSingularCells) {
    WallStepSwitches sw = run_switches();
    text_cases()[2].set(sw);
    WallStepLevel level = imem_level(sw, 8);
    const float cap = 1.5f * level.params.fluid[0];
    int capped = 0, exact = 0, singular = 0;
    for (const std::uint32_t i : wall_list(level)) {
        WallCellState s = precise_wall_gather(level, sw, level.cell(i));
        const WallCellState gathered = s;
        const ImemReport r = precise_imem_terms(level, sw, i, level.mask[i], s);
        if (!r.ran) continue;
        const float len = norm3(r.ui);
        EXPECT_LE(len, cap * (1.0f + 1e-6f));
        // M·u_I by hand from the link coefficients.
        Vec3f mu{};
        const float T = tangential_weight(gathered, r.t);
        for (int q = 1; q < 27; ++q) {
            if (((gathered.links >> q) & 1u) == 0) continue;
            const auto& e = D3q27Directions[std::size_t(q)];
            const float eu = float(e[0]) * r.ui[0] + float(e[1]) * r.ui[1] + float(e[2]) * r.ui[2];
            for (int a = 0; a < 3; ++a) mu[a] += gathered.coef[q] * eu * float(e[a]);
        }
        if (singular_links(gathered, r.t)) {
            ++singular;
            const float alpha = std::clamp((r.ft - r.tw) / T, 0.0f, cap);
            for (int a = 0; a < 3; ++a) EXPECT_NEAR(r.ui[a], alpha * r.t[a], 1e-6f);
        } else if (len >= cap * (1.0f - 1e-6f)) {
            ++capped;
        } else if (r.ft > r.tw) {
            ++exact;
            const float kappa = r.ft - r.tw;
            for (int a = 0; a < 3; ++a) EXPECT_NEAR(mu[a], kappa * r.t[a], 2e-4f * kappa) << "component " << a;
            // ... and the populations carry exactly that excess, along t only.
            const Vec3f gained = injected_momentum(gathered, s);
            for (int a = 0; a < 3; ++a)
                EXPECT_NEAR(gained[a], (1.0f - gathered.mix_w) * kappa * r.t[a], 2e-4f * kappa + 1e-7f)
                    << "component " << a;
        }
    }
    EXPECT_GT(capped, 0);
    EXPECT_GT(exact, 0);
    EXPECT_GT(singular, 0);
}

// The velocity coupling on its first step: u_v = clamp(G (target − s_w), 0, 1.5 uRef) from zero,
// and a cell without force-balance slip takes (1 − β)·u_v·t.
TEST(PreciseImemReference, CouplingOnItsFirstStep) {
    WallStepSwitches sw = run_switches();
    WallStepLevel level = imem_level(sw, 9);
    const float cap = 1.5f * level.params.fluid[0];
    int below = 0;
    for (const std::uint32_t i : wall_list(level)) {
        const Cell3 c = level.cell(i);
        WallCellState s = precise_wall_gather(level, sw, c);
        const ImemReport r = precise_imem_terms(level, sw, i, level.mask[i], s);
        if (!r.ran || r.beta < 0.0f) continue;
        const auto& q = level.imem_state[level.mask[i] - 2];
        const float speed = norm3(precise_own_tangent(level, sw, c));
        EXPECT_FLOAT_EQ(q[0], std::clamp(0.02f * (q[1] - speed), 0.0f, cap));
        EXPECT_GE(q[1], 0.0f);
        EXPECT_EQ(r.beta, 0.8f);
        if (r.ft <= r.tw) {
            ++below;
            for (int a = 0; a < 3; ++a) EXPECT_NEAR(r.ui[a], 0.2f * q[0] * r.t[a], 1e-7f);
        }
    }
    EXPECT_GT(below, 0);
}

TEST(PreciseImemReference, ReverseFlowAtTheProbeStopsTheTarget) {
    WallStepSwitches sw = run_switches();
    sw.imem.vel_rev = true;
    WallStepLevel level = imem_level(sw, 10, true);
    WallStepSwitches plain = sw;
    plain.imem.vel_rev = false;
    WallStepLevel same = level;
    int stopped = 0;
    for (const std::uint32_t i : wall_list(level)) {
        WallCellState s = precise_wall_gather(level, sw, level.cell(i));
        WallCellState s2 = s;
        const ImemReport r = precise_imem_terms(level, sw, i, level.mask[i], s);
        precise_imem_terms(same, plain, i, level.mask[i], s2);
        if (!r.ran || r.beta < 0.0f) continue;
        const std::uint32_t k = level.mask[i] - 2;
        if (same.imem_state[k][1] > 0.0f && level.imem_state[k][1] == 0.0f) ++stopped;
        EXPECT_LE(level.imem_state[k][0], same.imem_state[k][0]);
    }
    EXPECT_GT(stopped, 10);
}

TEST_F(PreciseImemGpu, ProbeHeight) {
    // Level 12 × 10 × 10, y_s 2.5 (the default text's probe): the face that the normal points to
    // lies s cells from the centre; h = clamp((y_c + s)/2, min(y_c, y_s), y_s).
    struct Case {
        const char* what;
        Cell3 c;
        Vec3f n;
        float yc;
        float h;
    };
    const std::vector<Case> cases{
        {"far from every face", {5, 5, 5}, {0, 1, 0}, 0.5f, 2.5f},
        {"face 1.5 cells up", {5, 8, 5}, {0, 1, 0}, 0.5f, 1.0f},
        {"face 0.5 cells up: never below y_c", {5, 9, 5}, {0, 1, 0}, 0.5f, 0.5f},
        {"towards x = -0.5 from x = 1", {1, 5, 5}, {-1, 0, 0}, 0.7f, 1.1f},
        {"diagonal, nearest face along x", {10, 5, 5}, {0.6f, 0.8f, 0}, 0.5f, 0.5f * (0.5f + 1.5f / 0.6f)},
        {"y_c above y_s caps at y_s", {5, 5, 5}, {0, 0, -1}, 3.0f, 2.5f},
        {"y_c above y_s near a face: min(y_c, y_s)", {5, 5, 1}, {0, 0, -1}, 3.0f, 2.5f},
    };
    std::vector<std::uint32_t> io(4 + 8 * cases.size(), 0u);
    io[0] = std::bit_cast<std::uint32_t>(float(cases.size()));
    const auto put = [&](std::size_t at, const std::array<float, 4>& v) {
        for (int a = 0; a < 4; ++a) io[4 * at + std::size_t(a)] = std::bit_cast<std::uint32_t>(v[std::size_t(a)]);
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        put(1 + 2 * k, {float(c.c[0]), float(c.c[1]), float(c.c[2]), c.yc});
        put(2 + 2 * k, {c.n[0], c.n[1], c.n[2], 0.0f});
    }
    WallStepSwitches sw = run_switches();
    WallStepLevel level = imem_level(sw, 11);
    test::upload_wall_level(bindings, *gpu_, level);
    bindings.put(*gpu_, 22, io);
    run("probe", std::uint32_t(cases.size()));
    const auto out = vec4s(22);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        EXPECT_NEAR(precise_imem_probe_height(level.params, sw.imem, c.c, c.n, c.yc), c.h, 1e-6f) << c.what;
        EXPECT_NEAR(out[2 + 2 * k][3], c.h, 1e-6f) << c.what << " (GPU)";
    }
    // With the symmetry plane the face z = -0.5 does not count.
    PreciseParams sym = level.params;
    sym.test[0] = 1.0f;
    EXPECT_EQ(precise_imem_probe_height(sym, sw.imem, {5, 5, 1}, {0, 0, -1}, 0.5f), 2.5f);
    // The level's shared slot overrides the probe height.
    sym.wh[16][3] = 1.5f;
    EXPECT_EQ(precise_imem_probe_height(sym, sw.imem, {5, 5, 5}, {0, 1, 0}, 0.5f), 1.5f);
}


// Each variant keeps its own state: over ten steps with the time filter and sharing beside the
// velocity coupling, the controller's entries follow exactly those of a run with the coupling
// alone, the filter entries stay marked, and the sharing halves hold (share, free flag).
TEST_F(PreciseImemGpu, VariantsKeepTheirStateApartOverTenSteps) {
    WallStepSwitches sw = run_switches();
    text_cases()[3].set(sw);
    WallStepLevel level = imem_level(sw, 21);
    const WallStepSwitches alone = run_switches();
    WallStepLevel single = imem_level(alone, 21);
    const ImemLayout layout = precise_imem_layout(sw.imem);
    ASSERT_EQ(layout.stride(), 3u);
    const std::size_t n = wall_list(level).size();
    test::upload_wall_level(bindings, *gpu_, level);
    for (int step = 0; step < 10; ++step) {
        const bool odd = step % 2 == 1;
        bindings.put(*gpu_, 22, std::vector<std::uint32_t>(16 * n, 0u));
        run(std::string(text_cases()[3].name) + (odd ? " O" : " E"), std::uint32_t(n));
        sw.odd = odd;
        WallStepSwitches alone_step = alone;
        alone_step.odd = odd;
        reference_terms(level, sw);
        reference_terms(single, alone_step);
    }
    const auto gpu = vec4s(25);
    expect_state_matches(gpu, level.imem_state, "ten steps");
    int filtered = 0, shared = 0;
    for (std::size_t k = 0; k < level.forces.size(); ++k) {
        const auto& vel = gpu[layout.stride() * k];
        const auto& tf = gpu[layout.stride() * k + 1];
        const auto& share = gpu[layout.stride() * k + 2];
        EXPECT_TRUE(close(vel[0], single.imem_state[k][0], 1e-5f, 1e-8f)) << "record " << k;
        EXPECT_TRUE(close(vel[1], single.imem_state[k][1], 1e-5f, 1e-8f)) << "record " << k;
        EXPECT_GE(vel[0], 0.0f);
        EXPECT_LE(vel[0], 1.5f * level.params.fluid[0]);
        if (tf[3] == 1.0f) {
            ++filtered;
            EXPECT_GE(tf[0], 0.0f);
            EXPECT_LE(tf[0], 1.5f * level.params.fluid[0]);
        } else {
            EXPECT_EQ(tf, (std::array<float, 4>{0, 0, 0, 0}));
        }
        for (const float flag : {share[1], share[3]}) EXPECT_TRUE(flag == 0.0f || flag == 1.0f) << "record " << k;
        if (share[1] == 1.0f || share[3] == 1.0f || share[0] != 0.0f || share[2] != 0.0f) ++shared;
    }
    EXPECT_GT(filtered, 20);
    EXPECT_GT(shared, 5);
}

// Patches on the first step, when no neighbour has a record yet: a cell's own solution, which
// meets the force-balance excess exactly, or none when its system is singular.
TEST(PreciseImemReference, PatchWithoutNeighbourRecords) {
    WallStepSwitches patch = run_switches();
    text_cases()[7].set(patch);
    WallStepSwitches solve = run_switches();
    text_cases()[2].set(solve);
    WallStepLevel a = imem_level(patch, 12);
    WallStepLevel b = imem_level(solve, 12);
    int own = 0, singular = 0;
    for (const std::uint32_t i : wall_list(a)) {
        WallCellState s = precise_wall_gather(a, patch, a.cell(i));
        WallCellState s2 = s;
        const ImemReport r = precise_imem_terms(a, patch, i, a.mask[i], s);
        const ImemReport r2 = precise_imem_terms(b, solve, i, a.mask[i], s2);
        if (!r.ran) continue;
        if (singular_links(s2, r.t)) {
            ++singular;
            EXPECT_EQ(r.ui, r2.ui);
            continue;
        }
        if (r.ft > r.tw && norm3(r2.ui) < 1.5f * a.params.fluid[0] * (1.0f - 1e-5f)) {
            ++own;
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(r.ui[c], r2.ui[c], 1e-5f * norm3(r2.ui) + 1e-9f);
        }
        // The record holds M and k = (f_t − τ_w)·t in this step's half.
        const std::uint32_t e = precise_imem_layout(patch.imem).stride() * (a.mask[i] - 2);
        EXPECT_EQ(a.imem_state[e + 2][1], 1.0f);
        EXPECT_NEAR(a.imem_state[e + 1][2], (r.ft - r.tw) * r.t[0], 1e-6f);
        EXPECT_NEAR(a.imem_state[e + 2][0], (r.ft - r.tw) * r.t[2], 1e-6f);
        EXPECT_EQ(a.imem_state[e + 5], (std::array<float, 4>{0, 0, 0, 0}));
    }
    EXPECT_GT(own, 5);
    EXPECT_GT(singular, 0);
}

// A cell whose model stops before the solve (no tangential motion) leaves no patch record in its
// half, so that neighbours do not read the record of two steps ago.
TEST(PreciseImemReference, PatchRecordOfAStoppedCellIsCleared) {
    WallStepSwitches sw = run_switches();
    text_cases()[7].set(sw);
    WallStepLevel level = imem_level(sw, 18);
    const Cell3 c{3, 2, 1};
    const std::uint32_t i = level.index(c);
    const std::uint32_t e = precise_imem_layout(sw.imem).stride() * (level.mask[i] - 2);
    WallCellState s = precise_wall_gather(level, sw, c);
    ASSERT_TRUE(precise_imem_terms(level, sw, i, level.mask[i], s).ran);
    ASSERT_EQ(level.imem_state[e + 2][1], 1.0f);
    level.previous[i] = test::pack_field({0.0f, 0.0f, 0.0f}, 1.0f);
    s = precise_wall_gather(level, sw, c);
    EXPECT_FALSE(precise_imem_terms(level, sw, i, level.mask[i], s).ran);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(level.imem_state[e + std::size_t(j)], (std::array<float, 4>{0, 0, 0, 0}));
}

// Under the default velocity coupling the patch result is discarded.
TEST(PreciseImemReference, PatchUnderTheCouplingLeavesTheSlip) {
    WallStepSwitches patch = run_switches();
    text_cases()[8].set(patch);
    WallStepSwitches plain = patch;
    plain.imem.patch = false;
    WallStepLevel a = imem_level(patch, 13);
    WallStepLevel b = imem_level(plain, 13);
    for (const bool odd : {false, true}) {
        patch.odd = plain.odd = odd;
        int ran = 0;
        for (const std::uint32_t i : wall_list(a)) {
            WallCellState s = precise_wall_gather(a, patch, a.cell(i));
            WallCellState s2 = s;
            const ImemReport r = precise_imem_terms(a, patch, i, a.mask[i], s);
            const ImemReport r2 = precise_imem_terms(b, plain, i, a.mask[i], s2);
            ran += r.ran;
            EXPECT_EQ(r.ui, r2.ui);
            EXPECT_EQ(s.f, s2.f);
        }
        EXPECT_GT(ran, 20);
    }
}

TEST(PreciseImemReference, BlendingFactorByHand) {
    WallStepSwitches sw = run_switches();
    WallStepLevel level = imem_level(sw, 14);
    const auto record = [&](const Cell3& c) { return level.mask[level.index(c)] - 2; };
    float meas = 0.0f;
    // Mode 5 behind the block (x 4 … 6): the body cell under (7, 2, 1) has two solid cells
    // upstream; in front of it none.
    set_beta(sw, 5, 0.1f, 0.8f, 0.1f, 0.5f, 0.01f);
    std::array<float, 4> q{};
    precise_beta_local(level, sw, {7, 2, 1}, level.index({7, 2, 1}), decode_wall_word(level.normals[record({7, 2, 1})]),
                       {0, 1, 0}, q, meas);
    EXPECT_EQ(q[3], 4.0f);
    q = {};
    precise_beta_local(level, sw, {3, 2, 1}, level.index({3, 2, 1}), decode_wall_word(level.normals[record({3, 2, 1})]),
                       {0, 1, 0}, q, meas);
    EXPECT_EQ(q[3], 2.0f);
    // A normal pointing into the block: the inward cell is fluid in both tries, so x = 1.
    q = {};
    const float b5 = precise_beta_local(level, sw, {3, 2, 1}, level.index({3, 2, 1}),
                                        decode_wall_word(test::encode_normal({1, 0, 0}, 0)), {0, 1, 0}, q, meas);
    EXPECT_EQ(q[3], 2.0f);
    // x = 1: Re_x = 0.04/ν = 6, δ = 0.37·6^−0.2 = 0.25865, 1/δ = 3.866 beyond BETA_B.
    EXPECT_FLOAT_EQ(b5, 0.8f);
    // Once counted, kept.
    q[3] = 7.0f;
    precise_beta_local(level, sw, {3, 2, 1}, level.index({3, 2, 1}), decode_wall_word(test::encode_normal({1, 0, 0}, 0)),
                       {0, 1, 0}, q, meas);
    EXPECT_EQ(q[3], 7.0f);

    // Mode 1 at a sharp-edge cell: s = 99, β = BETA_HI; on the flat face of the block's side,
    // where every neighbour normal is the same, s = 0 and β = BETA_LO.
    set_beta(sw, 1, 0.25f, 0.8f, 0.5f, 1.5f, 0.01f);
    q = {};
    EXPECT_EQ(precise_beta_local(level, sw, {5, 2, 3}, level.index({5, 2, 3}), decode_wall_word(test::encode_normal({0, 0, 1}, 0.8f)),
                                 {1, 0, 0}, q, meas),
              0.8f);
    EXPECT_EQ(q[3], 100.0f);
    // Mode 3 by the normal's x: β_HI for n.x ≤ a, β_LO for n.x ≥ b.
    set_beta(sw, 3, 0.25f, 0.8f, -0.5f, 0.5f, 0.01f);
    q = {};
    EXPECT_FLOAT_EQ(precise_beta_local(level, sw, {3, 2, 1}, 0, decode_wall_word(test::encode_normal({-1, 0, 0}, 0)),
                                       {0, 1, 0}, q, meas),
                    0.8f);
    EXPECT_FLOAT_EQ(precise_beta_local(level, sw, {7, 2, 1}, 0, decode_wall_word(test::encode_normal({1, 0, 0}, 0)),
                                       {0, 1, 0}, q, meas),
                    0.25f);
    // n.x = 0: halfway, smoothstep 0.5.
    EXPECT_FLOAT_EQ(precise_beta_local(level, sw, {5, 4, 1}, 0, decode_wall_word(test::encode_normal({0, 1, 0}, 0)),
                                       {1, 0, 0}, q, meas),
                    0.525f);
    // Mode 4: the curvature or the front of the body, whichever is larger.
    set_beta(sw, 4, 0.25f, 0.8f, 0.5f, 1.5f, 0.01f);
    sw.imem.beta_a2 = 0.2f;
    sw.imem.beta_b2 = 0.6f;
    q = {0, 0, 0, 1.0f};  // curvature 0, counted
    EXPECT_FLOAT_EQ(precise_beta_local(level, sw, {3, 2, 1}, 0, decode_wall_word(test::encode_normal({-1, 0, 0}, 0)),
                                       {0, 1, 0}, q, meas),
                    0.8f);
    EXPECT_FLOAT_EQ(precise_beta_local(level, sw, {7, 2, 1}, 0, decode_wall_word(test::encode_normal({1, 0, 0}, 0)),
                                       {0, 1, 0}, q, meas),
                    0.25f);
}

TEST(PreciseImemReference, MixingZoneWeights) {
    PreciseParams p = test::default_wall_params({40, 10, 10});
    ImemSwitches k;
    k.mix_mode = 1;
    k.mix_a0 = 1.0f;
    k.mix_a1 = 2.0f;
    k.mix_re = 1.0f;
    // d = 0.37·x·1000^−0.2 with x = c.x + 0.5: thinner than A0 up to x ≈ 10.8, beyond A1 from 21.5.
    struct Case {
        int x;
        float w;
    };
    for (const Case& c : std::vector<Case>{{0, 1.0f}, {1, 1.0f}, {10, 1.0f}, {14, 0.721486f}, {21, 0.0f}, {30, 0.0f}})
        EXPECT_NEAR(precise_mix_weight(p, k, {c.x, 3, 3}), c.w, 1e-5f) << "x " << c.x;
    // A level with a child box has no mixing zone.
    PreciseParams parent = p;
    parent.clo[3] = 1.0f;
    for (const int x : {0, 14, 30}) EXPECT_EQ(precise_mix_weight(parent, k, {x, 3, 3}), 0.0f);
    // By position: 1 before P0 of the length, 0 after P1; MIX_AMP scales the weight instead.
    k.mix_mode = 2;
    k.mix_front = 2.0f;
    k.mix_len = 10.0f;
    EXPECT_EQ(precise_mix_weight(p, k, {3, 3, 3}), 1.0f);  // x_r 0.15
    EXPECT_EQ(precise_mix_weight(p, k, {9, 3, 3}), 0.0f);  // x_r 0.75
    EXPECT_NEAR(precise_mix_weight(p, k, {6, 3, 3}), 0.5f, 1e-6f);  // x_r 0.45: halfway
    k.mix_s = 2.0f;
    EXPECT_EQ(precise_mix_weight(p, k, {5, 3, 3}), 1.0f);  // x_r 0.35 before the zone stretched to 0.6 … 1.2
    EXPECT_NEAR(precise_mix_weight(p, k, {9, 3, 3}), 0.84375f, 1e-6f);  // x_r 0.75: t = 0.25
    k.mix_amp = true;
    k.mix_s = 0.5f;
    EXPECT_NEAR(precise_mix_weight(p, k, {6, 3, 3}), 0.25f, 1e-6f);
    k.mix_mode = 0;
    EXPECT_EQ(precise_mix_weight(p, k, {0, 3, 3}), 0.0f);
}

// A moving part under the iMEM model with the dimple limit on: the links carry the part's
// velocity terms, and a cell whose stiffness exceeds KUIL_T gives back sc·Δ_q on each of them.
TEST_F(PreciseImemGpu, DimpleLimitGivesBackTheLinkVelocityTerms) {
    WallStepSwitches sw = run_switches();
    sw.no_kuil = false;
    sw.moving = true;
    WallStepLevel level = imem_level(sw, 15);
    // One part over the whole level moving at (0.03, 0, 0.01).
    level.moving_parts = {};
    level.moving_parts[0] = 1.0f;
    const auto row = [&](std::size_t v, std::array<float, 4> r) {
        for (std::size_t a = 0; a < 4; ++a) level.moving_parts[4 * v + a] = r[a];
    };
    row(1, {1, 0, 0, 0});
    row(2, {0, 1, 0, 0});
    row(3, {0, 0, 1, 0});
    row(4, {-1, -1, -1, 0});
    row(5, {100, 100, 100, 0});
    row(6, {0, 0, 0, 0.03f});
    row(7, {0, 0, 0, 0.0f});
    row(8, {0, 0, 0, 0.01f});
    int limited = 0;
    const Vec3f v{0.03f, 0.0f, 0.01f};
    const float vl = norm3(v);
    for (const std::uint32_t i : wall_list(level)) {
        WallCellState s = precise_wall_gather(level, sw, level.cell(i));
        WallStepLevel copy = level;
        precise_imem_terms(copy, sw, i, level.mask[i], s);
        if (!(s.kq > sw.kuil_t)) continue;
        ++limited;
        const float sc = 1.0f - sw.kuil_t / s.kq;
        const WallCellState before = s;
        precise_dimple_limit(level.params, sw, s);
        float back = 0.0f;
        for (int q = 1; q < 27; ++q) {
            const auto& e = D3q27Directions[std::size_t(q)];
            const float ev = float(e[0]) * v[0] + float(e[2]) * v[2];
            if (((before.links >> q) & 1u) == 0) {
                EXPECT_EQ(s.f[q], before.f[q]);
                continue;
            }
            // The link's velocity term is 6 w_q (e_q·v) k_q, k_q = a_q / (6 w_q).
            EXPECT_NEAR(before.delta[q], before.coef[q] * ev, 1e-7f);
            EXPECT_NEAR(s.f[q], before.f[q] - sc * before.delta[q], 1e-7f);
            back += sc * before.delta[q];
            EXPECT_GT(std::fabs(ev / vl), -1.0f);
        }
        EXPECT_NEAR(s.inj, before.inj - back, 1e-6f);
    }
    EXPECT_GT(limited, 10);
    // The step on the GPU against the reference.
    test::upload_wall_level(bindings, *gpu_, level);
    run("moving part step", std::uint32_t(level.forces.size()));
    WallStepLevel ref = level;
    precise_wall_step(ref, sw);
    test::expect_wall_step_matches(ref, false, "moving part, dimple limit on", words(1), words(2), words(11), words(12),
                                   words(17));
    expect_state_matches(vec4s(25), ref.imem_state, "moving part, dimple limit on");
}

// The mixing zone in the whole wall step: its link velocities, its limit on them and its own mass
// correction (with the general one off) on the GPU as in the reference; the correction by hand.
TEST_F(PreciseImemGpu, MixingZoneInTheWallStep) {
    WallStepSwitches sw = run_switches();
    text_cases()[10].set(sw);
    WallStepLevel level = imem_level(sw, 19);
    int corrected = 0;
    for (const std::uint32_t i : wall_list(level)) {
        WallCellState s = precise_wall_gather(level, sw, level.cell(i));
        WallStepLevel copy = level;
        precise_imem_terms(copy, sw, i, level.mask[i], s);
        if (!(s.mix_w > 0.0f) || s.inj == 0.0f) continue;
        ++corrected;
        const WallCellState before = s;
        precise_mixing_zone_mass(level, sw, s);
        const float per_weight = s.mix_w * 0.4f * before.inj / before.wsum;
        for (int q = 1; q < 27; ++q) {
            const float lost = ((before.links >> q) & 1u) ? per_weight * d3q27_weight(q) : 0.0f;
            EXPECT_NEAR(s.f[q], before.f[q] - lost, 1e-9f);
        }
        EXPECT_EQ(s.inj, before.inj);
    }
    EXPECT_GT(corrected, 5);
    test::upload_wall_level(bindings, *gpu_, level);
    run("mixing step", std::uint32_t(level.forces.size()));
    WallStepLevel ref = level;
    precise_wall_step(ref, sw);
    test::expect_wall_step_matches(ref, false, "mixing zone", words(1), words(2), words(11), words(12), words(17));
    expect_state_matches(vec4s(25), ref.imem_state, "mixing zone");
}

// The wall step with the wall-diagnostic record, in its standard form (blending mode 6: the
// measured quantity and β) and in its iMEM form.
TEST_F(PreciseImemGpu, WallDiagnosticRecord) {
    for (const bool imem_form : {false, true}) {
        WallStepSwitches sw = run_switches();
        sw.imem.wdiag = true;
        sw.imem.wdiag_imem = imem_form;
        if (!imem_form) set_beta(sw, 6, 0.25f, 0.8f, 0.002f, 0.01f, 0.002f);
        WallStepLevel level = imem_level(sw, imem_form ? 16 : 17);
        level.params.wall[2] = 2.0f;  // the SA viscosity goes into the standard form
        level.wall_diag.assign(7 * level.forces.size(), {});
        const std::string what = imem_form ? "iMEM form" : "standard form";
        test::upload_wall_level(bindings, *gpu_, level);
        run(imem_form ? "diag iMEM step" : "diag step", std::uint32_t(level.forces.size()));
        WallStepLevel ref = level;
        precise_wall_step(ref, sw);
        test::expect_wall_step_matches(ref, false, what, words(1), words(2), words(11), words(12), words(17));
        const auto diag = vec4s(24);
        expect_state_matches(diag, ref.wall_diag, what + " record");
        const float cap = 1.5f * level.params.fluid[0];
        int ran = 0;
        for (std::size_t i = 0; i < level.mask.size(); ++i) {
            const std::uint32_t m = level.mask[i];
            if (m < 2) continue;
            const Cell3 c = level.cell(std::uint32_t(i));
            const auto* r = &diag[7 * (m - 2)];
            EXPECT_EQ(r[0][0], float(c[0]));
            EXPECT_EQ(r[0][1], float(c[1]));
            EXPECT_EQ(r[0][2], float(c[2]));
            const WallCellState s = precise_wall_gather(level, sw, c);
            EXPECT_EQ(r[0][3], float(std::popcount(s.links)));
            const WallWord nw = decode_wall_word(level.normals[m - 2]);
            EXPECT_EQ(r[5], (std::array<float, 4>{nw.xyz[0], nw.xyz[1], nw.xyz[2], nw.w}));
            EXPECT_NEAR(r[1][3], norm3({r[1][0], r[1][1], r[1][2]}), 1e-7f);
            if (imem_form) {
                if (r[6][0] == -1.0f) {
                    EXPECT_EQ(r[6][2], 0.0f);
                    EXPECT_EQ(r[6][3], 0.0f);
                } else {
                    ++ran;
                    EXPECT_GT(r[6][0], 0.0f);
                }
                EXPECT_LE(r[6][3], cap * (1.0f + 1e-6f));
            }
            EXPECT_NEAR(r[6][1], ref.forces[m - 2][3], 1e-5f * ref.forces[m - 2][3]);  // τ, as the force entry holds it
            if (!imem_form) {
                if (r[6][3] >= 0.0f) {
                    ++ran;
                    EXPECT_GE(r[6][3], 0.25f - 1e-6f);
                    EXPECT_LE(r[6][3], 0.8f + 1e-6f);
                }
            }
        }
        EXPECT_GT(ran, 20) << what;
    }
}

}  // namespace
}  // namespace kestrum
