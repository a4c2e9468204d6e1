// The Fast/Mid module on the test device: pipelines and their bindings, the collision, wall and
// codec functions against the CPU forms, one standard-family step against the CPU reference,
// the batch-end check and the impulse gather. The module is compiled once per device and
// precision for the whole program.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/gpu_test_helpers.hpp"
#include "lbm/cpu_collision.hpp"
#include "lbm/cpu_reference.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/d3q19_model_buffers.hpp"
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
    // Holds the device and its queue. The module and the cached pipelines below belong to this
    // device, so the three stay together and are replaced together.
    TestGpu gpu;
    gpu::ShaderModule module;
    // Filled on first use by ModelKernelsGpu::pipeline, with the entry point name as the key.
    // Override constants are not part of the key, so a pipeline built with constants, or from
    // another module, must stay out of this map: a later lookup of the same entry would otherwise
    // return the specialised one.
    std::map<std::string, gpu::ComputePipeline> pipelines;
};

// The key is the test parameter, true when shader-f16 was requested. GoogleTest builds a new
// fixture object for each test, so the compiled module has to live outside the fixture. The
// function-local static keeps it until the program ends and hands the same entry to each later
// test.
std::map<bool, std::shared_ptr<SharedModule>>& shared_modules() {
    static std::map<bool, std::shared_ptr<SharedModule>> modules;
    return modules;
}

// Declared ahead of its definition because expect_step_matches below takes it by reference, while
// the struct itself is defined further down among the step tests.
struct StepFixture;

// Base fixture for the kernel tests. The parameter picks the precision, SetUp attaches the shared
// module, and the helpers form a chain: buffer_of or zeros make the buffers, run fetches a
// pipeline, binds the entries and submits, and read_as or read_codes bring the result back as
// values to compare with the CPU forms.
class ModelKernelsGpu : public ::testing::TestWithParam<bool> {
protected:
    // Opens the device and compiles the module on the first test of a precision; later tests find
    // the slot filled and skip straight to the last line. Each early exit leaves the slot null, so
    // a skipped or failed attempt is repeated by the next test instead of handing it a half-built
    // module.
    void SetUp() override {
        auto& slot = shared_modules()[GetParam()];
        if (!slot) {
            TestDeviceOptions options;
            options.shader_f16 = GetParam();
            auto opened = open_test_device(options);
            // A missing Vulkan device skips the test, while any other error from opening the
            // device fails it on the next line. The order matters, since the assertion alone would
            // turn a machine without a device into a failure.
            if (!opened && opened.error().no_vulkan_device) GTEST_SKIP() << opened.error().message;
            ASSERT_TRUE(opened.has_value()) << opened.error().message;
            // Opening may succeed although the half-precision feature is absent, so the granted
            // features are asked again. Without this check the half-precision variant of the suite
            // would run on a device that cannot store 16-bit values.
            if (GetParam() && !opened->device.features().contains(gpu::Feature::ShaderF16))
                GTEST_SKIP() << "the adapter offers no shader-f16";
            auto shared = std::make_shared<SharedModule>();
            shared->gpu = *opened;
            // The WGSL text is assembled here once per precision. A test that needs a different
            // text has to build its own module, as the bulk comparison without the filter does
            // further down.
            shared->module = create_population_shader_module(
                shared->gpu.device, {std::string(kUniformModelLabel), assemble_model_wgsl()});
            // The assertion returns from SetUp before the slot is written, so a module with a
            // compile error is not shared with later tests.
            ASSERT_FALSE(shared->module.compilation_error().has_value()) << *shared->module.compilation_error();
            slot = shared;
        }
        // The fixture takes a share of its own. The accessors below go through this pointer, so
        // they must not be called before SetUp has got this far.
        shared_ = slot;
    }

    const gpu::Device& device() const { return shared_->gpu.device; }
    const gpu::ShaderModule& module() const { return shared_->module; }
    const gpu::Queue& queue() const { return shared_->gpu.queue; }
    // Asks the device instead of the test parameter. The answer decides the width of a stored
    // population: two bytes with shader-f16, a four-byte float without it. read_codes and the
    // ghost buffer size both depend on it.
    bool f16() const { return device().features().contains(gpu::Feature::ShaderF16); }

    // Builds a pipeline at its first request and returns the cached one afterwards. The reference
    // stays valid while further pipelines are added, because std::map does not move its elements
    // on insertion; run and several tests rely on that by holding one across other lookups. A
    // pipeline that fails validation is cached as well, so its message appears once, at the first
    // use.
    const gpu::ComputePipeline& pipeline(const std::string& entry) {
        auto it = shared_->pipelines.find(entry);
        if (it != shared_->pipelines.end()) return it->second;
        gpu::ComputePipelineDescriptor descriptor;
        descriptor.label = entry;
        descriptor.module = shared_->module;
        descriptor.entry_point = entry;
        // The scope encloses the creation alone, so a validation message is reported under the
        // name of this entry point. The pop must follow on the same path, or an outer scope such
        // as the one in run would receive the wrong error.
        device().push_error_scope(gpu::ErrorFilter::Validation);
        gpu::ComputePipeline made = device().create_compute_pipeline(descriptor);
        const auto error = device().pop_error_scope();
        // EXPECT is used because a fatal assertion cannot appear in a function that returns a
        // value. The caller gets the pipeline even after a failure.
        EXPECT_FALSE(error.has_value()) << entry << ": " << (error ? error->message : "");
        return shared_->pipelines.emplace(entry, made).first->second;
    }

    // Uploads values into a new buffer, with the size rounded up to whole words and to at least 16
    // bytes. Three 16-bit codes take 6 bytes, round to 8 and end up in a 16-byte buffer. An empty
    // span gives 16 zero bytes, so a binding without data still has a buffer behind it. A
    // read-back can therefore hold more entries than were passed in.
    template <class T>
    gpu::Buffer buffer_of(std::span<const T> values, std::uint32_t usage = gpu::BufferUsage::STORAGE) {
        const std::uint64_t bytes = std::max<std::uint64_t>(16, (values.size_bytes() + 3) / 4 * 4);
        // The copy-destination bit is needed by the upload below, and the copy-source bit lets a
        // test copy the contents back. The caller's usage adds the storage or uniform role.
        gpu::Buffer buffer = device().create_buffer(
            {"model test", bytes, usage | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC});
        // Value-initialised, so the bytes added by the rounding are zero and not left over from
        // memory. The copy is skipped for an empty span, whose data pointer may be null and must
        // not reach memcpy.
        std::vector<std::byte> padded(bytes);
        if (!values.empty()) std::memcpy(padded.data(), values.data(), values.size_bytes());
        queue().write_buffer(buffer, 0, std::span<const std::byte>(padded));
        return buffer;
    }
    // A vector does not convert to a span during template deduction, so this overload makes the
    // conversion and lets callers pass vectors directly.
    template <class T>
    gpu::Buffer buffer_of(const std::vector<T>& values, std::uint32_t usage = gpu::BufferUsage::STORAGE) {
        return buffer_of(std::span<const T>(values), usage);
    }
    // Rounds the byte count up to words and then falls under the 16-byte minimum of buffer_of:
    // zeros(4) yields four zero words, not one.
    gpu::Buffer zeros(std::uint64_t bytes) { return buffer_of(std::vector<std::uint32_t>((bytes + 3) / 4, 0u)); }
    // Uniform buffers need their own usage bit, which is why this does not fall back on the
    // storage default of buffer_of.
    gpu::Buffer config_buffer(const FlowConfig& config) {
        return buffer_of(std::span<const FlowConfig>(&config, 1), gpu::BufferUsage::UNIFORM);
    }

    // Runs one entry point over a number of items in a submission of its own. The error scope
    // spans everything from the bind group to the submit, so a missing or surplus binding is
    // reported here under the entry's name. The pipeline may be created inside this scope on first
    // use; its own scope nests and takes its own errors.
    void run(const std::string& entry, std::span<const ModelBindingEntry> entries, std::uint32_t items) {
        device().push_error_scope(gpu::ErrorFilter::Validation);
        const gpu::BindGroup group = create_model_bind_group(device(), pipeline(entry), entries);
        gpu::CommandEncoder encoder = device().create_command_encoder();
        // The item count is in cells, cases or records, whatever one invocation handles. The
        // encoder turns it into whole workgroups, so invocations past the count do run; the last
        // test of the file measures exactly that.
        encode_model_pass(encoder, pipeline(entry), group, items);
        queue().submit(encoder.finish());
        const auto error = device().pop_error_scope();
        EXPECT_FALSE(error.has_value()) << entry << ": " << (error ? error->message : "");
    }

    // Reinterprets the words of a buffer as values of T through memcpy, which avoids aliasing and
    // alignment trouble. Words that do not fill a last T are dropped: five words read as 8-byte
    // pairs give two pairs. The length follows the buffer, including its padding, and not the
    // number of values a test had in mind.
    template <class T>
    std::vector<T> read_as(const gpu::Buffer& buffer) {
        const std::vector<std::uint32_t> words = read_words(device(), buffer);
        std::vector<T> values(words.size() * 4 / sizeof(T));
        std::memcpy(values.data(), words.data(), values.size() * sizeof(T));
        return values;
    }

    // Binary16 codes of a population buffer as the device stores them.
    std::vector<std::uint16_t> read_codes(const gpu::Buffer& buffer) {
        // With 16-bit storage the buffer already holds the codes, two in a word. Without it the
        // device keeps each code as a float of the same value, which the loop below turns back
        // into binary16 bits, so the tests compare one format for both precisions.
        if (f16()) return read_as<std::uint16_t>(buffer);
        std::vector<std::uint16_t> codes;
        for (float v : read_as<float>(buffer)) codes.push_back(float_to_half_bits(v));
        return codes;
    }

    // Populations (read at the next parity), fields and optionally impulses of a step against the CPU
    // reference, within the tolerances of the step check.
    void expect_step_matches(const StepFixture& fx, std::uint32_t parity, const PopulationStorage& storage,
                             const gpu::Buffer& fields, const std::optional<gpu::Buffer>& impulse,
                             const CpuReferenceOutputs& cpu);

private:
    // Shared with the slot of shared_modules, not owned alone. Private, so derived fixtures reach
    // the device, module and queue through the accessors above.
    std::shared_ptr<SharedModule> shared_;
};

// The binding lists of the headers need not be in ascending order, and neither need the reflected
// entries. Sorting a copy of both makes the comparison independent of order and leaves the
// original list untouched.
std::vector<std::uint32_t> sorted_list(std::span<const std::uint32_t> list) {
    std::vector<std::uint32_t> out(list.begin(), list.end());
    std::sort(out.begin(), out.end());
    return out;
}

// The pipelines are created without an explicit layout, so their layout holds just the bindings
// the entry point uses. Comparing it with the constant list catches both a binding the shader no
// longer touches and one that a caller would forget to supply. Either would make the bind group
// invalid.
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
    // The list of model_les_scale_dump is written out by hand and not passed through sorted_list,
    // so its two numbers must already be in ascending order to equal the sorted reflection.
    for (const auto& [entry, list] : lists) {
        std::vector<std::uint32_t> reflected;
        for (const auto& e : pipeline(entry).get_bind_group_layout(0).entries()) reflected.push_back(e.binding);
        std::sort(reflected.begin(), reflected.end());
        EXPECT_EQ(reflected, list) << entry;
    }
    // The check kernels have no constant list to compare with, so it is only required that their
    // pipelines can be created.
    for (const char* check : {"check_field_codec", "fast_r2", "mid_s5e", "check_d3q19_wall", "model_pull", "model_scatter"})
        EXPECT_TRUE(pipeline(check).valid()) << check;
}

// ---- collisions, wall correction and field codec against the CPU forms --------------------------

D3q19Populations perturbed_equilibrium(float rho, const Vec3f& u, float noise, std::mt19937& rng) {
    // Each of the 19 values gets its own shift, which disturbs density and velocity a little and
    // gives the state a part outside equilibrium. A collision started exactly at equilibrium would
    // have little to relax and would hide errors. The generator comes in by reference, so
    // inserting a case changes the numbers of the cases after it.
    std::uniform_real_distribution<float> jitter(-noise, noise);
    D3q19Populations f = d3q19_equilibrium(rho, u);
    for (float& v : f) v += jitter(rng);
    return f;
}

// Compares a slice of the read-back with the CPU result. The size assertion ends this helper but
// not the calling test, so the remaining cases are still compared after a mismatch.
void expect_close(std::span<const float> gpu_values, std::span<const float> cpu_values, float tolerance,
                  const std::string& what) {
    ASSERT_EQ(gpu_values.size(), cpu_values.size()) << what;
    for (std::size_t k = 0; k < gpu_values.size(); ++k)
        EXPECT_NEAR(gpu_values[k], cpu_values[k], tolerance) << what << " entry " << k;
}

