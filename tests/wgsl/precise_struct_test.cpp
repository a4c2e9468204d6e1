// Struct values from calls read into precise and plain variables alike: the shape of the
// boundary helpers (moments of a cell's populations, then equilibria written back through a
// pointer) that once made glslang's precise propagation take all the memory it could get.
#include <gtest/gtest.h>

#include <spirv-tools/libspirv.hpp>

#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

#include "kernel_harness.hpp"
#include "support/limited_child.hpp"

namespace kestrum::test {
namespace {

const std::string kFacesKernel = R"(
@id(0) override OUTLET: bool = false;
@group(0) @binding(0) var<storage, read> cells: array<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;

struct Moments { rho: f32, u: vec3f }

fn feq(q: u32, rho: f32, u: vec3f) -> f32 { return rho * (1.0 + u.x * f32(q)); }

fn moments(f: array<f32, 19>) -> Moments {
    var rho = 0.0;
    var m = 0.0;
    for (var q = 0u; q < 19u; q++) { rho += f[q]; m += f32(q) * f[q]; }
    return Moments(rho, vec3f(m / rho, 1.0, 2.0));
}

fn open_or_closed(f: ptr<function, array<f32, 19>>, c: u32) {
    if (c == 0u) {
        for (var q = 0u; q < 19u; q++) { (*f)[q] = feq(q, 1.0, vec3f(0.5, 0.0, 0.0)); }
        return;
    }
    if (c == 1u) {
        let mo = moments(*f);
        var u = mo.u;
        u.y = 0.0;
        for (var q = 0u; q < 19u; q++) { (*f)[q] = feq(q, mo.rho, u); }
    }
}

fn faces(f: ptr<function, array<f32, 19>>, c: u32) {
    if (!OUTLET) { open_or_closed(f, c); }
}

@compute @workgroup_size(3)
fn cell_faces(@builtin(global_invocation_id) gid: vec3u) {
    let c = gid.x;
    var f: array<f32, 19>;
    for (var q = 0u; q < 19u; q++) { f[q] = cells[c * 19u + q]; }
    faces(&f, c);
    let mo = moments(f);
    out[2u * c] = mo.rho;
    out[2u * c + 1u] = mo.u.x;
}
)";

// The same shape with the struct held by a private, a workgroup and a storage variable,
// assigned from the call rather than declared with it.
const std::string kKeptStructKernels = R"(
@group(0) @binding(0) var<storage, read_write> out: array<f32>;
@group(0) @binding(1) var<storage, read_write> kept: Moments;
struct Moments { rho: f32, u: vec3f }
var<private> kept_private: Moments;
var<workgroup> kept_shared: Moments;
fn moments_of(x: f32) -> Moments { return Moments(x, vec3f(2.0 * x, 0.0, 0.0)); }
@compute @workgroup_size(1)
fn private_struct() {
    kept_private = moments_of(out[0]);
    let rho = kept_private.rho;
    out[1] = kept_private.rho;
    out[2] = rho + kept_private.u.x;
}
@compute @workgroup_size(1)
fn workgroup_struct() {
    kept_shared = moments_of(out[0]);
    let rho = kept_shared.rho;
    out[1] = kept_shared.rho;
    out[2] = rho + kept_shared.u.x;
}
@compute @workgroup_size(1)
fn storage_struct() {
    kept = moments_of(out[0]);
    let rho = kept.rho;
    out[1] = kept.rho;
    out[2] = rho + kept.u.x;
}
)";

// Compiles the entry points in a child limited to half a gigabyte and a minute, so a compiler
// that runs away fails the test instead of taking the machine; "" when each compiled to a
// module of under 16384 words.
std::string bounded_compile_failure(const std::string& source, const std::vector<std::string>& entry_points) {
    const int child = start_limited_child(512ull << 20, [&] {
        alarm(60);
        for (const auto& entry : entry_points) {
            auto words = wgsl::compile_entry_point_spirv(source, entry);
            if (!words) return 2;
            if (words->size() >= 16384) return 3;
        }
        return 0;
    });
    const ChildEnd end = wait_for_child(child);
    if (!end.exited) return "the compiler was killed by signal " + std::to_string(end.signal);
    if (end.code == 2) return "the compiler refused the kernel";
    if (end.code == 3) return "a module of 16384 words or more";
    if (end.code != 0) return "the child ended with code " + std::to_string(end.code);
    return "";
}

