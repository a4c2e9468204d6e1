// Opening a project: read and checked completely before anything changes, then applied in a
// fixed order; a damaged project only reports why.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../user_folder_fixture.hpp"
#include "app/panels/chart.hpp"
#include "app/project/model_import.hpp"
#include "app/project/open_project.hpp"
#include "app/project/project_folder.hpp"
#include "app/project/project_save.hpp"
#include "app/project/unsaved_work.hpp"
#include "core/counting_allocator.hpp"
#include "support/stl_bytes.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Saves small projects below a folder of the test's own, opens them again and compares the
// resulting application state with what was saved. Projects are written through the program's own
// save; where a test needs a damaged, older or incomplete project, it then edits the files by
// hand. Tests of failed opens start from a state that already holds a model and a changed setting,
// so a partial change shows. The memory test calls the reading step directly, without an
// application state.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, because the iterators of a failed stream
// are at their end at once.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The base fixture supplies `appdata_`, the folder below which each path used here lies, and
// `env_`, through which variables are set.
class OpenProject : public test::UserFolderTest {
protected:
    void SetUp() override {
        // Must come first: the lines after it already build paths from `appdata_`.
        UserFolderTest::SetUp();
        projects = appdata_ / "projects";
        // Models unpacked from a single-file project go below TMPDIR. Pointing it into the test's
        // folder keeps them out of the system's one and lets OlderSingleFileProjectHasNoFolder
        // check where they land.
        env_.set("TMPDIR", (appdata_ / "tmp").string());
        fs::create_directories(appdata_ / "tmp");
    }

    // A project folder written by the save path: the cube with the given settings.
    fs::path saved_cube(const std::string& name, const Settings& settings, JsonObject view_state = {},
                        ProjectResults results = {}, std::optional<std::vector<WheelCandidate>> wheels = {}) {
        // The write input holds a bare pointer to this mesh, so the mesh has to live until
        // write_project_files has returned.
        const TriangleMesh mesh = make_triangle_mesh(test::box_triangles({0, 0, 0}, {1, 1, 1}));
        ProjectFolderWrite in;
        in.folder = projects / name;
        in.project_name = name;
        // Nothing needs to exist at this path: with a mesh given, the model bytes are made from
        // its triangles.
        in.model_path = "/models/cube.stl";
        in.mesh = &mesh;
        in.results = std::move(results);
        in.wheels = std::move(wheels);
        in.view_state = std::move(view_state);
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so does not
        // compile in a function that returns a path.
        EXPECT_TRUE(write_project_files(settings, std::move(in)));
        return projects / name;
    }

    // The state with an earlier model loaded and a changed setting.
    AppState with_earlier_model() {
        // Speed 99 and a 3 x 1 x 1 block differ from what saved_cube stores (a unit cube, with
        // speed 140 or the default), so a test can tell whether the earlier state survived or was
        // replaced.
        AppState app;
        app.settings.speed = 99.0;
        const auto stl = test::binary_stl(test::box_triangles({0, 0, 0}, {3, 1, 1}));
        write(appdata_ / "earlier.stl", std::string(stl.begin(), stl.end()));
        import_model_file(app, appdata_ / "earlier.stl", false);
        EXPECT_TRUE(app.scene_source);
        return app;
    }

    // Assigned in SetUp, since `appdata_` is not ready when the members are constructed.
    fs::path projects;
};

