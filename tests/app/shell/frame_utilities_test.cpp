/*
 * Pins the exact results of helpers used around a frame: texts, merged step windows, the playback
 * clock, the model copy, pixel layouts, folder moves and the order of moving parts. Most tests
 * compare literal inputs with literal outputs, and the playback clock gets its times as arguments,
 * so its pauses take no real time. The folder tests work on real files below a temporary directory
 * that is made anew for each test. The read-back tests need a device; one of them keeps it busy on
 * purpose and waits for it to become idle before going on.
 */
#include "app/shell/frame_utilities.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "app/project/model_import.hpp"
#include "gpu/readback.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FrameUtilitiesTest, NumberTextsRoundAndDashMissingValues) {
    struct Case {
        double x;
        const char* abs_text;
        const char* value_text;
    };
    // 2.25 is exact in binary, so it is a true tie: the short text must round it up to 2.3, where
    // rounding half to even would give 2.2. Both functions show an en dash for NaN and for either
    // infinity.
    const Case cases[] = {
        {-2.345, "2.3", "-2.345"}, {0.1, "0.1", "0.100"},   {2.25, "2.3", "2.250"},
        {kNaN, "\u2013", "\u2013"}, {kInf, "\u2013", "\u2013"}, {-kInf, "\u2013", "\u2013"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_abs_value(c.x), c.abs_text) << c.x;
        EXPECT_EQ(format_value_or_dash(c.x), c.value_text) << c.x;
    }
}

TEST(FrameUtilitiesTest, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode(" "), "%20");
    EXPECT_EQ(percent_encode("/"), "%2F");
    // Encoding works on bytes, not characters, so one two-byte UTF-8 letter becomes two escapes.
    // The hex digits are upper case.
    EXPECT_EQ(percent_encode("\xC3\xA4"), "%C3%A4");  // ä
    EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(percent_encode("a+b=c?"), "a%2Bb%3Dc%3F");
}

TEST(FrameUtilitiesTest, StepWindowsMergeIntoTheLaterOne) {
    using W = StepWindow;
    using M = MergedStepWindow;
    // The first numbers add up (2 + 1 = 3) and the start is the later one, 120. The length comes
    // from that window alone: 120.5 − 120 = 0.5, raised to the minimum of 1.
    EXPECT_EQ(merge_step_windows(W{2, 100, 150.0}, W{1, 120, 120.5}), (M{3, 120, 1}));
    EXPECT_EQ(merge_step_windows(W{2, 100, 150.0}, std::nullopt), (M{2, 100, 50}));
    // The length is cut, not rounded: 27.9 − 7 = 20.9 gives 20.
    EXPECT_EQ(merge_step_windows(std::nullopt, W{4, 7, 27.9}), (M{4, 7, 20}));
    // On a tie the second window's length counts.
    EXPECT_EQ(merge_step_windows(W{1, 50, 90.0}, W{1, 50, 60.0}), (M{2, 50, 10}));
    EXPECT_EQ(merge_step_windows(std::nullopt, std::nullopt), std::nullopt);
}

TEST(FrameUtilitiesTest, RecordingNameIsTheModelStem) {
    EXPECT_EQ(recording_state_text(std::nullopt), "recording");
    // Only the last extension goes, so a dot within the name stays.
    EXPECT_EQ(recording_state_text(fs::path("/models/car.body.stl")), "car.body");
    // A path ending in a slash has no file name, hence no stem, and falls back to the same text as
    // no path.
    EXPECT_EQ(recording_state_text(fs::path("/models/")), "recording");
}

TEST(FrameUtilitiesTest, SmallPredicates) {
    EXPECT_TRUE(is_temp_name("temp"));
    EXPECT_FALSE(is_temp_name("Temp"));
    EXPECT_FALSE(is_temp_name("temp1"));
    const auto t0 = Clock::now();
    // The limit is inclusive: 2000 ms count as elapsed, 1999 ms do not. A first argument of 2
    // fails even after 5 s, and so does a missing start time.
    EXPECT_TRUE(two_seconds_elapsed(3, t0, t0 + milliseconds(2000)));
    EXPECT_FALSE(two_seconds_elapsed(3, t0, t0 + milliseconds(1999)));
    EXPECT_FALSE(two_seconds_elapsed(2, t0, t0 + milliseconds(5000)));
    EXPECT_FALSE(two_seconds_elapsed(3, std::nullopt, t0));
    EXPECT_EQ(owned_path_text(std::nullopt, "none"), "none");
    EXPECT_EQ(owned_path_text(fs::path("a/b"), "none"), "a/b");
}