// Packs one record per case, lets the GPU form and the CPU form collide the same input, and
// compares 20 values per case. An input record is 30 floats for both kernels. The fast one fills
// it with 19 populations, the relaxation time, the gate and 9 gradient entries; the mid one with
// 19 populations, 5 settings and 6 zeros.
TEST_P(ModelKernelsGpu, CollisionsAgreeWithTheCpuForms) {
    std::mt19937 rng(7);
    // The gate tells whether the velocity gradient takes part. The record carries a gradient
    // either way, so a kernel that ignored the gate would differ from the CPU form in the ungated
    // cases.
    struct FastCase {
        float tau0;
        Vec3f u;
        bool gate;
    };
    // The relaxation times go from 0.5001, just above the limit of one half, to 1.3. With the
    // lattice viscosity (tau - 1/2) / 3 that is from about 3.3e-5 to 0.27. The first two cases
    // share their settings apart from the gate, and one case is at rest.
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
        // The order of these insertions is the record layout the kernel reads: populations at 0 to
        // 18, the relaxation time at 19, the gate at 20 and the gradient row by row from 21. A
        // value added in between would shift whatever follows it.
        input.insert(input.end(), f.begin(), f.end());
        input.push_back(c.tau0);
        input.push_back(c.gate ? 1.0f : 0.0f);
        for (const auto& row : g) input.insert(input.end(), row.begin(), row.end());
        // An ungated case gives the CPU form no gradient at all, while the GPU sees the random one
        // together with a gate of zero. The two agree only if the shader leaves it unused.
        const auto post = cpu_fast_r2_collide(f, c.tau0, c.gate ? std::optional(g) : std::nullopt);
        ASSERT_TRUE(post.has_value()) << post.error();
        expected.emplace_back(post->begin(), post->end());
    }
    gpu::Buffer in = buffer_of(input);
    // 80 bytes are the 20 floats of one case: the 19 populations after the collision and one
    // further value that the CPU form returns as well. Case 2 therefore starts at float 40 in the
    // read-back.
    gpu::Buffer out = zeros(80 * fast_cases.size());
    const std::vector<ModelBindingEntry> entries{{ModelBinding::input, in}, {ModelBinding::output, out}};
    run("fast_r2", entries, static_cast<std::uint32_t>(fast_cases.size()));
    std::vector<float> got = read_as<float>(out);
    for (std::size_t k = 0; k < fast_cases.size(); ++k)
        expect_close(std::span(got).subspan(20 * k, 20), expected[k], 8e-6f, "fast_r2 case " + std::to_string(k));

    // Settings of one mid case. The eddy switch and the eddy viscosity are separate, so that a
    // switched-on eddy term with viscosity zero can be tested apart from a switched-off one.
    struct MidCase {
        float tau0;
        float face_scale;
        bool eddy;
        float eddy_nu;
        bool third;
    };
    // The face scale goes from 1 to 2, the range that the ramp test further down expects from the
    // shader. The fourth case turns the eddy term on with a viscosity of exactly zero, the edge at
    // which it should add nothing while its branch is still taken.
    const std::vector<MidCase> mid_cases{{0.6f, 1.0f, false, 0.0f, true},    {0.6f, 2.0f, false, 0.0f, false},
                                         {0.5001f, 1.5f, true, 0.02f, true}, {0.5001f, 1.0f, true, 0.0f, false},
                                         {0.9f, 1.2f, true, 0.001f, true}};
    // Both vectors are reused, so they are emptied first. Left-over fast records would move the
    // mid cases away from the offsets that the kernel and the comparison compute from the case
    // number.
    input.clear();
    expected.clear();
    for (const MidCase& c : mid_cases) {
        const D3q19Populations f = perturbed_equilibrium(0.98f, {0.06f, -0.03f, 0.02f}, 0.004f, rng);
        input.insert(input.end(), f.begin(), f.end());
        // The two switches travel as 1.0 or 0.0, since the record is an array of floats. With the
        // 19 populations these five values end at index 23.
        input.insert(input.end(), {c.tau0, c.face_scale, c.eddy ? 1.0f : 0.0f, c.eddy_nu, c.third ? 1.0f : 0.0f});
        // Six zeros bring the record from 24 to 30 floats, the stride both collision kernels use.
        // Without them the second case would be read from the wrong place.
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

// Checks the wall correction on its own, outside a grid. An input record has 43 floats: 19 pulled
// values, 19 distances, 3 velocity components, the link mask and the family switch. An output
// record has 23: 19 corrected values, 3 impulse components and the drive.
TEST_P(ModelKernelsGpu, WallCorrectionAgreesWithTheCpuFormAndCapsTheFastDrive) {
    std::mt19937 rng(11);
    // Bit q of the link mask marks direction q as ending on the wall. The distance is the base
    // value for all directions of the case, to which the loop below adds a small spread.
    struct WallCase {
        std::uint32_t links;
        float distance;
        Vec3f v;
        bool mid;
    };
    // The mask 0x7fffe has bits 1 to 18 set, which is each moving direction without the rest one
    // at bit 0. The first two cases differ in their settings by the family alone, so the cap on
    // the drive can be told apart from the rest of the correction. The last case puts a single
    // link at distance 0.001, close to zero.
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
        // Only directions divisible by three draw a spread, so links of one case have unequal
        // distances and a kernel that used one distance for all of them would fail. The minimum
        // keeps the distance at or below 1, the full length of a link.
        for (std::size_t q = 0; q < 19; ++q) distances[q] = std::min(1.0f, c.distance + (q % 3 == 0 ? spread(rng) : 0.0f));
        input.insert(input.end(), values.begin(), values.end());
        input.insert(input.end(), distances.begin(), distances.end());
        input.insert(input.end(), c.v.begin(), c.v.end());
        // The mask goes in as its 32 bits, not as a number. Converting 0x7fffe to the float
        // 524286.0 would give the shader a different bit pattern and so a different set of links.
        input.push_back(std::bit_cast<float>(c.links));
        input.push_back(c.mid ? 1.0f : 0.0f);
        const auto r = cpu_d3q19_wall(values, distances, c.links, c.v, c.mid);
        ASSERT_TRUE(r.has_value()) << r.error();
        // The expected values are appended in the order of the output record: populations,
        // impulse, drive. The drive thus lands at index 22 of a case.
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
    // Case 0 comes first in both arrays, so its pulled values are the first 19 inputs and its
    // corrected values the first 19 outputs. Their sums are the mass of the cell before and after
    // the correction.
    for (std::size_t q = 0; q < 19; ++q) {
        before += input[q];
        after += got[q];
    }
    EXPECT_NEAR(after, before, 1e-6f);
    EXPECT_GT(got[22], 0.33333334f);  // the drive reports what was asked, before the cap
}

// The spacing of binary16 between 1 and 2 is 2^-10. The value 1 + 3 * 2^-11 therefore lies one and
// a half steps above 1 and has to go to the even neighbour at two steps. A codec that rounds
// halves up gets this one right but misses 1 + 2^-11, which must fall back to 1.
TEST_P(ModelKernelsGpu, FieldCodecGivesThePackedWordsBitForBit) {
    const float tie_up = 1.0f + 3.0f * 0x1p-11f;    // halfway, rounds to the even 1 + 2^-9
    const float tie_down = 1.0f + 0x1p-11f;         // halfway, rounds to the even 1.0
    const float sub_tie = 3.0f * 0x1p-25f;          // halfway between subnormals 2^-24 and 2^-23
    // The first three numbers of an input are the velocity and the fourth is the density. Besides
    // the ties there are both zeros, a value of half the smallest subnormal, one that is subnormal
    // even as a float, the largest finite binary16 number 65504, and -65519, which lies just short
    // of the point where rounding would give infinity.
    const std::vector<std::array<float, 4>> inputs{
        {0.0f, -0.0f, 0.04f, 1.0f},          {tie_up, tie_down, -tie_up, 1.5f},
        {sub_tie, 0x1p-25f, -3e-8f, 1.0f + 0x1p-10f}, {1e-6f, -5.9604645e-8f, 1e-40f, 0.999f},
        {65504.0f, -65519.0f, 0.1f, 0.25f},  {-0.0303f, 0.5f, 2.0e-5f, 1.0f + 3.0f * 0x1p-12f},
    };
    const gpu::Buffer in = buffer_of(std::span<const std::array<float, 4>>(inputs));
    // 24 bytes are six words per input: the two packed words, then the four numbers decoded from
    // them. One dispatch thereby checks both directions of the codec.
    const gpu::Buffer out = zeros(24 * inputs.size());
    // The check kernel borrows two existing bindings, one for its input and one for its output.
    // Their names say nothing about the contents here.
    const std::vector<ModelBindingEntry> entries{{ModelBinding::check_partial, in}, {ModelBinding::link_cells, out}};
    run("check_field_codec", entries, static_cast<std::uint32_t>(inputs.size()));
    const std::vector<std::uint32_t> got = read_as<std::uint32_t>(out);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const auto& v = inputs[k];
        // The expected words come from the CPU codec, so this test ties the two codecs together.
        // Comparing the decoded floats as integers also tells -0.0 from 0.0, which a float
        // comparison would treat as equal.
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

// Every binary16 range and rounding edge the branch-free codec selects between: each exponent with
// the dropped bits just under, at and over a half, the subnormal, overflow and zero limits, the
// infinities and NaNs with their payload, against the CPU codec.
TEST_P(ModelKernelsGpu, FieldCodecMatchesTheCpuCodecAcrossEveryExponent) {
    // A float has 23 fraction bits and a binary16 number 10, so 13 are dropped and a half is
    // 0x1000. The low parts 0xfff, 0x1000 and 0x1001 lie under, on and over it. With 0x3000 the
    // half follows an odd kept bit and must round up, and 0x7ff000 carries out of the fraction
    // into the exponent. That makes 256 * 11 * 2 = 5632 values.
    std::vector<float> values;
    for (std::uint32_t e = 0; e < 256; ++e)
        for (std::uint32_t low : {0x0u, 0x1u, 0xfffu, 0x1000u, 0x1001u, 0x1fffu, 0x3000u, 0x400000u, 0x7fefffu,
                                  0x7ff000u, 0x7fffffu})
            for (std::uint32_t sign : {0x0u, 0x80000000u}) values.push_back(std::bit_cast<float>(sign | e << 23 | low));
    while (values.size() % 3 != 0) values.push_back(0.0f);
    std::vector<std::array<float, 4>> inputs;
    // The fourth number stays at 1.0 and is not used for test values, because the density is
    // stored as its difference from 1 and so would not show the plain encoding of the value.
    for (std::size_t k = 0; k < values.size(); k += 3) inputs.push_back({values[k], values[k + 1], values[k + 2], 1.0f});
    const gpu::Buffer in = buffer_of(std::span<const std::array<float, 4>>(inputs));
    const gpu::Buffer out = zeros(24 * inputs.size());
    const std::vector<ModelBindingEntry> entries{{ModelBinding::check_partial, in}, {ModelBinding::link_cells, out}};
    run("check_field_codec", entries, static_cast<std::uint32_t>(inputs.size()));
    const std::vector<std::uint32_t> got = read_as<std::uint32_t>(out);
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Value k sits in input k / 3 at position k % 3. Positions 0 and 1 share the first packed
        // word as its low and high half, and position 2 is the low half of the second. For k = 5
        // that is input 1, position 2, so word 7 with no shift.
        const std::size_t row = k / 3, column = k % 3;
        const std::uint32_t word = got[6 * row + column / 2];
        const auto half = static_cast<std::uint16_t>(word >> (16 * (column % 2)));
        // Bits are compared and not numbers, since a NaN is unequal to itself and the payload of
        // the NaNs is part of what is tested.
        const std::uint16_t expected = float_to_half_bits(values[k]);
        ASSERT_EQ(half, expected) << std::hex << std::bit_cast<std::uint32_t>(values[k]);
        // The decoded floats follow the two packed words, hence the offset of 2. The expected
        // float is decoded from the CPU's half, so encoding and decoding have separate messages
        // when one of them differs.
        ASSERT_EQ(got[6 * row + 2 + column], std::bit_cast<std::uint32_t>(half_bits_to_float(expected)))
            << std::hex << std::bit_cast<std::uint32_t>(values[k]);
    }
}

// The decode of every one of the 65,536 binary16 patterns against the CPU codec, bit for bit:
// zeros of both signs, every subnormal, every normal, the infinities and the quiet NaNs the encoder
// stores. A signalling NaN (never stored) must still decode to a NaN of its sign.
TEST_P(ModelKernelsGpu, FieldDecodeMatchesTheCpuCodecForEveryPattern) {
    // One invocation decodes two neighbouring patterns, 2k and 2k + 1, and writes six words. 32768
    // invocations cover the 65,536 patterns.
    const gpu::Buffer out = zeros(4 * 6 * 32768);
    const std::vector<ModelBindingEntry> entries{{ModelBinding::link_cells, out}};
    run("check_half_decode", entries, 32768);
    const std::vector<std::uint32_t> got = read_as<std::uint32_t>(out);
    ASSERT_EQ(got.size(), 6u * 32768);
    // A NaN has all exponent bits set and a fraction that is not zero. It is signalling when the
    // top fraction bit, 0x200, is clear: 0x7c01 qualifies, 0x7e00 does not, and 0x7c00 is
    // infinity.
    const auto signalling_nan = [](std::uint32_t h) {
        return (h & 0x7c00u) == 0x7c00u && (h & 0x3ffu) != 0 && (h & 0x200u) == 0;
    };
    // Counts the mismatches in full but prints at most eight, because a broken decode would
    // otherwise produce several hundred thousand messages. The expectation after the loop reports
    // the total.
    std::uint32_t mismatches = 0;
    const auto expect_decoded = [&](std::uint32_t pattern, std::uint32_t gpu_bits, float expected, const char* what) {
        const float value = std::bit_cast<float>(gpu_bits);
        // Exact bits are required except for signalling NaNs, whose fraction may change when they
        // pass through arithmetic. For those it is enough that the result is a NaN with the right
        // sign.
        const bool same = std::isnan(expected) && signalling_nan(pattern)
                              ? std::isnan(value) && std::signbit(value) == std::signbit(expected)
                              : gpu_bits == std::bit_cast<std::uint32_t>(expected);
        if (same) return;
        if (++mismatches <= 8)
            ADD_FAILURE() << what << " of pattern 0x" << std::hex << pattern << ": 0x" << gpu_bits << ", the CPU codec 0x"
                          << std::bit_cast<std::uint32_t>(expected);
    };
    // The even pattern is placed in the low halves and the odd one in the high halves, so the six
    // words cover both halves of the field words as well as the single-value decode.
    for (std::uint32_t k = 0; k < 32768; ++k) {
        const std::uint32_t low = 2 * k, high = 2 * k + 1;
        const float low_value = half_bits_to_float(static_cast<std::uint16_t>(low));
        const float high_value = half_bits_to_float(static_cast<std::uint16_t>(high));
        expect_decoded(low, got[6 * k], low_value, "field x");
        expect_decoded(high, got[6 * k + 1], high_value, "field y");
        expect_decoded(low, got[6 * k + 2], low_value, "field z");
        // The density half holds the difference from 1, so its decode adds the 1 back. Pattern
        // 0x3c01 in this half, for example, stands for slightly more than 2.
        expect_decoded(high, got[6 * k + 3], high_value + 1.0f, "field density");
        expect_decoded(low, got[6 * k + 4], low_value, "single value");
        expect_decoded(high, got[6 * k + 5], high_value, "single value");
    }
    EXPECT_EQ(mismatches, 0u);
}

// Mirrors worked out by hand from the lattice vectors: e_q with y, z, or y and z negated.
TEST_P(ModelKernelsGpu, MirrorTableIsTheLatticeVectorsMirrored) {
    // q: vector; mirrored in y, in z, in y and z
    const std::array<std::array<std::uint32_t, 3>, 19> mirrors{{
        {0, 0, 0},     // (0, 0, 0)
        {1, 1, 1},     // (1, 0, 0)
        {2, 2, 2},     // (-1, 0, 0)
        {4, 3, 4},     // (0, 1, 0) -> (0, -1, 0)
        {3, 4, 3},     // (0, -1, 0)
        {5, 6, 6},     // (0, 0, 1) -> z: (0, 0, -1)
        {6, 5, 5},     // (0, 0, -1)
        {9, 7, 9},     // (1, 1, 0) -> y: (1, -1, 0)
        {10, 8, 10},   // (-1, -1, 0) -> y: (-1, 1, 0)
        {7, 9, 7},     // (1, -1, 0)
        {8, 10, 8},    // (-1, 1, 0)
        {11, 13, 13},  // (1, 0, 1) -> z: (1, 0, -1)
        {12, 14, 14},  // (-1, 0, -1) -> z: (-1, 0, 1)
        {13, 11, 11},  // (1, 0, -1)
        {14, 12, 12},  // (-1, 0, 1)
        {18, 17, 16},  // (0, 1, 1) -> (0, -1, 1), (0, 1, -1), (0, -1, -1)
        {17, 18, 15},  // (0, -1, -1) -> (0, 1, -1), (0, -1, 1), (0, 1, 1)
        {16, 15, 18},  // (0, 1, -1) -> (0, -1, -1), (0, 1, 1), (0, -1, 1)
        {15, 16, 17},  // (0, -1, 1) -> (0, 1, 1), (0, -1, -1), (0, 1, -1)
    }};
    // 152 words are two tables of 19 * 4 entries. Both must hold the same numbers, and the second
    // starts at word 76.
    const gpu::Buffer out = zeros(4 * 152);
    const std::vector<ModelBindingEntry> entries{{ModelBinding::link_cells, out}};
    run("check_mirror_table", entries, 76);
    const std::vector<std::uint32_t> got = read_as<std::uint32_t>(out);
    for (std::uint32_t q = 0; q < 19; ++q)
        for (std::uint32_t k = 0; k < 4; ++k) {
            // Column 0 is the unmirrored direction, which must map to itself, so the hand-written
            // table leaves it out and column k reads its entry k - 1. For q = 15 and the flip in y
            // and z, word 4 * 15 + 3 = 63 must be 16.
            const std::uint32_t expected = k == 0 ? q : mirrors[q][k - 1];
            EXPECT_EQ(got[4 * q + k], expected) << "q " << q << " flip " << k;
            EXPECT_EQ(got[76 + 4 * q + k], expected) << "q " << q << " flip vector " << k;
        }
}

// ---- one standard-family step against the CPU reference ------------------------------------------

struct StepCase {
    // The cases are written as positional lists, so the order of these members is part of each
    // case. A new member belongs at the end, where its default keeps the existing lists valid.
    const char* name;
    bool mid = false;
    // Zero means that there is no floor. Other kinds are handed to the CPU reference as FloorKind
    // and translated into the mode field for the GPU.
    std::uint8_t floor_kind = 0;
    bool closed = false;
    bool symmetry = false;
    // The parity at which the step reads the populations. It also selects the field buffer that is
    // read; the step leaves its results for the other parity.
    std::uint32_t parity = 0;
    // Uploads the mask through pack_model_mask instead of one word per cell. The results have to
    // be the same, so the CPU side has no such switch.
    bool packed_mask = false;
    bool face_scale = false;
    bool eddy = false;
    bool wheel = false;
};

// A 14 x 8 x 8 tunnel with a solid block on the floor and the symmetry plane (x 5..7, y 0..2,
// z 0..2), its wall cells with link records, and a perturbed flow of the previous step.
struct StepFixture {
    // 896 cells. The last two tests that reuse this struct for its coordinates alone overwrite the
    // dimensions and leave the vectors empty.
    GridDims dims{14, 8, 8};
    // A cell holds 0 for fluid, 1 for solid, or 2 plus the number of its link record. Code that
    // looks for solid neighbours must therefore test for 1 and not for a value other than 0.
    std::vector<std::uint32_t> mask;
    std::vector<std::uint8_t> solid;
    // The same distances as in link_words below, but as the floats the CPU reference takes. The
    // two are built from one byte and must stay in step.
    std::vector<float> fractions;             // 27 per record
    std::vector<std::uint32_t> link_words;    // 7 per record
    std::vector<std::uint32_t> normal_words;  // 1 per record
    // One pair per cell, not per record, for the CPU reference. Cells without a record keep two
    // zero words.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cell_normal;
    std::vector<D3q19Populations> populations;
    std::vector<PackedField> fields;
    // Two binary16 viscosities per word, the even cell in the low half.
    std::vector<std::uint32_t> eddy_words;

    std::uint64_t cells() const { return grid_cell_count(dims); }
    // Undoes i = x + nx * (y + ny * z). In the 14 x 8 x 8 grid cell 145 gives x = 145 % 14 = 5, y
    // = 10 % 8 = 2 and z = 145 / 112 = 1.
    std::array<int, 3> xyz(std::uint64_t i) const {
        return {static_cast<int>(i % dims.nx), static_cast<int>((i / dims.nx) % dims.ny),
                static_cast<int>(i / (dims.nx * dims.ny))};
    }
    // Wraps around the grid by adding one length before the remainder, so -1 becomes the last cell
    // and nx becomes 0. That is enough for a single lattice step; a coordinate below -n would
    // still give a negative remainder.
    std::uint64_t index(int x, int y, int z) const {
        const auto wrap = [](int v, std::uint32_t n) { return static_cast<std::uint64_t>((v + static_cast<int>(n)) % static_cast<int>(n)); };
        return wrap(x, dims.nx) + dims.nx * (wrap(y, dims.ny) + dims.ny * wrap(z, dims.nz));
    }
    // Needed beside index, because index wraps silently. Asking this first keeps a cell at one
    // face from seeing a solid at the opposite face as its neighbour.
    bool inside(int x, int y, int z) const {
        return x >= 0 && y >= 0 && z >= 0 && x < static_cast<int>(dims.nx) && y < static_cast<int>(dims.ny) &&
               z < static_cast<int>(dims.nz);
    }
};

// Packs four components in [-1, 1] as signed bytes scaled by 127, the first in the lowest byte.
// The normal (0, 1, 0) becomes 0x00007f00. The cast through int8 and uint8 keeps a negative
// component to its own byte: -1 gives 0x81, while widening the signed value directly would set the
// bits of the bytes above.
std::uint32_t normal_word(const Vec3f& n, float w) {
    const auto byte = [](float v) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(v * 127.0f)))); };
    return byte(n[0]) | (byte(n[1]) << 8) | (byte(n[2]) << 16) | (byte(w) << 24);
}

// Builds the scene in a fixed order: first the solids, then the wall cells that depend on them,
// then the flow and the eddy viscosities. The seed is fixed, so each call with the same argument
// gives the same fixture. Without the block there are no wall cells, and the record vectors stay
// empty.
StepFixture make_step_fixture(bool block = true) {
    StepFixture fx;
    const std::uint64_t n = fx.cells();
    std::mt19937 rng(2024);
    fx.mask.assign(n, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto [x, y, z] = fx.xyz(i);
        if (block && x >= 5 && x <= 7 && y <= 2 && z <= 2) fx.mask[i] = 1;
    }
    fx.cell_normal.assign(n, {0u, 0u});
    std::uniform_int_distribution<int> link_byte(0, 255);
    // Walks the cells in index order, so record numbers rise with the cell index. The codes
    // written here are 2 or more and cannot be taken for solids by the cells that follow.
    for (std::uint64_t i = 0; i < n; ++i) {
        if (fx.mask[i] != 0) continue;
        const auto [x, y, z] = fx.xyz(i);
        bool wall = false;
        // The rest vector is among these directions but does no harm, since the cell itself is
        // fluid at this point. A cell that meets the block only along a body diagonal gets no
        // record, because the lattice has no such direction.
        for (const auto& e : Dirs::vectors)
            wall = wall || (fx.inside(x + e[0], y + e[1], z + e[2]) && fx.mask[fx.index(x + e[0], y + e[1], z + e[2])] == 1);
        if (!wall) continue;
        // Exactly one normal is pushed per record, so the length of this vector is the number of
        // the next record. It has to be read before the push at the end of the loop body.
        const auto record = static_cast<std::uint32_t>(fx.normal_words.size());
        fx.mask[i] = 2 + record;
        std::array<std::uint8_t, 28> bytes{};
        for (std::size_t q = 0; q < 27; ++q) {
            bytes[q] = static_cast<std::uint8_t>(link_byte(rng));
            // The distance is the middle of the byte's interval: byte 76 gives 76.5 / 256 = 0.299.
            // It lies strictly between 0 and 1 for each byte, and the CPU reference sees the same
            // distance that the packed byte stands for.
            fx.fractions.push_back((static_cast<float>(bytes[q]) + 0.5f) / 256.0f);
        }
        // Packs the 27 bytes of a record into seven words, lowest byte first. The 28th byte has no
        // direction and stays zero.
        for (std::size_t w = 0; w < 7; ++w)
            fx.link_words.push_back(bytes[4 * w] | (bytes[4 * w + 1] << 8) | (bytes[4 * w + 2] << 16) |
                                    (static_cast<std::uint32_t>(bytes[4 * w + 3]) << 24));
        // Points from the centre of the block, (6, 1, 1), to the cell. The length cannot be zero,
        // as the centre is solid and was skipped above.
        Vec3f out{static_cast<float>(x) - 6.0f, static_cast<float>(y) - 1.0f, static_cast<float>(z) - 1.0f};
        const float length = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
        for (float& v : out) v /= length;
        fx.normal_words.push_back(normal_word(out, 0.0f));
        fx.cell_normal[i] = {fx.normal_words.back(), 0u};
    }
    fx.solid.resize(n);
    std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
        fx.solid[i] = fx.mask[i] == 1 ? 1 : 0;
        // A solid cell gets the lattice weights, the state of a fluid at rest with density 1, and
        // draws no random numbers. The lists still receive one entry per cell, which keeps them
        // addressable by the cell index.
        if (fx.solid[i]) {
            fx.populations.push_back(Dirs::weights);
            fx.fields.push_back(*pack_macro_field(0.0f, 0.0f, 0.0f, 1.0f));
            continue;
        }
        const float rho = 1.0f + 0.004f * jitter(rng);
        const Vec3f u{0.04f + 0.015f * jitter(rng), 0.015f * jitter(rng), 0.015f * jitter(rng)};
        D3q19Populations f = d3q19_equilibrium(rho, u);
        // Sends each value once through the storage codec. The CPU reference then starts from
        // exactly the numbers the device will decode, and the comparison measures the step and not
        // the rounding of the start state.
        for (std::size_t q = 0; q < 19; ++q)
            f[q] = decode_population(q, encode_population(q, f[q] + 0.0004f * jitter(rng)));
        fx.populations.push_back(f);
        fx.fields.push_back(*pack_macro_field(u[0], u[1], u[2], rho));
    }
    std::uniform_real_distribution<float> nu(0.0f, 0.01f);
    // One word for two cells plus one to spare, so an odd cell count would also fit.
    fx.eddy_words.assign(n / 2 + 1, 0u);
    for (std::uint64_t i = 0; i < n; ++i)
        fx.eddy_words[i / 2] |= static_cast<std::uint32_t>(float_to_half_bits(nu(rng))) << (16 * (i % 2));
    return fx;
}

// Storage slot and cell of the value that cell c sent in direction q, as read at the given parity.
std::pair<std::size_t, std::uint64_t> post_location(const StepFixture& fx, std::uint64_t c, std::size_t q,
                                                    std::uint32_t parity) {
    // Directions come in opposite pairs, an odd q and q + 1, and a step writes its results into
    // slots that the next step reads with the roles swapped. An even direction stays in the
    // sending cell, an odd one lies in the neighbour it points to. At parity 1 the slot is q
    // itself, at parity 0 its partner: q = 1 sent from x is found at x + 1, in slot 1 or slot 2.
    if (q == 0) return {0, c};
    if (q % 2 == 0) return {parity ? q : q - 1, c};
    const auto [x, y, z] = fx.xyz(c);
    const auto& e = Dirs::vectors[q];
    return {parity ? q : q + 1, fx.index(x + e[0], y + e[1], z + e[2])};
}

