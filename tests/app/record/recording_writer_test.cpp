// The disk recording: which frames it takes, the budget and the disk check, the writer
// thread's files, the start with its folder and project copy, the final recording.json and
// the notices, the Freeze memory stop and the finish on exit. Real folders; no GPU.
#include "app/record/recording_writer.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../project/temp_folder.hpp"
#include "../user_folder_fixture.hpp"
#include "app/project/json.hpp"
#include "app/record/freeze_capture.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/recording_frame.hpp"
#include "recording_test_support.hpp"
#include "support/fresh_process.hpp"
#include "support/stl_bytes.hpp"

namespace kestrum {
namespace {

using test::manual_recording;
using test::memory_loop;
using test::take_jobs;
using Frames = std::vector<std::pair<std::uint64_t, std::int64_t>>;
using Jobs = std::vector<std::string>;

// Offers each stored frame in a frame of its own, taking the writes between them.
Jobs offer_one_by_one(test::ManualRecording& manual, const FreezeLoop& loop,
                      std::span<const ForceSample> history = {}) {
    Jobs jobs;
    for (const auto& frame : test::completed_frames(loop)) {
        const Frames one{frame};
        hand_off_recording_frames(manual.recording, one, loop, history, test::recording_views());
        for (auto& job : take_jobs(manual)) jobs.push_back(std::move(job));
    }
    return jobs;
}

std::vector<std::int64_t> ring_steps(const DiskRecording& recording) {
    std::vector<std::int64_t> steps;
    for (const auto& entry : recording.ring) steps.push_back(entry.step);
    return steps;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A frame write that reads recording.json first: the writer takes its jobs in order, so the list
// sent before the frame is done by then. Each list that does not read goes to `unreadable`:
// the frame's name, the list's size and its last bytes.
RecordingFileWrite reading_the_list_first(const std::filesystem::path& list, RecordingFileWrite write,
                                          std::shared_ptr<std::vector<std::string>> unreadable) {
    return [=](const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
        const std::string text = file_text(list);
        if (!parse_json_document(text))
            unreadable->push_back(fmt::format("before {}: {} bytes ending {}", path.filename().string(), text.size(),
                                              text.substr(text.size() - std::min<std::size_t>(text.size(), 24))));
        return write(path, bytes);
    };
}

TEST(RecordingHandOff, DueFramesFollowTheIntervalFromTheLastFrameTaken) {
    const struct {
        std::uint64_t every;
        std::vector<std::int64_t> stored;
        std::vector<std::int64_t> taken;
    } cases[] = {
        {40, {40, 80, 120}, {40, 80, 120}},
        {100, {40, 80, 120, 160, 200, 240}, {40, 160}},
        {10, {-10, 0, 4, 8, 12, 16, 20}, {0, 12}},
        {1, {5, 5, 6}, {5, 6}},
    };
    for (const auto& c : cases) {
        auto manual = manual_recording(c.every, 1e9);
        const FreezeLoop loop = memory_loop(c.stored, 16);
        const Jobs jobs = offer_one_by_one(manual, loop);
        Jobs expected;
        for (const auto step : c.taken) expected.push_back("write " + recording_frame_file_name(step));
        EXPECT_EQ(jobs, expected) << "every " << c.every;
        EXPECT_EQ(ring_steps(manual.recording), c.taken);
        EXPECT_EQ(manual.recording.total_bytes, 16 * c.taken.size());
        EXPECT_EQ(manual.recording.skipped, 0u);
    }
}

TEST(RecordingHandOff, ABusyWriterSkipsDueFramesAndKeepsTheLastStep) {
    auto manual = manual_recording(40, 1e9);
    const FreezeLoop loop = memory_loop({40, 80}, 16);
    manual.recording.pending->store(3);
    hand_off_recording_frames(manual.recording, Frames{{0, 40}}, loop, {}, test::recording_views());
    EXPECT_EQ(manual.recording.skipped, 1u);
    EXPECT_EQ(manual.recording.last_step, kNoRecordedStep);
    EXPECT_TRUE(take_jobs(manual).empty());
    manual.recording.pending->store(2);
    hand_off_recording_frames(manual.recording, Frames{{1, 80}}, loop, {}, test::recording_views());
    EXPECT_EQ(take_jobs(manual), (Jobs{"write f_000000080.bin"}));
    EXPECT_EQ(manual.recording.skipped, 1u);
}

TEST(RecordingHandOff, AFrameMissingFromTheStoreIsPassedOver) {
    auto manual = manual_recording(1, 1e9);
    FreezeLoop loop = memory_loop({10, 20}, 16);
    loop.levels[0].slots[0].reset();
    hand_off_recording_frames(manual.recording, Frames{{0, 10}, {1, 20}}, loop, {}, test::recording_views());
    EXPECT_EQ(take_jobs(manual), (Jobs{"write f_000000020.bin"}));
    EXPECT_EQ(manual.recording.skipped, 0u);
}

TEST(RecordingHandOff, TheBudgetDeletesTheOldestAndKeepsTheNewest) {
    {
        // 0.1 GB keeps three frames of 30 MB; the fourth deletes the first.
        auto manual = manual_recording(1, 0.1e9);
        const FreezeLoop loop = memory_loop({1, 2, 3, 4}, 30'000'000);
        EXPECT_EQ(offer_one_by_one(manual, loop),
                  (Jobs{"write f_000000001.bin", "write f_000000002.bin", "write f_000000003.bin",
                        "write f_000000004.bin", "delete f_000000001.bin"}));
        EXPECT_EQ(ring_steps(manual.recording), (std::vector<std::int64_t>{2, 3, 4}));
        EXPECT_EQ(manual.recording.total_bytes, 90'000'000u);
        EXPECT_EQ(manual.recording.removed_oldest, 1u);
    }
    {
        // A budget below one frame still keeps the newest.
        auto manual = manual_recording(1, 10.0);
        const FreezeLoop loop = memory_loop({1, 2, 3}, 16);
        offer_one_by_one(manual, loop);
        EXPECT_EQ(ring_steps(manual.recording), (std::vector<std::int64_t>{3}));
        EXPECT_EQ(manual.recording.removed_oldest, 2u);
    }
}

TEST(RecordingHandOff, RecordingJsonFollowsEachFrameAndPrecedesTheDeletions) {
    // Each description comes after the frame writes it lists and before the files it no
    // longer lists are deleted: killed between any two jobs, the folder's recording.json
    // names only whole frames that exist.
    auto manual = manual_recording(1, 0.1e9);
    const FreezeLoop loop = memory_loop({1, 2, 3, 4}, 30'000'000);
    Jobs jobs;
    for (const auto& frame : test::completed_frames(loop)) {
        hand_off_recording_frames(manual.recording, Frames{frame}, loop, {}, test::recording_views());
        for (auto& job : take_jobs(manual, true)) jobs.push_back(std::move(job));
    }
    EXPECT_EQ(jobs, (Jobs{"write f_000000001.bin", "describe f_000000001.bin", "write f_000000002.bin",
                          "describe f_000000001.bin f_000000002.bin", "write f_000000003.bin",
                          "describe f_000000001.bin f_000000002.bin f_000000003.bin", "write f_000000004.bin",
                          "describe f_000000002.bin f_000000003.bin f_000000004.bin", "delete f_000000001.bin"}));
}

TEST(RecordingHandOff, AFillingDiskLowersTheBudgetAtMostEveryTwoSeconds) {
    auto manual = manual_recording(1, 1e9);
    int queries = 0;
    // 500 bytes short of two 1000-byte frames and the 2 GB reserve.
    manual.recording.free_space = [&queries](const std::filesystem::path&) -> std::optional<std::uint64_t> {
        ++queries;
        return 2'000'000'000u + 2000u - 500u;
    };
    manual.recording.last_disk_check = std::chrono::steady_clock::now();
    const FreezeLoop loop = memory_loop({1, 2, 3, 4}, 1000);
    hand_off_recording_frames(manual.recording, Frames{{0, 1}, {1, 2}}, loop, {}, test::recording_views());
    take_jobs(manual);
    EXPECT_EQ(queries, 0);
    EXPECT_FALSE(manual.recording.disk_low);
    manual.recording.last_disk_check -= std::chrono::seconds(3);
    hand_off_recording_frames(manual.recording, Frames{{2, 3}}, loop, {}, test::recording_views());
    // budget = max(3000 − 500, 1000): the oldest of three frames goes.
    EXPECT_EQ(queries, 1);
    EXPECT_TRUE(manual.recording.disk_low);
    EXPECT_EQ(manual.recording.budget, 2500.0);
    EXPECT_EQ(ring_steps(manual.recording), (std::vector<std::int64_t>{2, 3}));
    take_jobs(manual);
    hand_off_recording_frames(manual.recording, Frames{{3, 4}}, loop, {}, test::recording_views());
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(ring_steps(manual.recording), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(manual.recording.removed_oldest, 2u);

    // Enough room, or no answer, leaves the budget alone.
    for (const std::optional<std::uint64_t> free : {std::optional<std::uint64_t>(2'000'002'000u),
                                                     std::optional<std::uint64_t>()}) {
        auto roomy = manual_recording(1, 1e9);
        roomy.recording.free_space = [free](const std::filesystem::path&) { return free; };
        hand_off_recording_frames(roomy.recording, Frames{{0, 1}}, loop, {}, test::recording_views());
        EXPECT_EQ(roomy.recording.budget, 1e9);
        EXPECT_FALSE(roomy.recording.disk_low);
    }
}

TEST(RecordingHandOff, EachFrameTakesTheForceSampleNearestInFlowTime) {
    // One coarse step is u / cellsPerD = 0.005 D/U.
    const std::vector<ForceSample> history{{.time_du = 0.0, .cd = 0.1, .cl = 1.0, .drag_n = 10.0, .lift_n = -1.0},
                                           {.time_du = 1.0, .cd = 0.2},
                                           {.time_du = 2.0, .cd = 0.3}};
    const struct {
        std::int64_t step;
        double cd;
    } cases[] = {{0, 0.1}, {100, 0.1} /* t 0.5: the earlier of two */, {110, 0.2}, {1000, 0.3}};
    auto manual = manual_recording(1, 1e9);
    std::vector<std::int64_t> steps;
    for (const auto& c : cases) steps.push_back(c.step);
    offer_one_by_one(manual, memory_loop(steps, 8), history);
    ASSERT_EQ(manual.recording.ring.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(manual.recording.ring[i].forces);
        EXPECT_EQ(manual.recording.ring[i].cd, cases[i].cd) << cases[i].step;
    }
    EXPECT_EQ(manual.recording.ring[0].drag_n, 10.0);
    EXPECT_EQ(manual.recording.ring[0].lift_n, -1.0);

    auto single = manual_recording(1, 1e9);
    const std::vector<ForceSample> one{{.time_du = 7.0, .cd = 0.5}};
    offer_one_by_one(single, memory_loop({0}, 8), one);
    EXPECT_EQ(single.recording.ring.at(0).cd, 0.5);

    auto none = manual_recording(1, 1e9);
    offer_one_by_one(none, memory_loop({0}, 8));
    EXPECT_FALSE(none.recording.ring.at(0).forces);
}

TEST(RecordingHandOff, AFrameTheEndedWriterCannotTakeIsNotListed) {
    auto manual = manual_recording(1, 1e9);
    { auto gone = std::move(manual.jobs); }
    hand_off_recording_frames(manual.recording, Frames{{0, 5}}, memory_loop({5}, 16), {}, test::recording_views());
    EXPECT_TRUE(manual.recording.ring.empty());
    EXPECT_EQ(manual.recording.pending->load(), 0u);
    EXPECT_EQ(manual.recording.total_bytes, 0u);
}

TEST(RecordingHandOff, TheStatusLineShowsTheRingTheSkipsAndALowDisk) {
    auto manual = manual_recording(1, 1e9);
    offer_one_by_one(manual, memory_loop({1, 2}, 1'500'000));
    manual.recording.skipped = 1;
    manual.recording.disk_low = true;
    const auto now = manual.recording.start + std::chrono::seconds(125);
    EXPECT_EQ(recording_status_text(disk_recording_status(manual.recording, now), std::nullopt),
              "02:05 · 2 frames 3.0 MB · 1 skipped · disk almost full: oldest frames removed");
}

TEST(RecordingWind, TheRunsCurrentWindOrTheSetting) {
    const ModelViews views = test::recording_views();
    Settings settings;
    settings.speed = 100.0;
    settings.speed_unit.set("mph");
    EXPECT_EQ(recording_wind(nullptr, settings, views), (std::pair{0.05, 160.9344}));
    SolverHandle solver;
    EXPECT_EQ(recording_wind(&solver, settings, views), (std::pair{0.05, 160.9344}));
    solver.args = {"--model=car.stl", "--speed-kmh=180"};
    EXPECT_EQ(recording_wind(&solver, settings, views), (std::pair{0.05, 180.0}));
    solver.wind_change = WindChange{.count = 1, .wind_kmh = 150.0, .step = 40, .lattice_speed = 0.035};
    solver.applied_wind = 150.0;
    EXPECT_EQ(recording_wind(&solver, settings, views), (std::pair{0.035, 150.0}));
}

class RecordingFiles : public test::TempFolderTest {
protected:
    std::expected<DiskRecording, std::string> start(std::uint64_t every = 40, double budget = 1e9) {
        JsonObject header{{"app", "rivo-vivuzo"}};
        return start_recording_writer(root / "rec", "rec", every, budget, header);
    }
    std::string description() const { return read(root / "rec" / "recording.json"); }
};

TEST_F(RecordingFiles, StartAndAnEarlyStopWriteEmptyFrameLists) {
    auto recording = start(0);
    ASSERT_TRUE(recording) << recording.error();
    EXPECT_EQ(recording->every, 1u);
    EXPECT_TRUE(std::filesystem::is_directory(root / "rec" / "frames"));
    EXPECT_EQ(description(), R"({"app":"rivo-vivuzo","everySteps":1,"frames":[]})");
    EXPECT_EQ(recording_finish(std::move(*recording)), "Saved in recordings/rec");
    EXPECT_EQ(description(), R"({"app":"rivo-vivuzo","everySteps":1,"removedOldest":0,"skipped":0,"frames":[]})");
}

TEST_F(RecordingFiles, TheWriterWritesTheFramesAndDeletesTheOnesOverBudget) {
    auto recording = start(1, 20.0);  // one 16-byte frame fits
    ASSERT_TRUE(recording);
    const FreezeLoop loop = memory_loop({3, 4, 5}, 16);
    hand_off_recording_frames(*recording, test::completed_frames(loop), loop, {}, test::recording_views());
    EXPECT_EQ(recording_finish(std::move(*recording)), "Saved in recordings/rec");
    const auto frames = root / "rec" / "frames";
    EXPECT_FALSE(std::filesystem::exists(frames / "f_000000003.bin"));
    EXPECT_FALSE(std::filesystem::exists(frames / "f_000000004.bin"));
    EXPECT_EQ(read(frames / "f_000000005.bin"), std::string("\3\0\0\0\3\0\0\0\3\0\0\0\3\0\0\0", 16));
    EXPECT_EQ(description(), R"({"app":"rivo-vivuzo","everySteps":1,"removedOldest":2,"skipped":0,)"
                             R"("frames":[{"file":"frames/f_000000005.bin","step":5}]})");
}

TEST_F(RecordingFiles, TheEndNoticeCountsTheFramesTheDiskReserveRemoved) {
    // A disk with 8 MiB free, far below the reserve: each frame deletes the one before.
    auto recording = start(1, 1e9);
    ASSERT_TRUE(recording);
    recording->free_space = [](const std::filesystem::path&) -> std::optional<std::uint64_t> { return 8u << 20; };
    recording->last_disk_check = {};
    const FreezeLoop loop = memory_loop({3, 4, 5, 6}, 16);
    hand_off_recording_frames(*recording, test::completed_frames(loop), loop, {}, test::recording_views());
    EXPECT_TRUE(disk_recording_status(*recording, std::chrono::steady_clock::now()).oldest_removed);
    const std::uint64_t removed = recording->removed_oldest;
    EXPECT_GE(removed, 2u);
    EXPECT_EQ(recording_finish(std::move(*recording)),
              fmt::format("Saved in recordings/rec · disk almost full: {} oldest frames removed", removed));
    EXPECT_NE(description().find(fmt::format(R"("removedOldest":{},)", removed)), std::string::npos) << description();
    // Without the disk running low, frames over the budget go without that note.
    auto roomy = start(1, 20.0);
    ASSERT_TRUE(roomy);
    hand_off_recording_frames(*roomy, test::completed_frames(loop), loop, {}, test::recording_views());
    EXPECT_EQ(recording_finish(std::move(*roomy)), "Saved in recordings/rec");
}

TEST_F(RecordingFiles, AFrameTheDiskCannotTakeIsNeitherKeptNorListed) {
    // Frames 7, 8 and 9 of 16 bytes; one write fails after putting down part of its bytes,
    // as a full disk does. The frames after it are written as usual, and the notice counts
    // the frames not written.
    struct Case {
        const char* name;
        std::string failing;  // the frame file whose write fails
        std::size_t partial;  // bytes it leaves before failing
        std::vector<std::string> kept;
        const char* notice;
    };
    const Case cases[] = {
        {"the second frame, half written", "f_000000008.bin", 8, {"f_000000007.bin", "f_000000009.bin"},
         "Saved in recordings/rec · error: No space left on device (os error 28) · frames not written: 1"},
        {"the first frame, nothing written", "f_000000007.bin", 0, {"f_000000008.bin", "f_000000009.bin"},
         "Saved in recordings/rec · error: No space left on device (os error 28) · frames not written: 1"},
        {"the last frame", "f_000000009.bin", 15, {"f_000000007.bin", "f_000000008.bin"},
         "Saved in recordings/rec · error: No space left on device (os error 28) · frames not written: 1"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(root / "rec");
        RecordingFileWrite full_disk = [&c](const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
            -> std::expected<void, std::string> {
            if (path.filename() != c.failing) return platform::write_whole_file(path, bytes);
            (void)platform::write_whole_file(path, bytes.first(c.partial));
            return std::unexpected("No space left on device (os error 28)");
        };
        auto recording = start_recording_writer(root / "rec", "rec", 1, 1e9, {{"app", "rivo-vivuzo"}}, full_disk);
        ASSERT_TRUE(recording);
        const FreezeLoop loop = memory_loop({7, 8, 9}, 16);
        // One frame a turn, as the window offers them; the writer is done with each before the next.
        for (const auto& frame : test::completed_frames(loop)) {
            hand_off_recording_frames(*recording, std::span(&frame, 1), loop, {}, test::recording_views());
            while (recording->pending->load() > 0) std::this_thread::yield();
        }
        EXPECT_EQ(recording_write_notice(*recording),
                  "Recording goes on · frames not written: 1 · No space left on device (os error 28)")
            << c.name;
        EXPECT_EQ(recording_finish(std::move(*recording)), c.notice) << c.name;
        std::vector<std::string> on_disk;
        for (const auto& entry : std::filesystem::directory_iterator(root / "rec" / "frames")) {
            on_disk.push_back(entry.path().filename().string());
            EXPECT_EQ(std::filesystem::file_size(entry.path()), 16u) << c.name << " " << entry.path();
        }
        std::ranges::sort(on_disk);
        EXPECT_EQ(on_disk, c.kept) << c.name;
        std::string listed;
        for (const auto& file : c.kept)
            listed += (listed.empty() ? "" : ",") + fmt::format(R"({{"file":"frames/{}","step":{}}})", file, file[10]);
        EXPECT_NE(description().find(R"("frames":[)" + listed + "]}"), std::string::npos) << c.name << description();
    }
}

TEST_F(RecordingFiles, AFullDiskKeepsTheLastRecordingJsonWithTheWholeFramesAndTheirForces) {
    // Frames 7 to 10 of 16 bytes; the fourth fills the disk half way through, and from then on
    // nothing fits, the final recording.json neither. The one written after the third frame
    // stays, whole, listing the three frames with their forces.
    auto full = std::make_shared<std::atomic<bool>>(false);
    const std::string no_space = "No space left on device (os error 28)";
    RecordingFileWrite frames = [full, no_space](const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
        if (path.filename() == "f_000000010.bin") {
            (void)platform::write_whole_file(path, bytes.first(8));
            full->store(true);
        }
        if (full->load()) return std::unexpected(no_space);
        return platform::write_whole_file(path, bytes);
    };
    platform::FileSteps descriptions;
    descriptions.write_synced = [full, no_space](const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
        if (!full->load()) return platform::write_whole_file_synced(path, bytes);
        (void)platform::write_whole_file_synced(path, bytes.first(bytes.size() / 2));
        return std::unexpected(no_space);
    };
    auto recording =
        start_recording_writer(root / "rec", "rec", 1, 1e9, {{"app", "rivo-vivuzo"}}, frames, descriptions);
    ASSERT_TRUE(recording);
    const FreezeLoop loop = memory_loop({7, 8, 9, 10}, 16);
    const std::vector<ForceSample> history{{.time_du = 0.0, .cd = 0.25, .cl = 0.5, .drag_n = 4.0, .lift_n = 2.0}};
    for (const auto& frame : test::completed_frames(loop)) {
        hand_off_recording_frames(*recording, std::span(&frame, 1), loop, history, test::recording_views());
        while (recording->pending->load() > 0) std::this_thread::yield();
    }
    EXPECT_EQ(recording_finish(std::move(*recording)), "Saving the recording failed: " + no_space);
    std::string listed;
    for (const int step : {7, 8, 9})
        listed += fmt::format(R"({}{{"file":"frames/f_00000000{}.bin","step":{},"cd":0.25,"cl":0.5,"dragN":4,"liftN":2}})",
                              listed.empty() ? "" : ",", step, step);
    EXPECT_EQ(description(), R"({"app":"rivo-vivuzo","everySteps":1,"frames":[)" + listed + "]}");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(root / "rec")) left.push_back(entry.path().filename());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"frames", "recording.json"}));
}

TEST_F(RecordingFiles, AFrameOverTheBudgetStaysWhenTheFrameAfterItCannotBeWritten) {
    // One 16-byte frame fits the budget: taking frame 8 would delete frame 7, but frame 8 fills
    // the disk. Frame 7 is the last whole frame, so it stays on the disk and in the list.
    RecordingFileWrite full_disk = [](const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
        if (path.filename() != "f_000000008.bin") return platform::write_whole_file(path, bytes);
        (void)platform::write_whole_file(path, bytes.first(5));
        return std::unexpected("No space left on device (os error 28)");
    };
    auto recording = start_recording_writer(root / "rec", "rec", 1, 20.0, {{"app", "rivo-vivuzo"}}, full_disk);
    ASSERT_TRUE(recording);
    const FreezeLoop loop = memory_loop({7, 8}, 16);
    hand_off_recording_frames(*recording, test::completed_frames(loop), loop, {}, test::recording_views());
    EXPECT_EQ(recording_finish(std::move(*recording)),
              "Saved in recordings/rec · error: No space left on device (os error 28) · frames not written: 1");
    EXPECT_EQ(read(root / "rec" / "frames" / "f_000000007.bin"),
              std::string("\1\0\0\0\1\0\0\0\1\0\0\0\1\0\0\0", 16));
    EXPECT_FALSE(std::filesystem::exists(root / "rec" / "frames" / "f_000000008.bin"));
    EXPECT_EQ(description(), R"({"app":"rivo-vivuzo","everySteps":1,"removedOldest":0,"skipped":0,)"
                             R"("frames":[{"file":"frames/f_000000007.bin","step":7}]})");
}

// recording.json as the writer writes it for the header {"app":"rivo-vivuzo"}, listing frames of
// these steps (1 to 9) without forces.
std::string listing(std::initializer_list<int> steps) {
    std::string frames;
    for (const int step : steps)
        frames += fmt::format(R"({}{{"file":"frames/f_00000000{}.bin","step":{}}})", frames.empty() ? "" : ",", step, step);
    return R"({"app":"rivo-vivuzo","everySteps":1,"frames":[)" + frames + "]}";
}

// The writer's thread, given the list of frames 1 and 2 of the recording folder `rec`, then the
// list of `next`, then the deletion of frame 1, with recording.json written through `steps`;
// the errors it kept.
std::shared_ptr<RecordingErrorSlot> write_two_lists_then_delete_frame_1(const std::filesystem::path& rec,
                                                                        std::initializer_list<int> next,
                                                                        const platform::FileSteps& steps) {
    const auto description = [&rec](std::initializer_list<int> listed) {
        std::vector<RecordingFrameEntry> frames;
        for (const int step : listed)
            frames.push_back({.file = recording_frame_file_name(step), .step = step, .bytes = 5});
        return WriteRecordingDescription{rec / "recording.json", {{"app", "rivo-vivuzo"}}, 1, frames};
    };
    auto [sender, receiver] = make_channel<RecordingJob>();
    EXPECT_TRUE(sender.send(description({1, 2})));
    EXPECT_TRUE(sender.send(description(next)));
    EXPECT_TRUE(sender.send(DeleteRecordingFile{rec / "frames" / "f_000000001.bin"}));
    { auto closed = std::move(sender); }
    const auto errors = std::make_shared<RecordingErrorSlot>();
    recording_writer_thread(std::move(receiver), std::make_shared<std::atomic<std::uint64_t>>(0), errors,
                            platform::write_whole_file, steps);
    return errors;
}

TEST_F(RecordingFiles, OnlyAFullDiskHasTheListWrittenInPlaceAndOnlyWhenItIsNoLonger) {
    // The writer has written a list of frames 1 and 2 when the next list cannot go through a
    // temporary file. Written in place, it lets the deletion of frame 1 that follows it go
    // ahead; kept, the list before stays whole, and frame 1 with it.
    const struct {
        const char* error;  // why the temporary file failed
        std::initializer_list<int> next;
        bool in_place;
    } cases[] = {
        {"No space left on device (os error 28)", {2}, true},
        {"No space left on device (os error 28)", {2, 3}, true},  // as long as the list before
        {"Disk quota exceeded (os error 122)", {2}, true},
        {"No space left on device (os error 28)", {2, 3, 4}, false},  // longer: it would need room
        {"Read-only file system (os error 30)", {2}, false},
        {"Input/output error (os error 5)", {2}, false},
    };
    const std::filesystem::path rec = root / "rec";
    for (const auto& c : cases) {
        std::filesystem::remove_all(rec);
        for (const int step : {1, 2, 3, 4}) write(rec / "frames" / recording_frame_file_name(step), "frame");
        platform::FileSteps first_temporary_only;
        first_temporary_only.write_synced = [&c, made = false](const std::filesystem::path& path,
                                                               std::span<const std::uint8_t> bytes) mutable
            -> std::expected<void, std::string> {
            if (std::exchange(made, true)) return std::unexpected(c.error);
            return platform::write_whole_file_synced(path, bytes);
        };
        const auto errors = write_two_lists_then_delete_frame_1(rec, c.next, first_temporary_only);
        const std::string expected = c.in_place ? listing(c.next) : listing({1, 2});
        EXPECT_EQ(read(rec / "recording.json"), expected) << c.error << " " << c.next.size();
        EXPECT_EQ(std::filesystem::exists(rec / "frames" / "f_000000001.bin"), !c.in_place) << c.error;
        EXPECT_EQ(errors->text, c.error);
    }
}

TEST_F(RecordingFiles, AnInPlaceWriteOfTheListThatFailsIsToldWithTheFullDisk) {
    // The list of frames 1 and 2 is on the disk; the next one finds the disk full, and its
    // write in place fails part way. Both errors are told: the list on the disk may be cut,
    // and every frame it listed stays for the frames folder to open.
    const std::filesystem::path rec = root / "rec";
    for (const int step : {1, 2}) write(rec / "frames" / recording_frame_file_name(step), "frame");
    platform::FileSteps full_then_broken;
    full_then_broken.write_synced = [made = false](const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) mutable
        -> std::expected<void, std::string> {
        if (std::exchange(made, true)) return std::unexpected("No space left on device (os error 28)");
        return platform::write_whole_file_synced(path, bytes);
    };
    full_then_broken.overwrite = [](const std::filesystem::path& path,
                                    std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
        (void)platform::overwrite_whole_file(path, bytes.first(bytes.size() / 2));
        return std::unexpected("Input/output error (os error 5)");
    };
    const auto errors = write_two_lists_then_delete_frame_1(rec, {2}, full_then_broken);
    EXPECT_EQ(errors->text, "No space left on device (os error 28); writing recording.json in place failed too, it "
                            "may be partly overwritten (the recording opens from its frames folder): Input/output "
                            "error (os error 5)");
    EXPECT_TRUE(std::filesystem::exists(rec / "frames" / "f_000000001.bin")) << "the list on the disk may name it";
}

// A disk of `capacity` bytes that holds the recording folder alone: a write that does not fit
// puts down what fits and fails as a full disk does, and the free room is the capacity less
// what the folder's files take, so that deleting a frame gives its room back. Written over in
// place, a file's own bytes need no free room.
struct SmallDisk {
    std::filesystem::path folder;
    std::uint64_t capacity = 0;

    std::uint64_t free() const {
        std::uint64_t used = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) used += entry.file_size();
        return capacity - std::min(used, capacity);
    }

    template <typename Write>
    static std::expected<void, std::string> put(Write write, const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes, std::uint64_t room) {
        if (bytes.size() <= room) return write(path, bytes);
        (void)write(path, bytes.first(room));
        return std::unexpected("No space left on device (os error 28)");
    }

    RecordingFileWrite frames() const {
        return [this](const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
            return put(platform::write_whole_file, path, bytes, free());
        };
    }
    platform::FileSteps descriptions() const {
        platform::FileSteps steps;
        steps.write_synced = [this](const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
            return put(platform::write_whole_file_synced, path, bytes, free());
        };
        steps.overwrite = [this](const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
            std::error_code missing;
            const std::uint64_t held = std::filesystem::file_size(path, missing);
            return put(platform::overwrite_whole_file, path, bytes, (missing ? 0 : held) + free());
        };
        return steps;
    }
    FreeSpaceQuery free_space() const {
        return [this](const std::filesystem::path&) -> std::optional<std::uint64_t> { return free(); };
    }
};

TEST_F(RecordingFiles, OnAFullDiskTheOldestFramesMakeRoomAndTheRecordingGoesOn) {
    // 1000-byte frames 1 to 8 on a 3700-byte disk, with a budget far above it: three frames and
    // recording.json fit, the fourth frame does not. That frame is lost and said at once; the
    // next frame's turn first deletes the oldest, so that it and each later one fit beside the
    // newest frame before it and recording.json.
    std::filesystem::create_directories(root / "rec");
    const SmallDisk disk{root / "rec", 3700};
    auto started = start_recording_writer(root / "rec", "rec", 1, 1e9, {{"app", "rivo-vivuzo"}}, disk.frames(),
                                          disk.descriptions());
    ASSERT_TRUE(started) << started.error();
    AppState app;
    app.recording = std::make_shared<DiskRecording>(std::move(*started));
    const std::shared_ptr<DiskRecording> held = app.recording;
    DiskRecording& recording = *held;
    recording.free_space = disk.free_space();
    recording.last_disk_check = std::chrono::steady_clock::now() + std::chrono::hours(1);  // the reserve stays out
    const FreezeLoop loop = memory_loop({1, 2, 3, 4, 5, 6, 7, 8}, 1000);
    const Frames frames = test::completed_frames(loop);
    // Frames first … first + count − 1, one a turn as the window offers them, then the window's
    // recording step; the notice it leaves.
    const auto notice_after = [&](std::size_t first, std::size_t count) {
        for (const auto& frame : std::span(frames).subspan(first - 1, count)) {
            hand_off_recording_frames(recording, std::span(&frame, 1), loop, {}, test::recording_views());
            while (recording.pending->load() > 0) std::this_thread::yield();
        }
        run_recording_step(app, test::recording_views(), gpu::Device{}, std::chrono::steady_clock::now());
        return app.recording_notice;
    };
    EXPECT_EQ(notice_after(1, 3), "");
    EXPECT_EQ(notice_after(4, 1), "Recording goes on · frames not written: 1 · No space left on device (os error 28)");
    ASSERT_TRUE(app.recording_active);
    EXPECT_EQ(notice_after(5, 4), "Recording goes on · frames not written: 1 · No space left on device (os error 28)");
    EXPECT_EQ(ring_steps(recording), (std::vector<std::int64_t>{7, 8}));
    app.recording.reset();
    EXPECT_EQ(recording_finish(std::move(recording)),
              "Saved in recordings/rec · disk almost full: 5 oldest frames removed · error: No space left on device "
              "(os error 28) · frames not written: 1");
    std::vector<std::string> on_disk;
    for (const auto& entry : std::filesystem::directory_iterator(root / "rec" / "frames")) {
        on_disk.push_back(entry.path().filename().string());
        EXPECT_EQ(std::filesystem::file_size(entry.path()), 1000u) << entry.path();
    }
    std::ranges::sort(on_disk);
    EXPECT_EQ(on_disk, (std::vector<std::string>{"f_000000007.bin", "f_000000008.bin"}));
    EXPECT_EQ(description(), R"({"app":"rivo-vivuzo","everySteps":1,"removedOldest":5,"skipped":0,"frames":[)"
                             R"({"file":"frames/f_000000007.bin","step":7},{"file":"frames/f_000000008.bin","step":8}]})");
}

TEST_F(RecordingFiles, AListTooLongForAFullDiskLeavesTheOneBeforeWhole) {
    // 1000-byte frames with forces on a 3221-byte disk: beside frame 3, 10 bytes are free, and
    // the list of three frames (293 bytes) fits neither beside the list of two (211) nor in its
    // place. The list of two stays, whole, until frame 4, which the disk cannot take, makes frames
    // 1 to 3 go: their list of one (129 bytes) goes in place, and the recording goes on with
    // one frame at a time.
    std::filesystem::create_directories(root / "rec");
    const SmallDisk disk{root / "rec", 3221};
    const auto unreadable = std::make_shared<std::vector<std::string>>();
    auto recording = start_recording_writer(
        root / "rec", "rec", 1, 1e9, {{"app", "rivo-vivuzo"}},
        reading_the_list_first(root / "rec" / "recording.json", disk.frames(), unreadable), disk.descriptions());
    ASSERT_TRUE(recording) << recording.error();
    recording->free_space = disk.free_space();
    recording->last_disk_check = std::chrono::steady_clock::now() + std::chrono::hours(1);  // the reserve stays out
    const FreezeLoop loop = memory_loop({1, 2, 3, 4, 5, 6}, 1000);
    const std::vector<ForceSample> history{{.time_du = 0.0, .cd = 0.25, .cl = 0.5, .drag_n = 4.0, .lift_n = 2.0}};
    for (const auto& frame : test::completed_frames(loop)) {
        hand_off_recording_frames(*recording, std::span(&frame, 1), loop, history, test::recording_views());
        while (recording->pending->load() > 0) std::this_thread::yield();
    }
    EXPECT_EQ(recording_finish(std::move(*recording)),
              "Saved in recordings/rec · disk almost full: 4 oldest frames removed · error: No space left on device "
              "(os error 28) · frames not written: 1");
    EXPECT_EQ(*unreadable, std::vector<std::string>{});
    EXPECT_EQ(description(), R"({"app":"rivo-vivuzo","everySteps":1,"removedOldest":4,"skipped":0,"frames":[)"
                             R"({"file":"frames/f_000000006.bin","step":6,"cd":0.25,"cl":0.5,"dragN":4,"liftN":2}]})");
    std::vector<std::string> on_disk;
    for (const auto& entry : std::filesystem::directory_iterator(root / "rec" / "frames"))
        on_disk.push_back(entry.path().filename().string());
    EXPECT_EQ(on_disk, std::vector<std::string>{"f_000000006.bin"});
}

TEST_F(RecordingFiles, FramesOnTheirWayHoldNoRoomWhenAFullDiskMakesRoom) {
    // 1000-byte frames: 1 and 2 are on the disk, 3 fails as a full disk does, and 4 and 5 are
    // held on their way while the window learns of 3. The room for the ring, which holds 4 and
    // 5 as well, is what frames 1 and 2 take and what is free, less the next frame and the list
    // of 1, 2, 4 and 5 (219 bytes); at least one frame.
    const struct {
        std::uint64_t free;
        double budget;
        std::vector<std::int64_t> ring;
    } cases[] = {
        {1500, 2000 + 1500 - 1000 - 219, {4, 5}},
        {0, 1000, {5}},  // 2000 − 1000 − 219 is less than a frame
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root / "rec");
        struct Gates {
            std::latch failing{1};
            std::latch held{1};
        };
        const auto gates = std::make_shared<Gates>();
        RecordingFileWrite write = [gates](const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
            const std::string name = path.filename().string();
            if (name == "f_000000003.bin") {
                gates->failing.wait();
                return std::unexpected("No space left on device (os error 28)");
            }
            if (name == "f_000000004.bin" || name == "f_000000005.bin") gates->held.wait();
            return platform::write_whole_file(path, bytes);
        };
        auto recording = start_recording_writer(root / "rec", "rec", 1, 1e9, {{"app", "rivo-vivuzo"}}, write);
        ASSERT_TRUE(recording) << recording.error();
        recording->free_space = [free = c.free](const std::filesystem::path&) -> std::optional<std::uint64_t> {
            return free;
        };
        recording->last_disk_check = std::chrono::steady_clock::now() + std::chrono::hours(1);  // the reserve stays out
        const FreezeLoop loop = memory_loop({1, 2, 3, 4, 5}, 1000);
        const Frames frames = test::completed_frames(loop);
        const auto offer = [&](std::span<const std::pair<std::uint64_t, std::int64_t>> offered) {
            hand_off_recording_frames(*recording, offered, loop, {}, test::recording_views());
        };
        for (const auto& frame : std::span(frames).first(2)) {
            offer(std::span(&frame, 1));
            while (recording->pending->load() > 0) std::this_thread::yield();
        }
        for (const auto& frame : std::span(frames).subspan(2)) offer(std::span(&frame, 1));
        gates->failing.count_down();
        // Frame 3's news is out before its write counts as finished; 4 and 5 stay on their way.
        while (recording->pending->load() > 2) std::this_thread::yield();
        offer({});
        EXPECT_EQ(recording->budget, c.budget) << c.free;
        EXPECT_EQ(ring_steps(*recording), c.ring) << c.free;
        gates->held.count_down();
        recording_finish(std::move(*recording));
    }
}

// A mount namespace of this process's own, where mounts leave the rest of the machine alone;
// the system's text when it gives none (a user without the right to make one).
std::optional<std::string> own_mount_namespace() {
    if (::geteuid() != 0) {
        const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::strerror(errno);
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return std::strerror(errno);
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::strerror(errno);
    return std::nullopt;
}

// Run in a process of its own by the test below: a file system of nine 4 KiB pages, where
// each 8 KiB frame takes two pages and recording.json one, fills up at the fourth frame. The
// header is padded so that the list of three frames with their forces takes 4056 bytes and the
// list of four 4138, a second page the disk no longer has. recording.json must read after
// every frame and after the stop.
TEST(RecordingOnASmallFileSystem, DISABLED_TheRecordingGoesOnWhenTheDiskIsFull) {
    const char* mount_point = std::getenv("KESTRUM_SMALL_DISK");
    ASSERT_NE(mount_point, nullptr);
    if (const auto refused = own_mount_namespace()) {
        std::printf("no mount namespace: %s\n", refused->c_str());
        return;
    }
    ASSERT_EQ(::mount("tmpfs", mount_point, "tmpfs", 0, "size=36k"), 0) << std::strerror(errno);
    const std::filesystem::path folder = std::filesystem::path(mount_point) / "rec";
    const auto unreadable = std::make_shared<std::vector<std::string>>();
    auto started = start_recording_writer(
        folder, "rec", 1, 1e9, {{"app", "rivo-vivuzo"}, {"pad", std::string(3754, 'x')}},
        reading_the_list_first(folder / "recording.json", platform::write_whole_file, unreadable));
    ASSERT_TRUE(started) << started.error();
    AppState app;
    app.recording = std::make_shared<DiskRecording>(std::move(*started));
    const std::shared_ptr<DiskRecording> held = app.recording;
    held->last_disk_check = std::chrono::steady_clock::now() + std::chrono::hours(1);  // the reserve stays out
    std::vector<std::int64_t> steps(12);
    std::iota(steps.begin(), steps.end(), 1);
    const FreezeLoop loop = memory_loop(steps, 8192);
    const std::vector<ForceSample> history{{.time_du = 0.0, .cd = 0.25, .cl = 0.5, .drag_n = 4.0, .lift_n = 2.0}};
    for (const auto& frame : test::completed_frames(loop)) {
        hand_off_recording_frames(*held, std::span(&frame, 1), loop, history, test::recording_views());
        while (held->pending->load() > 0) std::this_thread::yield();
        run_recording_step(app, test::recording_views(), gpu::Device{}, std::chrono::steady_clock::now());
        ASSERT_TRUE(app.recording_active) << "frame " << frame.second << ": " << app.recording_notice;
    }
    EXPECT_TRUE(app.recording_notice.starts_with("Recording goes on · frames not written: ")) << app.recording_notice;
    EXPECT_NE(app.recording_notice.find("No space left on device"), std::string::npos) << app.recording_notice;
    EXPECT_EQ(held->ring.back().step, 12);
    app.recording.reset();
    const std::string notice = recording_finish(std::move(*held));
    EXPECT_TRUE(notice.starts_with("Saved in recordings/rec · disk almost full: ")) << notice;
    EXPECT_NE(notice.find(" · frames not written: "), std::string::npos) << notice;
    EXPECT_EQ(*unreadable, std::vector<std::string>{});
    // The list names only whole frames with their forces, the newest last, and the frames
    // folder holds no other.
    const std::string text = file_text(folder / "recording.json");
    const auto read_back = parse_json_document(text);
    ASSERT_TRUE(read_back) << text;
    std::vector<std::string> listed;
    for (const JsonValue& frame : *json_object_get(*read_back, "frames")->as_array()) {
        listed.push_back(std::string(json_object_get(frame, "file")->as_string()->substr(7)));
        const JsonValue* cd = json_object_get(frame, "cd");
        EXPECT_TRUE(cd && cd->as_number() && *cd->as_number() == 0.25) << listed.back();
    }
    ASSERT_GE(listed.size(), 2u);
    EXPECT_EQ(listed.back(), "f_000000012.bin");
    std::vector<std::string> on_disk;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "frames")) {
        on_disk.push_back(entry.path().filename().string());
        EXPECT_EQ(std::filesystem::file_size(entry.path()), 8192u) << entry.path();
    }
    std::ranges::sort(on_disk);
    EXPECT_EQ(on_disk, listed);
}