TEST(FrameUtilitiesTest, PlaybackClockAdvancesSmoothlyAndSkipsPauses) {
    PlaybackClock clock;
    const auto t0 = Clock::now();
    // Each call works on the state the previous one left in the clock, so the order of these calls
    // matters. Their times are 0, 100, 1100, 3100 and 3200 ms after t0, and what counts is the gap
    // between neighbours.
    EXPECT_EQ(smoothed_rate(clock, true, 1.0, 100.0, t0), 0u);  // the first call only starts the clock
    // 0.1 s at 67 a second gives 6.7; a call may take at most 15.
    EXPECT_EQ(smoothed_rate(clock, true, 1.0, 100.0, t0 + milliseconds(100)), 6u);
    // The call returned the whole part, 6, while the total keeps its fraction; otherwise slow
    // rates would lose a little on every frame.
    EXPECT_NEAR(clock.total, 6.7, 1e-9);
    // 1 s gives 67 but only 15 are taken; the carry keeps at most one second's rate.
    smoothed_rate(clock, true, 1.0, 100.0, t0 + milliseconds(1100));
    // 6.7 + 15 = 21.7, and the 67 − 15 = 52 that were not taken stay in the carry.
    EXPECT_NEAR(clock.total, 21.7, 1e-9);
    EXPECT_NEAR(clock.carry, 52.0, 1e-9);
    // A pause of 2 s keeps the total and drops the carry.
    EXPECT_EQ(smoothed_rate(clock, true, 1.0, 100.0, t0 + milliseconds(3100)), 21u);
    EXPECT_NEAR(clock.total, 21.7, 1e-9);
    EXPECT_EQ(clock.carry, 0.0);
    // A cleared flag also only drops the carry.
    smoothed_rate(clock, false, 1.0, 100.0, t0 + milliseconds(3200));
    EXPECT_NEAR(clock.total, 21.7, 1e-9);
}

TEST(FrameUtilitiesTest, ModelCopyIsCentredScaledAndTurned) {
    // The box of these vertices runs from (0, 0, 0) to (2, 4, 6), so its middle is (1, 2, 3). The
    // mean of the vertices would be a different point, which makes the expected values below tell
    // the two apart.
    TriangleMesh mesh = make_triangle_mesh({Triangle{{{{0.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}, {0.0f, 4.0f, 6.0f}}}}});
    Placement placement;
    placement.axes = {{{0, -1, 0}, {0, 0, 1}, {1, 0, 0}}};  // tunnel x = −model y, y = model z, z = model x
    const auto copy = copy_model_for_view(mesh, 0.5, placement);
    ASSERT_EQ(copy.size(), 1u);
    // Centre (1, 2, 3); the third vertex (0, 4, 6) − c = (−1, 2, 3) → (−2, 3, −1) × 0.5.
    EXPECT_EQ(copy[0][2], (std::array<float, 3>{-1.0f, 1.5f, -0.5f}));
    // The first vertex minus the centre is (−1, −2, −3); the axes turn it into (2, −3, −1), and
    // halving gives this. All values are exact in a float, so plain equality works.
    EXPECT_EQ(copy[0][0], (std::array<float, 3>{1.0f, -1.5f, -0.5f}));
    // A mesh without triangles has no box to centre on and must yield an empty copy.
    EXPECT_TRUE(copy_model_for_view(TriangleMesh{}, 1.0, placement).empty());
}

TEST(FrameUtilitiesTest, BgraRowsReadBackAsRgbaWithoutPadding) {
    // Two rows of one pixel, 8 bytes apart.
    const std::vector<std::uint8_t> raw{10, 20, 30, 40, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0};
    const auto bytes = std::as_bytes(std::span(raw));
    // The first and third bytes change places and alpha becomes 255 whatever was stored (40 and 4
    // here). The sRGB format gives the same bytes as the plain one: no colour conversion takes
    // place.
    EXPECT_EQ(rgba_from_rows(bytes, 1, 2, 8, gpu::TextureFormat::Bgra8UnormSrgb),
              (std::vector<std::uint8_t>{30, 20, 10, 255, 3, 2, 1, 255}));
    EXPECT_EQ(rgba_from_rows(bytes, 1, 2, 8, gpu::TextureFormat::Bgra8Unorm),
              (std::vector<std::uint8_t>{30, 20, 10, 255, 3, 2, 1, 255}));
    EXPECT_EQ(rgba_from_rows(bytes, 1, 2, 8, gpu::TextureFormat::Rgba8Unorm),
              (std::vector<std::uint8_t>{10, 20, 30, 255, 1, 2, 3, 255}));
}