// The codes of the fixture's flow laid out for a step of the given parity, direction-major.
std::vector<std::uint16_t> stored_codes(const StepFixture& fx, std::uint32_t parity) {
    // The stride can be larger than the cell count, since 165 cells take a stride of 166, for
    // example. Codes beyond the cells stay zero.
    const std::uint64_t stride = population_stride(fx.cells());
    std::vector<std::uint16_t> codes(19 * stride, 0);
    for (std::uint64_t cell = 0; cell < fx.cells(); ++cell)
        for (std::size_t q = 0; q < 19; ++q) {
            // Places the value where a previous step would have left it for this parity, so the
            // first pass of a test reads the fixture as if it continued a run.
            const auto [slot, at] = post_location(fx, cell, q, parity);
            codes[slot * stride + at] = encode_population(q, fx.populations[cell][q]);
        }
    return codes;
}

// Read-back population buffers A, B, C seen as the post values a step sent, read at `parity`.
class StoredPosts {
public:
    // Takes the three code vectors over and keeps only a reference to the fixture, which has to
    // outlive this object. The parity is the one at which the next step would read, so callers
    // pass one minus the parity of the step they ran.
    StoredPosts(std::vector<std::uint16_t> a, std::vector<std::uint16_t> b, std::vector<std::uint16_t> c,
                const StepFixture& fx, std::uint32_t parity)
        : codes_{std::move(a), std::move(b), std::move(c)}, fx_(fx), parity_(parity),
          stride_(population_stride(fx.cells())) {}
    float post(std::uint64_t cell, std::size_t q) const {
        // Buffer A holds slots 0 to 6, B slots 7 to 12 and C slots 13 to 18. Slot 14, for example,
        // is the second row of C. The slot chooses the place, but the decode uses q, because the
        // weight belongs to the direction that was sent.
        const auto [slot, at] = post_location(fx_, cell, q, parity_);
        const std::size_t k = slot < 7 ? 0 : (slot < 13 ? 1 : 2);
        const std::size_t first = k == 0 ? 0 : (k == 1 ? 7 : 13);
        return decode_population(q, codes_[k][(slot - first) * stride_ + at]);
    }

private:
    std::array<std::vector<std::uint16_t>, 3> codes_;
    const StepFixture& fx_;
    std::uint32_t parity_;
    std::uint64_t stride_;
};

// Reads the buffers back after a step at the given parity and compares each cell with the
// reference. Impulses are compared when a buffer is passed; the check without walls has none.
void ModelKernelsGpu::expect_step_matches(const StepFixture& fx, std::uint32_t parity, const PopulationStorage& storage,
                                          const gpu::Buffer& fields, const std::optional<gpu::Buffer>& impulse,
                                          const CpuReferenceOutputs& cpu) {
    // The step has swapped the roles of the slots, so its results are looked up at the other
    // parity. Using the step's own parity would fetch the partner directions.
    const StoredPosts got(read_codes(storage.buffers[0]), read_codes(storage.buffers[1]), read_codes(storage.buffers[2]),
                          fx, 1 - parity);
    const auto got_fields = read_as<std::array<std::uint32_t, 2>>(fields);
    const auto got_impulse = impulse ? read_as<std::array<float, 4>>(*impulse) : std::vector<std::array<float, 4>>{};
    int failures = 0;
    // Counts each difference and prints the first twelve. A systematic error touches most of the
    // 896 cells in several values, and the first few messages are enough to see which quantity is
    // off.
    const auto report = [&failures](auto&&... parts) {
        if (++failures > 12) return;
        std::ostringstream message;
        (message << ... << parts);
        ADD_FAILURE() << message.str();
    };
    for (std::uint64_t cell = 0; cell < fx.cells(); ++cell) {
        for (std::size_t q = 0; q < 19; ++q) {
            const float value = got.post(cell, q);
            // For a code between 256 and 512 one binary16 step is 0.25, which is 0.25 / 32768 =
            // 7.6e-6 in the population. The tolerance allows about one such step, so a result that
            // rounds to the neighbouring code still passes.
            if (std::fabs(value - cpu.populations[cell][q]) > 8e-6f)
                report("cell ", cell, " q ", q, " GPU ", value, " CPU ", cpu.populations[cell][q]);
        }
        const auto g = unpack_macro_field(PackedField{got_fields[cell]});
        const auto e = unpack_macro_field(cpu.fields[cell]);
        // A field that cannot be unpacked ends the comparison here, since there would be no
        // numbers to compare for this cell.
        ASSERT_TRUE(g.has_value() && e.has_value()) << "cell " << cell;
        const std::array<float, 4> gv{g->ux, g->uy, g->uz, g->density}, ev{e->ux, e->uy, e->uz, e->density};
        // Velocities between 1/32 and 1/16, where the inflow of 0.04 lies, are stored with a
        // spacing of 2^-15 = 3.05e-5. The limit is just above that, so one step of the packed
        // field is allowed and two are not.
        for (int k = 0; k < 4; ++k)
            if (std::fabs(gv[k] - ev[k]) > 3.1e-5f) report("cell ", cell, " field ", k, " GPU ", gv[k], " CPU ", ev[k]);
        if (!impulse) continue;
        for (int k = 0; k < 3; ++k)
            if (std::fabs(got_impulse[cell][k] - cpu.impulses[cell][k]) > 2e-5f)
                report("cell ", cell, " impulse ", k, " GPU ", got_impulse[cell][k], " CPU ", cpu.impulses[cell][k]);
    }
}

// Runs collide, boundary and scatter for each combination of family, floor, symmetry, tunnel and
// mask form, and the CPU reference on the same inputs. The cases cover both parities. For the Fast
// family the same step is repeated with the check kernels and held against the same reference.
TEST_P(ModelKernelsGpu, OneStandardStepMatchesTheCpuReference) {
    const StepFixture fx = make_step_fixture();
    const std::uint64_t n = fx.cells();
    const std::vector<StepCase> cases{
        {"fast open", false, 0, false, false, 0, false, false, false, true},
        {"fast no-slip floor, symmetry", false, 1, false, true, 1, false},
        {"fast floor at rest, closed, packed mask", false, 2, true, false, 0, true},
        {"fast moving floor, symmetry, closed", false, 3, true, true, 1},
        {"mid open, wheel", true, 0, false, false, 1, false, false, false, true},
        {"mid no-slip floor, symmetry, face scale, eddy", true, 1, false, true, 0, false, true, true},
        {"mid floor at rest, closed", true, 2, true, false, 1},
        {"mid moving floor, symmetry, closed, packed", true, 3, true, true, 0, true, true, true},
    };
    const CellClasses classes = build_cell_classes(fx.dims, fx.mask);
    // The shader's list starts with its length, followed by the cells. The dispatch below uses the
    // count without that leading word.
    std::vector<std::uint32_t> boundary_list{static_cast<std::uint32_t>(classes.boundary_list.size())};
    boundary_list.insert(boundary_list.end(), classes.boundary_list.begin(), classes.boundary_list.end());
    const auto boundary_count = static_cast<std::uint32_t>(classes.boundary_list.size());
    // The wheel is centred in the block and turns slowly about z, so that the wall cells around
    // the block see a wall velocity in the two wheel cases.
    const ModelWheel wheel{{6.0f, 1.0f, 1.0f}, 1.5f, {0.0f, 0.0f, 0.01f}, 2.0f};
    const float tau0 = 0.56f, inflow = 0.04f, sponge = 4.0f;

    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t p = c.parity;
        // Uploaded afresh for each case, because a step overwrites the populations in place.
        // Reusing the buffers would start the next case from the result of the previous one.
        const PopulationStorage storage = upload_populations(device(), queue(), "step test", stored_codes(fx, p), n);

        // The same settings appear a second time in the CPU inputs below. The floor travels as a
        // field value inside the mode word and not as the kind itself, which is why it goes
        // through floor_field_of_kind before the shift.
        std::uint32_t mode = (c.mid ? ModelMode::mid : 0u) | (c.symmetry ? ModelMode::symmetry : 0u) |
                             (floor_field_of_kind(c.floor_kind) << ModelMode::floor_shift) |
                             (c.closed ? ModelMode::closed_tunnel : 0u) | (c.face_scale ? ModelMode::face_scale : 0u) |
                             (c.eddy ? ModelMode::eddy : 0u);
        FlowConfig config;
        config.dims_parity = {fx.dims.nx, fx.dims.ny, fx.dims.nz, p};
        // The configuration is a vector of unsigned words, so the floats are stored by their bits.
        // A plain conversion would turn 0.56 into 0.
        config.mode_tau = {mode, std::bit_cast<std::uint32_t>(tau0), std::bit_cast<std::uint32_t>(inflow),
                           std::bit_cast<std::uint32_t>(sponge)};
        // Eight floats: centre, radius, angular velocity and half width, in this order. That is
        // the 32 bytes for which zeros are bound in a case without a wheel.
        const std::vector<float> wheel_record{wheel.centre[0], wheel.centre[1], wheel.centre[2], wheel.radius,
                                              wheel.omega[0],  wheel.omega[1],  wheel.omega[2],  wheel.half_width};

        ModelBufferSet set;
        auto& b = set.by_binding;
        // 20 floats for each boundary cell and not for each cell of the grid. The size follows the
        // boundary list, so a changed list changes the buffer with it.
        b[ModelBinding::output] = zeros(80 * boundary_count);
        b[ModelBinding::populations] = storage.buffers[0];
        b[ModelBinding::populations_b] = storage.buffers[1];
        b[ModelBinding::populations_c] = storage.buffers[2];
        b[ModelBinding::flow] = config_buffer(config);
        // The two forms of the mask share one binding. The shader has to recognise which one it
        // was given, as no bit in the mode word set here tells it.
        b[ModelBinding::model_mask] = buffer_of(c.packed_mask ? pack_model_mask(fx.mask) : fx.mask);
        b[ModelBinding::model_links] = buffer_of(fx.link_words);
        b[ModelBinding::model_normals] = buffer_of(fx.normal_words);
        b[ModelBinding::model_impulse] = zeros(16 * n);
        b[ModelBinding::model_wheels] = c.wheel ? buffer_of(wheel_record) : zeros(32);
        // No cell is skipped in this test. A binding that belongs to a pass still needs a buffer,
        // so a small zero one is supplied; the eddy buffer of the cases without eddy viscosity
        // below is handled the same way.
        b[ModelBinding::amr_skip] = zeros(4);
        b[ModelBinding::incoming_moments] = zeros(16 * boundary_count);
        b[ModelBinding::cell_class] = buffer_of(classes.classes);
        b[ModelBinding::boundary_list] = buffer_of(boundary_list);
        b[ModelBinding::model_eddy] = c.eddy ? buffer_of(fx.eddy_words) : zeros(4);
        // The buffer with the number of the parity holds the old fields, the other one receives
        // the new fields. Starting the latter at zero keeps a cell that was not written from
        // matching by accident.
        set.field_buffers[p] = buffer_of(fx.fields);
        set.field_buffers[1 - p] = zeros(8 * n);

        // The collide and boundary passes exist for each family, while the scatter pass is shared
        // by both.
        const std::string collide = c.mid ? "model_mid_collide" : "model_fast_collide";
        const std::string boundary = c.mid ? "model_mid_boundary" : "model_fast_boundary";
        run(collide, model_pass_entries(c.mid ? std::span<const std::uint32_t>(kMidCollideBindings)
                                              : std::span<const std::uint32_t>(kFastCollideBindings),
                                        set, p),
            static_cast<std::uint32_t>(n));
        run(boundary, model_pass_entries(c.mid ? std::span<const std::uint32_t>(kMidBoundaryBindings)
                                               : std::span<const std::uint32_t>(kFastBoundaryBindings),
                                         set, p),
            boundary_count);
        // Comes last. The binding for the field refers here to the buffer being written, not to
        // the one being read as in the two passes before.
        run("model_fast_scatter", model_pass_entries(kFastScatterBindings, set, p, FieldsAt3::Written), boundary_count);

        // Describes the same step to the CPU reference. Each switch of the case must appear both
        // here and in the mode word above; a setting present on one side only would show as a
        // difference in the flow and not as an error in the setup.
        CpuReferenceInputs in;
        in.dims = fx.dims;
        in.geometry = {fx.mask, fx.solid, fx.fractions, fx.cell_normal, c.symmetry, c.floor_kind != 0};
        in.populations = fx.populations;
        in.fields = fx.fields;
        in.tau0 = tau0;
        in.inflow_speed = inflow;
        in.mid = c.mid;
        in.floor_kind = static_cast<FloorKind>(c.floor_kind);
        in.closed_tunnel = c.closed ? 1 : 0;
        const std::vector<ModelWheel> wheels{wheel};
        if (c.wheel) in.wheels = wheels;
        in.sponge_width = sponge;
        // Tells the reference which faces do not count as open: the floor when there is one, and
        // the symmetry plane when it is on.
        if (c.face_scale) in.face_scale = FaceScaleSetting{true, c.floor_kind != 0, c.symmetry};
        if (c.eddy) in.eddy = std::span<const std::uint32_t>(fx.eddy_words);
        const auto cpu = run_cpu_reference_threads(in);
        ASSERT_TRUE(cpu.has_value()) << cpu.error();

        expect_step_matches(fx, p, storage, set.field_buffers[1 - p], b[ModelBinding::model_impulse], *cpu);
        // The remaining part runs fast_r2, so it applies to the Fast cases only.
        if (c.mid) continue;
        // The check kernels pull every cell with the boundary treatment, collide and scatter it.
        const PopulationStorage again = upload_populations(device(), queue(), "check step", stored_codes(fx, p), n);
        // 120 bytes are the 30 floats of a collision input record and 80 bytes the 20 of its
        // output. The pull kernel writes its records in the form fast_r2 reads, so the buffer
        // passes from one to the other without conversion.
        const gpu::Buffer impulse = zeros(16 * n), pulled = zeros(120 * n), posts = zeros(80 * n);
        const gpu::Buffer next = zeros(8 * n);
        const std::vector<ModelBindingEntry> pull{
            {ModelBinding::populations, again.buffers[0]},   {ModelBinding::populations_b, again.buffers[1]},
            {ModelBinding::populations_c, again.buffers[2]}, {ModelBinding::fields, set.field_buffers[p]},
            {ModelBinding::flow, b[ModelBinding::flow]},     {ModelBinding::pulled, pulled},
            {ModelBinding::model_mask, b[ModelBinding::model_mask]}, {ModelBinding::model_links, b[ModelBinding::model_links]},
            {ModelBinding::model_normals, b[ModelBinding::model_normals]}, {ModelBinding::model_impulse, impulse},
            {ModelBinding::model_wheels, b[ModelBinding::model_wheels]}};
        // The three check passes hand their data on through buffers: pulled records, collided
        // posts, then the populations and fields. Each run is a submission of its own, so the next
        // pass sees the finished results of the previous one.
        run("model_pull", pull, static_cast<std::uint32_t>(n));
        const std::vector<ModelBindingEntry> check_collide{{ModelBinding::input, pulled}, {ModelBinding::output, posts}};
        run("fast_r2", check_collide, static_cast<std::uint32_t>(n));
        const std::vector<ModelBindingEntry> scatter{
            {ModelBinding::input, pulled}, {ModelBinding::output, posts},
            {ModelBinding::populations, again.buffers[0]}, {ModelBinding::populations_b, again.buffers[1]},
            {ModelBinding::populations_c, again.buffers[2]}, {ModelBinding::fields, next},
            {ModelBinding::flow, b[ModelBinding::flow]}, {ModelBinding::model_mask, b[ModelBinding::model_mask]}};
        run("model_scatter", scatter, static_cast<std::uint32_t>(n));
        // The reference result of the case is used again. The second route through other kernels
        // has to arrive at the same step, impulses included.
        expect_step_matches(fx, p, again, next, impulse, *cpu);
    }
}

// Without walls the check kernels pull, collide and scatter a step like the CPU reference.
TEST_P(ModelKernelsGpu, PullCollideScatterCheckKernelsMatchTheCpuReference) {
    // Without the block the mask is zero throughout, so the pull and scatter used here need
    // neither mask nor links.
    const StepFixture fx = make_step_fixture(false);
    const std::uint64_t n = fx.cells();
    const float tau0 = 0.58f, inflow = 0.04f, sponge = 3.0f;
    for (const bool mid : {false, true}) {
        SCOPED_TRACE(mid ? "mid" : "fast");
        // Fast runs at parity 0 and Mid at parity 1, so both storage layouts pass through these
        // kernels without doubling the number of runs.
        const std::uint32_t p = mid ? 1 : 0;
        const PopulationStorage storage = upload_populations(device(), queue(), "pull test", stored_codes(fx, p), n);
        FlowConfig config;
        config.dims_parity = {fx.dims.nx, fx.dims.ny, fx.dims.nz, p};
        config.mode_tau = {mid ? ModelMode::mid : 0u, std::bit_cast<std::uint32_t>(tau0),
                           std::bit_cast<std::uint32_t>(inflow), std::bit_cast<std::uint32_t>(sponge)};
        const gpu::Buffer flow = config_buffer(config);
        const gpu::Buffer old_fields = buffer_of(fx.fields);
        const gpu::Buffer new_fields = zeros(8 * n);
        const gpu::Buffer pulled = zeros(120 * n);
        const gpu::Buffer posts = zeros(80 * n);
        const std::vector<ModelBindingEntry> pull{
            {ModelBinding::populations, storage.buffers[0]}, {ModelBinding::populations_b, storage.buffers[1]},
            {ModelBinding::populations_c, storage.buffers[2]}, {ModelBinding::fields, old_fields},
            {ModelBinding::flow, flow}, {ModelBinding::pulled, pulled}};
        // Fills one collision record per cell, which is then the input of the collision and,
        // together with the posts, of the scatter pass.
        run("d3q19_pull", pull, static_cast<std::uint32_t>(n));
        const std::vector<ModelBindingEntry> collide{{ModelBinding::input, pulled}, {ModelBinding::output, posts}};
        // Either kernel accepts the record as pulled, because both read the same stride of 30
        // floats.
        run(mid ? "mid_s5e" : "fast_r2", collide, static_cast<std::uint32_t>(n));
        const std::vector<ModelBindingEntry> scatter{
            {ModelBinding::input, pulled}, {ModelBinding::output, posts},
            {ModelBinding::populations, storage.buffers[0]}, {ModelBinding::populations_b, storage.buffers[1]},
            {ModelBinding::populations_c, storage.buffers[2]}, {ModelBinding::fields, new_fields},
            {ModelBinding::flow, flow}};
        run("d3q19_scatter", scatter, static_cast<std::uint32_t>(n));

        CpuReferenceInputs in;
        in.dims = fx.dims;
        in.geometry = {fx.mask, fx.solid, fx.fractions, fx.cell_normal, false, false};
        in.populations = fx.populations;
        in.fields = fx.fields;
        in.tau0 = tau0;
        in.inflow_speed = inflow;
        in.mid = mid;
        in.sponge_width = sponge;
        const auto cpu = run_cpu_reference_threads(in);
        ASSERT_TRUE(cpu.has_value()) << cpu.error();

        // No impulse buffer is bound in this chain, so that part of the comparison is left out.
        expect_step_matches(fx, p, storage, new_fields, std::nullopt, *cpu);
    }
}

