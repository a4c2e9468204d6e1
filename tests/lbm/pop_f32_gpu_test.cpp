// The rewritten population text on the device: every value stored through f16(x)
// must come back as the binary16 rounding of x that the CPU storage code uses, on
// devices with and without 16-bit shader floats.
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu_test_helpers.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/pop_f32.hpp"
#include "population_gpu_fixture.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

constexpr const char* kStoreKernel = R"(enable f16;

@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(1) var<storage, read_write> stored: array<f16>;

@compute @workgroup_size(64)
fn store_values(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x < arrayLength(&input)) {
        stored[id.x] = f16(input[id.x]);
    }
}
)";

std::vector<float> probe_values() {
    std::vector<float> v{0.0f, -0.0f, 1.0f, 65504.0f, 65519.996f, 3.0e-8f, 2.0e-8f, 0.1f,
                         1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, -2.5f, 6.1e-5f, 0x1.8p-24f};
    for (std::uint32_t bits = 0x32000000u; bits < 0x477F0000u; bits += 0x9E37u) {
        v.push_back(std::bit_cast<float>(bits));
        v.push_back(-std::bit_cast<float>(bits));
    }
    if (v.size() % 2) v.push_back(0.5f);  // whole 32-bit words of f16 output
    return v;
}

class PopulationCodecGpuTest : public GpuPrecisionTest {
protected:
    // Runs the store kernel over the values; returns the stored buffer's words.
    std::vector<std::uint32_t> store(const std::vector<float>& values) {
        const auto n = static_cast<std::uint32_t>(values.size());
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        auto module = create_population_shader_module(gpu.device, {"population codec", kStoreKernel});
        gpu::ComputePipelineDescriptor pd;
        pd.label = "store";
        pd.module = module;
        pd.entry_point = "store_values";
        auto pipeline = gpu.device.create_compute_pipeline(pd);
        const auto usage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC | gpu::BufferUsage::COPY_DST;
        auto input = make_buffer(gpu.device, n * 4ull, usage, "input");
        auto output = make_buffer(gpu.device, n * (GetParam() ? 2ull : 4ull), usage, "stored");
        std::vector<std::uint32_t> words(n);
        std::memcpy(words.data(), values.data(), n * 4ull);
        write_words(gpu.queue, input, words);
        auto group = gpu.device.create_bind_group(
            {"codec", pipeline.get_bind_group_layout(0), {gpu::buffer_entry(0, input), gpu::buffer_entry(1, output)}});
        auto encoder = gpu.device.create_command_encoder();
        auto pass = encoder.begin_compute_pass({"store pass"});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.dispatch_workgroups((n + 63) / 64);
        pass.end();
        gpu.queue.submit(encoder.finish());
        auto result = read_words(gpu.device, output);
        auto error = gpu.device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        return result;
    }
};

TEST_P(PopulationCodecGpuTest, StoredValuesAreBinary16Rounded) {
    const std::vector<float> values = probe_values();
    const auto result = store(values);
    ASSERT_EQ(result.size(), GetParam() ? values.size() / 2 : values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t expected = float_to_half_bits(values[i]);
        if (GetParam()) {
            const auto got = static_cast<std::uint16_t>(result[i / 2] >> (16 * (i % 2)));
            ASSERT_EQ(got, expected) << values[i];
        } else {
            ASSERT_EQ(result[i], std::bit_cast<std::uint32_t>(half_bits_to_float(expected))) << values[i];
        }
    }
}

// The stored code of each edge of binary16 rounding, worked out by hand: ties go to the even
// code, one f32 step off a tie goes to the nearer code, subnormals keep their code, and past
// the largest finite value a value rounds to it or overflows to infinity.
struct EdgeValue {
    const char* name;
    float value;
    std::uint16_t code;
};

const EdgeValue kEdgeValues[] = {
    {"+0", 0.0f, 0x0000},
    {"-0", -0.0f, 0x8000},
    {"tie above 1, even lower code", 1.0f + 0x1p-11f, 0x3C00},
    {"tie above 1, odd lower code", 1.0f + 3 * 0x1p-11f, 0x3C02},
    {"just above the even tie", std::nextafter(1.0f + 0x1p-11f, 2.0f), 0x3C01},
    {"just below the odd tie", std::nextafter(1.0f + 3 * 0x1p-11f, 0.0f), 0x3C01},
    {"negative odd tie", -(1.0f + 3 * 0x1p-11f), 0xBC02},
    {"tie at 2048, even lower code", 2049.0f, 0x6800},
    {"tie at 2048, odd lower code", 2051.0f, 0x6802},
    {"smallest subnormal", 0x1p-24f, 0x0001},
    {"half the smallest subnormal (tie to 0)", 0x1p-25f, 0x0000},
    {"just above half the smallest subnormal", std::nextafter(0x1p-25f, 1.0f), 0x0001},
    {"subnormal tie, odd lower code", 3 * 0x1p-25f, 0x0002},
    {"subnormal tie, even lower code", 5 * 0x1p-25f, 0x0002},
    {"negative subnormal tie", -3 * 0x1p-25f, 0x8002},
    {"largest subnormal", 1023 * 0x1p-24f, 0x03FF},
    {"tie between the largest subnormal and the least normal", 0x1p-14f - 0x1p-25f, 0x0400},
    {"just below that tie", std::nextafter(0x1p-14f - 0x1p-25f, 0.0f), 0x03FF},
    {"least normal", 0x1p-14f, 0x0400},
    {"largest finite", 65504.0f, 0x7BFF},
    {"negative largest finite", -65504.0f, 0xFBFF},
    {"just below the overflow tie", std::nextafter(65520.0f, 0.0f), 0x7BFF},
    {"overflow tie", 65520.0f, 0x7C00},
    {"negative overflow tie", -65520.0f, 0xFC00},
    {"far overflow", 1.0e6f, 0x7C00},
};

