// Dear ImGui's GLFW integration (shipped inside Debian's libimgui) drives the GUI
// from one of our windows.
#include <backends/imgui_impl_glfw.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/shell/gui_window.hpp"
#include "platform/window.hpp"

#include <GLFW/glfw3.h>

namespace kestrum::test {
namespace {

TEST(GuiWindow, TheGlfwIntegrationTakesTheDisplaySizeFromTheWindow) {
    auto window = platform::Window::create({"gui window test", 300, 200, true, true});
    ASSERT_TRUE(window.has_value()) << window.error();
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ASSERT_TRUE(ImGui_ImplGlfw_InitForOther(window->native(), true));
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const auto size = window->framebuffer_size();
    const ImGuiIO& io = ImGui::GetIO();
    EXPECT_EQ(io.DisplaySize.x * io.DisplayFramebufferScale.x, float(size.width));
    EXPECT_EQ(io.DisplaySize.y * io.DisplayFramebufferScale.y, float(size.height));
    ImGui::EndFrame();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(context);
}

// One GUI frame with a panel at the top left holding a text field; `pointer` replaces the
// pointer position the backend read from the window.
void gui_frame(GuiWindow& gui, ImVec2 pointer, bool focus_text) {
    gui.new_frame();
    ImGui::GetIO().MousePos = pointer;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({200, 150});
    ImGui::Begin("panel");
    static char text[32] = "";
    if (focus_text) ImGui::SetKeyboardFocusHere();
    ImGui::InputText("name", text, sizeof text);
    ImGui::End();
    ImGui::EndFrame();
}

TEST(GuiWindow, ConsumedAnswersFollowTheGuisWishes) {
    auto window = platform::Window::create({"gui consume test", 400, 300, true, true});
    ASSERT_TRUE(window.has_value()) << window.error();
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    {
        GuiWindow gui(*window);
        const platform::KeyInput f{GLFW_KEY_F, 0, GLFW_PRESS, 0};
        const platform::KeyInput tab{GLFW_KEY_TAB, 0, GLFW_PRESS, 0};
        const platform::Wheel wheel{0, 1};
        const platform::PointerButton press{GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0};

        // Pointer away from the panel.
        gui_frame(gui, {350, 250}, false);
        gui_frame(gui, {350, 250}, false);
        EXPECT_FALSE(gui.on_event(wheel));
        EXPECT_FALSE(gui.on_event(press));
        EXPECT_FALSE(gui.on_event(platform::PointerMoved{350, 250}));

        // Pointer over the panel: buttons and wheel belong to the GUI.
        gui_frame(gui, {50, 60}, false);
        gui_frame(gui, {50, 60}, false);
        EXPECT_TRUE(gui.on_event(wheel));
        EXPECT_TRUE(gui.on_event(press));

        gui.on_event(platform::PointerButton{GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0});
        gui.on_event(platform::PointerButton{GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0});

        // No text field active; the keys still go through the GUI's frames, which hand the
        // view what no text field takes.
        for (int i = 0; i < 4; ++i) gui_frame(gui, {350, 250}, false);
        EXPECT_FALSE(gui.wants_text_input());
        EXPECT_TRUE(gui.on_event(f));
        EXPECT_TRUE(gui.on_event(tab));
        gui.on_event(platform::KeyInput{GLFW_KEY_F, 0, GLFW_RELEASE, 0});
        gui.on_event(platform::KeyInput{GLFW_KEY_TAB, 0, GLFW_RELEASE, 0});

        // A text field with keyboard focus takes the keys (the focus lands a frame after
        // it is asked for, the GUI's wish a frame later).
        gui_frame(gui, {350, 250}, true);
        gui_frame(gui, {350, 250}, false);
        gui_frame(gui, {350, 250}, false);
        EXPECT_TRUE(gui.wants_text_input());
        EXPECT_TRUE(gui.on_event(f));
    }
    ImGui::DestroyContext(context);
}

TEST(GuiWindow, EscapePressesAreCountedUntilTheFrameTakesThem) {
    auto window = platform::Window::create({"gui escape test", 300, 200, true, true});
    ASSERT_TRUE(window.has_value()) << window.error();
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    {
        GuiWindow gui(*window);
        EXPECT_EQ(gui.take_escape_presses(), 0);
        gui.on_event(platform::KeyInput{GLFW_KEY_ESCAPE, 0, GLFW_PRESS, 0});
        gui.on_event(platform::KeyInput{GLFW_KEY_ESCAPE, 0, GLFW_REPEAT, 0});
        gui.on_event(platform::KeyInput{GLFW_KEY_ESCAPE, 0, GLFW_RELEASE, 0});
        gui.on_event(platform::KeyInput{GLFW_KEY_ENTER, 0, GLFW_PRESS, 0});
        EXPECT_EQ(gui.take_escape_presses(), 0) << "counted when a frame takes them";
        for (int i = 0; i < 3; ++i) {
            gui.new_frame();
            ImGui::NewFrame();
            ImGui::EndFrame();
        }
        EXPECT_EQ(gui.take_escape_presses(), 2) << "the press and its repeat; not the release or Enter";
        EXPECT_EQ(gui.take_escape_presses(), 0);
    }
    ImGui::DestroyContext(context);
}

TEST(GuiWindow, ClicksThatCameFasterThanFramesAllReachTheButtonUnderThem) {
    auto window = platform::Window::create({"gui click queue test", 400, 300, true, true});
    ASSERT_TRUE(window.has_value()) << window.error();
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    {
        GuiWindow gui(*window);
        int clicks = 0;
        const auto frame = [&] {
            gui.new_frame();
            ImGui::NewFrame();
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize({200, 150});
            ImGui::Begin("panel");
            ImGui::SetCursorScreenPos({20, 40});
            if (ImGui::Button("Freeze", {100, 40})) ++clicks;
            ImGui::End();
            ImGui::EndFrame();
        };
        frame();
        // Three clicks on the button, then the pointer leaves it, all before the next frame;
        // the window's own pointer (never moved here) must not stand in for the events'.
        gui.on_event(platform::PointerMoved{60, 60});
        for (int i = 0; i < 3; ++i) {
            gui.on_event(platform::PointerButton{GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0});
            gui.on_event(platform::PointerButton{GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0});
        }
        gui.on_event(platform::PointerMoved{350, 250});
        for (int i = 0; i < 10 && gui.input_waiting(); ++i) frame();
        frame();
        EXPECT_FALSE(gui.input_waiting());
        EXPECT_EQ(clicks, 3);
    }
    ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace kestrum::test