// Stored codes saturate at ±65504; the outlet sponge pulls toward the inflow only while there is one.
TEST_P(ModelKernelsGpu, ScatterClampsCodesAndSpongesOnlyWithInflow) {
    // Used only for its coordinates and by StoredPosts; the vectors of the fixture stay empty.
    // With 6 x 2 x 2 there are 24 cells and six columns along the flow.
    StepFixture fx;
    fx.dims = {6, 2, 2};
    const std::uint64_t n = fx.cells();
    const std::uint32_t p = 0;
    const float width = 3.0f;
    std::vector<float> posts(20 * n);
    for (std::uint64_t cell = 0; cell < n; ++cell)
        for (std::size_t q = 0; q < 19; ++q) posts[20 * cell + q] = Dirs::weights[q] + 0.001f * static_cast<float>(q % 5);
    posts[20 * 0 + 1] = Dirs::weights[1] + 3.0f;  // code 98304: saturates
    posts[20 * 0 + 2] = Dirs::weights[2] - 3.0f;
    const std::vector<float> records(30 * n, 0.05f);  // only feeds the field
    // The first pass has no inflow and must leave the posts unblended, the second must blend them.
    // Populations are created anew for each, starting from zero codes.
    for (const float inflow : {0.0f, 0.05f}) {
        SCOPED_TRACE(inflow);
        const PopulationStorage storage =
            upload_populations(device(), queue(), "scatter test", std::vector<std::uint16_t>(19 * population_stride(n)), n);
        FlowConfig config;
        config.dims_parity = {fx.dims.nx, fx.dims.ny, fx.dims.nz, p};
        config.mode_tau = {0, std::bit_cast<std::uint32_t>(0.6f), std::bit_cast<std::uint32_t>(inflow),
                           std::bit_cast<std::uint32_t>(width)};
        const std::vector<ModelBindingEntry> entries{
            {ModelBinding::input, buffer_of(records)},        {ModelBinding::output, buffer_of(posts)},
            {ModelBinding::populations, storage.buffers[0]}, {ModelBinding::populations_b, storage.buffers[1]},
            {ModelBinding::populations_c, storage.buffers[2]}, {ModelBinding::fields, zeros(8 * n)},
            {ModelBinding::flow, config_buffer(config)}};
        run("d3q19_scatter", entries, static_cast<std::uint32_t>(n));
        // The step ran at parity 0, so its posts are read as the next step at parity 1 would find
        // them.
        const StoredPosts got(read_codes(storage.buffers[0]), read_codes(storage.buffers[1]),
                              read_codes(storage.buffers[2]), fx, 1 - p);
        const auto target = d3q19_equilibrium(1.0f, {inflow, 0.0f, 0.0f});
        for (std::uint64_t cell = 0; cell < n; ++cell) {
            const int x = fx.xyz(cell)[0];
            // With a width of 3 the sponge begins at column 3. The blend is 0 there, 0.5 in column
            // 4 and 1 in column 5, and 0.08 times its square gives 0, 0.02 and 0.08. Columns
            // further upstream would come out negative and are cut to zero.
            const float blend = std::max(0.0f, (static_cast<float>(x) - (6.0f - width)) / (width - 1.0f));
            const float sponge = inflow > 0.0f ? 0.08f * blend * blend : 0.0f;
            for (std::size_t q = 0; q < 19; ++q) {
                const float post = posts[20 * cell + q];
                // The expected value also goes through the codec, so the rounding and the
                // saturation of the stored code are part of the expectation.
                const float want = decode_population(q, encode_population(q, (1.0f - sponge) * post + sponge * target[q]));
                EXPECT_NEAR(got.post(cell, q), want, 8e-6f) << "cell " << cell << " q " << q;
            }
        }
        // Cell 0 lies in column 0, outside the sponge, so its two extreme posts are stored without
        // blending. The code 65504 is the largest finite binary16 number, and with the scale of
        // 32768 it stands for just under 2 above the weight. Equality is exact as no rounding
        // remains.
        EXPECT_EQ(got.post(0, 1), Dirs::weights[1] + 65504.0f / 32768.0f);
        EXPECT_EQ(got.post(0, 2), Dirs::weights[2] - 65504.0f / 32768.0f);
    }
}

// The Mid Smagorinsky factor: 2 on the faces the flow crosses, 1 from 25 cells in; the floor and
// the symmetry plane are not such faces.
TEST_P(ModelKernelsGpu, LesScaleDumpRampsFromTheOpenFaces) {
    // The ramp ends 25 cells from a face, so the grid must offer cells that deep. Between the two
    // open faces in x the deepest cell is 27 cells in. In y and z such a depth exists only when
    // one of the two faces does not count.
    const GridDims dims{56, 28, 28};
    const std::uint64_t n = grid_cell_count(dims);
    // The two flags say whether the faces y = 0 and z = 0 take part in the distance. They are the
    // expectation derived from the mode word, which has to exempt a floor or a symmetry plane.
    struct Case {
        std::uint32_t mode;
        bool floor_counts;
        bool symmetry_counts;
    };
    const std::vector<Case> cases{
        {0, false, false},
        {ModelMode::face_scale, true, true},
        {ModelMode::face_scale | (1u << ModelMode::floor_shift) | ModelMode::symmetry, false, false},
        {ModelMode::face_scale | (2u << ModelMode::floor_shift), false, true},
    };
    for (const Case& c : cases) {
        FlowConfig config;
        config.dims_parity = {dims.nx, dims.ny, dims.nz, 0};
        config.mode_tau = {c.mode, 0, 0, 0};
        const gpu::Buffer out = zeros(4 * n);
        const std::vector<ModelBindingEntry> entries{{ModelBinding::flow, config_buffer(config)},
                                                     {ModelBinding::pulled, out}};
        run("model_les_scale_dump", entries, static_cast<std::uint32_t>(n));
        const auto got = read_as<float>(out);
        int failures = 0;
        // Stops after eight wrong cells. One wrong face would otherwise report a large part of the
        // 43,904 cells.
        for (std::uint64_t i = 0; i < n && failures < 8; ++i) {
            const int x = static_cast<int>(i % dims.nx), y = static_cast<int>((i / dims.nx) % dims.ny),
                      z = static_cast<int>(i / (dims.nx * dims.ny));
            // The distance to the nearest face that always counts: both ends in x, the top in y
            // and the far side in z.
            int m = std::min({55 - x, 27 - y, 27 - z, x});
            if (c.floor_counts) m = std::min(m, y);
            if (c.symmetry_counts) m = std::min(m, z);
            // A distance of 0 or 1 gives 2, a distance of 13 gives 2 - 12/24 = 1.5, and 25 or more
            // gives 1. The clamp is needed at both ends, since a distance of 0 would otherwise
            // give more than 2. Without the face-scale bit the factor is 1 for each cell.
            const float want = c.mode == 0 ? 1.0f : 2.0f - std::clamp((static_cast<float>(m) - 1.0f) / 24.0f, 0.0f, 1.0f);
            if (std::fabs(got[i] - want) > 1e-6f) {
                ++failures;
                ADD_FAILURE() << "mode " << c.mode << " cell " << x << "," << y << "," << z << " GPU " << got[i] << " want " << want;
            }
        }
    }
}

// ---- batch-end check and impulse gather ------------------------------------------------------------

std::uint32_t field_word(std::uint16_t low, std::uint16_t high) { return low | (static_cast<std::uint32_t>(high) << 16); }

