// Save and Save As: writing the scene into its project folder, the name window for scenes
// without one, the saved marks, and a saved project read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "../user_folder_fixture.hpp"
#include "app/project/file_names.hpp"
#include "app/project/model_import.hpp"
#include "app/project/open_project.hpp"
#include "app/project/project_save.hpp"
#include "app/project/unsaved_work.hpp"
#include "app/shell/menu_actions.hpp"
#include "platform/file_write.hpp"
#include "support/folder_lock_holder.hpp"
#include "support/stl_bytes.hpp"
#include "support/test_wait.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool nothing_unsaved(const AppState& app) { return !has_unsaved_work(app).any(); }

class ProjectSave : public test::UserFolderTest {
protected:
    void SetUp() override {
        UserFolderTest::SetUp();
        env_.set("TMPDIR", (appdata_ / "tmp").string());
        fs::create_directories(appdata_ / "tmp");
        // The saves' waits go by this clock, which moves only when a test moves it.
        app.folder_writes.clock = [this] { return now_; };
        const auto stl = test::binary_stl(test::box_triangles({0, 0, 0}, {1, 1, 1}));
        model = appdata_ / "models" / "car.stl";
        fs::create_directories(model.parent_path());
        std::ofstream(model, std::ios::binary) << std::string(stl.begin(), stl.end());
        import_model_file(app, model, false);
        ASSERT_TRUE(app.scene_source);
    }

    void TearDown() override {
        drop_app_state(app);
        UserFolderTest::TearDown();
    }

    // A run of 400 steps with an average over its last 2.5 D/U.
    void give_results() {
        app.run_info = RunStats{};
        RunStats& run = *app.run_info;
        run.steps = 400;
        run.averaging = true;
        run.avg_cd = 0.3;
        run.avg_cl = -0.1;
        run.avg_drag_n = 12.34;
        run.avg_lift_n = -12.34;
        run.avg_duration_du = 2.5;
        run.convergence = ConvergenceState::Converged;
        app.force_history = {{1.5, 0.5, 0.1, 2.0, 3.0, 0.0}, {4.0, 0.4, std::nan(""), 1.0, 1.0, 0.0}};
    }

    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();

    // The project saved in `folder` with a setting changed since, and another program holding
    // the folder's lock.
    std::unique_ptr<test::FolderLockHolder> saved_and_held(const fs::path& folder) {
        EXPECT_TRUE(save_project(app, folder, "car", ProjectSaver::Save));
        app.settings.speed = 130.0;
        auto other = std::make_unique<test::FolderLockHolder>(folder, test::test_wait(std::chrono::seconds(30)));
        EXPECT_TRUE(other->holding());
        return other;
    }

    // The same, and the unsaved-work question of an import answered "Save".
    std::unique_ptr<test::FolderLockHolder> answer_save_while_held(const fs::path& folder) {
        auto other = saved_and_held(folder);
        app.pending_action = std::make_shared<PendingAction>(PendingAction{PendingActionKind::ImportModel, {}});
        app.unsaved_answer = UnsavedAnswer::Save;
        handle_unsaved_work_question(app);
        return other;
    }

    fs::path model;
    AppState app = default_app_state();
};

TEST_F(ProjectSave, WithoutAModelNothingHappens) {
    AppState empty;
    start_project_save(empty, false, ProjectSaver::Save);
    start_project_save(empty, true, ProjectSaver::Save);
    save_project(empty, appdata_ / "p", "p", ProjectSaver::Save);
    EXPECT_FALSE(empty.project_name_prompt);
    EXPECT_FALSE(fs::exists(appdata_ / "p"));
}

TEST_F(ProjectSave, SceneWithoutAFolderAsksForAName) {
    start_project_save(app, false, ProjectSaver::Save);
    EXPECT_EQ(app.project_name_prompt, "car");
    EXPECT_FALSE(app.project_folder);

    app.project_name_prompt.reset();
    app.project_name = "older car";  // opened from car.wtproj: a name, no folder
    start_project_save(app, false, ProjectSaver::Save);
    EXPECT_EQ(app.project_name_prompt, "older car");
}