TEST_F(RecordingFiles, OnASmallFileSystemThatFillsUpTheRecordingGoesOn) {
    std::filesystem::create_directories(root / "disk");
    const auto run = test::run_test_in_fresh_process("RecordingOnASmallFileSystem.DISABLED_TheRecordingGoesOnWhenTheDiskIsFull",
                                                     {{"KESTRUM_SMALL_DISK", (root / "disk").c_str()}});
    if (run.out.find("no mount namespace: ") != std::string::npos) GTEST_SKIP() << run.out;
    EXPECT_TRUE(run.passed) << run.out;
}

TEST_F(RecordingFiles, AFailedWriteOnADiskWithRoomDeletesNothing) {
    // A frame that fails for another reason than room (a folder stands at its name) is lost
    // alone: the budget stays and every other frame is kept.
    std::filesystem::create_directories(root / "rec" / "frames" / "f_000000002.bin");
    auto recording = start(1, 1e9);
    ASSERT_TRUE(recording);
    recording->free_space = [](const std::filesystem::path&) -> std::optional<std::uint64_t> { return 1u << 30; };
    const FreezeLoop loop = memory_loop({1, 2, 3, 4}, 16);
    for (const auto& frame : test::completed_frames(loop)) {
        hand_off_recording_frames(*recording, std::span(&frame, 1), loop, {}, test::recording_views());
        while (recording->pending->load() > 0) std::this_thread::yield();
    }
    EXPECT_EQ(recording->budget, 1e9);
    EXPECT_EQ(ring_steps(*recording), (std::vector<std::int64_t>{1, 3, 4}));
    const std::string notice = recording_finish(std::move(*recording));
    EXPECT_NE(notice.find(" · error: Is a directory"), std::string::npos) << notice;
    EXPECT_NE(notice.find(" · frames not written: 1"), std::string::npos) << notice;
}

