// Model import: files in, current model, status line, notice, window model and camera out.
#include "app/project/model_import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unistd.h>

#include "app/shell/app_state.hpp"
#include "support/gpu_test_device.hpp"
#include "support/stl_bytes.hpp"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

// The scene status after a build that succeeded; tests compare against it to tell a built model
// from one that was only read.
constexpr std::string_view kLoaded = "Model loaded · press Start";

// The stream closes on return, so the file is complete before an import opens it. Binary mode
// keeps the STL bytes exactly as given.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The view only borrows the bytes, which live until write_file has returned.
void write_stl(const fs::path& path, const std::vector<Triangle>& triangles) {
    const auto bytes = binary_stl(triangles);
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Extents are in metres in the order tunnel x, y, z, not in the axes of the STL file.
void expect_extents(const std::array<double, 3>& got, const std::array<double, 3>& want, const char* what) {
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], want[a], 1e-6) << what << ", axis " << a;
}

// An application state whose 3D view has its GPU device, and model files in a private folder.
class ModelImport : public GpuTest {
protected:
    // A skip or a fatal failure in the base class returns only from its own SetUp, so it has to be
    // checked here before gpu.device and gpu.queue are used.
    void SetUp() override {
        GpuTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The process id and the test name keep tests that run at the same time in separate
        // processes out of each other's folders.
        folder_ = fs::temp_directory_path() / ("kestrum-import-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
        // A 2000 × 1000 × 500 mm box: every placed axis has its own length.
        write_stl(folder_ / "box.stl", box_triangles({0, 0, 0}, {2000, 1000, 500}));
        write_file(folder_ / "notes.stl", "hello, this is no STL");
        // The view starts with no vertices and a count of 0, so a count seen later comes from an
        // import.
        app_.model_view = ModelView{gpu.device, gpu.queue, {}, {}, 0};
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Imports without the dialog, keeping the console quiet.
    std::string import(const fs::path& path) {
        ::testing::internal::CaptureStdout();
        // The false means no dimensions dialog: the model is built within this call from the
        // settings already in app_.
        import_model_file(app_, path, false);
        return ::testing::internal::GetCapturedStdout();
    }

    fs::path folder_;
    // googletest makes a new fixture for each test, so changes to the settings or the camera do
    // not reach the next test. Within one test, repeated imports do work on the same state.
    AppState app_ = default_app_state();
};

TEST_F(ModelImport, AValidModelIsCheckedPlacedAndUploaded) {
    // The old message and a turned camera are set first, so that the checks below can see both
    // being replaced.
    app_.status_message = "New, empty scene.";
    app_.camera.yaw = 1.0f;
    const std::string console = import(folder_ / "box.stl");
    EXPECT_NE(console.find("Mesh check: 0 duplicate triangles removed, 0 open edges"), std::string::npos) << console;
    EXPECT_EQ(app_.scene_status, kLoaded);
    EXPECT_EQ(app_.status_message, "");  // the build clears "New, empty scene."
    ASSERT_TRUE(app_.model_summary.has_value());
    EXPECT_EQ(app_.model_summary->name, "box.stl");
    EXPECT_EQ(app_.model_summary->triangle_count, 12u);
    EXPECT_FALSE(app_.model_summary->warning.has_value());
    // Millimetres, up +z, front −y: tunnel x is model y, tunnel y is model z, tunnel z model x.
    expect_extents(app_.model_summary->extents, {1.0, 0.5, 2.0}, "placed extents");
    ASSERT_TRUE(app_.scene_source.has_value());
    EXPECT_EQ(app_.scene_source->applied_up, "+z");
    // A box has 6 faces of 2 triangles, so 12 × 3 = 36 vertices. Each takes 24 bytes: six floats,
    // three for the position and three for the normal.
    EXPECT_EQ(app_.model_view->model_vertex_count, 36u);
    EXPECT_EQ(app_.model_view->model_vertices.size(), 36u * 24u);
    // The largest placed extent is 2.0 m, so the third value is 2.6 × 2.0 = 5.2 and the last is
    // 2.0 itself.
    EXPECT_EQ(app_.camera, (Camera{-0.75f, 0.38f, 2.6f * 2.0f, {0.0f, 0.0f, 0.0f}, 2.0f}));
    EXPECT_TRUE(app_.fit_camera_requested);
}

TEST_F(ModelImport, CellSettingsOfTheCommandLineOutliveTheImportOnce) {
    struct Case {
        bool cell_override;
        bool auto_cell_pending;
    };
    // Without the override an import asks for an automatic cell size; with it the import leaves
    // the cell alone but clears the flag, so the next import asks again.
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        app_.cell_override = c.cell_override;
        // Reset in each round, since the import of the round before may have set it.
        app_.auto_cell_pending = false;
        import(folder_ / "box.stl");
        EXPECT_EQ(app_.auto_cell_pending, c.auto_cell_pending) << "override " << c.cell_override;
        EXPECT_FALSE(app_.cell_override);
    }
}

TEST_F(ModelImport, AFileThatCannotBeReadKeepsThePreviousModelButNotItsPlacement) {
    import(folder_ / "box.stl");
    struct Case {
        const char* file;
        std::string error;
    };
    const Case cases[] = {
        {"notes.stl", "STL must contain complete binary or ASCII triangles"},
        {"missing.stl", "no such file"},
    };
    for (const Case& c : cases) {
        // Set again for each file, because the failed import before has already cleared these
        // values.
        app_.settings.shift_x = 0.3;
        app_.settings.anchor_y = 0.2;
        app_.settings.anchor_clearance = 0.01;
        app_.placement_key = "placed";
        const fs::path path = folder_ / c.file;
        import(path);
        // The status line and the notice both carry the reader's own error, and the notice adds
        // the full path and advice. A missing file gets the same advice as a malformed one.
        EXPECT_EQ(app_.scene_status, "Could not read the STL file: " + c.error) << c.file;
        ASSERT_TRUE(app_.notice.has_value());
        EXPECT_EQ(app_.notice->title, "Could not open the model");
        EXPECT_EQ(app_.notice->message,
                  path.string() + "\n\nThe file is not a valid STL (binary or ASCII). Export it again from your CAD "
                                  "program as STL.\n\n(" + c.error + ")");
        // Summary and uploaded vertices are still those of the box, while shift, anchors and
        // placement key are cleared even though no new model came in.
        EXPECT_EQ(app_.model_summary->name, "box.stl") << c.file;
        EXPECT_EQ(app_.model_view->model_vertex_count, 36u) << c.file;
        EXPECT_EQ(app_.settings.shift_x, 0.0) << c.file;
        EXPECT_EQ(app_.settings.anchor_y, 0.0) << c.file;
        EXPECT_EQ(app_.settings.anchor_clearance, 0.0) << c.file;
        EXPECT_FALSE(app_.placement_key.has_value()) << c.file;
    }
}

TEST_F(ModelImport, UpAndFrontOnOneAxisKeepTheModelWithALayoutError) {
    // Both choices are valid alone; only the pair is refused, and that shows when the model is
    // placed, after the file has been read.
    app_.settings.up.set("+y");
    app_.settings.front.set("+y");
    import(folder_ / "box.stl");
    EXPECT_EQ(app_.scene_status, "Model layout: up and front must use different axes");
    ASSERT_TRUE(app_.model_summary.has_value());
    EXPECT_EQ(app_.model_summary->name, "box.stl");
    EXPECT_EQ(app_.model_summary->triangle_count, 12u);
    // The summary stays, so the model can be built later without reading the file again, but
    // nothing is left to draw.
    EXPECT_EQ(app_.model_view->model_vertex_count, 0u);
    // The error is not rebuilt every frame, and a setting that fixes it builds the model.
    app_.scene_status = "shown";
    // The marker text survives only if this call does nothing; another attempt with the same axes
    // would write the layout error over it.
    finish_model_load(app_);
    EXPECT_EQ(app_.scene_status, "shown");
    // Up +y with front −x uses two axes, so the changed setting is enough to start a new build
    // from the kept mesh.
    app_.settings.front.set("-x");
    finish_model_load(app_);
    EXPECT_EQ(app_.scene_status, kLoaded);
    EXPECT_EQ(app_.model_view->model_vertex_count, 36u);
}

TEST_F(ModelImport, ChangingTheUpAxisRebuildsTheWindowModelOnceAndResetsTheCamera) {
    app_.settings.front.set("+x");
    import(folder_ / "box.stl");
    // Up +z, front +x: tunnel x is model x, y is model z, z is model y.
    expect_extents(app_.model_summary->extents, {2.0, 0.5, 1.0}, "before");
    // A camera unlike the default one, so that a reset cannot go unnoticed.
    app_.camera = Camera{0.5f, -0.2f, 9.0f, {1.0f, 2.0f, 3.0f}, 4.0f};
    finish_model_load(app_);
    EXPECT_EQ(app_.camera.yaw, 0.5f) << "nothing changed, nothing rebuilt";

    // The front stays on x, so tunnel x keeps its 2.0 m. Tunnel y now takes model y, 1.0 m, and
    // model z, 0.5 m, moves to tunnel z.
    app_.settings.up.set("+y");
    finish_model_load(app_);
    expect_extents(app_.model_summary->extents, {2.0, 1.0, 0.5}, "after");
    EXPECT_EQ(app_.camera, (Camera{-0.75f, 0.38f, 2.6f * 2.0f, {0.0f, 0.0f, 0.0f}, 2.0f}));
    EXPECT_EQ(app_.scene_source->applied_up, "+y");
}

TEST_F(ModelImport, TheDimensionsDialogWaitsForTheNewestImport) {
    write_stl(folder_ / "small.stl", box_triangles({0, 0, 0}, {10, 10, 10}));
    // Set before the imports to show that the pending import takes its unit from the settings, as
    // it does up and front.
    app_.settings.unit.set("0.01");
    ::testing::internal::CaptureStdout();
    import_model_file(app_, folder_ / "box.stl", true);
    // The second request replaces the first while its dialog is still unanswered; they do not
    // queue.
    import_model_file(app_, folder_ / "small.stl", true);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(app_.pending_import.has_value());
    EXPECT_EQ(app_.pending_import->source.path, (folder_ / "small.stl").string());
    EXPECT_EQ(app_.pending_import->unit, "0.01");
    EXPECT_EQ(app_.pending_import->up, "+z");
    EXPECT_EQ(app_.pending_import->front, "-y");
    EXPECT_FALSE(app_.scene_source.has_value()) << "nothing is built before the dialog is answered";
}

TEST_F(ModelImport, StartUpModelEndsAnUnattendedRunThatCannotHaveIt) {
    struct Case {
        const char* file;
        bool hidden;
        bool start;
        bool fails;
        bool at_once;  // else a shown window first takes its screenshot of the notice
        const char* screenshot = nullptr;
        const char* csv = nullptr;
    };
    // In these rows a missing model ends the run if it is hidden or has a batch count, a
    // screenshot or a CSV path. The exit waits only for a shown window with a screenshot to take;
    // a hidden one leaves at once even with a screenshot path. A shown window with none of these
    // stays open for its user.
    const Case cases[] = {
        {"missing.stl", true, false, true, true},
        {"missing.stl", false, true, true, true},
        {"missing.stl", false, false, true, false, "shot.png"},
        {"missing.stl", false, true, true, false, "shot.png"},
        {"missing.stl", true, false, true, true, "shot.png"},
        {"missing.stl", false, false, true, true, nullptr, "forces.csv"},
        {"missing.stl", false, false, false, false},
        {"box.stl", true, true, false, false},
    };
    for (const Case& c : cases) {
        // A fresh state for each row, because the call uses up stl_path and may leave exit and run
        // requests behind.
        AppState app = default_app_state();
        const std::string path = (folder_ / c.file).string();
        app.stl_path = path;
        app.hidden = c.hidden;
        if (c.start) app.start_batches = 10;
        if (c.screenshot) app.screenshot_path = c.screenshot;
        if (c.csv) app.csv_path = c.csv;
        // A named folder that --rec records into gets its project only from a model that opened.
        app.rec_at = std::pair<std::string, std::uint64_t>{"Out", 1};
        ::testing::internal::CaptureStdout();
        import_startup_model(app);
        ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(app.stl_path.has_value()) << "the path is used once";
        EXPECT_EQ(app.exit_requested, c.at_once) << c.file << " hidden " << c.hidden << " start " << c.start
                                                  << " screenshot " << (c.screenshot != nullptr) << " csv "
                                                  << (c.csv != nullptr);
        EXPECT_EQ(app.exit_error.has_value(), c.fails);
        if (c.fails) {
            EXPECT_EQ(*app.exit_error, "Could not read the STL file: no such file (" + path + ")");
        }
        // A batch count alone starts nothing; the model must have opened too.
        EXPECT_EQ(app.run_wanted, c.start && !c.fails);
        // Taken from the file and not from the fails column: the shown row without options does
        // not fail, yet it has no model and so must save nothing.
        const bool opened = std::string_view(c.file) == "box.stl";
        EXPECT_EQ(app.rec_check_save, opened ? std::optional<std::filesystem::path>("Out") : std::nullopt);
    }
}

// A shown run whose project could not be opened ends with that error after its screenshot: a
// model beside it starts no run and saves nothing into the folder --rec names.
TEST_F(ModelImport, AStartUpModelBesideAProjectThatFailedStartsNothing) {
    AppState app = default_app_state();
    // Stands for the project that failed before the model is looked at. The box itself is a valid
    // file, so whatever is held back below is due to this error alone.
    app.exit_error = "Open failed: no such file (Missing)";
    app.screenshot_path = "shot.png";
    app.start_batches = 10;
    app.rec_at = std::pair<std::string, std::uint64_t>{"Out", 1};
    app.stl_path = (folder_ / "box.stl").string();
    ::testing::internal::CaptureStdout();
    import_startup_model(app);
    ::testing::internal::GetCapturedStdout();
    // The earlier error must stay as it is, since it is what the run ends with.
    EXPECT_EQ(app.exit_error, "Open failed: no such file (Missing)");
    EXPECT_FALSE(app.exit_requested) << "the screenshot is still to come";
    EXPECT_FALSE(app.run_wanted);
    EXPECT_FALSE(app.rec_check_save);
}

TEST(ModelUnit, TextThatIsNoNumberCountsAsMillimetres) {
    struct Case {
        const char* text;
        double metres;
    };
    // The result is the length of one model unit in metres. The whole text must be a number: "0.01
    // m" starts with one but still falls back to 0.001.
    const Case cases[] = {{"0.0254", 0.0254}, {"1", 1.0}, {"1e-2", 0.01}, {"abc", 0.001}, {"", 0.001}, {"0.01 m", 0.001}};
    for (const Case& c : cases) EXPECT_EQ(parse_model_unit(c.text), c.metres) << '"' << c.text << '"';
}

TEST(ModelName, IsTheLastPathComponent) {
    struct Case {
        std::string path;
        std::string name;
    };
    // A path that ends in a slash has no last component and gets the fallback name. A byte that is
    // not valid UTF-8 becomes U+FFFD, so the name can be shown as text.
    const Case cases[] = {
        {"/models/car.stl", "car.stl"},
        {"", "model"},
        {"/models/", "model"},
        {"/models/b\xffz.stl", "b\xef\xbf\xbdz.stl"},
    };
    for (const Case& c : cases) EXPECT_EQ(model_name(c.path), c.name) << c.path;
}

// Bounding box (0, 0, 0)–(2, 4, 6), centre (1, 2, 3).
TriangleMesh placement_mesh() {
    // The second triangle alone sets the box, through its corners (0, 0, 0) and (2, 4, 6). The
    // first lies in the plane z = 3 through the centre, so centring brings its z to 0.
    return make_triangle_mesh({Triangle{{Vertex{2, 2, 3}, Vertex{0, 2, 3}, Vertex{1, 4, 3}}},
                               Triangle{{Vertex{0, 0, 0}, Vertex{2, 4, 6}, Vertex{0, 0, 6}}}});
}

// Up is +z and front is −y, each given as axis index and sign. The front faces tunnel −x, so
// tunnel x is model +y; tunnel z is then x × y, here model y × model z = model x, and the model is
// turned but not mirrored.
const AxisChoice kZUpYFront{SignedAxis{2, 1}, SignedAxis{1, -1}};

TEST(TransformModelTriangles, CentresRotatesAndScalesEachVertexAndAddsTheNormal) {
    const auto vertices = transform_model_triangles(placement_mesh(), 0.5, kZUpYFront);
    ASSERT_TRUE(vertices.has_value()) << vertices.error();
    // Two triangles of three vertices with six floats each: 2 × 18 = 36.
    ASSERT_EQ(vertices->size(), 2u * 18u);
    // v − c: (1, 0, 0), (−1, 0, 0), (0, 2, 0); tunnel x = model y, y = model z, z = model x;
    // half size; normal (p1 − p0) × (p2 − p0) = (0, 0, −1) × (1, 0, −0.5) = (0, −1, 0).
    const std::vector<float> first(vertices->begin(), vertices->begin() + 18);
    const std::vector<float> expected = {0, 0, 0.5f, 0, -1, 0, 0, 0, -0.5f, 0, -1, 0, 1, 0, 0, 0, -1, 0};
    // Exact comparison works because halving these whole numbers loses nothing, and a minus zero
    // compares equal to zero.
    EXPECT_EQ(first, expected);
}

TEST(TransformModelTriangles, PlacementErrorsComeBackAsText) {
    struct Case {
        double scale;
        AxisChoice axes;
        std::string error;
    };
    // These are the bare texts; the import puts "Model layout: " in front of the first one for the
    // status line.
    const Case cases[] = {
        {1.0, {SignedAxis{1, 1}, SignedAxis{1, -1}}, "up and front must use different axes"},
        {0.0, kZUpYFront, "model unit must be positive, finite and yield finite metric extents"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transform_model_triangles(placement_mesh(), c.scale, c.axes).error(), c.error);
        EXPECT_EQ(place_model_mesh(placement_mesh(), c.scale, c.axes).error(), c.error);
    }
}

TEST(PlaceModelMesh, SizeIsTheLargestExtentAndNeverZero) {
    const auto placed = place_model_mesh(placement_mesh(), 0.5, kZUpYFront);
    ASSERT_TRUE(placed.has_value());
    // The box of 2 × 4 × 6 at half scale is 1 × 2 × 3. Tunnel x takes model y, 2.0, tunnel y takes
    // model z, 3.0, and tunnel z takes model x, 1.0.
    EXPECT_EQ(placed->extents, (std::array<double, 3>{2.0, 3.0, 1.0}));
    EXPECT_EQ(placed->size, 3.0f);
    EXPECT_EQ(placed->vertex_count, 6u);
    // A triangle whose corners all coincide has no extent on any axis. It is still placed, and its
    // size is raised to 1e-6 so that it is never zero.
    const auto point = place_model_mesh(make_triangle_mesh({Triangle{}}), 1.0, kZUpYFront);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->size, 1e-6f);
}

}  // namespace
}  // namespace kestrum::test
