// Dear ImGui's GLFW integration (shipped inside Debian's libimgui) drives the GUI
// from one of our windows.
#include <backends/imgui_impl_glfw.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "platform/window.hpp"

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

}  // namespace
}  // namespace kestrum::test
