// The diagnostics inside the run loop of a one-level Precise run: fingerprint files after the
// scheduled steps, statistics dumps with their interval and the newest field, the wall-cell
// table's sampling, averaging and write errors, and the profile line after step 256.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "amr/d3q19_model_amr_gpu_checked.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "precise/precise_base.hpp"
#include "lbm/flow_handover.hpp"
#include "precise/precise_diagnostics.hpp"
#include "precise/precise_flow_handover.hpp"
#include "precise/precise_run_steps.hpp"
#include "precise/precise_suite_fixture.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

constexpr float kInflow = 0.04f;
// The cube of 8 cells a side gives 512 cells. The expected meta.json text and the size of a dumped
// field file (two 32-bit words a cell, 4096 bytes) are written out for this size, so changing it
// means changing them too.
constexpr GridDims kDims{8, 8, 8};

// Opens in binary mode so that zero bytes and line ends reach the comparisons unchanged. A file
// that cannot be opened gives an empty string and no error, so a missing file shows up as a failed
// comparison with the expected text.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::byte> file_bytes(const fs::path& path) {
    const std::string text = file_text(path);
    std::vector<std::byte> out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

// Copies the words in the host's byte order, four bytes a word, so that a buffer read back from
// the device can be compared directly with the raw bytes of a dump file.
std::vector<std::byte> bytes_of(const std::vector<std::uint32_t>& words) {
    std::vector<std::byte> out(words.size() * 4);
    std::memcpy(out.data(), words.data(), out.size());
    return out;
}

// Keeps the bit patterns and converts no value: 1.0f becomes 0x3f800000. The device then reads the
// same float from the word written to its buffer.
std::vector<std::uint32_t> words_of(const std::vector<float>& values) {
    std::vector<std::uint32_t> out(values.size());
    std::memcpy(out.data(), values.data(), values.size() * 4);
    return out;
}