// Gives each test an empty folder of its own and removes it afterwards, also when an assertion has
// ended the test early.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests of this fixture running in separate
        // processes do not share a folder.
        root = fs::temp_directory_path() /
               ("kestrum-frame-utilities-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An aborted run can leave a folder of the same name behind; its files would change what
        // the tests find.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the text can be read back right away.
        std::ofstream(file) << text;
    }
    // A file that cannot be opened reads as an empty string, so a missing file shows up as a
    // failed comparison rather than an exception.
    static std::string read(const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path root;
};

TEST_F(FolderTest, UniquePathTakesTheFirstFreeIndex) {
    fs::create_directories(root / "flow-recording-loop");
    fs::create_directories(root / "flow-recording-loop_1");
    // Index 0 stands for the bare name and later ones add a suffix: the bare name and _1 are
    // taken, so _2 is the first free one.
    EXPECT_EQ(unique_path_in_folder(root, "flow-recording-loop", 0, 1000), root / "flow-recording-loop_2");
    EXPECT_EQ(unique_path_in_folder(root, "fresh", 0, 1000), root / "fresh");
    // The upper limit is exclusive: with 2, just the indices 0 and 1 are tried, and both are
    // taken.
    EXPECT_EQ(unique_path_in_folder(root, "flow-recording-loop", 0, 2), std::nullopt);
}

TEST_F(FolderTest, MovingARecordingOntoAnExistingFolderChangesNothing) {
    write(root / "rec" / "recording.json", "source");
    write(root / "taken" / "recording.json", "target");
    const auto error = copy_recording_folder(root / "rec", root / "taken");
    // A returned text means failure and nullopt means success. The target is refused because it
    // exists, before anything on either side has been touched.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, (root / "taken").string() + " already exists");
    EXPECT_EQ(read(root / "rec" / "recording.json"), "source");
    EXPECT_EQ(read(root / "taken" / "recording.json"), "target");
}

TEST_F(FolderTest, MovingARecordingCreatesTheTargetsParents) {
    write(root / "rec" / "frames" / "0001.bin", "frame");
    EXPECT_EQ(copy_recording_folder(root / "rec", root / "project" / "recordings" / "rec"), std::nullopt);
    // Although the function's name says copy, a successful call leaves no source folder behind.
    EXPECT_FALSE(fs::exists(root / "rec"));
    EXPECT_EQ(read(root / "project" / "recordings" / "rec" / "frames" / "0001.bin"), "frame");
}

class ReadBackTest : public test::GpuTest {};

TEST_F(ReadBackTest, ImageCopyReadsBackAsTightRgba) {
    // A 3 × 2 BGRA image with rows padded to 16 bytes.
    std::vector<std::uint8_t> raw(32, 0);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x)
            for (std::uint32_t c = 0; c < 4; ++c) raw[y * 16 + x * 4 + c] = static_cast<std::uint8_t>(10 * (c + 1) + x + 5 * y);
    const auto buffer = gpu::create_buffer_with_data(gpu.device, gpu.queue, "image copy", std::as_bytes(std::span(raw)),
                                                     gpu::BufferUsage::MAP_READ);
    const auto image = read_back_buffer(buffer, 3, 2, 16, gpu::TextureFormat::Bgra8UnormSrgb, gpu.device);
    ASSERT_TRUE(image.has_value()) << gpu::message(image.error());
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    // 3 × 2 pixels of 4 bytes: the 8 padding bytes of the 32 are gone.
    ASSERT_EQ(image->pixels.size(), 24u);
    EXPECT_EQ((std::vector<std::uint8_t>(image->pixels.begin(), image->pixels.begin() + 4)),
              (std::vector<std::uint8_t>{30, 20, 10, 255}));
    // Pixel (2, 1): bytes 10 + 2 + 5, …
    EXPECT_EQ((std::vector<std::uint8_t>(image->pixels.begin() + 20, image->pixels.end())),
              (std::vector<std::uint8_t>{37, 27, 17, 255}));
}

