// Helpers of the Fast bulk pass on the test device, called by a probe entry point appended to the
// module text: they must give exactly what the integer forms give for every input the pass can
// meet.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/gpu_test_helpers.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/pop_f32.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

// Pairs (i, d) in the mask buffer in, i / d out in the fields buffer's first words.
constexpr std::string_view kQuotientProbe = R"(
@compute @workgroup_size(64)
fn quotient_probe(@builtin(global_invocation_id) gid: vec3u) {
    let k = gid.x;
    if (k >= arrayLength(&model_mask) / 2u) { return; }
    fields[k] = vec2u(f32_quotient(model_mask[2u * k], model_mask[2u * k + 1u]), 0u);
}
)";

class LeanBulkHelpersGpu : public GpuTest {
protected:
    // Runs `entry` of the model text with the probe appended over `items` items, the words in the
    // mask binding; returns the first word of each of the `items` field entries.
    std::vector<std::uint32_t> probe(std::string_view text, const char* entry, const std::vector<std::uint32_t>& in,
                                     std::uint32_t items) {
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        const gpu::ShaderModule module =
            create_population_shader_module(gpu.device, {entry, assemble_model_wgsl() + std::string(text)});
        gpu::ComputePipelineDescriptor descriptor;
        descriptor.label = entry;
        descriptor.module = module;
        descriptor.entry_point = entry;
        const gpu::ComputePipeline pipeline = gpu.device.create_compute_pipeline(descriptor);
        const auto usage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC | gpu::BufferUsage::COPY_DST;
        const gpu::Buffer input = make_buffer(gpu.device, in.size() * 4ull, usage, "probe input");
        write_words(gpu.queue, input, in);
        const gpu::Buffer output = make_buffer(gpu.device, items * 8ull, usage, "probe output");
        const gpu::BindGroup group = gpu.device.create_bind_group(
            {"probe", pipeline.get_bind_group_layout(0), {gpu::buffer_entry(6, input), gpu::buffer_entry(3, output)}});
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass({"probe pass"});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.dispatch_workgroups((items + 63) / 64);
        pass.end();
        gpu.queue.submit(encoder.finish());
        const std::vector<std::uint32_t> words = read_words(gpu.device, output);
        const auto error = gpu.device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << (error ? error->message : "");
        std::vector<std::uint32_t> firsts;
        for (std::size_t k = 0; k + 1 < words.size(); k += 2) firsts.push_back(words[k]);
        return firsts;
    }
};

// Divisors from 1 to 2^30 (grid sides, a layer's cell count, awkward primes) with dividends at
// and beside their multiples, near 2^24 where f32 stops holding every integer, and at the top of
// u32, where the first f32 estimate is furthest off and saturates.
TEST_F(LeanBulkHelpersGpu, F32QuotientIsTheIntegerQuotient) {
    const std::vector<std::uint32_t> divisors{1u,     2u,         3u,        7u,         96u,       127u,
                                              128u,   129u,       1000u,     4093u,      16384u,    96u * 48u,
                                              65537u, 1u << 20,  (1u << 24) + 1u, 0x3fffffffu, 1u << 30};
    std::vector<std::uint32_t> in;
    const auto add = [&](std::uint64_t i, std::uint32_t d) {
        if (i > 0xffffffffull) return;
        in.push_back(static_cast<std::uint32_t>(i));
        in.push_back(d);
    };
    for (const std::uint32_t d : divisors) {
        for (const std::uint64_t k : {0ull, 1ull, 2ull, 1000ull, (1ull << 24) / d, (1ull << 31) / d, 0xffffffffull / d})
            for (const std::int64_t offset : {-1, 0, 1})
                if (static_cast<std::int64_t>(k * d) + offset >= 0) add(k * d + offset, d);
        for (const std::uint64_t i : {(1ull << 24) - 1, (1ull << 24) + 1, 0x7fffffffull, 0x80000000ull,
                                      0xfffffffeull, 0xffffffffull})
            add(i, d);
    }
    const auto items = static_cast<std::uint32_t>(in.size() / 2);
    const std::vector<std::uint32_t> got = probe(kQuotientProbe, "quotient_probe", in, items);
    ASSERT_EQ(got.size(), items);
    for (std::uint32_t k = 0; k < items; ++k)
        ASSERT_EQ(got[k], in[2 * k] / in[2 * k + 1]) << in[2 * k] << " / " << in[2 * k + 1];
}

}  // namespace
}  // namespace kestrum::test
