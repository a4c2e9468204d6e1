/*
 * Builds sets of compute pipelines on a GPU device and checks when a set is compiled and when the
 * stored one is handed out again, then runs the compiled REDUCE2 on known data. The cases tell the
 * two apart by standard output: a reused set prints one fixed line, a compile prints nothing. The
 * store holds one set under a key that leaves out the shader text. It outlives a case, so the
 * fixture empties it first, and the order of builds within a case matters.
 */
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/precise_tuning.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "precise/precise_pipeline_table.hpp"
#include "precise/shader_switches.hpp"
#include "shared/precise_pipeline_fixture.hpp"
#include "precise/precise_suite_fixture.hpp"
#include "support/gpu_test_device.hpp"
#include "support/scoped_env.hpp"
#include "support/tuning_reset.hpp"

namespace kestrum {
namespace {

class PrecisePipelineTableGpu : public test::PreciseDeviceSuite {
protected:
    void SetUp() override {
        PreciseDeviceSuite::SetUp();
        // A return inside the base SetUp does not end this one, so a missing device has to be
        // caught before device() dereferences gpu_.
        if (!gpu_) return;
        // A set left by an earlier case with the same key would be reused, and this case's first
        // build would print the reuse line.
        precise_pipeline_store().set(std::nullopt);
        layout_ = device().create_bind_group_layout(
            {"Precise base layout", {gpu::buffer_entry(0, gpu::ShaderStage::COMPUTE, gpu::BufferBindingType::Storage)}});
        pipeline_layout_ = device().create_pipeline_layout({"Precise base pipeline layout", {layout_}});
    }

    static const gpu::Device& device() { return gpu_->device; }

    PrecisePipelineInputs inputs(std::string_view text, bool ab, std::uint32_t levels) const {
        return {text, ab, {false, 1.0, levels}, pipeline_layout_, layout_};
    }

    // The build with what it printed to standard output.
    std::pair<std::expected<PrecisePipelineSet, std::string>, std::string> build(const PrecisePipelineInputs& in) {
        ::testing::internal::CaptureStdout();
        // The build has to finish before the capture is read. GoogleTest allows one capture of
        // standard output at a time, so calls to build cannot nest.
        auto set = precise_pipeline_table(device(), in);
        return {std::move(set), ::testing::internal::GetCapturedStdout()};
    }

    gpu::BindGroupLayout layout_;
    gpu::PipelineLayout pipeline_layout_;
    // As members these are in place before SetUp and last through the case, so values from the
    // caller's shell do not reach the builds.
    ScopedEnv fuse_{"KESTRUM_LR_FUSE", nullptr};
    ScopedEnv wgb_{"KESTRUM_WGB", nullptr};
};

constexpr std::string_view kReused = "Precise: pipelines of the previous run reused\n";

TEST_F(PrecisePipelineTableGpu, BuildsEveryDescribedPipelineAndReusesTheSet) {
    const std::string text(test::kPrecisePipelineFixtureText);
    auto [single, out] = build(inputs(text, true, 1));
    ASSERT_TRUE(single.has_value()) << single.error();
    EXPECT_EQ(out, "");
    EXPECT_EQ(single->table.size(), 17u);
    EXPECT_TRUE(single->reduce2.valid());
    EXPECT_EQ(single->reduce2.label(), "REDUCE2");
    EXPECT_EQ(single->table.at("initFlow").label(), "init_flow");
    // The table key names a variant, while the label may be shared and shorter, so lookups go by
    // key.
    EXPECT_EQ(single->table.at("stepAOWall").label(), "step");
    EXPECT_FALSE(single->table.contains("saveEE"));
    EXPECT_TRUE(single->layout == layout_);

    // Same key, same device: the stored set, even for a text that would not compile.
    auto [again, again_out] = build(inputs("this is not WGSL", true, 1));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again_out, kReused);
    // Equality tells the same pipeline from a second compile of the same text.
    EXPECT_TRUE(again->table.at("bulkE") == single->table.at("bulkE"));
    EXPECT_TRUE(again->reduce2 == single->reduce2);

    // Another variant compiles afresh and takes the store's place.
    auto [base, base_out] = build(inputs(text, false, 1));
    ASSERT_TRUE(base.has_value()) << base.error();
    EXPECT_EQ(base_out, "");
    EXPECT_FALSE(base->table.at("bulkE") == single->table.at("bulkE"));
    auto [base_again, base_again_out] = build(inputs(text, false, 1));
    EXPECT_EQ(base_again_out, kReused);
    auto [ab_again, ab_again_out] = build(inputs(text, true, 1));
    // The other variant displaced this one, so it compiles again: the store keeps the latest set,
    // not one per key.
    EXPECT_EQ(ab_again_out, "");