TEST_F(OpenProject, FolderOpensAsTheSavedProject) {
    // A number, a choice and a flag are changed, so each kind of setting has to survive the way
    // through the document.
    Settings settings;
    settings.speed = 140.0;
    settings.sym.set("0");
    settings.freeze_save = true;
    const fs::path folder = saved_cube("cube", settings);
    AppState app = with_earlier_model();
    open_project(app, folder, true);
    EXPECT_EQ(app.status_message, "Opened project \"cube\".");
    ASSERT_TRUE(app.scene_source);
    EXPECT_EQ(app.scene_source->path, (folder / "model.stl").string());
    // Six faces of two triangles each; the earlier block has 12 as well, so it is the path above
    // that tells the two models apart.
    EXPECT_EQ(app.scene_source->mesh->triangles.size(), 12u);
    EXPECT_EQ(app.settings.speed, 140.0);
    EXPECT_EQ(app.settings.sym, "0");
    EXPECT_TRUE(app.settings.freeze_save);
    EXPECT_EQ(app.project_folder, folder);
    EXPECT_EQ(app.project_name, "cube");
    EXPECT_EQ(app.freeze_action, FreezeAction::Resume);
    EXPECT_FALSE(app.notice);
    // The settings differ from the defaults here, yet nothing may count as unsaved: the opened
    // project is what later changes are measured against.
    const UnsavedReasons reasons = has_unsaved_work(app);
    EXPECT_FALSE(reasons.results || reasons.freeze || reasons.settings);
    // The File menu's open heads the recent list; the project file inside the folder names it.
    ASSERT_FALSE(app.recent_projects.empty());
    EXPECT_EQ(app.recent_projects.front(), folder / "project.wtproj");

    // The project file itself opens the folder form.
    AppState again;
    // The path given is the file's, but `project_folder` must still become the folder around it,
    // so both ways of opening lead to the same state.
    open_project(again, folder / "project.wtproj", false);
    EXPECT_EQ(again.status_message, "Opened project \"cube\".");
    EXPECT_EQ(again.project_folder, folder);
}

// Another program's save may replace model.stl at any moment after the open: the project's
// model is the one it opened with, and its next save writes that model again, not the file's
// new bytes beside this project's document.
TEST_F(OpenProject, AModelReplacedAfterTheOpenIsNotTheProjectsModel) {
    const fs::path folder = saved_cube("cube", Settings{});
    // Taken before the file is replaced, as the reference for what the copy must hold.
    const std::string cube = read(folder / "model.stl");
    AppState app;
    ASSERT_TRUE(open_project(app, folder, false));
    const auto block = test::binary_stl(test::box_triangles({0, 0, 0}, {4, 2, 1}));
    // Goes straight to the disk, so the running state gets no word of the change.
    write(folder / "model.stl", std::string(block.begin(), block.end()));

    const fs::path copy = projects / "copy";
    ASSERT_TRUE(save_project(app, copy, "copy", ProjectSaver::Save)) << app.status_message;
    EXPECT_EQ(read(copy / "model.stl"), cube);
    // The cube ends at x = 1 and the block at x = 4, so this one coordinate shows which mesh the
    // state holds.
    EXPECT_EQ(app.scene_source->mesh->max[0], 1.0f);
    AppState reopened;
    ASSERT_TRUE(open_project(reopened, copy, false));
    // Opening the copy checks the bytes the program would work with, in addition to the model.stl
    // read directly above.
    EXPECT_EQ(*reopened.scene_source->file_bytes, std::vector<std::uint8_t>(cube.begin(), cube.end()));
}

TEST_F(OpenProject, CommandLineOpenLeavesTheRecentListAlone) {
    const fs::path folder = saved_cube("cube", Settings{});
    // One foreign entry is stored beforehand. Comparing the file's text afterwards catches an
    // added line as well as a rewritten or emptied list.
    write_file("recent-wtproj.txt", "/somewhere/else/project.wtproj\n");
    AppState app;
    // The last argument is false here, and this is what keeps the project out of the recent list;
    // the tests that pass true expect it at the front.
    open_project(app, folder, false);
    EXPECT_EQ(app.status_message, "Opened project \"cube\".");
    EXPECT_EQ(read_file("recent-wtproj.txt"), "/somewhere/else/project.wtproj\n");
    ASSERT_EQ(app.recent_projects.size(), 1u);
}