TEST_F(ProjectSave, SaveWritesIntoTheKnownFolderAndSaveAsAsks) {
    const fs::path folder = appdata_ / "projects" / "car";
    save_project(app, folder, "car", ProjectSaver::Save);
    ASSERT_EQ(app.status_message, "Saved project \"car\" in " + folder.string() + ".");
    EXPECT_EQ(read(folder / "model.stl"), read(model));
    EXPECT_EQ(app.project_folder, folder);
    EXPECT_EQ(app.project_name, "car");
    EXPECT_EQ(app.project_preview_request, folder.string());
    EXPECT_TRUE(nothing_unsaved(app));
    ASSERT_FALSE(app.recent_projects.empty());
    EXPECT_EQ(app.recent_projects.front(), folder / "project.wtproj");
    EXPECT_EQ(read_file("recent-wtproj.txt"), (folder / "project.wtproj").string() + "\n");

    app.settings.speed = 120.0;
    app.project_preview_request.reset();
    start_project_save(app, false, ProjectSaver::Save);
    EXPECT_FALSE(app.project_name_prompt);
    EXPECT_EQ(app.status_message, "Saved project \"car\" in " + folder.string() + ".");
    EXPECT_NE(read(folder / "project.wtproj").find(R"("speed":"120")"), std::string::npos);
    EXPECT_TRUE(nothing_unsaved(app));

    start_project_save(app, true, ProjectSaver::Save);
    EXPECT_EQ(app.project_name_prompt, "car");
}

// "Save" answering the unsaved-work question of a project with a folder: the project is
// written and the waiting action runs in the same frame.
TEST_F(ProjectSave, SaveAnswerSavesAndRunsTheWaitingActionAtOnce) {
    const fs::path folder = appdata_ / "projects" / "car";
    save_project(app, folder, "car", ProjectSaver::Save);
    app.settings.speed = 130.0;
    ASSERT_TRUE(has_unsaved_work(app).settings);
    app.pending_action = std::make_shared<PendingAction>(PendingAction{PendingActionKind::ImportModel, {}});
    app.unsaved_answer = UnsavedAnswer::Save;
    handle_unsaved_work_question(app);
    EXPECT_NE(read(folder / "project.wtproj").find(R"("speed":"130")"), std::string::npos);
    EXPECT_TRUE(nothing_unsaved(app));
    EXPECT_FALSE(app.pending_action);
    EXPECT_TRUE(app.import_request) << "the import is put back for the frame's handlers";
    EXPECT_FALSE(app.project_name_prompt);
}

// Another program stuck in the middle of a save of the project's folder holds its lock. The
// window's Save waits for it without holding the window: each frame tries the lock once and
// keeps the request, while the status line says what the save waits for; once the other
// program is done, the next frame saves.
TEST_F(ProjectSave, SaveWaitsFrameByFrameForAnotherProgramsSaveOfTheFolder) {
    const fs::path folder = appdata_ / "projects" / "car";
    const auto other = saved_and_held(folder);
    const std::string earlier = read(folder / "project.wtproj");

    app.save_request = 0;
    // Frames 1.5 s apart: the other program is done 4.5 s after the first try, within the wait.
    for (int frame = 0; frame < 3; ++frame) {
        carry_out_requests(app);
        now_ += std::chrono::milliseconds(1500);
        EXPECT_EQ(app.status_message,
                  "Saving project \"car\": another program is saving into " + folder.string() + ", waiting…");
        EXPECT_EQ(app.save_request, 0) << "the Save stays for the next frame";
        EXPECT_EQ(read(folder / "project.wtproj"), earlier);
        EXPECT_TRUE(has_unsaved_work(app).settings);
    }
    other->let_go();
    carry_out_requests(app);
    EXPECT_EQ(app.status_message, "Saved project \"car\" in " + folder.string() + ".");
    EXPECT_FALSE(app.save_request);
    EXPECT_TRUE(app.folder_writes.saves.empty());
    EXPECT_NE(read(folder / "project.wtproj").find(R"("speed":"130")"), std::string::npos);
    EXPECT_TRUE(nothing_unsaved(app));
}