// The check reduces each workgroup of 64 cells to four floats: lowest density, highest density,
// highest speed and the number of values that are not finite. The test plants bad values in known
// cells and repeats the reduction on the CPU for each group.
TEST_P(ModelKernelsGpu, BatchCheckReducesEachWorkgroupOfAnOddGrid) {
    const GridDims dims{11, 3, 5};  // 165 cells, stride 166: three workgroups
    const std::uint64_t n = grid_cell_count(dims);
    const std::uint64_t stride = population_stride(n);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> small_code(0, 400);
    std::vector<std::uint16_t> codes(19 * stride);
    // Whole numbers from -200 to 200, so that the filling itself contains no infinity or NaN and
    // just the planted codes count.
    for (auto& code : codes) code = float_to_half_bits(static_cast<float>(small_code(rng) - 200));
    const auto set_code = [&](std::size_t q, std::uint64_t cell, std::uint16_t code) { codes[q * stride + cell] = code; };
    set_code(3, 10, 0x7e00);   // NaN
    set_code(15, 70, 0x7c00);  // +inf
    set_code(16, 70, 0xfc00);  // -inf
    set_code(0, 165, 0x7c00);  // the padding cell of the odd grid is checked too

    // Two solid cells that must be left out, and one wall cell with code 4 that must be treated as
    // fluid. A kernel that skipped whatever is not 0 would miss that cell.
    std::vector<std::uint32_t> mask(n, 0);
    mask[20] = 1;
    mask[100] = 1;
    mask[50] = 4;
    std::uniform_real_distribution<float> u(-0.1f, 0.1f), rho(0.95f, 1.05f);
    std::vector<std::array<std::uint32_t, 2>> fields(n);
    std::vector<std::array<float, 4>> values(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        values[i] = {u(rng), u(rng), u(rng), rho(rng)};
        // A density of 3 and a speed of 1.5 lie far outside the range of the fluid cells. Counting
        // a solid cell would therefore change the maximum of its group at once.
        if (mask[i] == 1) values[i] = {1.5f, 0.0f, 0.0f, 3.0f};  // solid: never counted
        const auto packed = pack_macro_field(values[i][0], values[i][1], values[i][2], values[i][3]);
        ASSERT_TRUE(packed.has_value());
        fields[i] = packed->words;
        const auto decoded = unpack_macro_field(*packed);
        // Replaced by what the packed words decode to. The kernel sees only those, so the expected
        // densities can be compared for equality.
        values[i] = {decoded->ux, decoded->uy, decoded->uz, decoded->density};
    }
    // Written after the loop that packs and unpacks the values, as the assertions there expect
    // finite numbers. Each planted word holds one bad half and one ordinary half.
    fields[130][0] = field_word(0x2000, 0x7e00);  // NaN u_y
    fields[150][1] = field_word(0x0000, 0x7c00);  // infinite density
    const std::set<std::uint64_t> bad_fields{130, 150};

    const PopulationStorage storage = upload_populations(device(), queue(), "batch check test", codes, n);
    FlowConfig config;
    config.dims_parity = {dims.nx, dims.ny, dims.nz, 1};
    // One record of four floats for each of the three workgroups.
    const gpu::Buffer partials = zeros(16 * 3);
    const std::vector<ModelBindingEntry> entries{
        {ModelBinding::populations, storage.buffers[0]},   {ModelBinding::populations_b, storage.buffers[1]},
        {ModelBinding::populations_c, storage.buffers[2]}, {ModelBinding::fields, buffer_of(fields)},
        {ModelBinding::flow, config_buffer(config)},       {ModelBinding::model_mask, buffer_of(mask)},
        {ModelBinding::check_partial, partials}};
    // Dispatched over the stride and not over the cell count, so that the padding cell 165 is
    // reached as well.
    run("batch_check", entries, static_cast<std::uint32_t>(stride));
    const auto got = read_as<std::array<float, 4>>(partials);

    for (std::uint64_t g = 0; g < 3; ++g) {
        // The start values of the minimum and the maximum lie beyond each density that can occur,
        // so the first fluid cell replaces both.
        std::array<float, 4> want{3.0e38f, -3.0e38f, 0.0f, 0.0f};
        for (std::uint64_t i = 64 * g; i < std::min<std::uint64_t>(64 * g + 64, stride); ++i) {
            for (std::size_t q = 0; q < 19; ++q)
                if ((codes[q * stride + i] & 0x7c00) == 0x7c00) want[3] += 1.0f;
            // The padding cell has codes but neither a field nor a mask entry. Going on would read
            // past the end of both vectors.
            if (i >= n) continue;
            // A cell with a bad field adds one to the count and is kept out of the other three
            // numbers; a single NaN could otherwise spoil the minimum or maximum of its group.
            if (bad_fields.contains(i)) {
                want[3] += 1.0f;
            } else if (mask[i] != 1) {
                const auto& v = values[i];
                want[0] = std::min(want[0], v[3]);
                want[1] = std::max(want[1], v[3]);
                want[2] = std::max(want[2], std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
            }
        }
        EXPECT_EQ(got[g][0], want[0]) << "group " << g;
        EXPECT_EQ(got[g][1], want[1]) << "group " << g;
        // The speed goes through a square root, whose last bit may differ between the GPU and the
        // CPU, while the densities are merely selected and stay exact.
        EXPECT_NEAR(got[g][2], want[2], 1e-7f) << "group " << g;
        EXPECT_EQ(got[g][3], want[3]) << "group " << g;
    }
    // Written out as numbers, so an error shared by the kernel and the loop above cannot hide.
    // Group 0 has the NaN of cell 10. Group 1 has two infinities in cell 70. Group 2 has the
    // padding cell and the two bad fields.
    EXPECT_EQ(got[0][3], 1.0f);
    EXPECT_EQ(got[1][3], 2.0f);
    EXPECT_EQ(got[2][3], 3.0f);
}

// The kernel collects the impulses of the listed cells into a dense buffer. By default the source
// is addressed by cell, in compact mode by the link record that the mask names for the cell.
TEST_P(ModelKernelsGpu, ImpulseGatherCopiesPerCellOrPerRecord) {
    const GridDims dims{8, 4, 2};
    const std::uint64_t n = grid_cell_count(dims);
    std::vector<std::uint32_t> mask(n, 0);
    mask[3] = 2;   // record 0
    mask[7] = 5;   // record 3
    mask[40] = 1;  // solid
    std::vector<std::array<float, 4>> impulse(n);
    for (std::uint64_t i = 0; i < n; ++i)
        impulse[i] = {static_cast<float>(i) + 0.25f, -2.0f * static_cast<float>(i), 0.5f, 7.0f};
    const std::vector<std::uint32_t> link_cells{3, 7, 12, 40};
    struct Case {
        std::uint32_t mode;
        std::vector<std::uint32_t> cells;
        std::vector<std::array<float, 4>> want;
    };
    // Fills the target before the run. Entries that still hold it afterwards were not written,
    // which distinguishes them from entries written as zero.
    const std::array<float, 4> untouched{9.0f, 9.0f, 9.0f, 9.0f};
    const std::vector<Case> cases{
        {0, link_cells, {impulse[3], impulse[7], impulse[12], impulse[40], untouched, untouched}},
        {ModelMode::compact_impulse,
         link_cells,
         {impulse[0], impulse[3], {0, 0, 0, 0}, {0, 0, 0, 0}, untouched, untouched}},
        // No link cells: the list holds one 0xFFFFFFFF word and the gathered buffer one record.
        {0, {0xffffffffu}, {untouched}},
    };
    for (const Case& c : cases) {
        FlowConfig config;
        config.dims_parity = {dims.nx, dims.ny, dims.nz, 0};
        config.mode_tau = {c.mode, 0, 0, 0};
        // Sized by the expectation, six records or one, and filled with the marker value.
        const gpu::Buffer gathered = buffer_of(std::vector<std::array<float, 4>>(c.want.size(), untouched));
        const std::vector<ModelBindingEntry> entries{{ModelBinding::flow, config_buffer(config)},
                                                     {ModelBinding::model_mask, buffer_of(mask)},
                                                     {ModelBinding::model_impulse, buffer_of(impulse)},
                                                     {ModelBinding::link_cells, buffer_of(c.cells)},
                                                     {ModelBinding::link_impulse, gathered}};
        // Six items are requested although the lists are shorter, so invocations without a list
        // entry occur and have to leave the buffer alone.
        run("impulse_gather", entries, 6);
        const auto got = read_as<std::array<float, 4>>(gathered);
        EXPECT_EQ(got, c.want) << "mode " << c.mode << " cells " << c.cells.size();
    }
}

// With each cell marked as skipped, a collide pass must leave the populations bit for bit as they
// are and still carry the fields over to the output buffer. The output becomes the input of the
// next step, so a skipped cell that was not copied would show stale values there.
TEST_P(ModelKernelsGpu, SkippedCellsKeepTheirPopulationsAndCopyTheirField) {
    const GridDims dims{6, 6, 6};
    const std::uint64_t n = grid_cell_count(dims);
    const std::uint64_t stride = population_stride(n);
    std::vector<std::uint16_t> codes(19 * stride);
    // Whole numbers from -48 to 48 in a pattern of 97. They are exact in binary16 and finite, so
    // an unchanged buffer reads back as the same codes in both storage forms.
    for (std::size_t k = 0; k < codes.size(); ++k) codes[k] = float_to_half_bits(static_cast<float>(k % 97) - 48.0f);
    const PopulationStorage storage = upload_populations(device(), queue(), "skip test", codes, n);
    std::vector<std::uint32_t> classes(n, CLASS_SKIPPED);
    std::vector<std::array<std::uint32_t, 2>> fields(n);
    // Arbitrary words and not packed fields. The copy must not decode and encode them again, as
    // that could change bits that do not form an ordinary value.
    for (std::uint64_t i = 0; i < n; ++i) fields[i] = {static_cast<std::uint32_t>(i * 2654435761u), static_cast<std::uint32_t>(i)};
    FlowConfig config;
    config.dims_parity = {dims.nx, dims.ny, dims.nz, 0};
    config.mode_tau = {ModelMode::mid, std::bit_cast<std::uint32_t>(0.6f), 0, std::bit_cast<std::uint32_t>(4.0f)};
    const gpu::Buffer out = zeros(8 * n);
    // Both kernels work on the same population buffers. That is possible because the first one
    // must not have changed them; if it did, its own comparison fails first.
    for (const std::string entry : {"model_fast_collide", "model_mid_collide"}) {
        std::vector<ModelBindingEntry> entries{
            {ModelBinding::populations, storage.buffers[0]},   {ModelBinding::populations_b, storage.buffers[1]},
            {ModelBinding::populations_c, storage.buffers[2]}, {ModelBinding::fields, buffer_of(fields)},
            {ModelBinding::flow, config_buffer(config)},       {ModelBinding::fields_out, out},
            {ModelBinding::cell_class, buffer_of(classes)}};
        // The entries must match the bindings of the pipeline exactly, and the mid kernel has one
        // more than the fast kernel.
        if (entry == "model_mid_collide") entries.push_back({ModelBinding::model_eddy, zeros(4)});
        run(entry, entries, static_cast<std::uint32_t>(n));
        const auto copied = read_as<std::array<std::uint32_t, 2>>(out);
        EXPECT_EQ(copied, fields) << entry;
        std::vector<std::uint16_t> got;
        // Put together in the order A, B, C the three buffers give slots 0 to 18 one after the
        // other, which is the layout that was uploaded.
        for (int k = 0; k < 3; ++k) {
            const auto part = read_codes(storage.buffers[k]);
            got.insert(got.end(), part.begin(), part.end());
        }
        got.resize(codes.size());
        EXPECT_EQ(got, codes) << entry;
    }
}

// Instantiates the tests registered under this fixture name. Fixtures derived from it are suites
// of their own and need the macro again, as happens further down.
KESTRUM_INSTANTIATE_PRECISIONS(ModelKernelsGpu);

// ---- Fast lean and Mid base families ------------------------------------------------------------------

// A pipeline of the shared module with override constants set.
gpu::ComputePipeline pipeline_with(const gpu::Device& device, const gpu::ShaderModule& module, const std::string& entry,
                                   std::vector<gpu::ConstantEntry> constants) {
    gpu::ComputePipelineDescriptor descriptor;
    // The key of the first constant goes into the label, so the list must not be empty. It has to
    // be read here, before the list is moved into the descriptor below.
    descriptor.label = entry + " " + constants.front().key;
    descriptor.module = module;
    descriptor.entry_point = entry;
    descriptor.constants = std::move(constants);
    device.push_error_scope(gpu::ErrorFilter::Validation);
    gpu::ComputePipeline made = device.create_compute_pipeline(descriptor);
    const auto error = device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << entry << ": " << (error ? error->message : "");
    // The result is not put into the cache of the fixture, where the entry name alone is the key.
    // Callers keep it for as long as they use it.
    return made;
}

// A pipeline of the shared module with one override constant set (to 1 unless told).
gpu::ComputePipeline pipeline_with(const gpu::Device& device, const gpu::ShaderModule& module, const std::string& entry,
                                   const std::string& constant, double value = 1.0) {
    return pipeline_with(device, module, entry, std::vector<gpu::ConstantEntry>{{constant, value}});
}

// A pipeline of the shared module with LEAN_MOVING set.
gpu::ComputePipeline moving_pipeline(const gpu::Device& device, const gpu::ShaderModule& module, const std::string& entry) {
    return pipeline_with(device, module, entry, "LEAN_MOVING");
}

// The counterpart of sorted_list: the bindings a pipeline reflects, in ascending order, ready for
// comparison.
std::vector<std::uint32_t> reflected_bindings(const gpu::ComputePipeline& pipeline) {
    std::vector<std::uint32_t> reflected;
    for (const auto& e : pipeline.get_bind_group_layout(0).entries()) reflected.push_back(e.binding);
    std::sort(reflected.begin(), reflected.end());
    return reflected;
}

// Counts the cells of a layer one cell thick around the grid. The two faces in z are full
// rectangles, and each slab between them adds only its outline. For 5 x 4 x 3 that is 2 * 7 * 6 =
// 84 plus 3 * (14 + 8) = 66, together 150.
std::uint32_t shell_cell_count(GridDims d) {
    const std::uint32_t fx = d.nx + 2, fy = d.ny + 2, fz = d.nz + 2;
    return 2 * fx * fy + (fz - 2) * (2 * fx + 2 * (fy - 2));
}

// The storage slot of direction q read at a parity (the cell is the same for a uniform flow).
std::size_t uniform_slot(std::size_t q, std::uint32_t parity) {
    // The slot rule of post_location without the cell. Both have to change together if the storage
    // layout changes.
    if (q == 0) return 0;
    if (q % 2 == 0) return parity ? q : q - 1;
    return parity ? q : q + 1;
}

std::vector<std::uint16_t> uniform_codes(std::uint64_t cells, const D3q19Populations& f, std::uint32_t parity) {
    // Fills each slot with a single code. Only the cells are filled, the padding between the cell
    // count and the stride stays zero.
    const std::uint64_t stride = population_stride(cells);
    std::vector<std::uint16_t> codes(19 * stride, 0);
    for (std::size_t q = 0; q < 19; ++q)
        std::fill_n(codes.begin() + static_cast<std::ptrdiff_t>(uniform_slot(q, parity) * stride), cells,
                    encode_population(q, f[q]));
    return codes;
}

// The flow state and lists of one hand-driven run of either family on a tunnel without walls or
// with a small cube (mask codes as in the model: 0 fluid, 1 solid, 2 + record for wall cells).
struct FamilyGrid {
    GridDims dims;
    std::vector<std::uint32_t> mask;
    // The order of these words follows the record numbers in the mask, and so does that of the
    // normals below. Appending to one vector without the other would detach later records from
    // their cells.
    std::vector<std::uint32_t> links;  // 7 words per record
    std::vector<std::uint32_t> normals;
    // The number of records handed out so far, which is also the number the next wall cell
    // receives.
    std::uint32_t records = 0;

    std::uint64_t cells() const { return grid_cell_count(dims); }
    // Does not wrap, unlike the index of StepFixture. The coordinates must lie inside the grid.
    std::uint64_t index(int x, int y, int z) const { return x + dims.nx * (y + dims.ny * static_cast<std::uint64_t>(z)); }
};

FamilyGrid open_grid(GridDims dims) {
    // Starts with a mask of zeros, no links, no normals and no records, which the grids with a
    // body then fill in.
    FamilyGrid g{dims, std::vector<std::uint32_t>(grid_cell_count(dims), 0u), {}, {}, 0};
    return g;
}

// A solid cube [lo, hi]^3 with every fluid neighbour a wall cell whose links all sit at 0.3.
FamilyGrid cube_grid(GridDims dims, int lo, int hi) {
    // The layer around the cube has to lie inside the grid, so lo must be at least 1 and hi at
    // most two less than each length. For a cube from 4 to 5 the layer has 64 - 8 = 56 cells,
    // corners included, though these have no lattice link to the cube.
    FamilyGrid g = open_grid(dims);
    for (int z = lo; z <= hi; ++z)
        for (int y = lo; y <= hi; ++y)
            for (int x = lo; x <= hi; ++x) g.mask[g.index(x, y, z)] = 1;
    for (int z = lo - 1; z <= hi + 1; ++z)
        for (int y = lo - 1; y <= hi + 1; ++y)
            for (int x = lo - 1; x <= hi + 1; ++x) {
                const std::uint64_t i = g.index(x, y, z);
                if (g.mask[i] != 0) continue;
                // The record number is taken and advanced in one go, and the links and the normal
                // of the same cell are appended right after. This keeps record r at words 7r to 7r
                // + 6.
                g.mask[i] = 2 + g.records++;
                const std::uint32_t byte = 76;  // (76 + 0.5) / 256 = 0.299
                for (int w = 0; w < 7; ++w) g.links.push_back(byte | (byte << 8) | (byte << 16) | (byte << 24));
                // The same upward normal for each wall cell, whichever side of the cube it is on.
                g.normals.push_back(normal_word({0.0f, 1.0f, 0.0f}, 0.0f));
            }
    return g;
}

struct FamilyBuffers {
    PopulationStorage storage;
    // Indexed by parity: a step at parity p reads entry p and writes entry 1 - p. The name of the
    // entry therefore says which step reads it.
    std::array<gpu::Buffer, 2> fields;
    std::array<gpu::Buffer, 2> configs;  // one per parity
    gpu::Buffer mask, links, normals, impulse, skip, eddy, lean_post, lean_moving, bulk_bits, rest_list,
        border_rest_list, mb_post, wall_list, border_list, ghost, wheels;
    // The numbers of cells in the lists. The buffers carry the same number once more in their
    // first word, for the shader.
    std::uint32_t rest_count = 0, border_rest_count = 0, wall_count = 0, border_count = 0;
};

// The floats are stored by their bits because the configuration is a vector of words. The parity
// in the last place of the dimensions also tells set_config which buffer to write.
FlowConfig family_config(GridDims d, std::uint32_t parity, std::uint32_t mode, float tau0, float inflow, float sponge) {
    FlowConfig config;
    config.dims_parity = {d.nx, d.ny, d.nz, parity};
    config.mode_tau = {mode, std::bit_cast<std::uint32_t>(tau0), std::bit_cast<std::uint32_t>(inflow),
                       std::bit_cast<std::uint32_t>(sponge)};
    return config;
}

// Puts the length in front of a list, the form in which the shaders receive it. An empty list
// becomes the single word 0 and so still has a buffer with a valid count.
std::vector<std::uint32_t> counted(std::span<const std::uint32_t> list) {
    std::vector<std::uint32_t> out{static_cast<std::uint32_t>(list.size())};
    out.insert(out.end(), list.begin(), list.end());
    return out;
}

// Drives the lean and the Mid base passes by hand. make_buffers creates the state, lean_groups or
// mid_groups bind it for both parities, set_config sets the step, and encode_lean_step or
// encode_mid_step record the passes in order. The bind groups refer to the buffers of the moment,
// so a buffer that a test replaces must be in place before the groups are made.
class FamilyRunGpu : public ModelKernelsGpu {
protected:
    // Creates the complete state of a run from a grid, a set of codes and one field for all cells.
    // The codes must be laid out for the parity of the first step. With `floor` set, the lists of
    // rest and border cells are built for a grid with a floor, which has to agree with the mode
    // the test sets later.
    FamilyBuffers make_buffers(const FamilyGrid& g, const std::vector<std::uint16_t>& codes, const PackedField& field,
                               bool floor = false) {
        FamilyBuffers b;
        const std::uint64_t n = g.cells();
        b.storage = upload_populations(device(), queue(), "family test", codes, n);
        const std::vector<PackedField> fields(n, field);
        b.fields = {buffer_of(fields), buffer_of(fields)};
        // Placeholders of the right size. set_config has to write the one for a parity before a
        // step of that parity is submitted.
        b.configs = {config_buffer(FlowConfig{}), config_buffer(FlowConfig{})};
        b.mask = buffer_of(g.mask);
        b.links = buffer_of(g.links);
        b.normals = buffer_of(g.normals);
        b.impulse = zeros(16 * n);
        b.skip = zeros(4);
        b.eddy = zeros(4);
        // 19 floats per link record, with room for at least one record, so that a grid without
        // walls also gets a usable buffer.
        b.lean_post = zeros(4 * 19 * std::max<std::uint32_t>(g.records, 1));
        b.lean_moving = zeros(33 * 16);
        b.lean_moving = buffer_of(std::vector<float>(33 * 4, 0.0f), gpu::BufferUsage::UNIFORM);
        b.wheels = buffer_of(std::vector<float>(17 * 4, 0.0f), gpu::BufferUsage::UNIFORM);
        const RestLists rest = split_rest_lists(g.dims, g.mask, std::nullopt, {true, false, floor});
        b.rest_count = static_cast<std::uint32_t>(rest.rest.size());
        b.border_rest_count = static_cast<std::uint32_t>(rest.border_rest.size());
        b.rest_list = buffer_of(counted(rest.rest));
        b.border_rest_list = buffer_of(counted(rest.border_rest));
        // The bits that mark bulk cells are followed directly by the rest list with its count. The
        // Mid base passes have no binding for that list and find it behind the bits, while the
        // lean passes get it in a buffer of its own.
        std::vector<std::uint32_t> bits = bulk_bits_from_masks(g.mask, {});
        const std::vector<std::uint32_t> rest_part = counted(rest.rest);
        bits.insert(bits.end(), rest_part.begin(), rest_part.end());
        b.bulk_bits = buffer_of(bits);
        // Wall cells in ascending order of their index, which is also the order of their records
        // in the grids of this file.
        std::vector<std::uint32_t> walls;
        for (std::uint64_t i = 0; i < n; ++i)
            if (g.mask[i] >= 2) walls.push_back(static_cast<std::uint32_t>(i));
        b.wall_count = static_cast<std::uint32_t>(walls.size());
        b.wall_list = buffer_of(counted(walls));
        // This list arrives with its count already in front, so it is uploaded without `counted`,
        // and the count is read from its first word.
        const std::vector<std::uint32_t> border = open_face_cell_list(g.dims, g.mask, {false, floor, false});
        b.border_count = border[0];
        b.border_list = buffer_of(border);
        // A plane has 27 values for each column of cells above the floor. The buffer holds 27
        // values per link record first and then two such planes, one for each parity of the step.
        const std::uint64_t floor_plane = std::uint64_t{g.dims.nx} * g.dims.nz * 27;
        b.mb_post = zeros(4 * (27 * std::uint64_t{g.records} + 2 * floor_plane));
        // Stored like the populations, 2 or 4 bytes per value, with 19 slots for each cell of the
        // surrounding layer.
        b.ghost = zeros((f16() ? 2 : 4) * 19 * std::uint64_t{shell_cell_count(g.dims)});
        return b;
    }

    // Collects the buffers for the lean bind groups. Just the configuration depends on the parity
    // here; both field buffers are handed over, and the binding code chooses between them.
    LeanBindingInputs lean_inputs(const FamilyBuffers& b, std::uint32_t parity) {
        LeanBindingInputs in;
        in.populations = b.storage.buffers;
        in.config = b.configs[parity];
        in.mask = b.mask;
        in.impulse = b.impulse;
        in.skip = b.skip;
        in.field_buffers = b.fields;
        in.links = b.links;
        in.lean_posts = b.lean_post;
        in.lean_moving = b.lean_moving;
        in.lean_bulk_bits = b.bulk_bits;
        return in;
    }

    // The same for the Mid base passes, one set for all five of them. Each pass takes from it the
    // bindings on its own list.
    ModelBufferSet mid_set(const FamilyBuffers& b, std::uint32_t parity) {
        ModelBufferSet set;
        auto& s = set.by_binding;
        s[ModelBinding::populations] = b.storage.buffers[0];
        s[ModelBinding::populations_b] = b.storage.buffers[1];
        s[ModelBinding::populations_c] = b.storage.buffers[2];
        s[ModelBinding::flow] = b.configs[parity];
        s[ModelBinding::model_mask] = b.mask;
        s[ModelBinding::model_links] = b.links;
        s[ModelBinding::model_normals] = b.normals;
        s[ModelBinding::model_impulse] = b.impulse;
        s[ModelBinding::amr_skip] = b.skip;
        s[ModelBinding::model_eddy] = b.eddy;
        s[ModelBinding::mb_boundary_post] = b.mb_post;
        s[ModelBinding::mb_wall_list] = b.wall_list;
        s[ModelBinding::lean_bulk_bits] = b.bulk_bits;
        s[ModelBinding::mb_border_list] = b.border_list;
        s[ModelBinding::ghost_pops] = b.ghost;
        s[ModelBinding::mb_wheels] = b.wheels;
        s[ModelBinding::lean_moving] = b.lean_moving;
        set.field_buffers = b.fields;
        return set;
    }

    // The counterpart of run for a pipeline and a bind group made by the caller. Tests with a
    // specialised pipeline or another module need it, because run looks pipelines up by name in
    // the shared cache.
    void submit_pass(const std::string& entry, const gpu::ComputePipeline& pipe, const gpu::BindGroup& group,
                     std::uint32_t items) {
        device().push_error_scope(gpu::ErrorFilter::Validation);
        gpu::CommandEncoder encoder = device().create_command_encoder();
        encode_model_pass(encoder, pipe, group, items);
        queue().submit(encoder.finish());
        const auto error = device().pop_error_scope();
        EXPECT_FALSE(error.has_value()) << entry << ": " << (error ? error->message : "");
    }

    // Both parities' groups of a pass, each on its parity's config buffer.
    std::array<gpu::BindGroup, 2> pair_of(const gpu::ComputePipeline& pipe, std::span<const std::uint32_t> bindings,
                                          const std::function<ModelBufferSet(std::uint32_t)>& set) {
        // A call creates the groups of both parities from one set, and so with one configuration.
        // It is therefore made twice, and from each result only the group whose parity fits the
        // configuration is kept.
        return {create_model_bind_group_pair(device(), pipe, bindings, set(0))[0],
                create_model_bind_group_pair(device(), pipe, bindings, set(1))[1]};
    }
    void set_config(const FamilyBuffers& b, const FlowConfig& config) {
        // The parity inside the configuration selects the buffer. The write takes effect for
        // submissions that follow it, so all steps of one parity within a submission share the
        // same settings.
        queue().write_buffer(b.configs[config.dims_parity[3]], 0, std::span<const FlowConfig>(&config, 1));
    }
    // Records `steps` steps from `parity` on with `encode_step` in one submission.
    void submit_steps(std::uint32_t parity, std::uint32_t steps,
                      const std::function<void(gpu::CommandEncoder&, std::uint32_t)>& encode_step) {
        // Alternates the parity from step to step: from 1 on, three steps run as 1, 0, 1. After an
        // even number of steps the state is again laid out for the starting parity, and the next
        // batch can begin with the same one.
        device().push_error_scope(gpu::ErrorFilter::Validation);
        gpu::CommandEncoder encoder = device().create_command_encoder();
        for (std::uint32_t k = 0; k < steps; ++k) encode_step(encoder, (parity + k) % 2);
        queue().submit(encoder.finish());
        const auto error = device().pop_error_scope();
        EXPECT_FALSE(error.has_value()) << (error ? error->message : "");
    }

    // The lean passes of one step in the batch order: snap, rest, border rest, bulk.
    struct LeanGroups {
        // One group per parity for each pass. The border cells use the rest pipeline too, with
        // another list.
        std::array<gpu::BindGroup, 2> snap, rest, border, bulk;
    };
    // The rest groups are made for the given pipeline, and its layout belongs to it. The same
    // pipeline has to be passed to encode_lean_step later, or the groups do not fit.
    LeanGroups lean_groups(const FamilyBuffers& b, const gpu::ComputePipeline& rest_pipeline) {
        // The snapshot pass has its own binding list with the rest list and the buffer for the
        // posts, so its set is put together here and not taken from lean_inputs.
        const auto snap_set = [&b](std::uint32_t p) {
            ModelBufferSet set;
            set.by_binding[ModelBinding::populations] = b.storage.buffers[0];
            set.by_binding[ModelBinding::populations_b] = b.storage.buffers[1];
            set.by_binding[ModelBinding::populations_c] = b.storage.buffers[2];
            set.by_binding[ModelBinding::flow] = b.configs[p];
            set.by_binding[ModelBinding::model_mask] = b.mask;
            set.by_binding[ModelBinding::amr_skip] = b.skip;
            set.by_binding[ModelBinding::lean_rest_list] = b.rest_list;
            set.by_binding[ModelBinding::lean_post] = b.lean_post;
            set.field_buffers = b.fields;
            return set;
        };
        const auto lean_pair = [&](const gpu::ComputePipeline& pipe, const std::optional<gpu::Buffer>& list) {
            return std::array<gpu::BindGroup, 2>{rebuild_model_bindings(device(), lean_inputs(b, 0), pipe, list)[0],
                                                 rebuild_model_bindings(device(), lean_inputs(b, 1), pipe, list)[1]};
        };
        // In the order of the members of LeanGroups. Rest and border differ only in the list they
        // are given; the bulk pass has no list.
        return {pair_of(pipeline("lean_snap"), kLeanSnapBindings, snap_set), lean_pair(rest_pipeline, b.rest_list),
                lean_pair(rest_pipeline, b.border_rest_list), lean_pair(pipeline("lean_bulk"), std::nullopt)};
    }
    // The lean passes of one step in the batch order: snap, rest, border rest, bulk.
    void encode_lean_step(gpu::CommandEncoder& encoder, const FamilyGrid& g, const FamilyBuffers& b,
                          const LeanGroups& groups, std::uint32_t p, const gpu::ComputePipeline& rest_pipeline) {
        // The snapshot comes first because it saves posts of the rest cells before the other
        // passes overwrite populations in place. The bulk pass goes over the whole grid, while the
        // passes before it go over their lists. The border pass is left out when its list is
        // empty.
        encode_model_pass(encoder, pipeline("lean_snap"), groups.snap[p], std::max<std::uint32_t>(b.rest_count, 1));
        encode_model_pass(encoder, rest_pipeline, groups.rest[p], std::max<std::uint32_t>(b.rest_count, 1));
        if (b.border_rest_count != 0) encode_model_pass(encoder, rest_pipeline, groups.border[p], b.border_rest_count);
        encode_model_pass(encoder, pipeline("lean_bulk"), groups.bulk[p], static_cast<std::uint32_t>(g.cells()));
    }
    void lean_step(const FamilyGrid& g, FamilyBuffers& b, const LeanGroups& groups, const FlowConfig& config,
                   const gpu::ComputePipeline& rest_pipeline) {
        // The configuration must be written before the submission that uses it. Its parity is also
        // the one the step is recorded for, so the two cannot disagree.
        set_config(b, config);
        submit_steps(config.dims_parity[3], 1, [&](gpu::CommandEncoder& e, std::uint32_t p) {
            encode_lean_step(e, g, b, groups, p, rest_pipeline);
        });
    }

    struct MidGroups {
        // One pair for each Mid base pass. A test that exchanges a single pipeline, such as the
        // wall pass with moving parts, replaces just the pair belonging to it.
        std::array<gpu::BindGroup, 2> snap, border, rest, bulk, wall;
    };
    MidGroups mid_groups(const FamilyBuffers& b) {
        const auto set = [&](std::uint32_t p) { return mid_set(b, p); };
        // Four passes share one binding list, the wall pass has its own. Even so each needs its
        // own groups, since the layout belongs to the pipeline.
        return {pair_of(pipeline("mid_base_snap"), kMidBaseBindings, set),
                pair_of(pipeline("mid_base_border"), kMidBaseBindings, set),
                pair_of(pipeline("mid_base_rest"), kMidBaseBindings, set),
                pair_of(pipeline("mid_base_bulk"), kMidBaseBindings, set),
                pair_of(pipeline("mid_base_wall"), kMidBaseWallBindings, set)};
    }
    // The Mid base passes of one step: snap on the first step only, then border, rest, bulk, wall.
    void encode_mid_step(gpu::CommandEncoder& encoder, const FamilyGrid& g, const FamilyBuffers& b,
                         const MidGroups& groups, std::uint32_t p, bool first) {
        // The floor plane has one column per x and z. The snapshot and the wall pass treat the
        // columns after the wall cells, hence the sum of both in their item counts.
        const std::uint32_t columns = g.dims.nx * g.dims.nz;
        // With self snap a step leaves the posts that the next one needs, so the snapshot is
        // required only at the start. Tests that run without self snap pass true for each step
        // instead, because nothing else would renew the stored posts.
        if (first) encode_model_pass(encoder, pipeline("mid_base_snap"), groups.snap[p], b.wall_count + columns);
        encode_model_pass(encoder, pipeline("mid_base_border"), groups.border[p], std::max<std::uint32_t>(b.border_count, 1));
        encode_model_pass(encoder, pipeline("mid_base_rest"), groups.rest[p], std::max<std::uint32_t>(b.rest_count, 1));
        encode_model_pass(encoder, pipeline("mid_base_bulk"), groups.bulk[p], static_cast<std::uint32_t>(g.cells()));
        encode_model_pass(encoder, pipeline("mid_base_wall"), groups.wall[p],
                          std::max<std::uint32_t>(b.wall_count, 1) + columns);
    }
    void mid_step(const FamilyGrid& g, FamilyBuffers& b, const MidGroups& groups, const FlowConfig& config,
                  bool first) {
        // Same order as for the lean step: write the configuration, then submit one step at its
        // parity.
        set_config(b, config);
        submit_steps(config.dims_parity[3], 1, [&](gpu::CommandEncoder& e, std::uint32_t p) {
            encode_mid_step(e, g, b, groups, p, first);
        });
    }
    // Fills the layer around the grid from the current populations. It overwrites the
    // configuration of parity 0 with one of its own, so a test must write its real configuration
    // after this call.
    void init_ghost(const FamilyGrid& g, const FamilyBuffers& b) {
        const FlowConfig config = family_config(g.dims, 0, 0, 0.6f, 0.0f, 4.0f);
        set_config(b, config);
        const std::vector<ModelBindingEntry> entries{
            {ModelBinding::populations, b.storage.buffers[0]}, {ModelBinding::populations_b, b.storage.buffers[1]},
            {ModelBinding::populations_c, b.storage.buffers[2]}, {ModelBinding::flow, b.configs[0]},
            {ModelBinding::ghost_pops, b.ghost}};
        run("ghost_init", entries, shell_cell_count(g.dims));
    }

    // Decodes a whole field buffer. Words that cannot be decoded become four NaNs. Tests that fill
    // the target with NaN beforehand use this to see which cells a pass did not write.
    std::vector<std::array<float, 4>> fields_of(const gpu::Buffer& buffer) {
        std::vector<std::array<float, 4>> out;
        for (const auto& w : read_as<std::array<std::uint32_t, 2>>(buffer)) {
            const auto f = unpack_macro_field(PackedField{w});
            out.push_back(f ? std::array<float, 4>{f->ux, f->uy, f->uz, f->density}
                            : std::array<float, 4>{NAN, NAN, NAN, NAN});
        }
        return out;
    }
};

// The binding lists of both families are compared with the shader as for the standard kernels
// above. Four Mid base passes and the one that no other test here runs, mid_base_prev, must share
// one list, because a single buffer set serves them.
TEST_P(FamilyRunGpu, EveryFamilyEntryPointGetsAPipelineWhoseBindingsAreItsList) {
    const std::map<std::string, std::vector<std::uint32_t>> lists{
        {"ghost_init", sorted_list(kGhostInitBindings)},   {"lean_bulk", sorted_list(kLeanBulkBindings)},
        {"lean_rest", sorted_list(kLeanRestBindings)},     {"lean_snap", sorted_list(kLeanSnapBindings)},
        {"mid_base_bulk", sorted_list(kMidBaseBindings)},  {"mid_base_rest", sorted_list(kMidBaseBindings)},
        {"mid_base_border", sorted_list(kMidBaseBindings)}, {"mid_base_snap", sorted_list(kMidBaseBindings)},
        {"mid_base_prev", sorted_list(kMidBaseBindings)},  {"mid_base_wall", sorted_list(kMidBaseWallBindings)},
    };
    for (const auto& [entry, list] : lists) EXPECT_EQ(reflected_bindings(pipeline(entry)), list) << entry;
    // Setting the constant for moving parts must not change the bindings. The tests make groups
    // for both variants from the same list.
    EXPECT_EQ(reflected_bindings(moving_pipeline(device(), module(), "lean_rest")), sorted_list(kLeanRestBindings));
    EXPECT_EQ(reflected_bindings(moving_pipeline(device(), module(), "mid_base_wall")), sorted_list(kMidBaseWallBindings));
}

TEST_P(FamilyRunGpu, GhostInitCopiesTheWrappedGridCellIntoEveryShellCell) {
    const GridDims dims{5, 4, 3};
    const FamilyGrid g = open_grid(dims);
    const std::uint64_t n = g.cells(), stride = population_stride(n);
    std::vector<std::uint16_t> codes(19 * stride);
    // Distinct codes: slot s of cell i holds i + 64 s (exact in binary16).
    for (std::size_t s = 0; s < 19; ++s)
        for (std::uint64_t i = 0; i < n; ++i) codes[s * stride + i] = float_to_half_bits(static_cast<float>(i + 64 * s));
    FamilyBuffers b = make_buffers(g, codes, *pack_macro_field(0.0f, 0.0f, 0.0f, 1.0f));
    init_ghost(g, b);
    const std::uint32_t count = shell_cell_count(dims);
    EXPECT_EQ(count, 7u * 6u * 5u - 5u * 4u * 3u);
    const std::vector<std::uint16_t> ghost = read_codes(b.ghost);
    // The shell in its numbering: z = -1 face, z = nz face, then per z the two rows and the side pairs.
    std::vector<std::array<int, 3>> shell;
    // The order of the loops below is the numbering of the layer and has to equal that of the
    // shader. The position in this list is the index into each slot of the ghost buffer.
    const int nx = 5, ny = 4, nz = 3;
    for (int z : {-1, nz})
        for (int y = -1; y <= ny; ++y)
            for (int x = -1; x <= nx; ++x) shell.push_back({x, y, z});
    for (int z = 0; z < nz; ++z) {
        for (int y : {-1, ny})
            for (int x = -1; x <= nx; ++x) shell.push_back({x, y, z});
        for (int y = 0; y < ny; ++y) {
            shell.push_back({-1, y, z});
            shell.push_back({nx, y, z});
        }
    }
    ASSERT_EQ(shell.size(), count);
    // Taking the remainder twice also maps negative coordinates into the grid: -1 in a length of 5
    // gives -1, then 4.
    const auto wrap = [](int v, int m) { return (v % m + m) % m; };
    for (std::size_t k = 0; k < shell.size(); ++k) {
        const auto [x, y, z] = shell[k];
        // The first cell of the layer, (-1, -1, -1), wraps to (4, 3, 2) and so to cell 4 + 5 * (3
        // + 4 * 2) = 59, the last one of the grid.
        const std::uint64_t source = wrap(x, nx) + nx * (wrap(y, ny) + ny * wrap(z, nz));
        for (std::size_t s = 0; s < 19; ++s)
            ASSERT_EQ(half_bits_to_float(ghost[s * count + k]), static_cast<float>(source + 64 * s))
                << "shell " << k << " (" << x << "," << y << "," << z << ") slot " << s;
    }
}

// An open tunnel started at the inflow equilibrium stays at it.
TEST_P(FamilyRunGpu, OpenTunnelKeepsTheInflowForFiveHundredSteps) {
    // A uniform flow that equals its own inflow has no reason to change, so a drift over 500 steps
    // points to an error in a border, sponge or wrap rule that a single step would be too short to
    // show.
    const GridDims dims{16, 8, 8};
    const FamilyGrid g = open_grid(dims);
    const float inflow = 0.05f, tau0 = 0.52f, sponge = 4.0f;
    const D3q19Populations eq = d3q19_equilibrium(1.0f, {inflow, 0.0f, 0.0f});
    const PackedField field = *pack_macro_field(inflow, 0.0f, 0.0f, 1.0f);
    for (const bool mid : {false, true}) {
        SCOPED_TRACE(mid ? "mid base" : "lean");
        FamilyBuffers b = make_buffers(g, uniform_codes(g.cells(), eq, 0), field);
        std::optional<LeanGroups> lean;
        std::optional<MidGroups> mids;
        if (mid) {
            // The ghost layer is filled from the uploaded populations and before the
            // configurations are written, since init_ghost changes the one of parity 0.
            mids = mid_groups(b);
            init_ghost(g, b);
        } else {
            lean = lean_groups(b, pipeline("lean_rest"));
        }
        // Every step stores its fields (the field and output bits only add stores), so 50 steps go in one
        // submission and the fields are checked after each.
        std::uint32_t mode = ModelMode::field_step | ModelMode::output_step;
        // Self snap lets each step store what the following one needs, and the ghost bit switches
        // the step to the layer filled above. Both concern the Mid base family only.
        if (mid) mode |= ModelMode::mid | ModelMode::self_snap | ModelMode::ghost_layer;
        // Written once for the whole run. The settings depend on the parity alone, so the batches
        // need no further writes.
        for (std::uint32_t p = 0; p < 2; ++p) set_config(b, family_config(dims, p, mode, tau0, inflow, sponge));
        double worst = 0.0;
        for (std::uint32_t step = 0; step < 500; step += 50) {
            // Each batch has 50 steps and so ends where it began, at parity 0. All batches can
            // start alike.
            submit_steps(0, 50, [&](gpu::CommandEncoder& e, std::uint32_t p) {
                if (mid) encode_mid_step(e, g, b, *mids, p, step == 0 && p == 0);
                else encode_lean_step(e, g, b, *lean, p, pipeline("lean_rest"));
            });
            const auto fields = fields_of(b.fields[0]);  // written by the last (odd) step
            for (std::uint64_t i = 0; i < g.cells(); ++i) {
                const std::array<float, 4> want{inflow, 0.0f, 0.0f, 1.0f};
                for (int k = 0; k < 4; ++k) worst = std::max(worst, std::fabs(double(fields[i][k]) - want[k]));
            }
            ASSERT_LE(worst, 1e-3) << "after step " << step + 49;
        }
    }
}

// One step from a uniform flow that is not in equilibrium: the inlet and the other open faces end at
// the inflow equilibrium; on a refinement level no cell gets border, outlet or sponge treatment, so
// the periodic grid stays uniform.
TEST_P(FamilyRunGpu, BorderCellsLeaveAtTheInflowEquilibriumExceptOnALevel) {
    // The sponge covers the last 4 of 12 columns, which leaves columns in the middle that neither
    // an open face nor the sponge reaches within one step.
    const GridDims dims{12, 6, 6};
    const FamilyGrid g = open_grid(dims);
    const float inflow = 0.05f, tau0 = 0.6f, sponge = 4.0f;
    D3q19Populations start = d3q19_equilibrium(1.01f, {0.03f, 0.01f, -0.02f});
    // Seven directions gain 0.002 and twelve lose 0.001, which adds 0.002 to the density and moves
    // the state away from equilibrium. A border cell that merely kept its values would not pass
    // the comparison with the inflow.
    for (std::size_t q = 0; q < 19; ++q) start[q] += (q % 3 == 0 ? 0.002f : -0.001f);
    const D3q19Populations inflow_eq = d3q19_equilibrium(1.0f, {inflow, 0.0f, 0.0f});
    // Only the dimensions are needed, for StoredPosts to find a post. The flow comes from
    // make_buffers.
    StepFixture layout;
    layout.dims = dims;
    for (const bool mid : {false, true}) {
        for (const bool level : {false, true}) {
            SCOPED_TRACE(std::string(mid ? "mid base" : "lean") + (level ? " level" : ""));
            const std::uint32_t p = 1;
            FamilyBuffers b = make_buffers(g, uniform_codes(g.cells(), start, p), *pack_macro_field(0.03f, 0.01f, -0.02f, 1.01f));
            std::uint32_t mode = ModelMode::field_step | ModelMode::output_step | (level ? 512u : 0u);
            if (mid) mode |= ModelMode::mid | ModelMode::self_snap;
            const FlowConfig config = family_config(dims, p, mode, tau0, inflow, sponge);
            // One step of either family at parity 1. The Mid base step includes the snapshot, as
            // there was no earlier step to store its posts.
            if (mid) mid_step(g, b, mid_groups(b), config, true);
            else lean_step(g, b, lean_groups(b, pipeline("lean_rest")), config, pipeline("lean_rest"));
            const StoredPosts posts(read_codes(b.storage.buffers[0]), read_codes(b.storage.buffers[1]),
                                    read_codes(b.storage.buffers[2]), layout, 1 - p);
            const auto fields = fields_of(b.fields[1 - p]);
            // One cell for each treatment: the inlet at x = 0, the top at y = 5, the outlet at x =
            // 11, column 10 inside the sponge and column 4 in the undisturbed middle.
            const std::uint64_t inlet = g.index(0, 3, 3), top = g.index(5, 5, 3), outlet = g.index(11, 3, 3);
            const std::uint64_t sponged = g.index(10, 3, 3), middle = g.index(4, 3, 3);
            const float step = 1.0f / 2048.0f;  // one binary16 step of a stored code
            for (std::size_t q = 0; q < 19; ++q) {
                if (!level) {
                    EXPECT_NEAR(posts.post(inlet, q), inflow_eq[q], step) << "inlet q " << q;
                    EXPECT_NEAR(posts.post(top, q), inflow_eq[q], step) << "top q " << q;
                    continue;
                }
                // Same treatment everywhere on the outer layer, and the sponge zone collides like the middle.
                EXPECT_EQ(posts.post(inlet, q), posts.post(top, q)) << q;
                EXPECT_EQ(posts.post(inlet, q), posts.post(outlet, q)) << q;
                EXPECT_EQ(posts.post(sponged, q), posts.post(middle, q)) << q;
            }
            if (!level) {
                for (const std::uint64_t i : {inlet, top}) {
                    EXPECT_NEAR(fields[i][0], inflow, 1e-4f);
                    EXPECT_NEAR(fields[i][1], 0.0f, 1e-6f);
                    EXPECT_NEAR(fields[i][2], 0.0f, 1e-6f);
                    EXPECT_NEAR(fields[i][3], 1.0f, 1e-3f);
                }
                // The sponge pulls the last cells toward the inflow: they differ from the middle.
                bool differs = false;
                // One direction that differs is enough. The sponge acts on all of them, but a
                // small change can vanish in the rounding of a stored code.
                for (std::size_t q = 0; q < 19; ++q) differs = differs || posts.post(sponged, q) != posts.post(middle, q);
                EXPECT_TRUE(differs);
            } else {
                EXPECT_EQ(fields[inlet], fields[outlet]);
                // The added disturbance shifts the velocity slightly away from 0.03, which is why
                // the tolerance is wider than for the border cells.
                EXPECT_NEAR(fields[middle][0], 0.03f, 2e-3f);
            }
        }
    }
}

// A 2 x 2 x 2 cube (cells 4..5) in a 12 x 10 x 10 tunnel, one lean step from the inflow equilibrium.
struct LeanCubeResult {
    // The first three components are the momentum exchanged at the wall, the fourth is the
    // relaxation time the cell used. The tests below read both.
    std::vector<std::array<float, 4>> impulse;
    // The three population buffers one after the other, so two runs can be compared as a whole.
    std::vector<std::uint16_t> codes;
};

class LeanCubeGpu : public FamilyRunGpu {
protected:
    // One step at parity 0 around the cube with a given table of moving parts. With `moving` false
    // the ordinary rest pipeline gets the same table bound but must not read it.
    LeanCubeResult run_cube(float tau0, const std::vector<float>& moving_table, bool moving) {
        const FamilyGrid g = cube_grid({12, 10, 10}, 4, 5);
        const float inflow = 0.05f;
        const D3q19Populations eq = d3q19_equilibrium(1.0f, {inflow, 0.0f, 0.0f});
        FamilyBuffers b = make_buffers(g, uniform_codes(g.cells(), eq, 0), *pack_macro_field(inflow, 0.0f, 0.0f, 1.0f));
        // Replaces the empty table before the groups are made. Later the groups would still refer
        // to the old buffer.
        b.lean_moving = buffer_of(moving_table, gpu::BufferUsage::UNIFORM);
        const gpu::ComputePipeline rest = moving ? moving_pipeline(device(), module(), "lean_rest") : pipeline("lean_rest");
        const FlowConfig config =
            family_config(g.dims, 0, ModelMode::output_step | ModelMode::field_step, tau0, inflow, 4.0f);
        // The rest pipeline appears twice, once for the layout of the groups and once for the
        // recording, and has to be the same one.
        lean_step(g, b, lean_groups(b, rest), config, rest);
        LeanCubeResult r{read_as<std::array<float, 4>>(b.impulse), {}};
        for (int k = 0; k < 3; ++k) {
            const auto part = read_codes(b.storage.buffers[k]);
            r.codes.insert(r.codes.end(), part.begin(), part.end());
        }
        return r;
    }
    // Must describe the same grid as the one inside run_cube. The tests use it to translate
    // coordinates into indices of the results.
    const FamilyGrid grid = cube_grid({12, 10, 10}, 4, 5);
    // Keeps the wall pipeline with moving parts for the Mid base test below, which needs it after
    // the block that creates it has ended.
    gpu::ComputePipeline shared_wall_;
};

// The molecular relaxation time is set to 0.5001, below the lower limit that applies beside a
// wall. The test expects at least 0.505 in cells with a link to the cube and nearly the molecular
// value away from it.
TEST_P(LeanCubeGpu, WallCellsTouchingTheBodyRelaxNoFasterThanTheWallFloor) {
    const LeanCubeResult r = run_cube(0.5001f, std::vector<float>(33 * 4, 0.0f), false);
    int touching = 0;
    for (std::uint64_t i = 0; i < grid.cells(); ++i) {
        if (grid.mask[i] < 2) continue;
        // Corner cells meet the cube only along a body diagonal, which is no lattice link.
        const int x = static_cast<int>(i % 12), y = static_cast<int>(i / 12 % 10), z = static_cast<int>(i / 120);
        // Counts on how many axes the cell lies outside the cube. One means a cell before a face,
        // two a cell at an edge, three a corner.
        const int outside = (x == 3 || x == 6) + (y == 3 || y == 6) + (z == 3 || z == 6);
        if (outside == 3) continue;
        EXPECT_GE(r.impulse[i][3], 0.505f - 1e-6f) << "wall cell " << i;
        ++touching;
    }
    // Of the 4 x 4 x 4 block of cells, the 8 solid ones and the 8 corners drop out and 48 remain.
    // The check makes sure that the loop examined the cells it was meant to.
    EXPECT_EQ(touching, 4 * 4 * 4 - 2 * 2 * 2 - 8);
    // The flow pushes the upstream face downstream; a cell far from the cube keeps the molecular time.
    EXPECT_GT(r.impulse[grid.index(3, 4, 4)][0], 0.0f);
    // The cell is two columns downstream of the wall layer and off to the side, so the limit must
    // not have reached it.
    EXPECT_LT(r.impulse[grid.index(8, 2, 2)][3], 0.5011f);
}

TEST_P(LeanCubeGpu, MovingPartsAreReadOnlyWhenSwitchedOnAndDriveTheLinks) {
    const std::vector<float> zero(33 * 4, 0.0f);
    const LeanCubeResult plain = run_cube(0.6f, zero, false);
    // A table full of NaN with one part: never read while LEAN_MOVING is false.
    std::vector<float> nan_table(33 * 4, NAN);
    // The first number is the count of parts. With a count of 1 a shader that looked at the table
    // would go on to the NaN rows, and the difference would appear in the results.
    nan_table[0] = 1.0f;
    const LeanCubeResult with_nan = run_cube(0.6f, nan_table, false);
    // Equal codes show that the table did not influence the populations, and the loop shows the
    // same for the impulse and the relaxation time.
    EXPECT_EQ(with_nan.codes, plain.codes);
    for (std::uint64_t i = 0; i < grid.cells(); ++i)
        for (int k = 0; k < 4; ++k) ASSERT_EQ(with_nan.impulse[i][k], plain.impulse[i][k]) << i;
    // One part, identity frame, box over the upstream wall layer x = 3, moving at (0, 0.02, 0).
    std::vector<float> part(33 * 4, 0.0f);
    part[0] = 1.0f;
    // Eight rows describe a part: three for the frame, the lower and the upper corner of the box,
    // and three whose last components are the velocity (0, 0.02, 0). The box covers 2.5 to 3.5 in
    // x and 2.5 to 6.5 in y and z, so it takes in the layer x = 3 in front of the cube and ends
    // before the other layers.
    const std::array<std::array<float, 4>, 8> rows{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {2.5f, 2.5f, 2.5f, 0},
                                                     {3.5f, 6.5f, 6.5f, 0}, {0, 0, 0, 0}, {0, 0, 0, 0.02f}, {0, 0, 0, 0}}};
    for (std::size_t r = 0; r < rows.size(); ++r)
        std::copy(rows[r].begin(), rows[r].end(), part.begin() + 4 * (1 + static_cast<std::ptrdiff_t>(r)));
    const LeanCubeResult moved = run_cube(0.6f, part, true);
    // Cell (3,4,4) links in directions 2, 8 and 12 (fraction 0.3, so a factor 1); only e_8 = (-1,-1,0)
    // sees the velocity: the exchange changes by -6 w_8 (e_8 . v) e_8 = (-1/300, -1/300, 0).
    const std::uint64_t c = grid.index(3, 4, 4);
    // The weight of a diagonal direction is 1/36 and e_8 . v is -0.02, so -6 / 36 * (-0.02) =
    // 1/300 multiplies e_8. Comparing with the run without motion removes the part of the impulse
    // that the flow itself causes.
    EXPECT_NEAR(moved.impulse[c][0] - plain.impulse[c][0], -1.0f / 300.0f, 2e-6f);
    EXPECT_NEAR(moved.impulse[c][1] - plain.impulse[c][1], -1.0f / 300.0f, 2e-6f);
    EXPECT_NEAR(moved.impulse[c][2] - plain.impulse[c][2], 0.0f, 2e-6f);
    // Outside the box nothing changes.
    const std::uint64_t behind = grid.index(6, 4, 4);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(moved.impulse[behind][k], plain.impulse[behind][k]);
}