TEST_F(OpenProject, FailuresOnlyReport) {
    // This also brings `projects` into being, which the first case needs as an existing folder
    // without a project.wtproj in it.
    const fs::path folder = saved_cube("cube", Settings{});
    const std::string document = read(folder / "project.wtproj");
    // The same word as a good document's but with capitals: the comparison of the app member heeds
    // case.
    write(appdata_ / "upper" / "project.wtproj", R"({"app":"Rivo-Vivuzo"})");
    // Byte 0xE9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text is
    // invalid before its JSON is looked at.
    write(appdata_ / "latin1" / "project.wtproj", "{\"app\":\"rivo-vivuzo\",\"projectName\":\"\xe9\"}");
    write(appdata_ / "json" / "project.wtproj", "{\"app\":");
    // A document without a model copy of its own: the folder's damaged model.stl is the model.
    write(appdata_ / "damaged" / "project.wtproj", R"({"app":"rivo-vivuzo"})");
    // Neither form of STL fits: the text stops inside its first facet, and its 27 bytes are fewer
    // than the 84 that a binary header and count take.
    write(appdata_ / "damaged" / "model.stl", "solid x\nfacet normal 0 0 1\n");
    struct Case {
        fs::path path;
        std::string error;
    };
    // The errors are compared as beginnings, so "JSON: " stands for a parse error whose remaining
    // text is left open.
    const Case cases[] = {
        {projects, "This folder has no project.wtproj. Select the project subfolder, not its parent folder."},
        {appdata_ / "upper", "Not a wind tunnel project file."},
        {appdata_ / "latin1", "stream did not contain valid UTF-8"},
        {appdata_ / "json", "JSON: "},
        {appdata_ / "missing.wtproj", "no such file"},
        {appdata_ / "damaged", "STL must contain complete binary or ASCII triangles"},
    };
    for (const Case& c : cases) {
        AppState app = with_earlier_model();
        // A successful open is expected to end with Resume in FolderOpensAsTheSavedProject.
        // Setting Record first shows that a failed one does not reach that step.
        app.freeze_action = FreezeAction::Record;
        const std::string earlier_path = app.scene_source->path;
        open_project(app, c.path, true);
        EXPECT_EQ(app.freeze_action, FreezeAction::Record);
        EXPECT_TRUE(app.status_message.starts_with("Open failed: " + c.error)) << app.status_message;
        ASSERT_TRUE(app.notice) << c.path;
        EXPECT_EQ(app.notice->title, "Could not open the project");
        // The notice holds the path, an empty line and the reason, while the status line above
        // gives the reason without the path.
        EXPECT_TRUE(app.notice->message.starts_with(c.path.string() + "\n\n" + c.error)) << app.notice->message;
        EXPECT_EQ(app.scene_source->path, earlier_path);
        EXPECT_EQ(app.settings.speed, 99.0);
        EXPECT_FALSE(app.project_folder);
        // Stays empty although true was passed, so a project joins the list after it has opened
        // and not when it is chosen.
        EXPECT_TRUE(app.recent_projects.empty());
    }
}

TEST_F(OpenProject, LargeFilesAreJudgedBeforeTheyAreReadWhole) {
    // Sparse files: their size costs no disk, but reading them whole would cost their size in memory.
    struct Case {
        const char* name;
        // Null here selects the model cases: the document is then a small valid one and the model
        // file is the large one.
        const char* document_start;
        std::uint64_t document_size;
        const char* model_start;  // none: the model of a good save
        std::uint64_t model_size;
        std::string error;
    };
    const std::uint64_t mib = std::uint64_t{1} << 20;
    // The position in each JSON error comes from the start text: a zero byte fails at 0, while "
    // \n\tx" has three blanks, so x fails at 3. For the last model the bytes added by resizing
    // give a count of 0, which calls for 84 bytes and not 512 MiB, and 0xFF cannot occur in UTF-8
    // text.
    const Case cases[] = {
        {"a document of zeros", "", 1024 * mib, nullptr, 0, "JSON: bad value at byte 0"},
        {"a document past the limit", "{", 2048 * mib, nullptr, 0, "file too large"},
        {"blanks before a byte no value begins with", " \n\tx", 512 * mib, nullptr, 0, "JSON: bad value at byte 3"},
        {"a model past the limit", nullptr, 0, "", 2048 * mib, "file too large"},
        {"a model whose size its count does not give, not text", nullptr, 0, "\xff", 512 * mib,
         "STL must contain complete binary or ASCII triangles"},
    };
    for (const Case& c : cases) {
        const fs::path folder = projects / c.name;
        if (c.document_start) {
            write(folder / "project.wtproj", c.document_start);
            // Growing a file this way fills it with zero bytes after the start text.
            fs::resize_file(folder / "project.wtproj", c.document_size);
        } else {
            saved_cube(c.name, Settings{});
            // Without a model copy in the document, the folder's model.stl is the model.
            write(folder / "project.wtproj", R"({"app":"rivo-vivuzo"})");
            write(folder / "model.stl", c.model_start);
            fs::resize_file(folder / "model.stl", c.model_size);
        }
        // The peak is set back to the present use just before the read, so the difference taken
        // below covers the read alone and not the preparation.
        const std::uint64_t before = bytes_in_use();
        (void)exchange_peak_bytes(before);
        const auto opened = read_project_to_open(folder, appdata_ / "unpacked");
        // The smallest file here is 512 MiB, so 16 MiB leaves room for buffers but not for reading
        // any of them whole.
        EXPECT_LT(peak_bytes() - before, 16 * mib) << c.name;
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), c.error) << c.name;
        // Each case removes its folder, so its apparent gigabytes do not stay beside the next one.
        fs::remove_all(folder);
    }
}