// After the bounded wait the save fails with the reason and loses nothing: the earlier
// files, the project's folder and its marks stay, the work still counts as unsaved.
TEST_F(ProjectSave, SaveGivesUpAfterTheBoundedWaitAndLosesNothing) {
    const fs::path folder = appdata_ / "projects" / "car";
    ASSERT_TRUE(save_project(app, folder, "car", ProjectSaver::Save));
    const std::string earlier = read(folder / "project.wtproj");
    const std::optional<std::string> fingerprint = app.saved_fingerprint;
    app.settings.speed = 130.0;
    test::FolderLockHolder other(folder, test::test_wait(std::chrono::seconds(30)));
    ASSERT_TRUE(other.holding());

    start_project_save(app, false, ProjectSaver::Save);
    ASSERT_TRUE(project_save_wait(app.folder_writes, ProjectSaver::Save));
    // The frames of the whole wait have passed.
    now_ += platform::kFolderLockWait;
    start_project_save(app, false, ProjectSaver::Save);
    EXPECT_EQ(app.status_message,
              "Save failed: another program is still saving into " + folder.string() + "; nothing was written");
    EXPECT_TRUE(app.folder_writes.saves.empty());
    EXPECT_EQ(read(folder / "project.wtproj"), earlier);
    EXPECT_EQ(app.project_folder, folder);
    EXPECT_EQ(app.saved_fingerprint, fingerprint);
    EXPECT_TRUE(has_unsaved_work(app).settings);
}

// Frames far apart (a loaded machine's software driver) do not stretch the wait: it ends at
// the first try after the bounded wait, counted from the save's first try.
TEST_F(ProjectSave, ASaveWhoseFramesComeFarApartGivesUpAtItsFirstTryAfterTheWait) {
    const fs::path folder = appdata_ / "projects" / "car";
    const auto other = saved_and_held(folder);
    const std::string earlier = read(folder / "project.wtproj");

    app.save_request = 0;
    carry_out_requests(app);
    ASSERT_EQ(app.save_request, 0);
    now_ += std::chrono::seconds(10);
    carry_out_requests(app);
    EXPECT_EQ(app.status_message,
              "Save failed: another program is still saving into " + folder.string() + "; nothing was written");
    EXPECT_FALSE(app.save_request) << "the Save is not tried again";
    EXPECT_TRUE(app.folder_writes.saves.empty());
    EXPECT_EQ(read(folder / "project.wtproj"), earlier);
}

// Two saves that wait at once, each on its own busy folder, each count their own wait: the
// window's Save from its first try, the rec-check save of --rec from its own 3 s later.
TEST_F(ProjectSave, TwoSavesThatWaitAtOnceEachGiveUpAfterTheirOwnWait) {
    const fs::path project = appdata_ / "projects" / "car";
    const fs::path recs = appdata_ / "recs";
    ASSERT_TRUE(save_project(app, project, "car", ProjectSaver::Save));
    fs::create_directories(recs);
    app.settings.speed = 130.0;
    test::FolderLockHolder holds_project(project, test::test_wait(std::chrono::seconds(30)));
    test::FolderLockHolder holds_recs(recs, test::test_wait(std::chrono::seconds(30)));
    ASSERT_TRUE(holds_project.holding() && holds_recs.holding());
    const std::string busy = "Save failed: another program is still saving into ";

    app.save_request = 0;
    carry_out_requests(app);  // t = 0 s
    now_ += std::chrono::seconds(3);
    app.rec_check_save = recs;
    carry_out_requests(app);  // t = 3 s
    ASSERT_TRUE(project_save_wait(app.folder_writes, ProjectSaver::Save));
    ASSERT_TRUE(project_save_wait(app.folder_writes, ProjectSaver::RecCheck));

    now_ += std::chrono::seconds(2);
    carry_out_requests(app);  // t = 5 s: the Save has waited its 5 s, the rec-check save 2 s
    EXPECT_FALSE(app.save_request);
    EXPECT_FALSE(project_save_wait(app.folder_writes, ProjectSaver::Save));
    EXPECT_EQ(app.rec_check_save, recs);
    EXPECT_EQ(app.status_message, "Saving project \"rec-check\": another program is saving into " + recs.string() +
                                      ", waiting…");

    now_ += std::chrono::milliseconds(2999);
    carry_out_requests(app);  // t = 7.999 s
    EXPECT_EQ(app.rec_check_save, recs);
    now_ += std::chrono::milliseconds(1);
    carry_out_requests(app);  // t = 8 s
    EXPECT_FALSE(app.rec_check_save);
    EXPECT_EQ(app.status_message, busy + recs.string() + "; nothing was written");
    EXPECT_TRUE(app.folder_writes.saves.empty());
    EXPECT_FALSE(fs::exists(recs / "project.wtproj"));
    EXPECT_TRUE(has_unsaved_work(app).settings);
}