// Half codes as an ordered integer line, so neighbouring binary16 values differ by 1.
int ordered_half(std::uint16_t h) { return (h & 0x8000u) ? -static_cast<int>(h & 0x7fffu) : static_cast<int>(h); }

// With the HRR filter off, the Mid base bulk step is the same s5e collision as the class-driven Mid
// bulk kernel, whose CPU form is checked above.
TEST_P(FamilyRunGpu, MidBaseBulkMatchesTheClassDrivenMidBulkWithoutHrr) {
    // The filter is fixed when the shader text is assembled, so comparing without it takes a text
    // and a module of its own. The test compares one bulk step of both kernels first and then
    // checks which cells store their field when the step is not a field step.
    std::string text;
    {
        const char* old = std::getenv("KESTRUM_MID_HRR");
        // Copied into a string at once, since the pointer from getenv may become invalid when the
        // variable is set. The old value, or its absence, is restored right after the text is
        // assembled, because the environment belongs to the whole process and later tests expect
        // the default.
        const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("KESTRUM_MID_HRR", "0", 1);
        text = assemble_model_wgsl();
        if (saved) setenv("KESTRUM_MID_HRR", saved->c_str(), 1);
        else unsetenv("KESTRUM_MID_HRR");
    }
    // Confirms that the assembled text is the variant without the filter, which stores the field
    // only under a condition. The search is for the exact text, so a change to this line of the
    // shader has to be repeated here.
    ASSERT_NE(text.find("if(ln_field_step()||c.x>=i32(mb_p_dims().x)-3){mb_fput(i,vec4f(u,rho));}"), std::string::npos);
    const gpu::ShaderModule plain = create_population_shader_module(device(), {"mid base without HRR", text});
    ASSERT_FALSE(plain.compilation_error().has_value()) << *plain.compilation_error();
    gpu::ComputePipelineDescriptor descriptor;
    descriptor.label = "mid_base_bulk";
    descriptor.module = plain;
    descriptor.entry_point = "mid_base_bulk";
    // Created directly and kept out of the shared cache, which would return the pipeline of the
    // default text for this name.
    const gpu::ComputePipeline bulk = device().create_compute_pipeline(descriptor);

    const StepFixture fx = make_step_fixture(false);
    const std::uint64_t n = fx.cells();
    const std::uint32_t p = 1;
    // The same configuration serves both kernels, including the face scale, so differences can
    // come from the kernels alone.
    const FlowConfig config = family_config(fx.dims, p, ModelMode::mid | ModelMode::face_scale | ModelMode::field_step,
                                            0.53f, 0.04f, 4.0f);
    const FamilyGrid g = open_grid(fx.dims);
    // The class-driven Mid bulk kernel.
    const CellClasses classes = build_cell_classes(fx.dims, fx.mask);
    const PopulationStorage reference = upload_populations(device(), queue(), "mid collide", stored_codes(fx, p), n);
    const gpu::Buffer reference_fields = zeros(8 * n);
    // The class-driven kernel takes the cells it steps from the classes built above, whereas the
    // Mid base kernel is given the bulk bits.
    const std::vector<ModelBindingEntry> entries{
        {ModelBinding::populations, reference.buffers[0]}, {ModelBinding::populations_b, reference.buffers[1]},
        {ModelBinding::populations_c, reference.buffers[2]}, {ModelBinding::fields, buffer_of(fx.fields)},
        {ModelBinding::flow, config_buffer(config)},        {ModelBinding::fields_out, reference_fields},
        {ModelBinding::cell_class, buffer_of(classes.classes)}, {ModelBinding::model_eddy, zeros(4)}};
    run("model_mid_collide", entries, static_cast<std::uint32_t>(n));
    // The Mid base bulk pass on the same flow.
    FamilyBuffers b = make_buffers(g, stored_codes(fx, p), *pack_macro_field(0.0f, 0.0f, 0.0f, 1.0f));
    // The uniform fields from make_buffers are replaced by those of the fixture, and the target is
    // set to zero. This has to happen before the groups are created below.
    b.fields[p] = buffer_of(fx.fields);
    b.fields[1 - p] = zeros(8 * n);
    set_config(b, config);
    // Made from the set of one parity, so just the group of that parity has the right
    // configuration. The other one is not used.
    const auto groups = create_model_bind_group_pair(device(), bulk, kMidBaseBindings, mid_set(b, p));
    submit_pass("mid_base_bulk", bulk, groups[p], static_cast<std::uint32_t>(n));

    const auto read_all = [&](const PopulationStorage& s) {
        return std::array<std::vector<std::uint16_t>, 3>{read_codes(s.buffers[0]), read_codes(s.buffers[1]),
                                                         read_codes(s.buffers[2])};
    };
    const auto want = read_all(reference);
    const auto got = read_all(b.storage);
    const auto want_fields = fields_of(reference_fields);
    const auto got_fields = fields_of(b.fields[1 - p]);
    const std::uint64_t stride = population_stride(n);
    int compared = 0;
    for (std::uint64_t cell = 0; cell < n; ++cell) {
        const auto [x, y, z] = fx.xyz(cell);
        // Compares cells at least two layers in from each face, 10 * 4 * 4 = 160 of them.
        if (x < 2 || y < 2 || z < 2 || x > int(fx.dims.nx) - 3 || y > int(fx.dims.ny) - 3 || z > int(fx.dims.nz) - 3)
            continue;
        for (std::size_t q = 0; q < 19; ++q) {
            // Looks for the raw code and not for the decoded post, since the comparison is in
            // steps of binary16. The split into buffers is the one StoredPosts uses.
            const auto [slot, at] = post_location(fx, cell, q, 1 - p);
            const std::size_t k = slot < 7 ? 0 : (slot < 13 ? 1 : 2);
            const std::size_t first = k == 0 ? 0 : (k == 1 ? 7 : 13);
            const std::size_t pos = (slot - first) * stride + at;
            // The two kernels may round differently in the last place. On the ordered line
            // neighbouring codes differ by 1, also across zero, where the bare bits of a positive
            // and a negative number are far apart.
            EXPECT_LE(std::abs(ordered_half(got[k][pos]) - ordered_half(want[k][pos])), 1)
                << "cell " << cell << " q " << q;
        }
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(got_fields[cell][c], want_fields[cell][c], 1e-3f * std::fabs(want_fields[cell][c]) + 1e-7f);
        ++compared;
    }
    // Guards against a grid so small that the loop compared nothing and the test passed empty.
    EXPECT_GT(compared, 0);

    // Without the field step only the last three columns store their field.
    const FlowConfig quiet = family_config(fx.dims, p, ModelMode::mid | ModelMode::face_scale, 0.53f, 0.04f, 4.0f);
    set_config(b, quiet);
    // A cell that is not written keeps the NaN and is thus told apart from one that stored a
    // result, whatever that result is.
    const std::vector<std::uint32_t> marker(2 * n, 0x7e007e00u);  // NaN halves
    queue().write_buffer(b.fields[1 - p], 0, std::span<const std::uint32_t>(marker));
    // Runs on populations that the first pass has already changed. That does not matter here, as
    // only the set of written cells is examined.
    submit_pass("mid_base_bulk", bulk, groups[p], static_cast<std::uint32_t>(n));
    const auto stored = fields_of(b.fields[1 - p]);
    for (std::uint64_t cell = 0; cell < n; ++cell) {
        const auto [x, y, z] = fx.xyz(cell);
        // The bulk pass steps cells that do not lie on a face. Of the last three columns, 11 to
        // 13, the outermost is a face, so columns 11 and 12 remain.
        const bool interior = x >= 1 && y >= 1 && z >= 1 && x <= int(fx.dims.nx) - 2 && y <= int(fx.dims.ny) - 2 &&
                              z <= int(fx.dims.nz) - 2;
        EXPECT_EQ(std::isnan(stored[cell][0]), !(interior && x >= int(fx.dims.nx) - 3)) << cell;
    }
}