TEST_F(RecordingFiles, AnUnwritableDescriptionFailsTheSave) {
    auto recording = start();
    ASSERT_TRUE(recording);
    std::filesystem::remove(root / "rec" / "recording.json");
    std::filesystem::create_directories(root / "rec" / "recording.json");
    const std::string notice = recording_finish(std::move(*recording));
    EXPECT_EQ(notice.rfind("Saving the recording failed: ", 0), 0u) << notice;
    EXPECT_NE(notice.find("Is a directory"), std::string::npos) << notice;
}

TEST_F(RecordingFiles, AStartThatCannotMakeItsFoldersFails) {
    write(root / "rec", "a file in the folder's place");
    EXPECT_FALSE(start().has_value());
}

TEST_F(RecordingFiles, AFailedStartTakesBackOnlyWhatItWrote) {
    // The folders a start made (a recordings folder and the recording's own) go with what it
    // wrote there; a file that it did not write stays, and keeps the folders that hold it.
    struct Case {
        const char* name;
        std::string other;  // a file beside the start's own, or none
        bool other_stays;
    };
    const Case cases[] = {
        {"only its own files", "", false},
        {"a killed save's temporary file", "project.wtproj.999999999-0-0123abcd.tmp", false},
        {"another program's file", "notes.txt", true},
        {"a file in the frames folder", "frames/f_000000001.bin", true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(root / "recordings");
        const std::filesystem::path folder = root / "recordings" / "2026-12-17_10-00-00";
        for (const char* name : {"project.wtproj", "model.stl", "recording.json"}) write(folder / name, "x");
        std::filesystem::create_directories(folder / "frames");
        if (!c.other.empty()) write(folder / c.other, "theirs");
        remove_failed_recording_folder(folder, std::vector<std::filesystem::path>{root / "recordings"});
        for (const char* name : {"project.wtproj", "model.stl", "recording.json"})
            EXPECT_FALSE(std::filesystem::exists(folder / name)) << c.name << " " << name;
        EXPECT_EQ(std::filesystem::exists(root / "recordings"), c.other_stays) << c.name;
        if (c.other_stays) {
            EXPECT_EQ(read(folder / c.other), "theirs") << c.name;
        }
    }
}

TEST_F(RecordingFiles, AFreezeMemoryStopEndsFramesWithAMessageAndAnError) {
    const struct {
        bool file_error;
        const char* notice_error;
    } cases[] = {{false, "the system could not reserve more RAM"}, {true, "Is a directory"}};
    for (const auto& c : cases) {
        std::filesystem::remove_all(root / "rec");
        AppState app;
        app.scene_status.clear();
        app.freeze = std::make_shared<FreezeLoop>(memory_loop({7}, 16));
        auto recording = start(1);
        ASSERT_TRUE(recording);
        app.recording = std::make_shared<DiskRecording>(std::move(*recording));
        if (c.file_error) {
            std::filesystem::create_directories(root / "rec" / "frames" / "f_000000007.bin");
            hand_off_recording_frames(*app.recording, Frames{{0, 7}}, *app.freeze, {}, test::recording_views());
        }
        freeze_memory_stop(app);
        EXPECT_EQ(app.scene_status, "");  // no stop yet
        app.freeze->alloc_failed = true;
        freeze_memory_stop(app);
        EXPECT_EQ(app.scene_status.rfind("Playback memory full: the system could not reserve more RAM.", 0), 0u)
            << app.scene_status;
        EXPECT_TRUE(app.recording->memory_full);
        app.scene_status.clear();
        freeze_memory_stop(app);  // said once
        EXPECT_EQ(app.scene_status, "");
        const std::string notice = stop_recording(app.recording, app.video, gpu::Device{});
        EXPECT_EQ(notice.rfind("Saved in recordings/rec · error: ", 0), 0u) << notice;
        EXPECT_NE(notice.find(c.notice_error), std::string::npos) << notice;
        EXPECT_EQ(app.recording, nullptr);
    }
}

TEST_F(RecordingFiles, DroppingTheStateFinishesTheRecording) {
    AppState app;
    auto recording = start(1);
    ASSERT_TRUE(recording);
    app.recording = std::make_shared<DiskRecording>(std::move(*recording));
    const FreezeLoop loop = memory_loop({9}, 16);
    hand_off_recording_frames(*app.recording, test::completed_frames(loop), loop, {}, test::recording_views());
    testing::internal::CaptureStdout();
    drop_app_state(app);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kestrum: recording finished on exit: Saved in recordings/rec\n");
    EXPECT_NE(description().find(R"("removedOldest":0,"skipped":0,"frames":[{"file":"frames/f_000000009.bin")"),
              std::string::npos);
    EXPECT_EQ(read(root / "rec" / "frames" / "f_000000009.bin").size(), 16u);
}

// The Rec start on a scene whose Freeze loop exists (40-step interval, 1216-byte frames).
class RecordingStart : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        const auto stl = test::binary_stl(test::box_triangles({0, 0, 0}, {1, 1, 1}));
        write(root / "car.stl", std::string(stl.begin(), stl.end()));
        app.settings.rec_data = true;
        app.freeze = std::make_shared<FreezeLoop>(memory_loop({}, 1216, 40));
        app.scene_source.emplace();
        app.scene_source->path = (root / "car.stl").string();
        app.model_summary.emplace();
        app.model_summary->name = "car.stl";
        app.project_folder = root / "Wing";
        app.project_name = "Wing";
    }

    JsonValue description() const {
        const auto text = read(app.recording->folder / "recording.json");
        auto value = parse_json_document(text);
        EXPECT_TRUE(value) << text;
        return value.value_or(JsonValue());
    }
    double number(const char* key) const {
        const JsonValue document = description();
        const JsonValue* value = json_object_get(document, key);
        return value && value->as_number() ? *value->as_number() : -1.0;
    }

    AppState app;
};

