// The Fast/Mid module on the test device: pipelines and their bindings, the collision, wall and
// codec functions against the CPU forms, one standard-family step against the CPU reference,
// the batch-end check and the impulse gather. The module is compiled once per device and
// precision for the whole program.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gpu/gpu_test_helpers.hpp"
#include "lbm/cpu_collision.hpp"
#include "lbm/cpu_reference.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "lbm/model_bind_groups.hpp"
#include "lbm/pop_f32.hpp"
#include "lbm/wall_cell.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

using Dirs = D3q19Directions;

// One device per precision and the module compiled on it, kept for the whole program.
struct SharedModule {
    TestGpu gpu;
    gpu::ShaderModule module;
    std::map<std::string, gpu::ComputePipeline> pipelines;
};

std::map<bool, std::shared_ptr<SharedModule>>& shared_modules() {
    static std::map<bool, std::shared_ptr<SharedModule>> modules;
    return modules;
}

class ModelKernelsGpu : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        auto& slot = shared_modules()[GetParam()];
        if (!slot) {
            TestDeviceOptions options;
            options.shader_f16 = GetParam();
            auto opened = open_test_device(options);
            if (!opened && opened.error().no_vulkan_device) GTEST_SKIP() << opened.error().message;
            ASSERT_TRUE(opened.has_value()) << opened.error().message;
            if (GetParam() && !opened->device.features().contains(gpu::Feature::ShaderF16))
                GTEST_SKIP() << "the adapter offers no shader-f16";
            auto shared = std::make_shared<SharedModule>();
            shared->gpu = *opened;
            shared->module = create_population_shader_module(
                shared->gpu.device, {std::string(kUniformModelLabel), assemble_model_wgsl()});
            ASSERT_FALSE(shared->module.compilation_error().has_value()) << *shared->module.compilation_error();
            slot = shared;
        }
        shared_ = slot;
    }

    const gpu::Device& device() const { return shared_->gpu.device; }
    const gpu::Queue& queue() const { return shared_->gpu.queue; }
    bool f16() const { return device().features().contains(gpu::Feature::ShaderF16); }

    const gpu::ComputePipeline& pipeline(const std::string& entry) {
        auto it = shared_->pipelines.find(entry);
        if (it != shared_->pipelines.end()) return it->second;
        gpu::ComputePipelineDescriptor descriptor;
        descriptor.label = entry;
        descriptor.module = shared_->module;
        descriptor.entry_point = entry;
        device().push_error_scope(gpu::ErrorFilter::Validation);
        gpu::ComputePipeline made = device().create_compute_pipeline(descriptor);
        const auto error = device().pop_error_scope();
        EXPECT_FALSE(error.has_value()) << entry << ": " << (error ? error->message : "");
        return shared_->pipelines.emplace(entry, made).first->second;
    }

    template <class T>
    gpu::Buffer buffer_of(std::span<const T> values, std::uint32_t usage = gpu::BufferUsage::STORAGE) {
        const std::uint64_t bytes = std::max<std::uint64_t>(16, (values.size_bytes() + 3) / 4 * 4);
        gpu::Buffer buffer = device().create_buffer(
            {"model test", bytes, usage | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC});
        std::vector<std::byte> padded(bytes);
        if (!values.empty()) std::memcpy(padded.data(), values.data(), values.size_bytes());
        queue().write_buffer(buffer, 0, std::span<const std::byte>(padded));
        return buffer;
    }
    template <class T>
    gpu::Buffer buffer_of(const std::vector<T>& values, std::uint32_t usage = gpu::BufferUsage::STORAGE) {
        return buffer_of(std::span<const T>(values), usage);
    }
    gpu::Buffer zeros(std::uint64_t bytes) { return buffer_of(std::vector<std::uint32_t>((bytes + 3) / 4, 0u)); }
    gpu::Buffer config_buffer(const FlowConfig& config) {
        return buffer_of(std::span<const FlowConfig>(&config, 1), gpu::BufferUsage::UNIFORM);
    }

    void run(const std::string& entry, std::span<const ModelBindingEntry> entries, std::uint32_t items) {
        device().push_error_scope(gpu::ErrorFilter::Validation);
        const gpu::BindGroup group = create_model_bind_group(device(), pipeline(entry), entries);
        gpu::CommandEncoder encoder = device().create_command_encoder();
        encode_model_pass(encoder, pipeline(entry), group, items);
        queue().submit(encoder.finish());
        const auto error = device().pop_error_scope();
        EXPECT_FALSE(error.has_value()) << entry << ": " << (error ? error->message : "");
    }

    template <class T>
    std::vector<T> read_as(const gpu::Buffer& buffer) {
        const std::vector<std::uint32_t> words = read_words(device(), buffer);
        std::vector<T> values(words.size() * 4 / sizeof(T));
        std::memcpy(values.data(), words.data(), values.size() * sizeof(T));
        return values;
    }

    // Binary16 codes of a population buffer as the device stores them.
    std::vector<std::uint16_t> read_codes(const gpu::Buffer& buffer) {
        if (f16()) return read_as<std::uint16_t>(buffer);
        std::vector<std::uint16_t> codes;
        for (float v : read_as<float>(buffer)) codes.push_back(float_to_half_bits(v));
        return codes;
    }

