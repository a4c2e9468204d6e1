// The File and Help drop-downs: the enabled rules, the recent-project labels, what each entry
// asks for, that every chosen entry closes its menu, and the online help page.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/panels/file_menu.hpp"
#include "app/panels/help_menu.hpp"
#include "app/panels/menu_bar.hpp"
#include "app/panels/top_bar.hpp"
#include "app/record/open_recording.hpp"
#include "gui_frames.hpp"
#include "platform/web_address.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;
using test::PointerInput;

namespace fs = std::filesystem;

TEST(RecentProjectLabel, NamesTheFolderOnlyForAProjectFileOfThatExactName) {
    struct Case {
        fs::path path;
        const char* label;
    };
    const Case cases[] = {
        {"/home/a/Wing test/project.wtproj", "Wing test / project.wtproj"},
        {"/home/a/old.wtproj", "old.wtproj"},
        {"/home/a/x/Project.WTPROJ", "Project.WTPROJ"},
        {"project.wtproj", "project.wtproj"},  // no folder to name
        {"/", "/"},                            // no last component: the whole path
        {"/home/a/W\xffing/project.wtproj", "W\xef\xbf\xbding / project.wtproj"},
    };
    for (const Case& c : cases) EXPECT_EQ(recent_project_label(c.path), c.label) << c.path;
}

TEST(FileMenu, NewNeedsAModelOrAnOpenedRecordingAndSavingAModel) {
    AppState state = default_app_state();
    EXPECT_FALSE(file_menu_enabled(state).new_scene);
    EXPECT_FALSE(file_menu_enabled(state).save);
    state.opened_recording = std::make_shared<RecordingPlayback>();
    EXPECT_TRUE(file_menu_enabled(state).new_scene);
    EXPECT_FALSE(file_menu_enabled(state).save);
    state.opened_recording.reset();
    state.scene_source = SceneSource{};
    EXPECT_FALSE(file_menu_enabled(state).new_scene) << "a source without triangles is no model";
    state.scene_source->mesh = std::make_shared<TriangleMesh>();
    EXPECT_TRUE(file_menu_enabled(state).new_scene);
    EXPECT_TRUE(file_menu_enabled(state).save);
}

TEST(FileMenu, TheProjectHintNamesTheProjectOrSaysItIsNotSaved) {
    AppState state = default_app_state();
    EXPECT_EQ(project_hint(state), "Project: not saved yet");
    state.project_name = "Wing";
    EXPECT_EQ(project_hint(state), "Project: Wing");
}

TEST(HelpMenu, ListsTheShortcutsInFourGroups) {
    const auto groups = keyboard_shortcuts();
    ASSERT_EQ(groups.size(), 4u);
    const char* headings[] = {"Camera & view", "Gizmo (mouse over the view)", "Visualization", "Project"};
    const std::size_t rows[] = {4, 5, 2, 4};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(groups[i].heading, headings[i]);
        EXPECT_EQ(groups[i].rows.size(), rows[i]) << headings[i];
    }
    EXPECT_EQ(groups[0].rows[0].keys, "Numpad 1 / 3 / 7");
    EXPECT_EQ(groups[0].rows[0].description, "Front, side, top view");
    EXPECT_EQ(groups[3].rows[1].keys, "Ctrl + Shift + S");
    EXPECT_EQ(groups[3].rows[1].description, "Save as\u2026");
}

// The open menu under the top bar's row, clicked point by point down its middle. Before each
// click the menu is opened again and the requests cleared; after it `what` names the request
// it left. The list holds each request once per stretch of points that gave it; a click that
// only toggled a section is undone by a second click at the same point.
class MenuScan : public ::testing::Test {
protected:
    using What = std::function<std::string(const AppState&)>;

    std::vector<std::string> scan(bool file, const What& what) {
        open(file);
        frame();
        frame();
        const ImRect bar = GuiFrames::rect_of("##top bar");
        std::vector<std::string> met;
        // The File menu opens at the row's left end, the Help menu under its button at the right.
        const float x = file ? bar.Min.x + 60 : bar.Max.x - 60;
        for (float y = bar.Min.y + 26; y < bar.Max.y; y += 3) {
            const ImVec2 p(x, y);
            clear_requests();
            open(file);
            frame();
            frame();  // a menu opened again has its height from its second frame on
            const float height = GuiFrames::rect_of("##top bar").GetHeight();
            click(p);
            std::string got = what(state_);
            const bool still_open = file ? state_.file_menu_open : state_.help_menu_open;
            frame();  // the menu takes its new height a frame later
            if (got.empty() && still_open && GuiFrames::rect_of("##top bar").GetHeight() != height) {
                click(p);  // a section header: back as it was
                frame();
                got = "section";
            }
            if (!got.empty() && still_open && got != "section") got += " (menu left open)";
            if (!got.empty() && (met.empty() || met.back() != got)) met.push_back(got);
        }
        return met;
    }