TEST_F(RecordingStart, AProjectRecordsIntoItsRecordingsFolderWithAProjectCopy) {
    ASSERT_TRUE(start_recording(app, test::recording_views(), gpu::Device{})) << app.recording_notice;
    ASSERT_TRUE(app.recording);
    const auto folder = app.recording->folder;
    EXPECT_EQ(folder.parent_path(), root / "Wing" / "recordings");
    EXPECT_EQ(app.recording->name, folder.filename().string());
    EXPECT_EQ(app.recording_folder, folder);
    EXPECT_EQ(app.recording->name.size(), 19u);  // YYYY-MM-DD_HH-MM-SS
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "project.wtproj"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "model.stl"));
    EXPECT_EQ(app.recording->every, 40u);  // the loop's interval
    EXPECT_EQ(app.recording->budget, 20e9);
    EXPECT_EQ(number("frameBytes"), 1216.0);
    EXPECT_EQ(number("speedKmh"), 216.0);
    EXPECT_EQ(number("referenceLengthMetres"), 0.0);  // no run
    const JsonValue document = description();
    EXPECT_EQ(*json_object_get(document, "project")->as_string(), "Wing");
    EXPECT_EQ(json_object_get(document, "frames")->as_array()->size(), 0u);
    EXPECT_EQ(app.video, nullptr);
}

