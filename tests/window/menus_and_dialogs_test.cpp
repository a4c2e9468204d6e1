// The Help menu, the "Project name" window and the import dialog driven through the X
// server as a user drives them: clicks, typing, Enter and Escape on the program's own window.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <X11/keysym.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/panels/help_menu.hpp"
#include "app/panels/panels.hpp"
#include "app/shell/app_state.hpp"
#include "platform/environment.hpp"
#include "platform/web_address.hpp"
#include "platform/window.hpp"
#include "support/stl_bytes.hpp"
#include "support/xtest/window_frames.hpp"
#include "support/xtest/xtest_input.hpp"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

// One step of a session: it acts once, then the frames run until its check holds.
struct Step {
    const char* what;
    std::function<void()> act;
    std::function<bool()> done;
};

// The user folders in an empty temporary folder, Vulkan named (no driver test in a child),
// no splash over the view; every variable put back afterwards, also those the program sets.
class WindowSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::initialise_window_system().has_value());
        auto input = XtestInput::open();
        ASSERT_TRUE(input.has_value()) << input.error();
        input_.emplace(std::move(*input));
        folder_ = fs::temp_directory_path() / ("kestrum-dialogs-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // The window's set-up points the driver's shader cache into the user folder.
        for (const char* name : {"APPDATA", "LOCALAPPDATA", "KESTRUM_BACKENDS", "KESTRUM_NO_SPLASH",
                                 "MESA_SHADER_CACHE_DIR", "MESA_GLSL_CACHE_DIR"})
            saved_.emplace_back(name, platform::env_value(name));
        (void)platform::set_env("APPDATA", folder_.string());
        (void)platform::set_env("LOCALAPPDATA", (folder_ / "local").string());
        (void)platform::set_env("KESTRUM_BACKENDS", "vulkan");
        (void)platform::set_env("KESTRUM_NO_SPLASH", "");
        state_.gui = create_gui_context();
        // A request that reaches a file dialog must not wait for a real one.
        state_.file_dialogs = platform::in_program_file_dialogs(state_.path_dialog);
    }
    void TearDown() override {
        drop_app_state(state_);
        for (const auto& [name, value] : saved_)
            (void)(value ? platform::set_env(name, *value) : platform::remove_env(name));
        fs::remove_all(folder_);
    }

    // Runs the steps after three frames; a step whose check does not hold within 40 frames
    // fails the test and the session goes on with the next one.
    void run(std::vector<Step> steps) {
        std::size_t next = 0;
        int acted_at = -1;
        std::vector<std::string> problems;
        testing::internal::CaptureStdout();
        const FramesEnd end = run_window_frames(state_, [&](int frames) {
            if (frames < 3) return false;
            if (acted_at < 0) {
                steps[next].act();
                input_->flush();
                acted_at = frames;
                return false;
            }
            const bool done = steps[next].done();
            if (!done && frames - acted_at < 40) return false;
            if (!done) problems.push_back(std::string("no effect: ") + steps[next].what);
            acted_at = -1;
            return ++next == steps.size();
        });
        testing::internal::GetCapturedStdout();
        for (const std::string& problem : problems) ADD_FAILURE() << problem;
        EXPECT_EQ(end, FramesEnd::Done);
    }

    // Whether the GUI takes the keyboard's text: a text field is being edited.
    bool typing_into_a_field() {
        ImGui::SetCurrentContext(state_.gui.get());
        return ImGui::GetIO().WantTextInput;
    }

    GLFWwindow* native() { return state_.window->native(); }

    // A window of the program's GUI as its last frame drew it.
    ImRect window_rect(const char* name) {
        ImGui::SetCurrentContext(state_.gui.get());
        const ImGuiWindow* window = ImGui::FindWindowByName(name);
        return window ? window->Rect() : ImRect();
    }

    void type(const std::vector<unsigned long>& keys) {
        for (const unsigned long key : keys) input_->tap_key(key);
    }

    PendingImport box_import() {
        PendingImport pending;
        pending.source.path = (folder_ / "box.stl").string();
        // 2 m along the flow, in millimetres.
        pending.source.mesh =
            std::make_shared<TriangleMesh>(make_triangle_mesh(box_triangles({0, 0, 0}, {1000, 2000, 500})));
        pending.unit = "0.001";
        pending.up = "+z";
        pending.front = "-y";
        return pending;
    }

    std::optional<XtestInput> input_;
    fs::path folder_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
    AppState state_ = default_app_state();
};

// The Help menu's last two entries: "About Kestrum CFD" ends 10 points (the frame's margin)
// above the menu's bottom; "Online help ↗" lies one entry and a separator above it. The menu
// opens under its button, at the right end of the top bar.
struct HelpEntries {
    ImVec2 online;
    ImVec2 about;
};
HelpEntries help_entries(const ImRect& bar) {
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const ImVec2 about(bar.Max.x - 60, bar.Max.y - 10 - 11);
    return {ImVec2(about.x, about.y - 22 - 2 * spacing), about};
}