    void open(bool file) {
        state_.file_menu_open = file;
        state_.help_menu_open = !file;
    }
    void clear_requests() {
        state_.new_request = state_.import_request = state_.open_project_window = false;
        state_.open_recording_request = state_.close_request = state_.about_open = false;
        state_.open_recent_request.reset();
        state_.save_request.reset();
    }
    void frame(PointerInput pointer = {}) { gui_.frame([&] { top_bar(state_, 0); }, pointer); }
    void click(ImVec2 p) { gui_.click([&] { top_bar(state_, 0); }, p); }

    GuiFrames gui_;
    AppState state_ = default_app_state();
};

std::string file_request(const AppState& s) {
    if (s.new_request) return "new";
    if (s.import_request) return "import";
    if (s.open_project_window) return "open project";
    if (s.open_recent_request) return "recent " + s.open_recent_request->string();
    if (s.save_request) return *s.save_request == 0 ? "save" : "save as";
    if (s.open_recording_request) return "open recording";
    if (s.close_request) return "exit";
    return "";
}

TEST_F(MenuScan, WithoutAModelNewAndTheSavesAreInert) {
    const std::vector<std::string> expected = {"import", "open project", "section", "open recording", "exit"};
    EXPECT_EQ(scan(true, file_request), expected);
}

TEST_F(MenuScan, WithAModelEveryEntryAsksForItsActionAndClosesTheMenu) {
    state_.scene_source = SceneSource{};
    state_.scene_source->mesh = std::make_shared<TriangleMesh>();
    const std::vector<std::string> expected = {"new",  "import",  "open project",   "section",
                                               "save", "save as", "open recording", "exit"};
    EXPECT_EQ(scan(true, file_request), expected);
}

TEST_F(MenuScan, TheRecentListOpensAfterOpenAndAChosenEntryStoresItsPath) {
    state_.open_target_given = true;  // --open: the sections start open
    state_.recent_projects = {"/p/Wing test/project.wtproj", "/p/old.wtproj"};
    const std::vector<std::string> expected = {"import", "open project", "section",
                                               "recent /p/Wing test/project.wtproj",
                                               "recent /p/old.wtproj", "open recording", "exit"};
    EXPECT_EQ(scan(true, file_request), expected);
}

TEST_F(MenuScan, TheMenusAreTheirWidthPlusTheFrameAndEachOpensUnderItsButton) {
    // Where "Help ▼" stands in the row, drawn alone at a window's left edge.
    float help_offset = 0.0f;
    gui_.frame([&] {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::SetNextWindowPos({0, 0});
        ImGui::Begin("row alone");
        bool settings = false, file_menu = false, help_menu = false;
        help_offset = menu_bar_contents(settings, file_menu, help_menu) - ImGui::GetWindowPos().x;
        ImGui::End();
        ImGui::PopStyleVar();
    });
    ASSERT_GT(help_offset, 100.0f) << "after File and Settings";
    for (const bool file : {true, false}) {
        open(file);
        frame();
        frame();
        const float left = file ? 0.0f : help_offset;
        const float width = file ? kFileMenuWidth : kHelpMenuWidth;
        EXPECT_NEAR(GuiFrames::rect_of("##top bar").GetWidth(), left + width + 2 * kFrameMargin, 0.5f) << file;
    }
}

TEST_F(MenuScan, OnlineHelpHandsTheHelpPageToTheOpenerOnceAndAboutOpensTheBox) {
    std::vector<std::string> opened;
    const auto before = platform::replace_web_address_opener([&opened](std::string_view address) {
        opened.emplace_back(address);
        return true;
    });
    std::size_t seen = 0;
    const auto help_request = [&](const AppState& s) -> std::string {
        if (opened.size() > seen) {
            const std::size_t count = opened.size() - seen;
            seen = opened.size();
            return "opened " + opened.back() + " x" + std::to_string(count);
        }
        return s.about_open ? "about" : "";
    };
    const std::vector<std::string> expected = {"section", "opened " + std::string(kOnlineHelpAddress) + " x1", "about"};
    EXPECT_EQ(scan(false, help_request), expected);
    (void)platform::replace_web_address_opener(before);
}

}  // namespace
}  // namespace kestrum