    // A changed override value compiles afresh as well.
    precise_tuning().hrr_sigma.store(0.9);
    // Text, variant and level count equal those of the build just before, so only hrr_sigma can
    // cause this compile.
    auto [tuned, tuned_out] = build(inputs(text, true, 1));
    ASSERT_TRUE(tuned.has_value()) << tuned.error();
    EXPECT_EQ(tuned_out, "");
}

TEST_F(PrecisePipelineTableGpu, TwoLevelsAndTheFusedBandPipelines) {
    const auto fused_text = append_band_step(std::string(test::kPrecisePipelineFixtureText));
    ASSERT_TRUE(fused_text.has_value()) << fused_text.error();
    ScopedEnv fuse("KESTRUM_LR_FUSE", "1");
    const auto started = std::chrono::steady_clock::now();
    auto [two, out] = build(inputs(*fused_text, true, 2));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(two.has_value()) << two.error();
    EXPECT_EQ(two->table.size(), 63u);
    EXPECT_EQ(two->table.at("fz7").label(), "bandStep");
    EXPECT_EQ(two->table.at("exD8").label(), "explodeD");
    // The time goes into the test report and is not asserted, since it depends on the machine and
    // driver.
    RecordProperty("build_seconds_63", std::to_string(seconds));
    // A different level count is another key.
    ScopedEnv plain("KESTRUM_LR_FUSE", nullptr);
    auto [one, one_out] = build(inputs(*fused_text, true, 1));
    ASSERT_TRUE(one.has_value()) << one.error();
    EXPECT_EQ(one_out, "");
    // The text still contains the band step, yet the table is back to 17 entries: functions
    // present in the text do not add pipelines by themselves.
    EXPECT_EQ(one->table.size(), 17u);
}

TEST_F(PrecisePipelineTableGpu, AFailedBuildIsNeverStoredForReuse) {
    // WGSL does not convert 1.5 to u32 implicitly, so this function makes the whole shader module
    // invalid although nothing calls it.
    const std::string broken = std::string(test::kPrecisePipelineFixtureText) + "fn broken()->u32{return 1.5;}\n";
    // Had the first failure been stored, the second attempt would find its key and print the reuse
    // line instead of failing again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto [set, out] = build(inputs(broken, true, 1));
        ASSERT_FALSE(set.has_value()) << "attempt " << attempt;
        EXPECT_TRUE(set.error().starts_with("Precise base shader: ")) << set.error();
        EXPECT_GT(set.error().size(), std::string_view("Precise base shader: ").size());
        EXPECT_EQ(out, "") << "attempt " << attempt;
    }
}

bool store_holds_a_set() {
    return precise_pipeline_store().with([](std::optional<StoredPrecisePipelines>& stored) {
        return stored.has_value();
    }).value_or(false);
}

TEST_F(PrecisePipelineTableGpu, ABuildOfAnotherKeyLetsTheStoredSetGoBeforeItCompiles) {
    const std::string text(test::kPrecisePipelineFixtureText);
    const std::string broken = text + "fn broken()->u32{return 1.5;}\n";
    ASSERT_TRUE(build(inputs(text, true, 1)).first.has_value());
    // Same key: the stored set serves, whatever the text.
    EXPECT_EQ(build(inputs(broken, true, 1)).second, kReused);
    EXPECT_TRUE(store_holds_a_set());
    // Another key fails to compile, and the set it would have replaced is gone all the same.
    ASSERT_FALSE(build(inputs(broken, false, 1)).first.has_value());
    EXPECT_FALSE(store_holds_a_set());
    // The failed build had emptied the store, so the first key compiles again, and its success
    // fills the store once more.
    EXPECT_EQ(build(inputs(text, true, 1)).second, "");
    EXPECT_TRUE(store_holds_a_set());
}

TEST_F(PrecisePipelineTableGpu, ReleasingTheStoredPipelinesMakesTheNextRunCompile) {
    const std::string text(test::kPrecisePipelineFixtureText);
    auto [first, first_out] = build(inputs(text, true, 1));
    ASSERT_TRUE(first.has_value()) << first.error();
    // This empties the store, but first keeps its own pipelines, so the comparison at the end is
    // between two live objects.
    release_stored_precise_pipelines();
    EXPECT_FALSE(store_holds_a_set());
    auto [second, second_out] = build(inputs(text, true, 1));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second_out, "");
    EXPECT_FALSE(second->table.at("bulkE") == first->table.at("bulkE"));
}