TEST_F(WindowSession, OnlineHelpOpensThePageOnceAndAboutOpensTheBoxBothClosingTheMenu) {
    std::vector<std::string> opened;
    const auto before = platform::replace_web_address_opener([&opened](std::string_view address) {
        opened.emplace_back(address);
        return true;
    });
    const auto click_entry = [this](bool online) {
        return [this, online] {
            const HelpEntries entries = help_entries(window_rect("##top bar"));
            const ImVec2 p = online ? entries.online : entries.about;
            input_->click(native(), p.x, p.y);
        };
    };
    run({
        {"open Help", [this] { state_.help_menu_open = true; }, [this] { return window_rect("##top bar").GetHeight() > 60; }},
        {"Online help", click_entry(true), [this] { return !state_.help_menu_open; }},
        {"open Help again", [this] { state_.help_menu_open = true; }, [] { return true; }},
        {"About", click_entry(false), [this] { return state_.about_open && !state_.help_menu_open; }},
    });
    (void)platform::replace_web_address_opener(before);
    EXPECT_EQ(opened, std::vector<std::string>{std::string(kOnlineHelpAddress)});
    EXPECT_TRUE(state_.about_open);
}

TEST_F(WindowSession, TheProjectNameIsTypedConfirmedWithEnterAndEscapeCancels) {
    // The confirmed name reaches Save As in the same frame: a folder of that name already
    // stands in the projects folder, so nothing is written.
    state_.project_location = folder_;
    fs::create_directories(folder_ / "wing");
    std::string after_enter;
    run({
        {"open the window", [this] { state_.project_name_prompt = ""; }, [this] { return typing_into_a_field(); }},
        {"type", [this] { type({XK_space, XK_space, XK_w, XK_i, XK_n, XK_g, XK_space}); },
         [this] { return state_.project_name_prompt == "  wing "; }},
        {"press Enter", [this] { input_->press_key(XK_Return); }, [this] { return !state_.project_name_prompt; }},
        {"release Enter", [&] {
             input_->release_key(XK_Return);
             after_enter = state_.status_message;
         },
         [] { return true; }},
        {"open it again", [this] { state_.project_name_prompt = "abc"; }, [this] { return typing_into_a_field(); }},
        {"Escape", [this] { input_->tap_key(XK_Escape); }, [this] { return !state_.project_name_prompt; }},
    });
    EXPECT_EQ(after_enter, "Save failed: Project \"wing\" already exists in this location. Use another name for Save As.");
    EXPECT_TRUE(fs::is_empty(folder_ / "wing"));
    EXPECT_EQ(state_.status_message, "Save cancelled.");
}

// Without zenity the folder question is asked in the window: the typed path is the answer
// in the frame of Enter; Escape cancels and keeps the folder.
TEST_F(WindowSession, TheInProgramPathDialogTakesATypedPathAndEscapeCancels) {
    const auto dialog_open = [this] { return typing_into_a_field() && window_rect("Path###path dialog").GetWidth() > 0; };
    run({
        {"ask", [this] { state_.choose_projects_folder_request = true; }, dialog_open},
        {"type", [this] { type({XK_slash, XK_t, XK_m, XK_p, XK_slash, XK_m, XK_y, XK_space, XK_p}); },
         [this] { return state_.path_dialog->typed == "/tmp/my p"; }},
        {"press Enter", [this] { input_->press_key(XK_Return); }, [this] { return state_.project_location.has_value(); }},
        {"release Enter", [this] { input_->release_key(XK_Return); }, [this] { return !state_.path_dialog->question; }},
        {"ask again", [this] { state_.choose_projects_folder_request = true; }, dialog_open},
        {"Escape", [this] { input_->tap_key(XK_Escape); }, [this] { return !state_.path_dialog->question; }},
    });
    EXPECT_EQ(state_.project_location, fs::path("/tmp/my p"));
    EXPECT_FALSE(state_.choose_projects_folder_request);
}

TEST_F(WindowSession, TheImportDialogCancelsOnEscapeAndBesideItAndImportsTheModel) {
    const auto beside = [this] {
        int width = 0, height = 0;
        glfwGetWindowSize(native(), &width, &height);
        input_->click(native(), width - 5, height / 2.0);
    };
    const auto import_button = [this] {
        const ImRect modal = window_rect("Check model dimensions##import");
        const ImGuiStyle& style = ImGui::GetStyle();
        const float cancel = ImGui::CalcTextSize("Cancel").x + 2 * style.FramePadding.x;
        const float y = modal.Max.y - style.WindowPadding.y - ImGui::GetFrameHeight() / 2;
        input_->click(native(), modal.Min.x + style.WindowPadding.x + cancel + style.ItemSpacing.x + 12, y);
    };
    bool cancelled_twice = false;
    run({
        {"an import waits", [this] { state_.pending_import = box_import(); },
         [this] { return window_rect("Check model dimensions##import").GetWidth() > 0; }},
        {"Escape", [this] { input_->tap_key(XK_Escape); }, [this] { return !state_.pending_import; }},
        {"an import waits again", [this] { state_.pending_import = box_import(); }, [] { return true; }},
        {"a click beside it", beside,
         [&] { return cancelled_twice = !state_.pending_import && !state_.scene_source; }},
        {"an import waits once more", [this] {
             state_.pending_import = box_import();
             state_.pending_import->up = "+y";  // a choice the settings take on import
             state_.pending_import->front = "-x";
         }, [] { return true; }},
        {"Import model", import_button, [this] { return state_.scene_source.has_value(); }},
    });
    EXPECT_TRUE(cancelled_twice);
    EXPECT_FALSE(state_.pending_import.has_value());
    EXPECT_EQ(state_.settings.up.value(), "+y");
    EXPECT_EQ(state_.settings.front.value(), "-x");
    ASSERT_TRUE(state_.scene_source.has_value());
    EXPECT_DOUBLE_EQ(state_.scene_source->scale, 1.0);
}

}  // namespace
}  // namespace kestrum::test