// "Save" answering the unsaved-work question while another program saves into the folder:
// the question's action waits with the save and runs once the project is saved.
TEST_F(ProjectSave, SaveAnswerWaitsWithItsActionForTheFolder) {
    const fs::path folder = appdata_ / "projects" / "car";
    const auto other = answer_save_while_held(folder);
    ASSERT_TRUE(other->holding());
    ASSERT_TRUE(app.pending_action);
    EXPECT_EQ(app.pending_action->kind, PendingActionKind::ImportModel);
    EXPECT_EQ(app.unsaved_answer, UnsavedAnswer::Save);
    EXPECT_FALSE(app.import_request);

    other->let_go();
    handle_unsaved_work_question(app);
    EXPECT_TRUE(nothing_unsaved(app));
    EXPECT_FALSE(app.pending_action);
    EXPECT_TRUE(app.import_request);
    EXPECT_EQ(app.status_message, "Saved project \"car\" in " + folder.string() + ".");
}

// A Save answer whose save gives up drops the action, as a failed save always did, and the
// status line keeps the reason instead of asking for a name the project has.
TEST_F(ProjectSave, SaveAnswerThatGivesUpKeepsTheReason) {
    const fs::path folder = appdata_ / "projects" / "car";
    const auto other = answer_save_while_held(folder);
    ASSERT_TRUE(other->holding());
    ASSERT_TRUE(project_save_wait(app.folder_writes, ProjectSaver::SaveAnswer));
    now_ += platform::kFolderLockWait;
    handle_unsaved_work_question(app);
    EXPECT_EQ(app.status_message,
              "Save failed: another program is still saving into " + folder.string() + "; nothing was written");
    EXPECT_FALSE(app.pending_action);
    EXPECT_FALSE(app.unsaved_answer);
    EXPECT_FALSE(app.import_request);
    EXPECT_FALSE(app.project_name_prompt);
}

// `--rec` into a named folder saves the project "rec-check" there first. While another
// program saves into that folder, the save waits frame by frame as the window's Save does:
// saved in the first frame after the other program is done, or failed with the reason once
// the bounded wait has passed.
TEST_F(ProjectSave, RecCheckProjectWaitsFrameByFrameForTheFolder) {
    struct Case {
        const char* name;
        bool let_go;  // else the bounded wait passes
        bool hidden;  // a run that ends by itself ends when the save fails
        const char* status;  // FOLDER stands for the folder
    };
    const Case cases[] = {
        {"released", true, true, "Saved project \"rec-check\" in FOLDER."},
        {"still held", false, false, "Save failed: another program is still saving into FOLDER; nothing was written"},
        {"still held, hidden", false, true,
         "Save failed: another program is still saving into FOLDER; nothing was written"},
    };
    for (const Case& c : cases) {
        app.hidden = c.hidden;
        const fs::path folder = appdata_ / "recs" / c.name;
        fs::create_directories(folder);
        test::FolderLockHolder other(folder, test::test_wait(std::chrono::seconds(30)));
        ASSERT_TRUE(other.holding());
        app.stl_path = model.string();
        app.rec_at = std::pair<std::string, std::uint64_t>{folder.string(), 20};
        import_startup_model(app);
        for (int frame = 0; frame < 3; ++frame) {
            carry_out_requests(app);
            EXPECT_EQ(app.status_message, "Saving project \"rec-check\": another program is saving into " +
                                              folder.string() + ", waiting…")
                << c.name;
            EXPECT_FALSE(fs::exists(folder / "project.wtproj")) << c.name;
        }
        if (c.let_go) {
            other.let_go();
        } else {
            ASSERT_TRUE(project_save_wait(app.folder_writes, ProjectSaver::RecCheck)) << c.name;
            now_ += platform::kFolderLockWait;
        }
        carry_out_requests(app);
        std::string status = c.status;
        status.replace(status.find("FOLDER"), 6, folder.string());
        EXPECT_EQ(app.status_message, status) << c.name;
        EXPECT_EQ(fs::exists(folder / "project.wtproj"), c.let_go) << c.name;
        EXPECT_EQ(app.project_folder == folder, c.let_go) << c.name;
        EXPECT_TRUE(app.folder_writes.saves.empty()) << c.name;
        if (c.hidden && !c.let_go) EXPECT_EQ(app.exit_error, status + " (" + folder.string() + ")") << c.name;
        else EXPECT_EQ(app.exit_error, std::nullopt) << c.name;
        other.let_go();
        carry_out_requests(app);
        EXPECT_EQ(app.status_message, status) << c.name << ": the save is not tried again";
    }
}