// Gives a test a temporary directory of its own, a one-level empty tunnel and one ScopedEnv for
// each diagnostics switch. The test bodies change the switches with plain setenv, often while a
// run is alive, because the run loop reads most of them again on later calls.
class PreciseDiagnosticsGpu : public test::PreciseDeviceSuite {
protected:
    // The process id and the test's name keep test processes running side by side out of one
    // another's files. The directory is cleared but not created: some tests check that the code
    // under test makes it, and the others create it themselves.
    void SetUp() override {
        PreciseDeviceSuite::SetUp();
        dir_ = fs::temp_directory_path() /
               ("kestrum_diag_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    // Removing a path that does not exist is no error, so this also works for a test that stopped
    // before it wrote anything.
    void TearDown() override {
        fs::remove_all(dir_);
        PreciseDeviceSuite::TearDown();
    }

    // A fatal assertion cannot be used in a function that returns a value, so a failed build is
    // recorded as a plain failure and answered with a null pointer. The callers therefore have to
    // assert the pointer before they use it.
    std::unique_ptr<PreciseBase> build() {
        auto base = precise_base_new(gpu_->device, gpu_->queue, test::plain_precise_run(kInflow),
                                     std::span(&tunnel_->input, 1));
        EXPECT_TRUE(base.has_value()) << (base ? "" : base.error());
        if (!base) return nullptr;
        return std::make_unique<PreciseBase>(std::move(*base));
    }
    std::vector<std::uint32_t> words(const gpu::Buffer& buffer) { return test::read_words(gpu_->device, buffer); }

    std::unique_ptr<test::PreciseTestLevel> tunnel_ = test::empty_precise_level(kDims);
    fs::path dir_;
    ScopedEnv dump_{"KESTRUM_DUMP", nullptr};
    ScopedEnv dump_every_{"KESTRUM_DUMP_EVERY", nullptr};
    ScopedEnv stat_{"KESTRUM_STAT", nullptr};
    ScopedEnv stat_from_{"KESTRUM_STAT_FROM", nullptr};
    ScopedEnv stat_every_{"KESTRUM_STAT_EVERY", nullptr};
    ScopedEnv wall_{"KESTRUM_WALLDIAG", nullptr};
    ScopedEnv wall_every_{"KESTRUM_WALLDIAG_EVERY", nullptr};
    ScopedEnv wall_from_{"KESTRUM_WALLDIAG_FROM", nullptr};
    ScopedEnv wall_imem_{"KESTRUM_WALLDIAG_IMEM", nullptr};
    ScopedEnv profile_{"KESTRUM_PROFILE_PASSES", nullptr};
};

TEST_F(PreciseDiagnosticsGpu, FingerprintsAfterTheScheduledSteps) {
    const fs::path out = dir_ / "deep" / "out";
    // The value reads end, start, directory, and the end is exclusive: "3,1" covers steps 1 and 2.
    // That is why files for steps 0 and 3 must be missing after a run of three steps.
    setenv("KESTRUM_DUMP", ("3,1," + out.string()).c_str(), 1);
    auto base = build();
    ASSERT_TRUE(base);
    EXPECT_TRUE(fs::is_directory(out)) << "the build makes the directory with its parents";

    ASSERT_TRUE(precise_run_steps(*base, 3).has_value());
    for (const char* name : {"s1_l0_A.bin", "s1_l0_B.bin", "s2_l0_A.bin", "s2_l0_B.bin"}) {
        EXPECT_TRUE(fs::exists(out / name)) << name;
    }
    for (const char* name : {"s0_l0_A.bin", "s3_l0_A.bin", "s3_l0_B.bin"}) EXPECT_FALSE(fs::exists(out / name)) << name;

    // Step 3 changes the populations again; a run of one step to the end of a new window
    // compares the file with the buffers as they stand after it.
    setenv("KESTRUM_DUMP", ("5,4," + out.string()).c_str(), 1);
    // The run has taken three steps, so this is step 4, the one step in the window from 4 up to
    // but not including 5. It also shows that the schedule is read anew after the build.
    ASSERT_TRUE(precise_run_steps(*base, 1).has_value());
    const std::vector<gpu::Buffer>& buffers = base->levels[0].buffers;
    // Buffers 6 and 7 of the level are the two population copies; the first belongs to the file
    // ending in A, the second to the one ending in B.
    for (std::size_t half = 0; half < 2; ++half) {
        const auto populations = bytes_of(words(buffers[6 + half]));
        const auto file = file_bytes(out / (half == 0 ? "s4_l0_A.bin" : "s4_l0_B.bin"));
        const std::vector<std::uint64_t> want = fingerprint_blocks(populations);
        // One 8-byte hash stands for a block of 3584 bytes, and a shorter last block counts as
        // well. Adding 3583 before the division rounds up: 3584 bytes give one hash, 3585 give
        // two.
        ASSERT_EQ(file.size(), 8 * ((populations.size() + 3583) / 3584));
        ASSERT_EQ(file.size(), want.size() * 8);
        EXPECT_EQ(std::memcmp(file.data(), want.data(), file.size()), 0);
    }

    // Only multiples of the interval; a directory that does not exist loses the files silently.
    setenv("KESTRUM_DUMP", ("100,5," + out.string()).c_str(), 1);
    setenv("KESTRUM_DUMP_EVERY", "2", 1);
    // These are steps 5, 6 and 7, all inside the window. The interval counts in multiples of the
    // step number and not from the window's start, so 6 is written while 5 and 7 are not.
    ASSERT_TRUE(precise_run_steps(*base, 3).has_value());
    EXPECT_FALSE(fs::exists(out / "s5_l0_A.bin"));
    EXPECT_TRUE(fs::exists(out / "s6_l0_A.bin"));
    EXPECT_FALSE(fs::exists(out / "s7_l0_A.bin"));
    setenv("KESTRUM_DUMP", ("100,5," + (out / "missing").string()).c_str(), 1);
    // The interval of 2 is still set and this is step 8, so a dump is due. With an odd step here
    // the test would pass without ever trying the missing directory.
    EXPECT_TRUE(precise_run_steps(*base, 1).has_value());
    EXPECT_FALSE(fs::exists(out / "missing"));
}

TEST_F(PreciseDiagnosticsGpu, StatisticsDumpsFromTheStartEveryThirdCall) {
    auto base = build();
    ASSERT_TRUE(base);
    const fs::path out = dir_ / "stats" / "run";
    setenv("KESTRUM_STAT", out.string().c_str(), 1);
    setenv("KESTRUM_STAT_FROM", "3", 1);
    setenv("KESTRUM_STAT_EVERY", "3", 1);

    std::vector<std::uint64_t> dumped;
    std::string stat_lines;
    // One step a call, so that the files can be looked for right after the step they belong to,
    // before the next step changes the buffers. The eight calls reach steps 1 to 8, of which 3 and
    // 6 are due.
    for (int call = 0; call < 8; ++call) {
        ::testing::internal::CaptureStdout();
        const auto result = precise_run_steps(*base, 1);
        // The capture ends before the result is asserted, so that a failure message is not
        // swallowed. The collected text is compared as a whole after the loop, which also rules
        // out extra lines from the steps without a dump.
        stat_lines += ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result.has_value()) << result.error();
        const std::uint64_t s = base->step_counter;
        const fs::path field = out / (precise_stat_stem(s) + "_l0.bin");
        // A missing file is no failure at this point; the list of dumped steps checked after the
        // loop decides whether the right ones were written.
        if (!fs::exists(field)) continue;
        dumped.push_back(s);
        // The field the last step wrote: after an odd step the previous-field buffer.
        const gpu::Buffer& newest = s % 2 == 1 ? base->levels[0].previous_field : base->levels[0].field;
        EXPECT_EQ(file_bytes(field), bytes_of(words(newest))) << s;
        EXPECT_EQ(file_bytes(out / (precise_stat_stem(s) + "_w0.bin")), bytes_of(words(base->levels[0].wlm))) << s;
    }
    EXPECT_EQ(dumped, (std::vector<std::uint64_t>{3, 6}));
    EXPECT_EQ(file_text(out / "meta.json"), R"({"levels":[{"dims":[8,8,8],"n":512,"child_box":null}]})");
    EXPECT_EQ(file_bytes(out / "s0000003_l0.bin").size(), 8u * 512);
    EXPECT_EQ(stat_lines, "stat dump s0000003 -> " + out.string() + "\nstat dump s0000006 -> " + out.string() + "\n");

    // A directory below a file cannot be made: the call fails with the system's text.
    fs::create_directories(dir_);
    std::ofstream(dir_ / "plain") << "x";
    setenv("KESTRUM_STAT", (dir_ / "plain" / "sub").string().c_str(), 1);
    // The start of 3 still holds and this is step 9, so a dump is due and its directory has to be
    // made, which is where the call must fail.
    setenv("KESTRUM_STAT_EVERY", "1", 1);
    const auto failed = precise_run_steps(*base, 1);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("Not a directory"), std::string::npos) << failed.error();
}