TEST_F(OpenProject, OlderSingleFileProjectHasNoFolder) {
    const fs::path folder = saved_cube("cube", Settings{});
    std::string document = read(folder / "project.wtproj");
    // The older file named itself nowhere: the file stem names it.
    const std::string name_member = R"("projectName":"cube",)";
    document.erase(document.find(name_member), name_member.size());
    // Only the document is put here, with no model.stl beside it, so the model has to come from
    // the copy inside the document.
    write(appdata_ / "old" / "car.wtproj", document);
    AppState app;
    open_project(app, appdata_ / "old" / "car.wtproj", true);
    EXPECT_EQ(app.status_message, "Opened project \"car\" (older .wtproj file; Save creates a project folder).");
    EXPECT_FALSE(app.project_folder);
    EXPECT_EQ(app.project_name, "car");
    ASSERT_TRUE(app.scene_source);
    EXPECT_EQ(read(app.scene_source->path), read(folder / "model.stl"));
    // Going up twice from the unpacked file leads to kestrum-projects: each unpacked model lies in
    // a subfolder and not directly in the shared one.
    EXPECT_EQ(fs::path(app.scene_source->path).parent_path().parent_path(), appdata_ / "tmp" / "kestrum-projects");
    ASSERT_FALSE(app.recent_projects.empty());
    EXPECT_EQ(app.recent_projects.front(), appdata_ / "old" / "car.wtproj");
}

