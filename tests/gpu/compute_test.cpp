/*
 * Runs small WGSL kernels on a test device and compares what they leave in storage buffers with
 * values worked out on the host. A typical test builds a pipeline, takes bind group layout 0 from
 * it, binds buffers, dispatches through the fixture's run() and copies the words back with
 * read_words, which is also where the host waits for the work. Tests of refused input put the call
 * between push_error_scope and pop_error_scope, then look for a telling piece of the message and
 * often for an invalid object. Pushes and pops must pair up, because each pop takes the scope
 * pushed last.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "gpu_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

namespace BufferUsage = gpu::BufferUsage;
using gpu::ErrorFilter;

// The arrayLength guard matters when the element count does not fill the last workgroup. For 1000
// elements 16 groups start 1024 invocations, and the last 24 fall outside src and write nothing.
constexpr const char* affine_kernel = R"(
@group(0) @binding(0) var<storage, read> src: array<u32>;
@group(0) @binding(1) var<storage, read_write> dst: array<u32>;

@compute @workgroup_size(64)
fn affine(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x < arrayLength(&src)) {
        dst[id.x] = src[id.x] * 3u + 1u;
    }
}
)";

// Reads and writes the same word, so the final value counts the dispatches that saw each other's
// results.
constexpr const char* add_one_kernel = R"(
@group(0) @binding(0) var<storage, read_write> data: array<u32>;

@compute @workgroup_size(64)
fn add_one(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x < arrayLength(&data)) {
        data[id.x] = data[id.x] + 1u;
    }
}
)";

// Fixture that shortens the steps shared by the tests: making a pipeline from source, submitting
// dispatches and allocating storage.
class ComputeTest : public GpuTest {
protected:
    // Leaves the descriptor's layout unset, so the bind group layout is derived from the shader
    // and callers fetch it with get_bind_group_layout. The entry point name also serves as label
    // of the module and the pipeline, which makes it show up in error messages. Errors are not
    // checked here; a test that expects one opens its scope before the call.
    gpu::ComputePipeline pipeline(const char* source, const char* entry, std::vector<gpu::ConstantEntry> constants = {},
                                  std::optional<gpu::PipelineCache> cache = std::nullopt) {
        auto module = gpu.device.create_shader_module({entry, source});
        gpu::ComputePipelineDescriptor d;
        d.label = entry;
        d.module = module;
        d.entry_point = entry;
        d.constants = std::move(constants);
        d.cache = std::move(cache);
        return gpu.device.create_compute_pipeline(d);
    }

    // Records all repeats into one compute pass and one submission, so `times` exercises the
    // ordering between dispatches inside a pass. It returns without waiting for the device; a
    // later read_words does that.
    void run(const gpu::ComputePipeline& p, const gpu::BindGroup& group, uint32_t groups, int times = 1) {
        auto encoder = gpu.device.create_command_encoder();
        auto pass = encoder.begin_compute_pass({"test pass"});
        pass.set_pipeline(p);
        pass.set_bind_group(0, group);
        for (int i = 0; i < times; ++i) pass.dispatch_workgroups(groups);
        pass.end();
        gpu.queue.submit(encoder.finish());
    }

    // COPY_DST lets write_words fill the buffer and COPY_SRC lets read_words copy it out, since a
    // storage buffer is not mapped directly here.
    gpu::Buffer storage(uint64_t bytes) {
        return make_buffer(gpu.device, bytes, BufferUsage::STORAGE | BufferUsage::COPY_SRC | BufferUsage::COPY_DST);
    }
};

TEST_F(ComputeTest, BufferRoundTripThroughAKernelMatchesTheCpu) {
    gpu.device.push_error_scope(ErrorFilter::Validation);
    auto p = pipeline(affine_kernel, "affine");
    const uint32_t n = 1000;  // not a multiple of the workgroup size
    auto src = storage(n * 4);
    auto dst = storage(n * 4);
    std::vector<uint32_t> input(n);
    // Distinct values make a shifted or swapped element visible. The largest result, 999 * 7919 *
    // 3 + 1 = 23733244, stays well inside 32 bits.
    for (uint32_t i = 0; i < n; ++i) input[i] = i * 7919u;
    write_words(gpu.queue, src, input);
    auto group = gpu.device.create_bind_group(
        {"affine", p.get_bind_group_layout(0), {gpu::buffer_entry(0, src), gpu::buffer_entry(1, dst)}});
    // Rounds up to whole workgroups: (1000 + 63) / 64 = 16, while plain division would give 15 and
    // leave the last 40 elements untouched.
    run(p, group, (n + 63) / 64);
    auto result = read_words(gpu.device, dst);
    // Popped before the values are compared, so a validation error is shown with its own message
    // and not as a list of wrong words.
    auto error = gpu.device.pop_error_scope();
    ASSERT_FALSE(error.has_value()) << error->message;
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(result[i], input[i] * 3u + 1u) << i;
}

TEST_F(ComputeTest, DerivedLayoutRejectsAMissingBindingAndAcceptsACorrectGroup) {
    auto p = pipeline(affine_kernel, "affine");
    auto layout = p.get_bind_group_layout(0);
    // The kernel declares bindings 0 and 1, and the derived layout must hold both.
    ASSERT_EQ(layout.entries().size(), 2u);
    auto a = storage(64), b = storage(64);

    gpu.device.push_error_scope(ErrorFilter::Validation);
    // Only binding 0 is supplied. The call still returns an object, which is marked invalid, and
    // the reason goes to the scope.
    auto missing = gpu.device.create_bind_group({"missing", layout, {gpu::buffer_entry(0, a)}});
    auto error = gpu.device.pop_error_scope();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message.find("missing binding 1"), std::string::npos) << error->message;
    EXPECT_FALSE(missing.valid());

    // A fresh scope for the complete group, built from the same layout, shows that the refusal
    // above came from the entries and left the layout usable.
    gpu.device.push_error_scope(ErrorFilter::Validation);
    auto good = gpu.device.create_bind_group({"good", layout, {gpu::buffer_entry(0, a), gpu::buffer_entry(1, b)}});
    EXPECT_FALSE(gpu.device.pop_error_scope().has_value());
    EXPECT_TRUE(good.valid());
}

TEST_F(ComputeTest, BindGroupsAreCheckedAgainstTheirLayout) {
    auto p = pipeline(affine_kernel, "affine");
    auto layout = p.get_bind_group_layout(0);
    auto a = storage(64), b = storage(64);
    auto uniform_only = make_buffer(gpu.device, 64, BufferUsage::UNIFORM);
    // Six bytes make one and a half words. The buffer is created before the loop opens its scopes,
    // so the error caught there concerns the binding.
    auto odd_sized = storage(6);
    // Pairs a set of entries with a fragment that the resulting error message must contain.
    struct Case {
        const char* name;
        std::vector<gpu::BindGroupEntry> entries;
        const char* expected;
    };
    // Each set departs from the layout in one way, so the expected fragment names the rule that
    // was broken. The range case asks for 128 bytes from offset 0 of a 64-byte buffer.
    const Case cases[] = {
        {"extra binding", {gpu::buffer_entry(0, a), gpu::buffer_entry(1, b), gpu::buffer_entry(5, b)}, "extra binding 5"},
        {"wrong usage", {gpu::buffer_entry(0, uniform_only), gpu::buffer_entry(1, b)}, "STORAGE"},
        {"given twice", {gpu::buffer_entry(0, a), gpu::buffer_entry(0, a), gpu::buffer_entry(1, b)}, "twice"},
        {"range past the end", {gpu::BindGroupEntry{0, gpu::BufferBinding{a, 0, 128}}, gpu::buffer_entry(1, b)},
         "do not fit"},
        {"storage size not a multiple of 4", {gpu::buffer_entry(0, odd_sized), gpu::buffer_entry(1, b)},
         "multiple of 4"},
    };
    for (const auto& c : cases) {
        // One scope per case keeps an error from being credited to the next case.
        gpu.device.push_error_scope(ErrorFilter::Validation);
        gpu.device.create_bind_group({c.name, layout, c.entries});
        auto error = gpu.device.pop_error_scope();
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_NE(error->message.find(c.expected), std::string::npos) << c.name << ": " << error->message;
    }
}

// The minimum size is derived from the shader's types: Block holds two vec4<f32> of 16 bytes each,
// which makes 32.
TEST_F(ComputeTest, ABufferSmallerThanTheShaderNeedsIsRejected) {
    const char* source = R"(
struct Block { a: vec4<f32>, b: vec4<f32> }
@group(0) @binding(0) var<uniform> block: Block;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(1)
fn read_block() { out[0] = block.a.x + block.b.w; }
)";
    auto p = pipeline(source, "read_block");
    // Sixteen bytes would hold block.a but not block.b, which the kernel also reads.
    auto small = make_buffer(gpu.device, 16, BufferUsage::UNIFORM);
    auto out = storage(16);
    gpu.device.push_error_scope(ErrorFilter::Validation);
    // The size is checked when the group is created, so no dispatch is needed to provoke the
    // error.
    gpu.device.create_bind_group({"small", p.get_bind_group_layout(0), {gpu::buffer_entry(0, small), gpu::buffer_entry(1, out)}});
    auto error = gpu.device.pop_error_scope();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message.find("less than the minimum of 32 bytes"), std::string::npos) << error->message;
}

TEST_F(ComputeTest, EveryDispatchSeesTheWritesOfTheOnesBefore) {
    auto p = pipeline(add_one_kernel, "add_one");
    const uint32_t n = 4096;
    auto data = storage(n * 4);
    auto group = gpu.device.create_bind_group({"data", p.get_bind_group_layout(0), {gpu::buffer_entry(0, data)}});
    // 4096 / 64 = 64 groups touch each word once per dispatch, so 25 dispatches in one pass add
    // 25. The test records no barrier of its own; a dispatch working on stale words would leave a
    // smaller count.
    run(p, group, n / 64, 25);
    auto encoder = gpu.device.create_command_encoder();  // a second submission continues from the first
    auto pass = encoder.begin_compute_pass();
    pass.set_pipeline(p);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(n / 64);
    pass.end();
    gpu.queue.submit(encoder.finish());
    // 25 from the first submission plus 1 from the second. The buffer is never filled by the test,
    // so the result also relies on new buffers starting at zero.
    EXPECT_EQ(read_words(gpu.device, data), std::vector<uint32_t>(n, 26u));
}

TEST_F(ComputeTest, OneBufferMayBeBoundAtTwoBindings) {
    auto p = pipeline(affine_kernel, "affine");
    // 256 bytes are 64 words, exactly one workgroup of the kernel.
    auto data = storage(256);
    write_words(gpu.queue, data, std::vector<uint32_t>(64, 5u));
    // The scope spans both the group's creation and the run, so an objection to the shared buffer
    // at either point would be caught.
    gpu.device.push_error_scope(ErrorFilter::Validation);
    auto group = gpu.device.create_bind_group(
        {"aliased", p.get_bind_group_layout(0), {gpu::buffer_entry(0, data), gpu::buffer_entry(1, data)}});
    run(p, group, 1);
    EXPECT_FALSE(gpu.device.pop_error_scope().has_value());
    // Each invocation reads and writes only its own index, so sharing the buffer causes no race,
    // and every word becomes 5 * 3 + 1 = 16.
    EXPECT_EQ(read_words(gpu.device, data), std::vector<uint32_t>(64, 16u));
}

// Covers the four override types used here. `offset` has no default, so a pipeline that omits it
// must fail, while `count` has the explicit id 7 and can be set under the key "7". Every value is
// written as f32 so that one float comparison covers them all.
constexpr const char* override_kernel = R"(
override scale: f32 = 1.0;
override offset: i32;
override flag: bool = false;
@id(7) override count: u32 = 3u;
@group(0) @binding(0) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(1)
fn constants() {
    out[0] = scale;
    out[1] = f32(offset);
    out[2] = select(0.0, 1.0, flag);
    out[3] = f32(count);
}
)";

// Reinterprets the bits and does not convert numbers: the word 0x3f800000 becomes 1.0f. Both
// element types are 4 bytes wide, so the sizes match.
std::vector<float> as_floats(const std::vector<uint32_t>& words) {
    std::vector<float> out(words.size());
    std::memcpy(out.data(), words.data(), words.size() * 4);
    return out;
}

TEST_F(ComputeTest, OverrideConstantsBecomeSpecialisationConstants) {
    gpu.device.push_error_scope(ErrorFilter::Validation);
    // Constants are passed as plain numbers and take the type of their override: -3 becomes an
    // i32, 1 the bool true and 9 a u32.
    auto p = pipeline(override_kernel, "constants", {{"scale", 2.5}, {"offset", -3}, {"flag", 1}, {"7", 9}});
    auto out = storage(16);
    run(p, gpu.device.create_bind_group({"out", p.get_bind_group_layout(0), {gpu::buffer_entry(0, out)}}), 1);
    EXPECT_EQ(as_floats(read_words(gpu.device, out)), (std::vector<float>{2.5f, -3.0f, 1.0f, 9.0f}));

    // Gives only the override that lacks a default, so the other three must fall back to 1.0,
    // false and 3.
    auto defaults = pipeline(override_kernel, "constants", {{"offset", 4}});
    // Writes into the same buffer as before. All four expected values differ from the first run,
    // so leftovers cannot pass for results.
    run(defaults, gpu.device.create_bind_group({"out", defaults.get_bind_group_layout(0), {gpu::buffer_entry(0, out)}}),
        1);
    EXPECT_EQ(as_floats(read_words(gpu.device, out)), (std::vector<float>{1.0f, 4.0f, 0.0f, 3.0f}));
    auto error = gpu.device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
}

TEST_F(ComputeTest, AnyOverrideOfTheModuleMaySetAndComputedDefaultsFollowTheirInputs) {
    // `half` is computed from `base`, so its default has to be evaluated after `base` receives its
    // final value. `elsewhere` is used by `other` alone.
    const char* source = R"(
override base: u32 = 8u;
override half = base / 2u;
override elsewhere: f32 = 1.0;
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(1)
fn halves() { out[0] = half; out[1] = base; }
@compute @workgroup_size(1)
fn other() { out[0] = u32(elsewhere); }
)";
    // `expected` lists half first and base second, in the order `halves` stores them.
    struct Case {
        std::vector<gpu::ConstantEntry> constants;
        std::vector<uint32_t> expected;
    };
    // Setting base to 20 moves half to 20 / 2 = 10, but an explicit half of 3 replaces the
    // expression and leaves base at 20.
    const Case cases[] = {
        {{}, {4, 8}},
        {{{"base", 20}}, {10, 20}},
        {{{"base", 20}, {"half", 3}}, {3, 20}},
        {{{"elsewhere", 2.0}}, {4, 8}},  // declared by the module, read only by another entry point
    };
    for (const auto& c : cases) {
        gpu.device.push_error_scope(ErrorFilter::Validation);
        auto p = pipeline(source, "halves", c.constants);
        // A new two-word buffer per case keeps one case's output from standing in for another's.
        auto out = storage(8);
        run(p, gpu.device.create_bind_group({"out", p.get_bind_group_layout(0), {gpu::buffer_entry(0, out)}}), 1);
        auto error = gpu.device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        EXPECT_EQ(read_words(gpu.device, out), c.expected);
    }
}

TEST_F(ComputeTest, BadOverrideValuesAreValidationErrors) {
    struct Case {
        const char* name;
        std::vector<gpu::ConstantEntry> constants;
        const char* expected;
    };
    // The unknown-key and negative cases also give `offset` a legal value; otherwise its missing
    // default would be a second reason to fail.
    const Case cases[] = {
        {"no value for an override without default", {}, "no default"},
        {"unknown key", {{"offset", 1}, {"nope", 1}}, "no override \"nope\""},
        {"fraction for i32", {{"offset", 1.5}}, "valid i32"},
        {"negative u32", {{"offset", 1}, {"count", -1}}, "valid u32"},
    };
    for (const auto& c : cases) {
        gpu.device.push_error_scope(ErrorFilter::Validation);
        // The error must surface while the pipeline is created, as nothing is dispatched in this
        // test.
        auto p = pipeline(override_kernel, "constants", c.constants);
        auto error = gpu.device.pop_error_scope();
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_NE(error->message.find(c.expected), std::string::npos) << c.name << ": " << error->message;
        EXPECT_FALSE(p.valid());
    }
}

TEST_F(ComputeTest, WorkgroupMemoryStartsAtZero) {
    // `dirty` leaves non-zero words in workgroup memory and `clean` reads that memory without
    // writing it first. The barrier in `dirty` is needed because each invocation reads the slot of
    // another one: invocation 0 reads slot 63, which holds 0xdeadbeef + 63.
    const char* source = R"(
var<workgroup> scratch: array<u32, 64>;
@group(0) @binding(0) var<storage, read_write> out: array<u32>;

@compute @workgroup_size(64)
fn dirty(@builtin(local_invocation_index) i: u32, @builtin(workgroup_id) g: vec3<u32>) {
    scratch[i] = 0xdeadbeefu + i;
    workgroupBarrier();
    out[g.x * 64u + i] = scratch[63u - i];
}

@compute @workgroup_size(64)
fn clean(@builtin(local_invocation_index) i: u32, @builtin(workgroup_id) g: vec3<u32>) {
    out[g.x * 64u + i] = scratch[i];
}
)";
    auto dirty = pipeline(source, "dirty");
    auto clean = pipeline(source, "clean");
    const uint32_t groups = 16;
    // Each group writes 64 words, or 256 bytes, at g.x * 64, so 16 groups fill 4096 bytes without
    // overlap.
    auto a = storage(groups * 256), b = storage(groups * 256);
    // Runs first, so that memory it used may be handed to the workgroups of `clean`.
    run(dirty, gpu.device.create_bind_group({"a", dirty.get_bind_group_layout(0), {gpu::buffer_entry(0, a)}}), groups);
    // Filling b with 7 proves that the zeros were written by the kernel; a dispatch that did
    // nothing would leave sevens.
    write_words(gpu.queue, b, std::vector<uint32_t>(groups * 64, 7u));
    run(clean, gpu.device.create_bind_group({"b", clean.get_bind_group_layout(0), {gpu::buffer_entry(0, b)}}), groups);
    EXPECT_EQ(read_words(gpu.device, b), std::vector<uint32_t>(groups * 64, 0u));
}

TEST_F(ComputeTest, ShaderCompileErrorsGoToTheValidationScope) {
    gpu.device.push_error_scope(ErrorFilter::Validation);
    // The missing initialiser after `=` makes the source fail to parse. The module's label must
    // appear in the message so that the failing shader can be identified.
    auto module = gpu.device.create_shader_module({"broken", "@compute @workgroup_size(1) fn f() { let x: u32 = ; }"});
    auto error = gpu.device.pop_error_scope();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message.find("broken"), std::string::npos) << error->message;
    EXPECT_FALSE(module.valid());
    // The error is kept on the module as well, so it can still be read after the scope has been
    // popped.
    EXPECT_TRUE(module.compilation_error().has_value());

    gpu.device.push_error_scope(ErrorFilter::Validation);
    // Using an invalid module is itself a validation error and gives an invalid pipeline, so a
    // failure carries on through dependent objects.
    auto p = gpu.device.create_compute_pipeline({"from broken", std::nullopt, module, "f"});
    EXPECT_TRUE(gpu.device.pop_error_scope().has_value());
    EXPECT_FALSE(p.valid());
}

TEST_F(ComputeTest, PipelinesMadeTogetherWorkAndReportTheirErrorsHereInDescriptorOrder) {
    auto affine = gpu.device.create_shader_module({"affine", affine_kernel});
    auto constants = gpu.device.create_shader_module({"constants", override_kernel});
    // Good and bad descriptors alternate, which shows that one failure does not stop the ones
    // after it. The last one fails because it sets no value for `offset`. The labels of the
    // failing pair are what the messages are searched for.
    const std::vector<gpu::ComputePipelineDescriptor> descriptors = {
        {"affine", std::nullopt, affine, "affine"},
        {"no such entry", std::nullopt, affine, "missing"},
        {"constants", std::nullopt, constants, "constants", {{"scale", 2.5}, {"offset", -3}, {"flag", 1}, {"7", 9}}},
        {"no offset", std::nullopt, constants, "constants"},
    };
    std::vector<std::string> uncaptured;
    gpu.device.on_uncaptured_error([&](const gpu::Error& e) { uncaptured.push_back(e.message); });

    gpu.device.push_error_scope(ErrorFilter::Validation);
    const std::vector<gpu::ComputePipeline> made = gpu.device.create_compute_pipelines(descriptors);
    // Two descriptors fail but a scope yields a single error, the first. It must belong to the
    // second descriptor, whichever pipeline was finished first.
    const auto first = gpu.device.pop_error_scope();
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(first->message.find("\"no such entry\""), std::string::npos) << first->message;
    // Failed pipelines keep their place in the result, so made[i] always belongs to
    // descriptors[i].
    ASSERT_EQ(made.size(), 4u);
    EXPECT_TRUE(made[0].valid());
    EXPECT_FALSE(made[1].valid());
    EXPECT_TRUE(made[2].valid());
    EXPECT_FALSE(made[3].valid());
    EXPECT_EQ(made[2].label(), "constants");

    // The pipelines run as ones made one at a time.
    const std::vector<uint32_t> input = {0u, 1u, 7u, 1000u};
    // Four words need one group; the other 60 invocations are stopped by the kernel's length
    // check. The input 7 gives 7 * 3 + 1 = 22.
    auto src = storage(16);
    auto dst = storage(16);
    write_words(gpu.queue, src, input);
    run(made[0], gpu.device.create_bind_group({"affine", made[0].get_bind_group_layout(0),
                                              {gpu::buffer_entry(0, src), gpu::buffer_entry(1, dst)}}),
        1);
    EXPECT_EQ(read_words(gpu.device, dst), (std::vector<uint32_t>{1u, 4u, 22u, 3001u}));
    auto out = storage(16);
    run(made[2], gpu.device.create_bind_group({"out", made[2].get_bind_group_layout(0), {gpu::buffer_entry(0, out)}}),
        1);
    EXPECT_EQ(as_floats(read_words(gpu.device, out)), (std::vector<float>{2.5f, -3.0f, 1.0f, 9.0f}));

    // Outside a scope both errors reach the callback, the first descriptor's first.
    EXPECT_TRUE(uncaptured.empty());
    (void)gpu.device.create_compute_pipelines(descriptors);
    // Detaches the callback, which holds a reference to the local vector, before the collected
    // messages are checked.
    gpu.device.on_uncaptured_error(nullptr);
    ASSERT_EQ(uncaptured.size(), 2u);
    EXPECT_NE(uncaptured[0].find("\"no such entry\""), std::string::npos) << uncaptured[0];
    EXPECT_NE(uncaptured[1].find("\"no offset\""), std::string::npos) << uncaptured[1];
}

TEST_F(ComputeTest, DispatchesAboveTheLimitOrWithoutBindGroupsAreRefused) {
    auto p = pipeline(add_one_kernel, "add_one");
    auto data = storage(256);
    auto group = gpu.device.create_bind_group({"data", p.get_bind_group_layout(0), {gpu::buffer_entry(0, data)}});
    const uint32_t limit = gpu.device.limits().max_compute_workgroups_per_dimension;
    // The first round binds the group and exceeds the limit by one; the second dispatches a legal
    // single group with nothing bound. Each round therefore has one fault.
    for (bool bind : {true, false}) {
        gpu.device.push_error_scope(ErrorFilter::Validation);
        auto encoder = gpu.device.create_command_encoder();
        auto pass = encoder.begin_compute_pass();
        pass.set_pipeline(p);
        if (bind) pass.set_bind_group(0, group);
        pass.dispatch_workgroups(bind ? limit + 1 : 1);
        pass.end();
        // The scope stays open until the encoder is finished, so an error raised while recording
        // or while finishing lands in it. Nothing is submitted.
        auto commands = encoder.finish();
        auto error = gpu.device.pop_error_scope();
        ASSERT_TRUE(error.has_value()) << bind;
        EXPECT_NE(error->message.find(bind ? "above the limit" : "not set"), std::string::npos) << error->message;
    }
}

TEST_F(ComputeTest, ExplicitLayoutsAreCheckedAgainstTheShader) {
    auto module = gpu.device.create_shader_module({"affine", affine_kernel});
    // Binding 0 is fixed as read-only storage, matching `src`; only the type of binding 1 varies
    // between the two pipelines.
    auto make_layout = [&](gpu::BufferBindingType second) {
        auto group = gpu.device.create_bind_group_layout(
            {"explicit",
             {{0, gpu::ShaderStage::COMPUTE, gpu::BufferBindingLayout{gpu::BufferBindingType::ReadOnlyStorage}},
              {1, gpu::ShaderStage::COMPUTE, gpu::BufferBindingLayout{second}}}});
        return gpu.device.create_pipeline_layout({"explicit", {group}});
    };
    gpu.device.push_error_scope(ErrorFilter::Validation);
    // make_layout is called while the scope is open, so this check also covers the creation of the
    // explicit layouts.
    auto good = gpu.device.create_compute_pipeline({"good", make_layout(gpu::BufferBindingType::Storage), module, "affine"});
    EXPECT_FALSE(gpu.device.pop_error_scope().has_value());
    EXPECT_TRUE(good.valid());
    gpu.device.push_error_scope(ErrorFilter::Validation);
    // The kernel declares `dst` as read_write, which a read-only binding cannot satisfy.
    auto bad = gpu.device.create_compute_pipeline(
        {"bad", make_layout(gpu::BufferBindingType::ReadOnlyStorage), module, "affine"});
    EXPECT_TRUE(gpu.device.pop_error_scope().has_value());
    EXPECT_FALSE(bad.valid());
}

TEST_F(ComputeTest, PipelineCacheDataCarriesPipelinesToANewDevice) {
    // Starts with no data; the pipeline created next is given this cache, so data() has to be
    // called after it.
    auto cache = gpu.device.create_pipeline_cache({"first", {}});
    auto p = pipeline(affine_kernel, "affine", {}, cache);
    ASSERT_TRUE(p.valid());
    auto data = cache.data();
    ASSERT_TRUE(data.has_value());
    auto other = open_test_device({.label = "second"});
    ASSERT_TRUE(other.has_value());
    auto loaded = other->device.create_pipeline_cache({"loaded", *data});
    EXPECT_TRUE(loaded.loaded_from_data());
    other->device.push_error_scope(ErrorFilter::Validation);
    // The shader is compiled again on the second device, which leaves the cache bytes as the only
    // thing carried across.
    auto module = other->device.create_shader_module({"affine", affine_kernel});
    auto again = other->device.create_compute_pipeline({"affine", std::nullopt, module, "affine", {}, true, loaded});
    EXPECT_FALSE(other->device.pop_error_scope().has_value());
    EXPECT_TRUE(again.valid());
    // A cache of one device is refused by another.
    other->device.push_error_scope(ErrorFilter::Validation);
    // The module belongs to this device and the cache object to the first one, so the cache is the
    // sole foreign part. Its exported bytes were accepted above; the object itself is not.
    other->device.create_compute_pipeline({"foreign", std::nullopt, module, "affine", {}, true, cache});
    EXPECT_TRUE(other->device.pop_error_scope().has_value());
}

class PrecisionComputeTest : public GpuPrecisionTest {};

// The parameter tells whether the device has 16-bit floats. Without them the module must be
// invalid and report an error, with them neither, and the two comparisons cover both outcomes.
TEST_P(PrecisionComputeTest, F16ModulesNeedTheFeature) {
    const char* source = R"(
enable f16;
@group(0) @binding(0) var<storage, read_write> out: array<f16>;
@compute @workgroup_size(1)
fn halve() { out[0] = out[0] * 0.5h; }
)";
    gpu.device.push_error_scope(ErrorFilter::Validation);
    auto module = gpu.device.create_shader_module({"f16", source});
    auto error = gpu.device.pop_error_scope();
    EXPECT_EQ(module.valid(), GetParam());
    EXPECT_EQ(error.has_value(), !GetParam());
}

// A TEST_P runs only for the parameter values it is instantiated with.
KESTRUM_INSTANTIATE_PRECISIONS(PrecisionComputeTest);

}  // namespace
}  // namespace kestrum::test