// After a carried state the level has stepped more often than this run's coarse steps: the
// dump takes the field its own last step wrote.
TEST_F(PreciseDiagnosticsGpu, StatisticsDumpAfterACarriedStateTakesTheNewestField) {
    auto old_run = build();
    ASSERT_TRUE(old_run);
    // An odd number of steps is needed here. The new run then stands at two coarse steps while its
    // level has taken 3 + 2 = 5, so the two counters point to different field buffers: an even
    // count to the field, an odd one to the previous field.
    ASSERT_TRUE(precise_run_steps(*old_run, 3).has_value());
    FullFlowState state;
    auto images = collect_resume_readbacks(precise_state_buffers(*old_run), gpu_->device, gpu_->queue);
    ASSERT_TRUE(images.has_value()) << images.error();
    state.buffer_images = std::move(*images);
    for (const PreciseLevel& level : old_run->levels) state.level_steps.push_back({level.step_count, level.parity});

    auto base = build();
    ASSERT_TRUE(base);
    ASSERT_TRUE(precise_carry_state(*base, state).has_value());
    const fs::path out = dir_ / "carried";
    setenv("KESTRUM_STAT", out.string().c_str(), 1);
    setenv("KESTRUM_STAT_EVERY", "1", 1);
    ::testing::internal::CaptureStdout();
    const auto result = precise_run_steps(*base, 2);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(base->step_counter, 2u);
    ASSERT_EQ(base->levels[0].step_count, 5u);
    const auto newest = bytes_of(words(base->levels[0].previous_field));
    ASSERT_NE(newest, bytes_of(words(base->levels[0].field))) << "the two fields must differ for this to show";
    // The file name follows the run's own step counter, 2, while the contents follow the level's
    // count, 5.
    EXPECT_EQ(file_bytes(out / "s0000002_l0.bin"), newest);
}

