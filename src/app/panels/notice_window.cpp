/*
 * Draws a failure as a bold title, wrapped text and a confirming button.
 */
#include "app/panels/notice_window.hpp"

#include <imgui.h>

#include "app/panels/panel_style.hpp"
#include "app/panels/panels.hpp"

namespace kestrum {

void notice_window(const std::string& title, const std::string& message, std::optional<Notice>& notice) {
    ImGui::PushFont(panel_font(15, true));
    ImGui::TextUnformatted(title.c_str());
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(message.c_str());
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 8));
    // The reset comes last, so title and message may refer to strings inside the notice.
    if (right_aligned_filled_button("OK", kAccentFill)) notice.reset();
}

}  // namespace kestrum