TEST_P(PopulationCodecGpuTest, EdgeValuesRoundToNearestEvenBitForBit) {
    if (GetParam()) {
        // The software driver promises the rounding, so there the device's own conversion is
        // what stores every population.
        EXPECT_EQ(population_codec(gpu.device), PopulationCodec::F16DeviceRounding);
    }
    std::vector<float> values;
    for (const EdgeValue& e : kEdgeValues) values.push_back(e.value);
    if (values.size() % 2) values.push_back(0.0f);  // whole 32-bit words of f16 output
    const auto result = store(values);
    ASSERT_EQ(result.size(), GetParam() ? values.size() / 2 : values.size());
    for (std::size_t i = 0; i < std::size(kEdgeValues); ++i) {
        const EdgeValue& e = kEdgeValues[i];
        ASSERT_EQ(float_to_half_bits(e.value), e.code) << e.name;
        if (GetParam()) {
            const auto got = static_cast<std::uint16_t>(result[i / 2] >> (16 * (i % 2)));
            EXPECT_EQ(got, e.code) << e.name << ": " << e.value;
        } else {
            EXPECT_EQ(result[i], std::bit_cast<std::uint32_t>(half_bits_to_float(e.code))) << e.name << ": " << e.value;
        }
    }
}

// Only on a device without 16-bit floats: there an f16 conversion of an overflow is
// the device's own choice.
class PopulationCodecWithoutF16GpuTest : public PopulationCodecGpuTest {};

TEST_P(PopulationCodecWithoutF16GpuTest, OverflowBecomesInfinity) {
    const std::vector<float> values{65520.0f, -65520.0f, 1e6f, -3e38f};
    const auto result = store(values);
    ASSERT_EQ(result.size(), 4u);
    const float inf = std::numeric_limits<float>::infinity();
    const float expected[] = {inf, -inf, inf, -inf};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::bit_cast<float>(result[i]), expected[i]) << values[i];
}

KESTRUM_INSTANTIATE_PRECISIONS(PopulationCodecGpuTest);
INSTANTIATE_TEST_SUITE_P(Precision, PopulationCodecWithoutF16GpuTest, ::testing::Values(false),
                         ::kestrum::test::precision_name);

// The inserted q16 itself, called by name; the text converts with f16(...) once so
// the rounding function is inserted on both kinds of device.
constexpr std::string_view kQ16Kernel = R"(enable f16;

@group(0) @binding(0) var<storage, read> inputs: array<f32>;
@group(0) @binding(1) var<storage, read_write> stored: array<f16>;
@group(0) @binding(2) var<storage, read_write> rounded: array<f32>;

@compute @workgroup_size(64)
fn round_values(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    if (i >= arrayLength(&inputs)) {
        return;
    }
    let h: f16 = f16(inputs[i] * 0.0);
    stored[i] = h;
    rounded[i] = q16(inputs[i]);
}
)";

using InsertedQ16Gpu = PopulationGpuTest;

TEST_P(InsertedQ16Gpu, NamedCasesMatchTheBinary16Reference) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> inputs{65519.0f, 65520.0f,        3.0e-8f,             2.0e-8f,
                                    0.1f,     1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, -65520.0f};
    const std::vector<float> expected{65504.0f, inf, 5.9604645e-8f, 0.0f, 0.0999755859375f, 1.0f, 1.0f + 0x1p-9f, -inf};
    const gpu::Buffer in = buffer_with(std::span<const float>(inputs));
    const gpu::Buffer stored = buffer_with(std::span<const float>(inputs));
    const gpu::Buffer rounded = buffer_with(std::span<const float>(inputs));
    gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
    const gpu::ComputePipeline pipeline = population_pipeline(kQ16Kernel, "round_values");
    const ModelBindingEntry entries[] = {{0, in}, {1, stored}, {2, rounded}};
    run(pipeline, create_model_bind_group(gpu.device, pipeline, entries), 1);
    const auto error = gpu.device.pop_error_scope();
    ASSERT_FALSE(error) << error->message;
    const std::vector<float> out = read_as<float>(rounded);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(out[i], expected[i]) << inputs[i];
        EXPECT_EQ(out[i], half_bits_to_float(float_to_half_bits(inputs[i]))) << inputs[i];
    }
}

// A use of f16 the rewrite does not cover compiles as rewritten, and the compiler's
// complaint reaches the caller's error scope.
TEST_P(InsertedQ16Gpu, UncoveredUsesReachTheCallersErrorScope) {
    const std::string text =
        "enable f16;\n"
        "@group(0) @binding(0) var<storage, read_write> out: array<f32>;\n"
        "@compute @workgroup_size(1) fn main() { let y = f16; out[0] = 1.0; }\n";
    gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
    const gpu::ShaderModule module = create_population_shader_module(gpu.device, {"uncovered", text});
    const auto error = gpu.device.pop_error_scope();
    EXPECT_TRUE(error.has_value());
    EXPECT_EQ(module.label(), "uncovered");
}

KESTRUM_INSTANTIATE_PRECISIONS(InsertedQ16Gpu);

}  // namespace
}  // namespace kestrum::test