// REDUCE2 over a summary of (sum, maximum) pairs of vec4.
std::vector<float> reduce2(const gpu::Device& device, const gpu::Queue& queue, const gpu::ComputePipeline& pipeline,
                           const std::vector<float>& summary) {
    const auto usage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC | gpu::BufferUsage::COPY_DST;
    auto sm = test::make_buffer(device, summary.size() * 4, usage, "summary");
    // The 32 bytes hold eight floats: four sums, then four maxima.
    auto outv = test::make_buffer(device, 32, usage, "reduce out");
    // The helper writes 32-bit words, so the floats are copied as bit patterns; a numeric
    // conversion would turn 1.0 into the word 1.
    std::vector<std::uint32_t> words(summary.size());
    std::memcpy(words.data(), summary.data(), summary.size() * 4);
    test::write_words(queue, sm, words);
    // The layout comes from the pipeline itself, because REDUCE2 has two bindings and the
    // fixture's base layout has one.
    auto group = device.create_bind_group(
        {"REDUCE2 group", pipeline.get_bind_group_layout(0), {gpu::buffer_entry(0, sm), gpu::buffer_entry(1, outv)}});
    auto encoder = device.create_command_encoder();
    auto pass = encoder.begin_compute_pass();
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    // One workgroup goes through the whole summary, be it one pair or 1000.
    pass.dispatch_workgroups(1);
    pass.end();
    queue.submit(encoder.finish());
    const auto out = test::read_words(device, outv);
    std::vector<float> values(8);
    std::memcpy(values.data(), out.data(), 32);
    return values;
}

TEST_F(PrecisePipelineTableGpu, Reduce2SumsEvenEntriesAndTakesTheMaximumOfOddOnes) {
    auto [set, out] = build(inputs(test::kPrecisePipelineFixtureText, true, 1));
    ASSERT_TRUE(set.has_value()) << set.error();
    for (const std::size_t pairs : {std::size_t{3}, std::size_t{1000}}) {
        std::vector<float> summary;
        std::array<double, 4> sum{};
        std::array<float, 4> max{-3.4e38f, -3.4e38f, -3.4e38f, -3.4e38f};
        for (std::size_t k = 0; k < pairs; ++k) {
            // Whole numbers keep every partial sum exact in 32 bits.
            const std::array<float, 4> s{float(k % 7), -float(k % 5), 1.0f, float(k % 3) * 2.0f};
            // Maxima below zero in the last two components, as minus densities are.
            const std::array<float, 4> m{float((k * 37) % 101), float((k * 11) % 53) * 0.5f, -1.0f - float(k % 13),
                                         -5.0f - float((k * 7) % 19)};
            for (int c = 0; c < 4; ++c) {
                sum[c] += s[c];
                max[c] = std::max(max[c], m[c]);
            }
            summary.insert(summary.end(), s.begin(), s.end());
            summary.insert(summary.end(), m.begin(), m.end());
        }
        // WebGPU reports invalid calls to an error scope, not to the caller, so without one a
        // refused dispatch would show up only as wrong numbers.
        gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
        const auto first = std::chrono::steady_clock::now();
        const std::vector<float> values = reduce2(device(), gpu_->queue, set->reduce2, summary);
        const auto second = std::chrono::steady_clock::now();
        // The result is dropped, as this run is for timing. Both times include creating the
        // buffers and reading back.
        reduce2(device(), gpu_->queue, set->reduce2, summary);
        const auto third = std::chrono::steady_clock::now();
        const auto error = gpu_->device.pop_error_scope();
        ASSERT_FALSE(error.has_value()) << error->message;
        RecordProperty("reduce2_dispatch_ms_" + std::to_string(pairs),
                       std::to_string(std::chrono::duration<double, std::milli>(second - first).count()) + " / " +
                           std::to_string(std::chrono::duration<double, std::milli>(third - second).count()));
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(values[c], float(sum[c])) << pairs << " pairs, sum " << c;
            EXPECT_EQ(values[4 + c], max[c]) << pairs << " pairs, max " << c;
        }
    }
}

TEST_F(PrecisePipelineTableGpu, Reduce2StartsItsMaximaFarBelowZero) {
    auto [set, out] = build(inputs(test::kPrecisePipelineFixtureText, true, 1));
    ASSERT_TRUE(set.has_value()) << set.error();
    // With one pair the output must equal the input. Maxima that started at zero, or at -1e20,
    // would return that start value instead.
    const std::vector<float> summary{1, 2, 3, 4, -1e30f, -2e30f, -3e30f, -4e30f};
    const std::vector<float> values = reduce2(device(), gpu_->queue, set->reduce2, summary);
    EXPECT_EQ(values, (std::vector<float>{1, 2, 3, 4, -1e30f, -2e30f, -3e30f, -4e30f}));
}

}  // namespace
}  // namespace kestrum