private:
    std::shared_ptr<SharedModule> shared_;
};

std::vector<std::uint32_t> sorted_list(std::span<const std::uint32_t> list) {
    std::vector<std::uint32_t> out(list.begin(), list.end());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_P(ModelKernelsGpu, EveryEntryPointGetsAPipelineWhoseBindingsAreItsList) {
    const std::map<std::string, std::vector<std::uint32_t>> lists{
        {"model_fast_collide", sorted_list(kFastCollideBindings)},
        {"model_mid_collide", sorted_list(kMidCollideBindings)},
        {"model_fast_boundary", sorted_list(kFastBoundaryBindings)},
        {"model_mid_boundary", sorted_list(kMidBoundaryBindings)},
        {"model_fast_scatter", sorted_list(kFastScatterBindings)},
        {"batch_check", sorted_list(kBatchCheckBindings)},
        {"impulse_gather", sorted_list(kImpulseGatherBindings)},
        {"model_les_scale_dump", {ModelBinding::flow, ModelBinding::pulled}},
    };
    for (const auto& [entry, list] : lists) {
        std::vector<std::uint32_t> reflected;
        for (const auto& e : pipeline(entry).get_bind_group_layout(0).entries()) reflected.push_back(e.binding);
        std::sort(reflected.begin(), reflected.end());
        EXPECT_EQ(reflected, list) << entry;
    }
    for (const char* check : {"check_field_codec", "fast_r2", "mid_s5e", "check_d3q19_wall", "model_pull", "model_scatter"})
        EXPECT_TRUE(pipeline(check).valid()) << check;
}

// ---- collisions, wall correction and field codec against the CPU forms --------------------------

D3q19Populations perturbed_equilibrium(float rho, const Vec3f& u, float noise, std::mt19937& rng) {
    std::uniform_real_distribution<float> jitter(-noise, noise);
    D3q19Populations f = d3q19_equilibrium(rho, u);
    for (float& v : f) v += jitter(rng);
    return f;
}

void expect_close(std::span<const float> gpu_values, std::span<const float> cpu_values, float tolerance,
                  const std::string& what) {
    ASSERT_EQ(gpu_values.size(), cpu_values.size()) << what;
    for (std::size_t k = 0; k < gpu_values.size(); ++k)
        EXPECT_NEAR(gpu_values[k], cpu_values[k], tolerance) << what << " entry " << k;
}

TEST_P(ModelKernelsGpu, CollisionsAgreeWithTheCpuForms) {
    std::mt19937 rng(7);
    struct FastCase {
        float tau0;
        Vec3f u;
        bool gate;
    };
    const std::vector<FastCase> fast_cases{{0.6f, {0.05f, 0.01f, -0.02f}, false},
                                           {0.6f, {0.05f, 0.01f, -0.02f}, true},
                                           {0.5001f, {-0.08f, 0.03f, 0.04f}, true},
                                           {0.5001f, {0.0f, 0.0f, 0.0f}, false},
                                           {1.3f, {0.1f, -0.05f, 0.02f}, true}};
    std::vector<float> input;
    std::vector<std::vector<float>> expected;
    for (const FastCase& c : fast_cases) {
        const D3q19Populations f = perturbed_equilibrium(1.02f, c.u, 0.004f, rng);
        VelocityGradient g{};
        std::uniform_real_distribution<float> grad(-0.02f, 0.02f);
        for (auto& row : g)
            for (float& v : row) v = grad(rng);
        input.insert(input.end(), f.begin(), f.end());
        input.push_back(c.tau0);
        input.push_back(c.gate ? 1.0f : 0.0f);
        for (const auto& row : g) input.insert(input.end(), row.begin(), row.end());
        const auto post = cpu_fast_r2_collide(f, c.tau0, c.gate ? std::optional(g) : std::nullopt);
        ASSERT_TRUE(post.has_value()) << post.error();
        expected.emplace_back(post->begin(), post->end());
    }
    gpu::Buffer in = buffer_of(input);
    gpu::Buffer out = zeros(80 * fast_cases.size());
    const std::vector<ModelBindingEntry> entries{{ModelBinding::input, in}, {ModelBinding::output, out}};
    run("fast_r2", entries, static_cast<std::uint32_t>(fast_cases.size()));
    std::vector<float> got = read_as<float>(out);
    for (std::size_t k = 0; k < fast_cases.size(); ++k)
        expect_close(std::span(got).subspan(20 * k, 20), expected[k], 8e-6f, "fast_r2 case " + std::to_string(k));

    struct MidCase {
        float tau0;
        float face_scale;
        bool eddy;
        float eddy_nu;
        bool third;
    };
    const std::vector<MidCase> mid_cases{{0.6f, 1.0f, false, 0.0f, true},    {0.6f, 2.0f, false, 0.0f, false},
                                         {0.5001f, 1.5f, true, 0.02f, true}, {0.5001f, 1.0f, true, 0.0f, false},
                                         {0.9f, 1.2f, true, 0.001f, true}};
    input.clear();
    expected.clear();
    for (const MidCase& c : mid_cases) {
        const D3q19Populations f = perturbed_equilibrium(0.98f, {0.06f, -0.03f, 0.02f}, 0.004f, rng);
        input.insert(input.end(), f.begin(), f.end());
        input.insert(input.end(), {c.tau0, c.face_scale, c.eddy ? 1.0f : 0.0f, c.eddy_nu, c.third ? 1.0f : 0.0f});
        input.resize(input.size() + 6, 0.0f);
        const auto post = cpu_mid_s5e_collide(f, c.tau0, c.face_scale, c.eddy, c.eddy_nu, c.third);
        ASSERT_TRUE(post.has_value()) << post.error();
        expected.emplace_back(post->begin(), post->end());
    }
    in = buffer_of(input);
    out = zeros(80 * mid_cases.size());
    const std::vector<ModelBindingEntry> mid_entries{{ModelBinding::input, in}, {ModelBinding::output, out}};
    run("mid_s5e", mid_entries, static_cast<std::uint32_t>(mid_cases.size()));
    got = read_as<float>(out);
    for (std::size_t k = 0; k < mid_cases.size(); ++k)
        expect_close(std::span(got).subspan(20 * k, 20), expected[k], 8e-6f, "mid_s5e case " + std::to_string(k));
}

TEST_P(ModelKernelsGpu, WallCorrectionAgreesWithTheCpuFormAndCapsTheFastDrive) {
    std::mt19937 rng(11);
    struct WallCase {
        std::uint32_t links;
        float distance;
        Vec3f v;
        bool mid;
    };
    const std::vector<WallCase> cases{
        {0x7fffeu, 0.3f, {0.05f, 0.0f, 0.0f}, false},  // every link near: drive 2, capped to 1/3
        {0x7fffeu, 0.3f, {0.05f, 0.0f, 0.0f}, true},
        {(1u << 2) | (1u << 8) | (1u << 12), 0.8f, {0.02f, 0.01f, 0.0f}, false},
        {(1u << 3) | (1u << 15), 0.5f, {0.0f, 0.0f, 0.03f}, true},
        {(1u << 1), 0.001f, {0.0f, 0.0f, 0.0f}, false},
    };
    std::vector<float> input;
    std::vector<std::vector<float>> expected;
    for (const WallCase& c : cases) {
        const D3q19Populations values = perturbed_equilibrium(1.0f, {0.03f, 0.0f, 0.01f}, 0.002f, rng);
        D3q19Populations distances{};
        std::uniform_real_distribution<float> spread(0.0f, 0.15f);
        for (std::size_t q = 0; q < 19; ++q) distances[q] = std::min(1.0f, c.distance + (q % 3 == 0 ? spread(rng) : 0.0f));
        input.insert(input.end(), values.begin(), values.end());
        input.insert(input.end(), distances.begin(), distances.end());
        input.insert(input.end(), c.v.begin(), c.v.end());
        input.push_back(std::bit_cast<float>(c.links));
        input.push_back(c.mid ? 1.0f : 0.0f);
        const auto r = cpu_d3q19_wall(values, distances, c.links, c.v, c.mid);
        ASSERT_TRUE(r.has_value()) << r.error();
        std::vector<float> e(r->populations.begin(), r->populations.end());
        e.insert(e.end(), r->impulse.begin(), r->impulse.end());
        e.push_back(r->drive);
        expected.push_back(e);
    }
    const gpu::Buffer in = buffer_of(input);
    const gpu::Buffer out = zeros(4 * 23 * cases.size());
    const std::vector<ModelBindingEntry> entries{{ModelBinding::input, in}, {ModelBinding::output, out}};
    run("check_d3q19_wall", entries, static_cast<std::uint32_t>(cases.size()));
    const std::vector<float> got = read_as<float>(out);
    for (std::size_t k = 0; k < cases.size(); ++k)
        expect_close(std::span(got).subspan(23 * k, 23), expected[k], 8e-6f, "wall case " + std::to_string(k));
    // The capped Fast case keeps the mass of the pulled values.
    float before = 0.0f, after = 0.0f;
    for (std::size_t q = 0; q < 19; ++q) {
        before += input[q];
        after += got[q];
    }
    EXPECT_NEAR(after, before, 1e-6f);
    EXPECT_GT(got[22], 0.33333334f);  // the drive reports what was asked, before the cap
}

TEST_P(ModelKernelsGpu, FieldCodecGivesThePackedWordsBitForBit) {
    const float tie_up = 1.0f + 3.0f * 0x1p-11f;    // halfway, rounds to the even 1 + 2^-9
    const float tie_down = 1.0f + 0x1p-11f;         // halfway, rounds to the even 1.0
    const float sub_tie = 3.0f * 0x1p-25f;          // halfway between subnormals 2^-24 and 2^-23
    const std::vector<std::array<float, 4>> inputs{
        {0.0f, -0.0f, 0.04f, 1.0f},          {tie_up, tie_down, -tie_up, 1.5f},
        {sub_tie, 0x1p-25f, -3e-8f, 1.0f + 0x1p-10f}, {1e-6f, -5.9604645e-8f, 1e-40f, 0.999f},
        {65504.0f, -65519.0f, 0.1f, 0.25f},  {-0.0303f, 0.5f, 2.0e-5f, 1.0f + 3.0f * 0x1p-12f},
    };
    const gpu::Buffer in = buffer_of(std::span<const std::array<float, 4>>(inputs));
    const gpu::Buffer out = zeros(24 * inputs.size());
    const std::vector<ModelBindingEntry> entries{{ModelBinding::check_partial, in}, {ModelBinding::link_cells, out}};
    run("check_field_codec", entries, static_cast<std::uint32_t>(inputs.size()));
    const std::vector<std::uint32_t> got = read_as<std::uint32_t>(out);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const auto& v = inputs[k];
        const auto packed = pack_macro_field(v[0], v[1], v[2], v[3]);
        ASSERT_TRUE(packed.has_value()) << k;
        const auto decoded = unpack_macro_field(*packed);
        ASSERT_TRUE(decoded.has_value()) << k;
        EXPECT_EQ(got[6 * k], packed->words[0]) << k;
        EXPECT_EQ(got[6 * k + 1], packed->words[1]) << k;
        EXPECT_EQ(got[6 * k + 2], std::bit_cast<std::uint32_t>(decoded->ux)) << k;
        EXPECT_EQ(got[6 * k + 3], std::bit_cast<std::uint32_t>(decoded->uy)) << k;
        EXPECT_EQ(got[6 * k + 4], std::bit_cast<std::uint32_t>(decoded->uz)) << k;
        EXPECT_EQ(got[6 * k + 5], std::bit_cast<std::uint32_t>(decoded->density)) << k;
    }
}

KESTRUM_INSTANTIATE_PRECISIONS(ModelKernelsGpu);

}  // namespace
}  // namespace kestrum::test