TEST_F(OpenProject, ViewStateResultsAndWheels) {
    AppState saved;
    // Without a model view the view state has no camera member, and the camera set below would not
    // be saved.
    saved.model_view.emplace();
    // From here to the chart lines the values differ from a fresh state's (span 20, average and
    // both curves on), so a member that is not restored shows up.
    saved.camera = Camera{0.1f, 0.2f, 7.0f, {1.0f, 2.0f, 3.0f}, 1.5f};
    saved.show_panels = false;
    saved.wheels_open = true;
    saved.chart_span = 35.0;
    saved.chart_average = false;
    saved.chart_show_cl = false;
    ProjectResults results;
    results.kind = ResultsKind::WithAverage;
    results.cd = 0.3;
    results.cl = -0.1;
    results.fx = 12.34;
    results.fy = -12.34;
    results.over_convective = 2.5;
    results.steps = 400;
    results.convective_per_step = 0.01;
    results.stable = true;
    results.force_history = {{1.0, 0.5, 0.1, 2.0, 3.0, 0.0}, {2.0, 0.4, 0.2, 1.0, 1.0, 0.0}};
    // The wheel is switched off, so its flag must come back as false beside its numbers.
    const std::vector<WheelCandidate> wheels{{VehicleWheel{{1, 2, 3}, {0, 0, 1}, 0.3, 0.2, 0.9}, false}};
    const fs::path folder = saved_cube("cube", Settings{}, view_state_json(saved), results, wheels);

    AppState app = with_earlier_model();
    open_project(app, folder, false);
    ASSERT_EQ(app.status_message, "Opened project \"cube\".");
    ASSERT_TRUE(app.restore_camera);
    // Compared exactly: a float such as 0.1f is written with enough digits to give the same float
    // again.
    EXPECT_EQ(*app.restore_camera, saved.camera);
    // The restored camera takes the place of the fit; IncompleteCameraLeavesTheFit covers the
    // opposite case.
    EXPECT_FALSE(app.fit_camera_requested);
    EXPECT_FALSE(app.show_panels);
    EXPECT_TRUE(app.wheels_open);
    EXPECT_EQ(app.chart_span, 35.0);
    EXPECT_FALSE(app.chart_end);
    EXPECT_FALSE(app.chart_average);
    EXPECT_TRUE(app.chart_show_cd);
    EXPECT_FALSE(app.chart_show_cl);
    // The stored vertical force is -12.34 and is shown as a downforce of 12.3, with its sign
    // turned. Coefficients have three decimals and forces one.
    EXPECT_EQ(app.saved_result_text,
              "Saved result · Cd 0.300 · Cl -0.100 · Drag 12.3 N · Downforce 12.3 N · averaged over 2.5 D/U "
              "(converged) · press Start to recompute");
    // 400 steps of 0.01 reach 4.0, and the average covers the last 2.5, so it starts at 1.5.
    EXPECT_EQ(app.chart_average_start, 1.5);
    ASSERT_EQ(app.force_history.size(), 2u);
    EXPECT_EQ(app.force_history[1].time_du, 2.0);
    EXPECT_TRUE(app.history_from_project);
    ASSERT_TRUE(app.wheel_list);
    ASSERT_EQ(app.wheel_list->size(), 1u);
    EXPECT_FALSE(app.wheel_list->front().second);
    EXPECT_EQ(app.wheel_list->front().first.score, 0.9);
    const UnsavedReasons reasons = has_unsaved_work(app);
    EXPECT_FALSE(reasons.results || reasons.freeze || reasons.settings);

    EXPECT_EQ(forces_status_rows(app, 100.0).lines, std::vector<std::string>{*app.saved_result_text});

    // Importing a model afterwards makes the scene no longer the project's: the forces panel
    // no longer reports the project's result for the new model.
    import_model_file(app, appdata_ / "earlier.stl", false);
    EXPECT_FALSE(app.project_folder);
    EXPECT_FALSE(app.history_from_project);
    EXPECT_FALSE(app.wheel_list);
    EXPECT_FALSE(app.saved_result_text);
    EXPECT_EQ(forces_status_rows(app, 100.0).lines, std::vector<std::string>{"Forces available after start."});
}

TEST_F(OpenProject, IncompleteCameraLeavesTheFit) {
    const fs::path folder = saved_cube("cube", Settings{});
    std::string document = read(folder / "project.wtproj");
    // With no view state saved, this is the last member of the native object, so text inserted
    // after it becomes part of that object.
    const std::string native_end = R"("includeFreeze":false)";
    // The target has two numbers instead of three, which makes the whole camera unusable; the
    // chart member beside it is complete and must still be applied.
    document.insert(document.find(native_end) + native_end.size(),
                    R"(,"camera":{"yaw":1,"pitch":0.2,"distance":3,"target":[1,2],"size":1},"chart":{"span":5,"end":null})");
    write(folder / "project.wtproj", document);
    AppState app;
    // Set beforehand so that the document's null is seen to clear it; left empty, the check at the
    // end would prove nothing.
    app.chart_end = 12.0;
    open_project(app, folder, false);
    ASSERT_EQ(app.status_message, "Opened project \"cube\".");
    EXPECT_FALSE(app.restore_camera);
    EXPECT_TRUE(app.fit_camera_requested);
    EXPECT_EQ(app.chart_span, 5.0);
    EXPECT_FALSE(app.chart_end);
}

}  // namespace
}  // namespace kestrum