TEST_F(ProjectSave, SanitizedNameIsTheSavedName) {
    const std::string name = sanitize_file_name("my/car");
    save_project(app, appdata_ / "projects" / name, name, ProjectSaver::Save);
    const std::string document = read(appdata_ / "projects" / "mycar" / "project.wtproj");
    EXPECT_NE(document.find(R"("projectName":"mycar")"), std::string::npos);
}

TEST_F(ProjectSave, WriterErrorKeepsEverything) {
    save_project(app, appdata_ / "projects" / "first", "first", ProjectSaver::Save);
    const std::vector<fs::path> recent = app.recent_projects;
    const std::string recent_file = read_file("recent-wtproj.txt");
    const std::optional<std::string> fingerprint = app.saved_fingerprint;
    std::ofstream(appdata_ / "projects" / "blocked") << "a file";
    app.settings.speed = 50.0;
    app.project_preview_request.reset();
    save_project(app, appdata_ / "projects" / "blocked", "blocked", ProjectSaver::Save);
    EXPECT_TRUE(app.status_message.starts_with("Save failed: ")) << app.status_message;
    EXPECT_GT(app.status_message.size(), std::string("Save failed: ").size());
    EXPECT_EQ(app.project_folder, appdata_ / "projects" / "first");
    EXPECT_EQ(app.project_name, "first");
    EXPECT_EQ(app.saved_fingerprint, fingerprint);
    EXPECT_EQ(app.recent_projects, recent);
    EXPECT_EQ(read_file("recent-wtproj.txt"), recent_file);
    EXPECT_FALSE(app.project_preview_request);
}

TEST_F(ProjectSave, DeletedModelFileFailsTheSave) {
    fs::remove(model);
    save_project(app, appdata_ / "projects" / "car", "car", ProjectSaver::Save);
    EXPECT_EQ(app.status_message, "Save failed: no such file");
    EXPECT_FALSE(app.project_folder);
}

TEST_F(ProjectSave, SavedMarks) {
    give_results();
    save_project(app, appdata_ / "projects" / "car", "car", ProjectSaver::Save);
    ASSERT_TRUE(nothing_unsaved(app));
    EXPECT_EQ(app.saved_steps, 400u);

    app.run_info->steps = 401;
    EXPECT_TRUE(has_unsaved_work(app).results);
    app.run_info->steps = 400;

    app.wheel_list = std::vector<WheelCandidate>{{VehicleWheel{}, true}};
    save_project(app, appdata_ / "projects" / "car", "car", ProjectSaver::Save);
    ASSERT_TRUE(nothing_unsaved(app));
    app.wheel_list->front().second = false;
    EXPECT_TRUE(has_unsaved_work(app).settings);

    // A scene build right after a save: the steps mark stays, the settings count as never saved.
    import_model_file(app, model, false);
    EXPECT_EQ(app.saved_steps, 400u);
    EXPECT_FALSE(app.saved_fingerprint);
}

TEST_F(ProjectSave, ResultsWithoutASolver) {
    give_results();
    const ProjectResults results = project_results(app);
    EXPECT_EQ(results.kind, ResultsKind::WithAverage);
    EXPECT_EQ(results.convective_per_step, 0.0);
    EXPECT_TRUE(results.stable);
    EXPECT_EQ(results.force_history.size(), 2u);
    save_project(app, appdata_ / "projects" / "car", "car", ProjectSaver::Save);
    const std::string document = read(appdata_ / "projects" / "car" / "project.wtproj");
    EXPECT_NE(document.find(R"("hist":[{"steps":1500000000000,"cd":0.5},{"steps":4000000000000,"cd":0.4}])"),
              std::string::npos);

    app.run_info->averaging = false;
    EXPECT_EQ(project_results(app).kind, ResultsKind::WithoutAverage);
    app.run_info.reset();
    EXPECT_EQ(project_results(app).kind, ResultsKind::None);
}