// With the filter on (the default text of the shared module) the bulk step stores its field every step.
TEST_P(FamilyRunGpu, HrrBulkStoresItsFieldEveryStep) {
    const GridDims dims{10, 6, 6};
    const FamilyGrid g = open_grid(dims);
    const D3q19Populations eq = d3q19_equilibrium(1.0f, {0.03f, 0.0f, 0.0f});
    FamilyBuffers b = make_buffers(g, uniform_codes(g.cells(), eq, 0), *pack_macro_field(0.03f, 0.0f, 0.0f, 1.0f));
    const std::vector<std::uint32_t> marker(2 * g.cells(), 0x7e007e00u);  // NaN halves
    // The step has parity 0 and writes the fields of index 1, so this is the buffer that receives
    // the marker.
    b.fields[1] = buffer_of(marker);
    // The mode has no field step bit. A field that appears nevertheless was stored because of the
    // filter.
    set_config(b, family_config(dims, 0, ModelMode::mid, 0.6f, 0.03f, 4.0f));
    const auto groups = create_model_bind_group_pair(device(), pipeline("mid_base_bulk"), kMidBaseBindings, mid_set(b, 0));
    submit_pass("mid_base_bulk", pipeline("mid_base_bulk"), groups[0], static_cast<std::uint32_t>(g.cells()));
    const auto fields = fields_of(b.fields[1]);
    for (std::uint64_t i = 0; i < g.cells(); ++i) {
        const int x = static_cast<int>(i % 10), y = static_cast<int>(i / 10 % 6), z = static_cast<int>(i / 60);
        const bool interior = x >= 1 && y >= 1 && z >= 1 && x <= 8 && y <= 4 && z <= 4;
        // Interior cells must hold the velocity of the uniform flow, and the cells on the faces
        // must still hold the NaN, as the bulk pass does not step them.
        if (interior) EXPECT_NEAR(fields[i][0], 0.03f, 1e-4f) << i;
        else EXPECT_TRUE(std::isnan(fields[i][0])) << i;
    }
}

// Self snap stores, while colliding, exactly what the snapshot pass reads back at the next parity: the
// wall records of the cube and the floor plane of a slip floor.
TEST_P(FamilyRunGpu, MidBaseSelfSnapStoresWhatTheSnapshotPassReads) {
    const FamilyGrid g = cube_grid({12, 10, 10}, 4, 5);
    const float inflow = 0.05f;
    const D3q19Populations eq = d3q19_equilibrium(1.0f, {inflow, 0.0f, 0.0f});
    // Built with the floor, so that the lists agree with the floor bits in the mode below.
    FamilyBuffers b = make_buffers(g, uniform_codes(g.cells(), eq, 0), *pack_macro_field(inflow, 0.0f, 0.0f, 1.0f), true);
    const MidGroups groups = mid_groups(b);
    const std::uint32_t floor = floor_field_of_kind(2) << ModelMode::floor_shift;
    const std::uint32_t mode = ModelMode::mid | ModelMode::output_step | floor;
    // A few steps so that the flow around the cube is not uniform, then one step with self snap.
    for (std::uint32_t p = 0; p < 2; ++p) set_config(b, family_config(g.dims, p, mode, 0.55f, inflow, 4.0f));
    // The mode has no self snap yet, so the snapshot pass runs before each of these steps. Six
    // steps end at parity 0, at which the next one begins.
    submit_steps(0, 6, [&](gpu::CommandEncoder& e, std::uint32_t p) { encode_mid_step(e, g, b, groups, p, true); });
    set_config(b, family_config(g.dims, 0, mode | ModelMode::self_snap, 0.55f, inflow, 4.0f));
    // No snapshot pass in this step. It works with the posts of the earlier steps and stores its
    // own while it collides.
    submit_steps(0, 1, [&](gpu::CommandEncoder& e, std::uint32_t p) { encode_mid_step(e, g, b, groups, p, false); });
    // Read before the next submission, because the snapshot pass writes to the same places in this
    // buffer.
    const std::vector<float> self = read_as<float>(b.mb_post);
    set_config(b, family_config(g.dims, 1, mode, 0.55f, inflow, 4.0f));
    // Runs the snapshot alone at parity 1, the parity that follows the self-snapping step, and no
    // other pass that could change the buffer. Wall cells and floor columns are both covered by
    // the count.
    submit_steps(1, 1, [&](gpu::CommandEncoder& e, std::uint32_t p) {
        encode_model_pass(e, pipeline("mid_base_snap"), groups.snap[p], b.wall_count + g.dims.nx * g.dims.nz);
    });
    const std::vector<float> snapped = read_as<float>(b.mb_post);
    const std::uint64_t records = g.records, plane = std::uint64_t{g.dims.nx} * g.dims.nz * 27;
    // The values are ordered by direction first and then by record. Of the 27 rows reserved per
    // record the first 19 belong to the lattice and are compared.
    for (std::uint64_t q = 0; q < 19; ++q)
        for (std::uint64_t r = 0; r < records; ++r)
            ASSERT_EQ(self[q * records + r], snapped[q * records + r]) << "record " << r << " q " << q;
    // Step parity 0 writes the second plane, which the snapshot at parity 1 reads.
    const std::uint64_t second = 27 * records + plane;
    bool moving = false;
    for (std::uint64_t q = 0; q < 19; ++q)
        for (std::uint64_t k = 0; k < std::uint64_t{g.dims.nx} * g.dims.nz; ++k) {
            const std::uint64_t at = second + q * g.dims.nx * g.dims.nz + k;
            ASSERT_EQ(self[at], snapped[at]) << "floor q " << q << " column " << k;
            // Equal values would prove little if both passes had only seen the starting
            // equilibrium. This notes whether the floor holds at least one value that has moved
            // away from it.
            moving = moving || std::fabs(self[at] - eq[q]) > 1e-4f;
        }
    EXPECT_TRUE(std::isfinite(self[0]));
    EXPECT_TRUE(moving) << "the floor plane should hold a disturbed flow";
}

// The single grid steps each kind of face cell with a rest pipeline of its own: the open faces,
// the outlet cells of an open tunnel off the floor row and the symmetry plane, the floor row's and
// the symmetry plane's cells off their edges. From the same disturbed flow around a body and a
// solid block standing on the floor and the symmetry plane, a step of a kind's cells by its
// pipeline and by the generic rest pipeline must write the same populations, fields, impulses
// and boundary posts bit for bit, for each floor rule.
TEST_P(FamilyRunGpu, FacePipelinesOfOneKindStepTheirCellsAsTheGenericRestPass) {
    // The cube floats in the tunnel and has link records; the block added below stands in the
    // corner of floor and symmetry plane and takes cells away from both kinds.
    FamilyGrid g = cube_grid({12, 10, 10}, 4, 5);
    for (int z = 0; z <= 1; ++z)
        for (int y = 0; y <= 1; ++y)
            for (int x = 8; x <= 9; ++x) g.mask[g.index(x, y, z)] = 1;
    const float inflow = 0.05f;
    const D3q19Populations eq = d3q19_equilibrium(1.0f, {inflow, 0.0f, 0.0f});
    // The constant switches the rest kernel to one kind of cell, and the list number says how many
    // lists stand before that kind's own. The expected number of cells is a check on the list
    // itself, with 0 meaning that it is not checked.
    struct Case {
        std::string constant;
        std::size_t list;  // the kind's place among the lists behind the bulk bits
        std::uint32_t floor_field;
        bool symmetry;
        std::uint32_t cells;
    };
    // Floor row: x and z from 1 to 10 and 8 less the block's 2 × 1; plane: x 1 to 10, y 1 to 8
    // less the block's 2 × 1; outlet: y and z from 1 to 8.
    const Case cases[] = {
        {"MB_REST_OPEN", 1, 1, false, 0},   {"MB_REST_OUTLET", 2, 3, false, 64}, {"MB_REST_FLOOR", 3, 1, false, 78},
        {"MB_REST_FLOOR", 3, 2, true, 78},  {"MB_REST_FLOOR", 3, 3, true, 78},   {"MB_REST_PLANE", 4, 3, true, 78},
        {"MB_REST_PLANE", 4, 1, true, 78},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}, floor field {}, symmetry {}", c.constant, c.floor_field, c.symmetry));
        const std::uint32_t mode = ModelMode::mid | ModelMode::output_step | (c.floor_field << ModelMode::floor_shift) |
                                   (c.symmetry ? ModelMode::symmetry : 0u);
        // The compared step also stores the fields and the posts for the next step, so that more
        // of what a rest pass can write is compared. The six steps before it use the plain mode.
        const std::uint32_t step_mode = mode | ModelMode::self_snap | ModelMode::ghost_layer | ModelMode::field_step;
        FaceCellsByKind kinds = domain_face_cells_by_kind(g.dims, g.mask, {false, true, c.symmetry});
        // The first word is the number of cells, the cells follow from index 1 on.
        const std::vector<std::uint32_t> cells = *kinds.in_order()[c.list];
        if (c.cells != 0) {
            ASSERT_EQ(cells[0], c.cells);
        }
        ASSERT_GT(cells[0], 0u);
        const gpu::ComputePipeline kind_rest = pipeline_with(device(), module(), "mid_base_rest", c.constant);
        struct Result {
            std::vector<std::uint16_t> codes;
            std::vector<std::uint32_t> fields, impulse, posts;
        };
        // Both calls build their own buffers and run the same six steps, so they reach the
        // compared step in the same state. Only the rest pass of that step differs.
        const auto run = [&](bool kind_pipeline) {
            FamilyBuffers b =
                make_buffers(g, uniform_codes(g.cells(), eq, 0), *pack_macro_field(inflow, 0.0f, 0.0f, 1.0f), true);
            const MidGroups groups = mid_groups(b);
            // With the ghost layer, as the single grid always steps: without it the posts leaving
            // through the symmetry plane wrap onto the far side's and the steps race.
            init_ghost(g, b);
            for (std::uint32_t p = 0; p < 2; ++p)
                set_config(b, family_config(g.dims, p, mode | ModelMode::ghost_layer, 0.55f, inflow, 4.0f));
            submit_steps(0, 6, [&](gpu::CommandEncoder& e, std::uint32_t p) { encode_mid_step(e, g, b, groups, p, true); });
            // The generic pipeline reads its list right behind the bulk bits; a kind's pipeline
            // reads its own place, here behind empty lists.
            std::vector<std::uint32_t> words = bulk_bits_from_masks(g.mask, {});
            // An empty list consists of its count alone. For list number 3 three zero words
            // therefore stand in for the lists before it, and the shader finds its own list after
            // skipping them.
            if (kind_pipeline) words.insert(words.end(), c.list, 0u);
            words.insert(words.end(), cells.begin(), cells.end());
            b.bulk_bits = buffer_of(words);
            const gpu::ComputePipeline& pipe = kind_pipeline ? kind_rest : pipeline("mid_base_rest");
            // The groups made earlier still refer to the old buffer behind the bulk bits, and
            // their layout belongs to another pipeline. New ones are needed for both reasons.
            const auto rest = pair_of(pipe, kMidBaseBindings, [&](std::uint32_t p) { return mid_set(b, p); });
            // A faster inflow in the compared step: the open faces' posts then differ from the
            // ones they stored before, so a post stored to the wrong place shows.
            set_config(b, family_config(g.dims, 0, step_mode, 0.55f, 1.4f * inflow, 4.0f));
            // Only the rest pass is submitted, over the cells of the one kind. Border, bulk and
            // wall passes are left out, so each difference comes from this pass.
            submit_steps(0, 1, [&](gpu::CommandEncoder& e, std::uint32_t p) { encode_model_pass(e, pipe, rest[p], cells[0]); });
            Result r;
            for (int k = 0; k < 3; ++k) {
                const auto part = read_codes(b.storage.buffers[k]);
                r.codes.insert(r.codes.end(), part.begin(), part.end());
            }
            // Both field buffers, parity 0 first. A write to the wrong one of the two would be
            // noticed as well.
            for (const gpu::Buffer& f : b.fields) {
                const auto words_of = read_as<std::uint32_t>(f);
                r.fields.insert(r.fields.end(), words_of.begin(), words_of.end());
            }
            r.impulse = read_as<std::uint32_t>(b.impulse);
            r.posts = read_as<std::uint32_t>(b.mb_post);
            return r;
        };
        const Result generic = run(false);
        const Result kind = run(true);
        EXPECT_EQ(kind.codes, generic.codes);
        EXPECT_EQ(kind.fields, generic.fields);
        EXPECT_EQ(kind.impulse, generic.impulse);
        EXPECT_EQ(kind.posts, generic.posts);
        // The step moved the cells' flow at all: their fields are not the uniform inflow (which an
        // open face holds).
        if (c.constant == "MB_REST_OPEN") continue;
        const auto before = *pack_macro_field(inflow, 0.0f, 0.0f, 1.0f);
        bool written = false;
        // The step ran at parity 0 and wrote the second buffer, which starts after 2 * cells
        // words. The first word of a cell holds the velocity in x and y. The loop starts at 1
        // because the count stands at 0.
        for (std::uint32_t k = 1; k <= cells[0]; ++k)
            written = written || generic.fields[2 * g.cells() + 2 * cells[k]] != before.words[0];
        EXPECT_TRUE(written);
    }
}

