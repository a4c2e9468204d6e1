// The project preview's GUI: the panels without the question that was open at the save.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <vector>

#include "app/shell/app_state.hpp"
#include "app/view/gui_draw_data.hpp"

namespace kestrum {
namespace {

// Runs real ImGui frames without a renderer and checks that draw_data_without_modals takes an open
// modal and the child window inside it out of a frame's draw data and leaves the panel. The
// constructor readies the context, frame() builds and renders one frame, and list_of() and holds()
// tell by pointer whether a window's draw list is in the result. Both tests render two frames,
// because ImGui hides a new auto-sized window in its first frame while it measures it.
class ModalFrames : public ::testing::Test {
protected:
    ModalFrames() : context_(create_gui_context()) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(800, 600);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        // The pixels go unused: the call makes ImGui build its font atlas, which NewFrame needs
        // when no renderer has done it.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    // One rendered frame with a panel and, when asked, a modal question with a button in it.
    const ImDrawData& frame(bool question) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos({10, 10});
        ImGui::Begin("panel");
        ImGui::TextUnformatted("Wind speed");
        ImGui::End();
        // The check keeps the second frame from opening a popup that is still open.
        if (question && !ImGui::IsPopupOpen("Project name")) ImGui::OpenPopup("Project name");
        if (ImGui::BeginPopupModal("Project name")) {
            ImGui::TextUnformatted("Name of the project");
            ImGui::BeginChild("inner", {100, 40});
            ImGui::TextUnformatted("inner");
            ImGui::EndChild();
            ImGui::Button("Save");
            ImGui::EndPopup();
        }
        ImGui::Render();
        // ImGui owns this data and rewrites it in the next frame, so a reference must not be used
        // as the old frame after a later call.
        return *ImGui::GetDrawData();
    }
    static ImDrawList* list_of(const char* window_name) {
        const ImGuiWindow* window = ImGui::FindWindowByName(window_name);
        return window ? window->DrawList : nullptr;
    }
    static bool holds(const ImDrawData& data, const ImDrawList* list) {
        return std::find(data.CmdLists, data.CmdLists + data.CmdListsCount, list) != data.CmdLists + data.CmdListsCount;
    }

    GuiContext context_;
};

TEST_F(ModalFrames, TheModalQuestionAndItsInsideAreLeftOutAndThePanelsStay) {
    frame(true);
    const ImDrawData& full = frame(true);
    ImDrawList* modal = list_of("Project name");
    ASSERT_NE(modal, nullptr);
    ASSERT_TRUE(holds(full, modal));
    const ImGuiWindow* inner = nullptr;
    // ImGui builds a child window's name from its parent's, so a search for "inner" would miss it.
    // RootWindow leads from the child back to the modal.
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
        if (window->DrawList != modal && window->RootWindow == ImGui::FindWindowByName("Project name")) inner = window;
    ASSERT_NE(inner, nullptr);
    ASSERT_TRUE(holds(full, inner->DrawList));

    std::vector<ImDrawList*> kept;
    const ImDrawData preview = draw_data_without_modals(full, kept);
    EXPECT_FALSE(holds(preview, modal));
    EXPECT_FALSE(holds(preview, inner->DrawList)) << "a window inside the question goes with it";
    EXPECT_TRUE(holds(preview, list_of("panel")));
    // Two lists go: the modal's own and its child's.
    EXPECT_EQ(preview.CmdListsCount, full.CmdListsCount - 2);
    EXPECT_EQ(preview.TotalVtxCount,
              full.TotalVtxCount - modal->VtxBuffer.Size - inner->DrawList->VtxBuffer.Size);
    EXPECT_EQ(preview.TotalIdxCount,
              full.TotalIdxCount - modal->IdxBuffer.Size - inner->DrawList->IdxBuffer.Size);
    EXPECT_EQ(preview.DisplaySize.x, full.DisplaySize.x);
}

TEST_F(ModalFrames, WithoutAQuestionEverythingStays) {
    frame(false);
    const ImDrawData& full = frame(false);
    std::vector<ImDrawList*> kept;
    const ImDrawData preview = draw_data_without_modals(full, kept);
    EXPECT_EQ(preview.CmdListsCount, full.CmdListsCount);
    EXPECT_EQ(preview.TotalVtxCount, full.TotalVtxCount);
    EXPECT_TRUE(holds(preview, list_of("panel")));
}

}  // namespace
}  // namespace kestrum