TEST_F(PreciseDiagnosticsGpu, WallTableSamplesAveragesAndRecoversFromAWriteError) {
    const fs::path csv = dir_ / "wall.csv";
    // Set before the build, because the run has to come out of it with the buffer for reading the
    // wall records back, which is asserted below.
    setenv("KESTRUM_WALLDIAG", csv.string().c_str(), 1);
    auto base = build();
    ASSERT_TRUE(base);
    fs::create_directories(dir_);
    PreciseLevel& level = base->levels.back();
    ASSERT_TRUE(level.wall_diag_read.has_value());
    ASSERT_EQ(level.wall_diag.size(), 4u * kWallDiagFloats);  // one record: the tunnel has no walls
    // A window's wall list is longer than the record array: one line per record.
    level.wall_list_length = 3;

    std::vector<float> sample(kWallDiagFloats);
    // The values run from -1 to 5.75 in steps of a quarter. They are all different, so a swapped
    // column would show, and floats hold them exactly.
    for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = 0.25f * static_cast<float>(i) - 1.0f;
    test::write_words(gpu_->queue, level.wall_diag, words_of(sample));
    std::string line;
    for (std::size_t i = 0; i < sample.size(); ++i) line += shortest_f32_text(sample[i]) + (i + 1 < 28 ? "," : "\n");

    // Every fourth call of the process samples; steps of 0 keep the record as written.
    setenv("KESTRUM_WALLDIAG_EVERY", "4", 1);
    // Runs of 0 steps leave the step counter below 1000, so averaging has not begun and the table
    // must show the record just as it was written.
    setenv("KESTRUM_WALLDIAG_FROM", "1000", 1);
    int calls = 0;
    // The sampling count belongs to the process, so tests that ran earlier shift it by an unknown
    // amount. At most four calls are needed to meet a sampling one. From there the phase is known:
    // the next three calls must write nothing and the fourth must write again.
    while (!fs::exists(csv) && calls < 4) {
        ASSERT_TRUE(precise_run_steps(*base, 0).has_value());
        ++calls;
    }
    ASSERT_TRUE(fs::exists(csv));
    EXPECT_EQ(file_text(csv), std::string(kWallDiagHeader) + line);
    fs::remove(csv);
    for (int call = 0; call < 3; ++call) ASSERT_TRUE(precise_run_steps(*base, 0).has_value());
    EXPECT_FALSE(fs::exists(csv));
    setenv("KESTRUM_WALLDIAG_IMEM", "1", 1);
    ASSERT_TRUE(precise_run_steps(*base, 0).has_value());
    EXPECT_EQ(file_text(csv), std::string(kWallDiagImemHeader) + line);

    // From the averaging start on, the mean of the samples since then.
    setenv("KESTRUM_WALLDIAG_EVERY", "1", 1);
    setenv("KESTRUM_WALLDIAG_FROM", "0", 1);
    unsetenv("KESTRUM_WALLDIAG_IMEM");
    // Two samples, of 1 and then of 2, must average to 1.5 in all 28 columns. The record sampled
    // before the averaging start would pull the columns apart if it were counted.
    test::write_words(gpu_->queue, level.wall_diag, words_of(std::vector<float>(28, 1.0f)));
    ASSERT_TRUE(precise_run_steps(*base, 0).has_value());
    test::write_words(gpu_->queue, level.wall_diag, words_of(std::vector<float>(28, 2.0f)));
    ASSERT_TRUE(precise_run_steps(*base, 0).has_value());
    std::string mean_line;
    for (int i = 0; i < 28; ++i) mean_line += i + 1 < 28 ? "1.5," : "1.5\n";
    EXPECT_EQ(file_text(csv), std::string(kWallDiagHeader) + mean_line);

    // An unwritable path fails that call; the next sampling call writes again.
    setenv("KESTRUM_WALLDIAG", (dir_ / "missing" / "wall.csv").string().c_str(), 1);
    const auto failed = precise_run_steps(*base, 0);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos) << failed.error();
    setenv("KESTRUM_WALLDIAG", csv.string().c_str(), 1);
    // The old table is removed first, so that finding the file afterwards proves a new write.
    fs::remove(csv);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(precise_run_steps(*base, 0).has_value());
    // The count in the message is that of the records written, 1, although the wall list was set
    // to 3 entries above.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "wall diag: 1 wall cells -> " + csv.string() + " (dims [8, 8, 8])\n");
    EXPECT_TRUE(fs::exists(csv));
}

TEST_F(PreciseDiagnosticsGpu, ProfileLineAfterTheCallThatPassesStep256) {
    setenv("KESTRUM_PROFILE_PASSES", "1", 1);
    auto base = build();
    ASSERT_TRUE(base);
    ASSERT_TRUE(base->timing.has_value()) << "the software driver offers timestamp queries";
    std::string before;
    // Seven calls of 36 steps end at step 252, just short of 256, so nothing may be printed yet.
    // The call of 8 steps after them ends at 260 and passes 256 on its way.
    for (int call = 0; call < 7; ++call) {
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(precise_run_steps(*base, 36).has_value());
        before += ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(before.find("Precise base kernels"), std::string::npos) << "252 steps";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(precise_run_steps(*base, 8).has_value());
    const std::string line = ::testing::internal::GetCapturedStdout();
    // Measured times differ from run to run, so the fixed parts of the line are checked and no
    // number is.
    EXPECT_TRUE(line.starts_with("Precise base kernels per coarse step: total ")) << line;
    EXPECT_NE(line.find("MLUPS);"), std::string::npos) << line;
    EXPECT_NE(line.find(" reduceB "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(";\n")) << line;
}

}  // namespace
}  // namespace kestrum