TEST_F(RecordingStart, IntervalAndBudgetFromTheSettings) {
    app.settings.rec_every = 99.5;
    app.settings.rec_max = 0.0;
    ASSERT_TRUE(start_recording(app, test::recording_views(), gpu::Device{}));
    EXPECT_EQ(app.recording->every, 100u);
    EXPECT_EQ(app.recording->budget, 0.1e9);
    EXPECT_EQ(number("everySteps"), 100.0);
}

TEST_F(RecordingStart, AfterALiveSpeedChangeTheHeaderHasTheNewWind) {
    app.solver = std::make_shared<SolverHandle>();
    app.solver->args = {"--speed-kmh=216"};
    app.solver->wind_change = WindChange{.count = 1, .wind_kmh = 150.0, .step = 40, .lattice_speed = 0.035};
    app.solver->applied_wind = 150.0;
    ASSERT_TRUE(start_recording(app, test::recording_views(), gpu::Device{}));
    EXPECT_EQ(number("speedKmh"), 150.0);
    EXPECT_EQ(number("u"), 0.035);
    EXPECT_NEAR(number("referenceLengthMetres"), 0.2, 1e-15);  // 10 cells of 0.02 m
}

TEST_F(RecordingStart, WithoutAProjectTheTemporaryFolderTakesIt) {
    test::EnvOverride env;
    env.set("LOCALAPPDATA", (root / "local").string());
    app.project_folder.reset();
    app.project_name.reset();
    ASSERT_TRUE(start_recording(app, test::recording_views(), gpu::Device{}));
    EXPECT_EQ(app.recording->folder.parent_path(), root / "local" / "kestrum" / "recordings-temp");
    EXPECT_EQ(*json_object_get(description(), "project")->as_string(), "car");
}

