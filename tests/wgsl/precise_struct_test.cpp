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

// The kernel compiles within half a gigabyte and a minute, to a module of a few thousand words;
// tried in a child first, so a compiler that runs away fails this test instead of the machine.
TEST(WgslPrecise, StructFromACallReadIntoPreciseAndPlainVariablesCompilesBounded) {
    const int child = start_limited_child(512ull << 20, [] {
        alarm(60);
        auto words = wgsl::compile_entry_point_spirv(kFacesKernel, "cell_faces");
        if (!words) return 2;
        return words->size() < 16384 ? 0 : 3;
    });
    const ChildEnd end = wait_for_child(child);
    ASSERT_TRUE(end.exited) << "the compiler was killed by signal " << end.signal;
    ASSERT_EQ(end.code, 0) << "2: refused, 3: module of 16384 words or more";

    auto words = wgsl::compile_entry_point_spirv(kFacesKernel, "cell_faces");
    ASSERT_TRUE(words.has_value()) << words.error().text();
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_1);
    std::string messages;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* m) {
        messages += std::string(m) + "\n";
    });
    EXPECT_TRUE(tools.Validate(*words)) << messages;
}

// Every cell starts with all 19 populations at 1, so its moments are rho = 19, m = 0+1+...+18 = 171.
// Cell 0 takes feq(q, 1, 0.5) = 1 + q/2: rho = 19 + 171/2 = 104.5, m = 171 + (0²+...+18²)/2 = 1225.5.
// Cell 1 takes feq(q, 19, 171/19 = 9) = 19(1 + 9q): rho = 19·1558 = 29602, m = 19(171 + 9·2109) = 363888.
// Cell 2 and every cell with OUTLET set keep their populations: rho = 19, u.x = 171/19 = 9.
TEST(WgslPrecise, BoundaryHelpersThroughAPointerComputeTheHandValues) {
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