const std::vector<std::string> kKeptStructEntryPoints = {"private_struct", "workgroup_struct", "storage_struct"};

TEST(WgslPrecise, StructFromACallReadIntoPreciseAndPlainVariablesCompilesBoundedAndValid) {
    struct Case {
        const std::string* source;
        std::vector<std::string> entry_points;
    };
    const Case cases[] = {{&kFacesKernel, {"cell_faces"}}, {&kKeptStructKernels, kKeptStructEntryPoints}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry_points.front());
        ASSERT_EQ(bounded_compile_failure(*c.source, c.entry_points), "");
        for (const auto& entry : c.entry_points) {
            auto words = wgsl::compile_entry_point_spirv(*c.source, entry);
            ASSERT_TRUE(words.has_value()) << words.error().text();
            spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_1);
            std::string messages;
            tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* m) {
                messages += std::string(m) + "\n";
            });
            EXPECT_TRUE(tools.Validate(*words)) << entry << ": " << messages;
        }
    }
}

// moments_of(3) = (3, (6, 0, 0)): out[1] = 3 and out[2] = 3 + 6 = 9 wherever the struct is kept;
// the storage struct is rho at byte 0 and u at byte 16.
TEST(WgslPrecise, StructsKeptOutsideTheFunctionHoldTheCallsValue) {
    ASSERT_EQ(bounded_compile_failure(kKeptStructKernels, kKeptStructEntryPoints), "");
    KESTRUM_NEED_DEVICE();
    for (const std::string& entry : kKeptStructEntryPoints) {
        SCOPED_TRACE(entry);
        std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<float>{3.0f, 0.0f, 0.0f}),
                                       VkTestBuffer::of(1, std::vector<float>(8))};
        ASSERT_TRUE(run_wgsl(kKeptStructKernels, entry, b, 1));
        EXPECT_EQ(b[0].as<float>(), (std::vector<float>{3.0f, 3.0f, 9.0f}));
        if (entry == "storage_struct") {
            EXPECT_EQ(b[1].as<float>(), (std::vector<float>{3.0f, 0.0f, 0.0f, 0.0f, 6.0f, 0.0f, 0.0f, 0.0f}));
        }
    }
}

// Every cell starts with all 19 populations at 1, so its moments are rho = 19, m = 0+1+...+18 = 171.
// Cell 0 takes feq(q, 1, 0.5) = 1 + q/2: rho = 19 + 171/2 = 104.5, m = 171 + (0²+...+18²)/2 = 1225.5.
// Cell 1 takes feq(q, 19, 171/19 = 9) = 19(1 + 9q): rho = 19·1558 = 29602, m = 19(171 + 9·2109) = 363888.
// Cell 2 and every cell with OUTLET set keep their populations: rho = 19, u.x = 171/19 = 9.
TEST(WgslPrecise, BoundaryHelpersThroughAPointerComputeTheHandValues) {
    ASSERT_EQ(bounded_compile_failure(kFacesKernel, {"cell_faces"}), "");
    KESTRUM_NEED_DEVICE();
    const std::vector<float> cells(3 * 19, 1.0f);
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, cells), VkTestBuffer::of(1, std::vector<float>(6))};
    ASSERT_TRUE(run_wgsl(kFacesKernel, "cell_faces", b, 1));
    const auto o = b[1].as<float>();
    const std::vector<float> expected = {104.5f, 1225.5f / 104.5f, 29602.0f, 363888.0f / 29602.0f, 19.0f, 9.0f};
    ASSERT_EQ(o.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_FLOAT_EQ(o[k], expected[k]) << "output " << k;

    std::vector<VkTestBuffer> kept = {VkTestBuffer::of(0, cells), VkTestBuffer::of(1, std::vector<float>(6))};
    ASSERT_TRUE(run_wgsl(kFacesKernel, "cell_faces", kept, 1, 1, {{0u, 1u}}));
    EXPECT_EQ(kept[1].as<float>(), (std::vector<float>{19.0f, 9.0f, 19.0f, 9.0f, 19.0f, 9.0f}));
}

}  // namespace
}  // namespace kestrum::test