TEST_F(ProjectSave, SavedProjectOpensAsItWasSaved) {
    give_results();
    app.settings.speed = 140.0;
    app.settings.sym.set("0");
    app.settings.cell_levels.set("3");
    app.settings.early_speed = 2.0;
    app.settings.particle_nozzle = {0.1, 0.2, 0.3, 0.4, 0.5};
    app.settings.perf_prio = 0.25;
    app.settings.nav_preset.set("rhino");
    app.settings.orthographic = true;
    app.settings.freeze_save = true;
    app.settings.rec_video = true;  // not stored in a project
    app.scene_source->scale = 2.0;
    app.show_panels = false;
    app.section = true;
    app.chart_span = 12.0;
    app.chart_end = 3.5;
    app.chart_show_cd = false;
    app.wheel_list = std::vector<WheelCandidate>{{VehicleWheel{{1, 2, 3}, {0, 0, 1}, 0.3, 0.2, 0.8}, true},
                                                 {VehicleWheel{{4, 5, 6}, {0, 1, 0}, 0.4, 0.1, 0.5}, false}};
    const Settings saved_settings = app.settings;
    const fs::path folder = appdata_ / "projects" / "car";
    save_project(app, folder, "car", ProjectSaver::Save);
    ASSERT_EQ(app.status_message, "Saved project \"car\" in " + folder.string() + ".");

    AppState opened = default_app_state();
    open_project(opened, folder, false);
    ASSERT_EQ(opened.status_message, "Opened project \"car\".");
    Settings expected = saved_settings;
    expected.rec_video = false;
    EXPECT_EQ(settings_text(opened.settings), settings_text(expected));
    EXPECT_EQ(opened.scene_source->scale, 2.0);
    EXPECT_EQ(read(opened.scene_source->path), read(model));
    EXPECT_EQ(opened.project_name, "car");
    EXPECT_EQ(opened.project_folder, folder);
    EXPECT_FALSE(opened.show_panels);
    EXPECT_TRUE(opened.section);
    EXPECT_EQ(opened.chart_span, 12.0);
    EXPECT_EQ(opened.chart_end, 3.5);
    EXPECT_FALSE(opened.chart_show_cd);
    EXPECT_TRUE(opened.chart_show_cl);
    EXPECT_EQ(opened.saved_result_text,
              "Saved result · Cd 0.300 · Cl -0.100 · Drag 12.3 N · Downforce 12.3 N · averaged over 2.5 D/U "
              "(converged) · press Start to recompute");
    // convective = steps × step time, 0 without a solver: the average starts at 0.
    EXPECT_EQ(opened.chart_average_start, 0.0);
    ASSERT_EQ(opened.force_history.size(), app.force_history.size());
    for (std::size_t i = 0; i < app.force_history.size(); ++i) {
        const ForceSample& a = app.force_history[i];
        const ForceSample& b = opened.force_history[i];
        EXPECT_EQ(a.time_du, b.time_du);
        EXPECT_EQ(a.cd, b.cd);
        EXPECT_EQ(std::isnan(a.cl), std::isnan(b.cl));
        if (!std::isnan(a.cl)) {
            EXPECT_EQ(a.cl, b.cl);
        }
        EXPECT_EQ(a.drag_n, b.drag_n);
        EXPECT_EQ(a.lift_n, b.lift_n);
    }
    ASSERT_TRUE(opened.wheel_list);
    ASSERT_EQ(opened.wheel_list->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ((*opened.wheel_list)[i].first.center, (*app.wheel_list)[i].first.center);
        EXPECT_EQ((*opened.wheel_list)[i].first.score, (*app.wheel_list)[i].first.score);
        EXPECT_EQ((*opened.wheel_list)[i].second, (*app.wheel_list)[i].second);
    }
    EXPECT_TRUE(nothing_unsaved(opened));
    drop_app_state(opened);
}

}  // namespace
}  // namespace kestrum