// The rest list split by kind (the cells with links in a pipeline of their own, the plain floor
// row and symmetry plane cells each in theirs, the outlet's cells and the floor row's edge on the
// symmetry plane in the generic pipeline before the border cells) steps every cell as the one generic rest pass over the
// whole list does, bit for bit: every floor kind with and without the symmetry plane, the closed
// tunnel, a body standing on the floor and the symmetry plane, another whose downstream wall cells
// lie on the outlet, link distances on both sides of a half.
TEST_P(FamilyRunGpu, RestListsSplitByKindStepAsTheGenericRestPass) {
    const GridDims dims{14, 9, 8};
    FamilyGrid g = open_grid(dims);
    const auto solid_box = [&](int x0, int x1, int y0, int y1, int z0, int z1) {
        for (int z = z0; z <= z1; ++z)
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x) g.mask[g.index(x, y, z)] = 1;
    };
    // The first body stands on the floor and the symmetry plane. The second has a single column, x
    // = 12, so its downstream neighbours are the outlet cells at x = 13.
    solid_box(4, 6, 0, 2, 0, 2);
    solid_box(12, 12, 4, 5, 3, 4);
    const int nx = static_cast<int>(dims.nx), ny = static_cast<int>(dims.ny), nz = static_cast<int>(dims.nz);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const std::uint64_t i = g.index(x, y, z);
                bool touches = false;
                // Looks at all 26 neighbours, body diagonals included, and does not wrap around
                // the grid. Cells that have only a diagonal contact get a record too, although
                // none of their links ends in the body.
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int a = x + dx, b = y + dy, c = z + dz;
                            if (a < 0 || b < 0 || c < 0 || a >= nx || b >= ny || c >= nz) continue;
                            touches = touches || g.mask[g.index(a, b, c)] == 1;
                        }
                if (g.mask[i] != 0 || !touches) continue;
                g.mask[i] = 2 + g.records++;
                for (std::uint32_t w = 0; w < 7; ++w) {
                    std::uint32_t word = 0;
                    // Spreads the distances over the byte range. The first record starts at byte
                    // 21, since its number has already been advanced, and goes on with 58, 95 and
                    // 132. These stand for 0.08, 0.23, 0.37 and 0.52, so both sides of a half
                    // occur within one word.
                    for (std::uint32_t k = 0; k < 4; ++k) word |= ((37u * (4u * w + k) + 20u + g.records) % 256u) << (8u * k);
                    g.links.push_back(word);
                }
                g.normals.push_back(normal_word({0.0f, 1.0f, 0.0f}, 0.0f));
            }
    D3q19Populations start = d3q19_equilibrium(1.01f, {0.04f, 0.01f, -0.01f});
    // The start is not an equilibrium, so cells change from the first step on and the treatments
    // of the various kinds become visible.
    for (std::size_t q = 0; q < 19; ++q) start[q] += (q % 3 == 0 ? 0.002f : -0.001f);
    const PackedField field = *pack_macro_field(0.04f, 0.01f, -0.01f, 1.01f);
    // Stays valid although further pipelines are looked up below, because the cache does not move
    // its entries.
    const gpu::ComputePipeline& generic = pipeline("lean_rest");
    const gpu::ComputePipeline links = pipeline_with(device(), module(), "lean_rest", "LN_REST_LINKS");
    // Expects a list that already says which links end on the wall, where the pipeline above tests
    // the mask itself. Both must come to the same result.
    const gpu::ComputePipeline known_links =
        pipeline_with(device(), module(), "lean_rest", {{"LN_REST_LINKS", 1.0}, {"LN_LINK_BITS", 1.0}});
    // One constant with two values: 1 for plain cells of the floor row and 2 for those of the
    // symmetry plane.
    const gpu::ComputePipeline floor_row = pipeline_with(device(), module(), "lean_rest", "LN_REST_PLAIN", 1.0);
    const gpu::ComputePipeline symmetry_plane = pipeline_with(device(), module(), "lean_rest", "LN_REST_PLAIN", 2.0);
    struct Case {
        std::uint32_t floor_field;
        bool symmetry;
        bool closed;
    };
    for (const Case c : {Case{3, true, false}, Case{2, true, false}, Case{1, true, false}, Case{0, true, false},
                         Case{1, false, false}, Case{2, false, false}, Case{2, true, true}, Case{3, false, true}}) {
        SCOPED_TRACE(fmt::format("floor field {}, symmetry {}, closed {}", c.floor_field, c.symmetry, c.closed));
        const bool floor = c.floor_field != 0;
        const RestLists lists = split_rest_lists(dims, g.mask, std::nullopt, {true, c.symmetry, floor, true});
        const FastLeanRestSplit split = split_fast_lean_rest(dims, g.mask, lists);
        // Checks the split before it is used. An empty kind where cells are expected would let the
        // comparison pass without running that kind's pipeline.
        ASSERT_EQ(split.floor.empty(), !floor);
        ASSERT_EQ(split.symmetry.empty(), !c.symmetry);
        ASSERT_FALSE(split.linked.empty());
        ASSERT_EQ(split.border, lists.border_rest);
        ASSERT_FALSE(split.edge.empty());
        const std::uint32_t mode = ModelMode::output_step | ModelMode::field_step |
                                   (c.floor_field << ModelMode::floor_shift) | (c.symmetry ? ModelMode::symmetry : 0u) |
                                   (c.closed ? ModelMode::closed_tunnel : 0u);
        enum class Run { whole, by_kind, known_links };
        // Runs the same four steps in one of three ways: one generic rest pass, the pipelines by
        // kind, or by kind with the link bits in the list. Each call starts from new buffers.
        const auto run = [&](Run how) {
            const bool by_kind = how != Run::whole;
            FamilyBuffers b = make_buffers(g, uniform_codes(g.cells(), start, 0), field, true);
            // Split runs snapshot the cells of split.snapped, the whole run those of the full rest
            // list. The buffer has to be set before lean_groups binds it.
            b.rest_list = buffer_of(counted(by_kind ? split.snapped : lists.rest));
            b.rest_count = static_cast<std::uint32_t>(lists.rest.size());
            b.border_rest_list = buffer_of(counted(lists.border_rest));
            b.border_rest_count = static_cast<std::uint32_t>(lists.border_rest.size());
            for (std::uint32_t p = 0; p < 2; ++p) set_config(b, family_config(dims, p, mode, 0.53f, 0.05f, 4.0f));
            const LeanGroups groups = lean_groups(b, generic);
            // Builds the groups of both parities for one list, each with the configuration of its
            // parity. The list buffer is the same for the two.
            const auto pair = [&](const gpu::ComputePipeline& pipe, const std::vector<std::uint32_t>& list) {
                const gpu::Buffer buffer = buffer_of(counted(list));
                return std::array<gpu::BindGroup, 2>{rebuild_model_bindings(device(), lean_inputs(b, 0), pipe, buffer)[0],
                                                     rebuild_model_bindings(device(), lean_inputs(b, 1), pipe, buffer)[1]};
            };
            const bool known = how == Run::known_links;
            const gpu::Buffer link_list =
                buffer_of(known ? link_rest_entries(dims, g.mask, split.linked, c.symmetry) : counted(split.linked));
            const auto link_groups =
                std::array<gpu::BindGroup, 2>{rebuild_model_bindings(device(), lean_inputs(b, 0), links, link_list)[0],
                                              rebuild_model_bindings(device(), lean_inputs(b, 1), links, link_list)[1]};
            const auto floor_groups = pair(floor_row, split.floor);
            const auto symmetry_groups = pair(symmetry_plane, split.symmetry);
            const auto edge_groups = pair(generic, split.edge);
            const auto border_groups = pair(generic, split.border);
            const auto items = [](const std::vector<std::uint32_t>& list) { return static_cast<std::uint32_t>(list.size()); };
            submit_steps(0, 4, [&](gpu::CommandEncoder& e, std::uint32_t p) {
                // The whole run takes the ordinary step and leaves the lambda here, so the passes
                // below belong to the split runs alone.
                if (!by_kind) return encode_lean_step(e, g, b, groups, p, generic);
                // The same sequence as the ordinary step, with the single rest pass replaced by
                // one pass per kind: links, floor, symmetry plane, edge. Border and bulk follow as
                // before. Kinds that do not occur in a case are not recorded.
                encode_model_pass(e, pipeline("lean_snap"), groups.snap[p], items(split.snapped));
                encode_model_pass(e, known ? known_links : links, link_groups[p], items(split.linked));
                if (!split.floor.empty()) encode_model_pass(e, floor_row, floor_groups[p], items(split.floor));
                if (!split.symmetry.empty())
                    encode_model_pass(e, symmetry_plane, symmetry_groups[p], items(split.symmetry));
                encode_model_pass(e, generic, edge_groups[p], items(split.edge));
                encode_model_pass(e, generic, border_groups[p], items(split.border));
                encode_model_pass(e, pipeline("lean_bulk"), groups.bulk[p], static_cast<std::uint32_t>(g.cells()));
            });
            LeanCubeResult r{read_as<std::array<float, 4>>(b.impulse), {}};
            for (int k = 0; k < 3; ++k) {
                const auto part = read_codes(b.storage.buffers[k]);
                r.codes.insert(r.codes.end(), part.begin(), part.end());
            }
            return r;
        };
        // Computed once for each case and used as the reference for both split runs.
        const LeanCubeResult whole = run(Run::whole);
        for (const Run how : {Run::by_kind, Run::known_links}) {
            SCOPED_TRACE(how == Run::by_kind ? "link tests in the kernel" : "link bits in the list");
            const LeanCubeResult by_kind = run(how);
            ASSERT_EQ(whole.codes.size(), by_kind.codes.size());
            for (std::size_t k = 0; k < whole.codes.size(); ++k)
                ASSERT_EQ(by_kind.codes[k], whole.codes[k]) << "code " << k;
            for (std::size_t i = 0; i < whole.impulse.size(); ++i)
                for (int k = 0; k < 4; ++k) ASSERT_EQ(by_kind.impulse[i][k], whole.impulse[i][k]) << "cell " << i;
        }
    }
}

// Covers the tests named after this fixture. The cube tests derive from it but form their own
// suite, which is instantiated at the end of their tests.
KESTRUM_INSTANTIATE_PRECISIONS(FamilyRunGpu);
// The Mid base wall pass on the cube: the flow pushes the upstream face, a moving-part table full of NaN
// is not read while LEAN_MOVING is false, and with it a part over the upstream layer drives its links.
TEST_P(LeanCubeGpu, MidBaseWallPassDragAndMovingParts) {
    const float inflow = 0.05f;
    const D3q19Populations eq = d3q19_equilibrium(1.0f, {inflow, 0.0f, 0.0f});
    // One Mid base step around the cube that returns the impulses. The table is always bound, and
    // the flag decides whether the wall pass is the variant that reads it.
    const auto run_mid = [&](const std::vector<float>& table, bool moving) {
        FamilyBuffers b = make_buffers(grid, uniform_codes(grid.cells(), eq, 0), *pack_macro_field(inflow, 0.0f, 0.0f, 1.0f));
        b.lean_moving = buffer_of(table, gpu::BufferUsage::UNIFORM);
        MidGroups groups = mid_groups(b);
        if (moving) {
            const gpu::ComputePipeline wall = moving_pipeline(device(), module(), "mid_base_wall");
            // Only the wall groups are renewed, because only this pipeline changes. The groups of
            // the ordinary wall pipeline would not fit the other layout.
            groups.wall = pair_of(wall, kMidBaseWallBindings, [&](std::uint32_t p) { return mid_set(b, p); });
            shared_wall_ = wall;
        }
        set_config(b, family_config(grid.dims, 0, ModelMode::mid | ModelMode::output_step, 0.55f, inflow, 4.0f));
        submit_steps(0, 1, [&](gpu::CommandEncoder& e, std::uint32_t p) {
            const std::uint32_t columns = grid.dims.nx * grid.dims.nz;
            // The snapshot belongs to this step, since no earlier one has stored posts for the
            // wall pass to use.
            encode_model_pass(e, pipeline("mid_base_snap"), groups.snap[p], b.wall_count + columns);
            encode_model_pass(e, pipeline("mid_base_border"), groups.border[p], b.border_count);
            encode_model_pass(e, pipeline("mid_base_rest"), groups.rest[p], std::max<std::uint32_t>(b.rest_count, 1));
            encode_model_pass(e, pipeline("mid_base_bulk"), groups.bulk[p], static_cast<std::uint32_t>(grid.cells()));
            // The choice of pipeline has to match the groups prepared above, so both depend on the
            // same flag.
            encode_model_pass(e, moving ? shared_wall_ : pipeline("mid_base_wall"), groups.wall[p], b.wall_count + columns);
        });
        return read_as<std::array<float, 4>>(b.impulse);
    };
    const std::vector<float> zero(33 * 4, 0.0f);
    const auto plain = run_mid(zero, false);
    const std::uint64_t c = grid.index(3, 4, 4);
    EXPECT_GT(plain[c][0], 0.0f);
    // The relaxation time at the wall may be raised but must not fall below the molecular one of
    // 0.55.
    EXPECT_GE(plain[c][3], 0.55f);
    std::vector<float> nan_table(33 * 4, NAN);
    nan_table[0] = 1.0f;
    const auto with_nan = run_mid(nan_table, false);
    for (std::uint64_t i = 0; i < grid.cells(); ++i)
        for (int k = 0; k < 4; ++k) ASSERT_EQ(with_nan[i][k], plain[i][k]) << i;
    std::vector<float> part(33 * 4, 0.0f);
    part[0] = 1.0f;
    const std::array<std::array<float, 4>, 8> rows{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {2.5f, 2.5f, 2.5f, 0},
                                                     {3.5f, 6.5f, 6.5f, 0}, {0, 0, 0, 0}, {0, 0, 0, 0.02f}, {0, 0, 0, 0}}};
    for (std::size_t r = 0; r < rows.size(); ++r)
        std::copy(rows[r].begin(), rows[r].end(), part.begin() + 4 * (1 + static_cast<std::ptrdiff_t>(r)));
    const auto moved = run_mid(part, true);
    // Link 8 gains 6 w_8 (e_8 . v) = -1/300 before the wall-cell correction: the exchange moves in -y.
    EXPECT_LT(moved[c][1] - plain[c][1], -1e-3f);
    const std::uint64_t behind = grid.index(6, 4, 4);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(moved[behind][k], plain[behind][k]);
}

// Placed after the Mid base wall test, the last one written for this fixture.
KESTRUM_INSTANTIATE_PRECISIONS(LeanCubeGpu);

// ---- the pass encoder --------------------------------------------------------------------------------

constexpr std::string_view kCountItems = R"(
@group(0) @binding(0) var<storage, read_write> counts: array<atomic<u32>>;
@group(0) @binding(1) var<uniform> limit: vec4u;

@compute @workgroup_size(64)
fn count_items(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let i = gid.x + gid.y * nwg.x * 64u;
    if (i >= limit.x) {
        atomicAdd(&counts[limit.x], 1u);
        return;
    }
    atomicAdd(&counts[i], 1u);
}
)";

// Needs neither the model's shader nor a precision, so it uses the plain device fixture and a
// small shader of its own.
class ModelPassEncoderGpu : public GpuTest {};

// Each invocation adds one to the counter of its item, and those beyond the last item add to one
// extra counter. The test can thereby tell apart an item that was missed, an item that ran twice
// and a wrong number of workgroups.
TEST_F(ModelPassEncoderGpu, EveryItemRunsOnceAndZeroItemsStillRunOneGroup) {
    const gpu::ShaderModule module = gpu.device.create_shader_module({"count items", std::string(kCountItems)});
    gpu::ComputePipelineDescriptor descriptor;
    descriptor.label = "count_items";
    descriptor.module = module;
    descriptor.entry_point = "count_items";
    const gpu::ComputePipeline pipeline = gpu.device.create_compute_pipeline(descriptor);
    // Items and the invocations past them: one group of 64, and two rows of 65535 groups.
    for (const auto& [items, beyond] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {0u, 64u}, {65535u * 64u + 1u, 2u * 65535u * 64u - (65535u * 64u + 1u)}}) {
        // One counter per item and one more at index `items` for the surplus. In the second case
        // that makes 4,194,242 counters.
        const gpu::Buffer counts = make_buffer(gpu.device, 4ull * (items + 1),
                                               gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC |
                                                   gpu::BufferUsage::COPY_DST);
        gpu::CommandEncoder clear = gpu.device.create_command_encoder();
        clear.clear_buffer(counts, 0, counts.size());
        gpu.queue.submit(clear.finish());
        // The shader compares with the first number; the other three fill up the 16 bytes of the
        // vector.
        const std::array<std::uint32_t, 4> limit{items, 0, 0, 0};
        const gpu::Buffer uniform = make_buffer(gpu.device, 16, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST);
        gpu.queue.write_buffer(uniform, 0, std::span<const std::uint32_t>(limit));
        const gpu::BindGroup group =
            create_model_bind_group(gpu.device, pipeline, std::vector<ModelBindingEntry>{{0, counts}, {1, uniform}});
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
        // 65535 workgroups are the usual WebGPU limit for one dimension. 65535 * 64 + 1 items need
        // one group more, so the encoder has to open a second row. The shader computes its index
        // from the row and the number of groups in it, which must fit together without gaps or
        // overlaps.
        encode_model_pass(encoder, pipeline, group, items);
        gpu.queue.submit(encoder.finish());
        const std::vector<std::uint32_t> got = read_words(gpu.device, counts);
        // Each counter before the last must be exactly 1. A sum would not do, since a missed item
        // and a doubled one would cancel out.
        EXPECT_EQ(std::count(got.begin(), got.begin() + items, 1u), static_cast<std::ptrdiff_t>(items));
        // For no items the single group gives 64 surplus invocations. In the large case two full
        // rows make 8,388,480 invocations, of which 4,194,241 are items and 4,194,239 are surplus.
        EXPECT_EQ(got[items], beyond) << items;
    }
}


}  // namespace
}  // namespace kestrum::test