TEST_F(RecordingStart, WithoutAnyFolderTheRecordingNeedsAProject) {
    test::EnvOverride env;
    for (const char* name : {"LOCALAPPDATA", "TEMP", "XDG_DATA_HOME", "HOME"}) env.set(name, std::nullopt);
    app.project_folder.reset();
    EXPECT_FALSE(start_recording(app, test::recording_views(), gpu::Device{}));
    EXPECT_EQ(app.recording_notice, "Recording needs a project: give it a name first.");
    EXPECT_EQ(app.recording, nullptr);
}

TEST_F(RecordingStart, AFolderThatCannotBeMadeFailsTheStart) {
    write(root / "Wing", "a file where the project folder should be");
    EXPECT_FALSE(start_recording(app, test::recording_views(), gpu::Device{}));
    EXPECT_EQ(app.recording_notice, "Recording failed: Not a directory");
    EXPECT_EQ(app.recording, nullptr);
}

TEST_F(RecordingStart, AStartThatFailsLeavesNoFolderOfItsOwn) {
    app.scene_source->path = (root / "gone.stl").string();  // the project copy cannot read the model
    EXPECT_FALSE(start_recording(app, test::recording_views(), gpu::Device{}));
    EXPECT_EQ(app.recording_notice.rfind("Recording failed: ", 0), 0u) << app.recording_notice;
    EXPECT_EQ(app.recording, nullptr);
    EXPECT_FALSE(app.recording_folder);
    EXPECT_FALSE(std::filesystem::exists(root / "Wing")) << "the start made the project's folder too";
    // Beside an earlier recording, only the failed one's folder goes.
    std::filesystem::create_directories(root / "Wing" / "recordings" / "earlier");
    EXPECT_FALSE(start_recording(app, test::recording_views(), gpu::Device{}));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(root / "Wing" / "recordings"))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"earlier"});
}