// A kernel that keeps the device busy far longer than a millisecond.
constexpr const char* kSpinKernel = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;

@compute @workgroup_size(64)
fn spin(@builtin(global_invocation_id) id: vec3<u32>) {
    var x = id.x;
    for (var i = 0u; i < 20000000u; i = i + 1u) {
        x = x * 1664525u + 1013904223u;
    }
    out[id.x] = x;
}
)";

TEST_F(ReadBackTest, AReadBackThatDoesNotCompleteFailsAfterTheLimit) {
    // Catches validation errors from building the pipeline and buffers, so a kernel that does not
    // compile fails here with its message instead of looking like work that finished quickly.
    gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
    const auto module = gpu.device.create_shader_module({"spin", kSpinKernel});
    gpu::ComputePipelineDescriptor d;
    d.label = "spin";
    d.module = module;
    d.entry_point = "spin";
    const auto pipeline = gpu.device.create_compute_pipeline(d);
    // 256 bytes hold one 32-bit result for each of the 64 invocations in a single workgroup. The
    // kernel writes to a storage buffer, which WebGPU does not let be mapped for reading by
    // default, hence the second buffer and the copy.
    const auto out = gpu.device.create_buffer({"spin out", 256, gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC});
    const auto copy = gpu.device.create_buffer({"spin copy", 256, gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    const auto group =
        gpu.device.create_bind_group({"spin", pipeline.get_bind_group_layout(0), {gpu::buffer_entry(0, out)}});
    const auto error = gpu.device.pop_error_scope();
    ASSERT_FALSE(error.has_value()) << error->message;

    // On a loaded machine this thread can lose the processor between the submission and the
    // read-back for as long as the spin runs, and then finds it done: such a try shows nothing and
    // the next one spins again. A read-back that ignored its limit would complete every time.
    bool timed_out = false;
    for (int attempt = 0; attempt < 5 && !timed_out; ++attempt) {
        auto encoder = gpu.device.create_command_encoder();
        auto pass = encoder.begin_compute_pass({"spin"});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.dispatch_workgroups(1);
        pass.end();
        // Recorded after the pass in the same submission, so the copy, and with it the mapping,
        // has to wait for the kernel.
        encoder.copy_buffer_to_buffer(out, 0, copy, 0, 256);
        gpu.queue.submit(encoder.finish());

        const auto started = Clock::now();
        // The buffer is read as an 8 × 8 image with rows of 32 bytes, which is exactly its 256
        // bytes.
        const auto image = read_back_buffer(copy, 8, 8, 32, gpu::TextureFormat::Rgba8Unorm, gpu.device, milliseconds(1));
        const auto waited = Clock::now() - started;
        // The work still finishes; the device is left idle for the next try and the next test.
        ASSERT_TRUE(gpu.device.poll(gpu::Maintain::wait()).has_value());
        if (image.has_value()) continue;
        timed_out = true;
        // Some other read-back error would also leave no image, so the kind of error is checked as
        // well.
        EXPECT_TRUE(std::holds_alternative<gpu::ReadbackTimedOut>(image.error())) << gpu::message(image.error());
        // Far above the 1 ms limit to allow for a loaded machine, yet it still bounds how long the
        // call may block.
        EXPECT_LT(waited, std::chrono::seconds(5));
    }
    EXPECT_TRUE(timed_out) << "every read-back of a spinning kernel completed within its 1 ms limit";
}

// ---- the order of moving parts --------------------------------------------------------

// A box-shaped part of two triangles spanning (0,0,0)..size, placed at `at`.
std::vector<Triangle> box_part(std::array<float, 3> at, std::array<float, 3> size) {
    const std::array<float, 3> far{at[0] + size[0], at[1] + size[1], at[2] + size[2]};
    // The first triangle is flat at the low z and reaches the far x and y; the second lies at the
    // far z. Together their bounds are the whole box, though neither spans it alone.
    return {Triangle{{{at, {far[0], at[1], at[2]}, {at[0], far[1], at[2]}}}},
            Triangle{{{{at[0], at[1], far[2]}, far, {far[0], at[1], far[2]}}}}};
}

TEST(MovingPartOrder, SmallPartsFirstThenTheSmallerBoxWithTiesKept) {
    std::vector<Triangle> triangles;
    for (const auto& part : {box_part({0, 0, 0}, {1, 1, 1}),      // part 0: volume 1
                             box_part({5, 0, 0}, {2, 2, 2}),      // part 1: volume 8
                             box_part({9, 0, 0}, {1, 1, 1}),      // part 2: volume 1
                             box_part({0, 9, 0}, {0.5f, 0.5f, 0.5f})})  // part 3: volume 1/8, 4 triangles
        triangles.insert(triangles.end(), part.begin(), part.end());
    triangles.insert(triangles.end(), triangles.end() - 2, triangles.end());
    // Each entry is a part, its first triangle and the one past its last. Part 3 has two entries,
    // so its ranges must be added up: 2 + 2 = 4 triangles, which is what the rows with thresholds
    // 3 and 4 tell apart.
    const std::vector<PartRange> ranges{{0, 0, 2}, {1, 2, 4}, {2, 4, 6}, {3, 6, 8}, {3, 8, 10}};
    struct Case {
        std::uint64_t a, b, threshold;
        std::weak_ordering order;
    };
    const std::vector<Case> cases{
        {3, 1, 4, std::weak_ordering::less},     // both at or under the threshold: by volume
        {3, 1, 3, std::weak_ordering::greater},  // 4 triangles over a threshold of 3 go last...
        {1, 3, 3, std::weak_ordering::less},     // ...whatever the volumes
        {0, 1, 2, std::weak_ordering::less},
        {1, 0, 2, std::weak_ordering::greater},
        {0, 2, 2, std::weak_ordering::equivalent},  // equal volumes
        {0, 2, 0, std::weak_ordering::equivalent},  // both over the threshold
        {7, 0, 2, std::weak_ordering::less},        // a part of no triangles has no volume
    };
    // The triangle count against the threshold decides first, and volume orders parts that are
    // both within it. With threshold 3, part 3 has the smaller box (1/8 against 8) and still comes
    // after part 1.
    for (const Case& c : cases)
        EXPECT_TRUE(moving_part_order(c.a, c.b, ranges, triangles, c.threshold) == c.order)
            << c.a << " vs " << c.b << " over " << c.threshold;
}

TEST(MovingPartOrder, AStableSortKeepsPartsOfEqualVolumesInOrder) {
    std::vector<Triangle> triangles;
    for (float x : {0.0f, 3.0f, 6.0f}) {
        const auto part = box_part({x, 0, 0}, {1, 1, 1});
        triangles.insert(triangles.end(), part.begin(), part.end());
    }
    const std::vector<PartRange> ranges{{0, 0, 2}, {1, 2, 4}, {2, 4, 6}};
    // Deliberately not in index order: a comparison that broke ties by index would turn this into
    // 0, 1, 2.
    std::vector<std::uint64_t> parts{2, 0, 1};
    std::stable_sort(parts.begin(), parts.end(), [&](std::uint64_t a, std::uint64_t b) {
        // Turns the three-way result into the strict less-than that the sort needs; equal parts
        // must give false both ways round. With threshold 0 all three parts, at 2 triangles each,
        // are over it.
        return moving_part_order(a, b, ranges, triangles, 0) < 0;
    });
    EXPECT_EQ(parts, (std::vector<std::uint64_t>{2, 0, 1}));
}

TEST(NoticeConsoleLine, TitleThenTheMessageLinesOnOneLine) {
    struct Case {
        const char* title;
        const char* message;
        const char* line;
    };
    // Empty lines are dropped and the others joined with a dash, so leading, doubled and trailing
    // line breaks leave no stray separators. An empty message keeps the colon after the title but
    // no space behind it.
    const Case cases[] = {
        {"Could not open the model", "/m/car.stl\n\nThe file is not a valid STL.\n\n(no such file)",
         "kestrum: Could not open the model: /m/car.stl - The file is not a valid STL. - (no such file)"},
        {"Title", "one line", "kestrum: Title: one line"},
        {"Title", "\n\ntrailing\n", "kestrum: Title: trailing"},
        {"Title", "", "kestrum: Title:"},
    };
    for (const Case& c : cases) EXPECT_EQ(notice_console_line(c.title, c.message), c.line) << c.message;
}

}  // namespace
}  // namespace kestrum