TEST_F(RecordingStart, AStartClearsTheTemporaryFilesThatKilledRecordingsLeftBesideIt) {
    // A recording killed while it replaced its recording.json; only an ended process's
    // temporary files go.
    const std::filesystem::path killed = root / "Wing" / "recordings" / "2026-12-17_09-00-00";
    const std::string own = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool stays;
    };
    const Case cases[] = {
        {"recording.json.999999999-7-0123abcd.tmp", false},
        {"project.wtproj.999999998-0-ffffffff.tmp", false},
        {"recording.json." + own + "-7-0123abcd.tmp", true},  // a live writer's
        {"recording.json", true},
        {"notes.tmp", true},
    };
    for (const Case& c : cases) write(killed / c.name, "x");
    ASSERT_TRUE(start_recording(app, test::recording_views(), gpu::Device{})) << app.recording_notice;
    for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(killed / c.name), c.stays) << c.name;
}

TEST_F(RecordingStart, TwoStartsInOneSecondGetTwoFolders) {
    // The stamp is fixed: a loaded machine can take more than a second over one start.
    const std::filesystem::path parent = root / "Wing" / "recordings";
    const std::string stamp = "2026-12-16_10-00-00";
    const auto first = create_recording_folder(parent, stamp);
    ASSERT_TRUE(first) << first.error();
    write(*first / "recording.json", "first");
    const auto second = create_recording_folder(parent, stamp);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->filename(), stamp);
    EXPECT_EQ(second->filename(), stamp + "_1");
    EXPECT_EQ(read(*first / "recording.json"), "first");
    const auto third = create_recording_folder(parent, stamp);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->filename(), stamp + "_2");
}

}  // namespace
}  // namespace kestrum
