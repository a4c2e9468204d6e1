/*
 * Turns a prompt about a recording in a temporary folder into wording, then draws that wording
 * above one row of buttons. The texts are worked out first as plain data, and the drawing follows
 * that data, so one place decides which buttons exist and which is strong. Nothing is kept between
 * frames; the outcome leaves through the caller's optional.
 */
#include "app/panels/recording_question.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "app/panels/panels.hpp"
#include "app/panels/panel_style.hpp"
#include "app/panels/unsaved_question.hpp"

namespace kestrum {
namespace {

// The strong font is popped before the tooltip, which therefore shows in the normal font. The
// hover test refers to the last item drawn, so it has to stay directly after the button.
bool button_with_tooltip(const std::string& label, bool strong, const char* tooltip) {
    if (strong) ImGui::PushFont(panel_font(panel_text_size(), true));
    const bool clicked = ImGui::Button(label.c_str());
    if (strong) ImGui::PopFont();
    if (tooltip && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tooltip);
    return clicked;
}

}  // namespace

RecordingQuestionTexts recording_question_texts(const RecordingPrompt& prompt, bool has_project) {
    RecordingQuestionTexts texts;
    texts.heading = prompt.raised_by_close ? "Unsaved recording" : "Recording finished";
    texts.body = fmt::format("The recording {} is in a temporary folder:\n{}", prompt.name, prompt.path);
    // With 2 remaining the line reads "2 more recording(s) waiting after this one."; with 0 the
    // optional stays empty and the dialog draws no line for it.
    if (prompt.remaining > 0) texts.waiting = fmt::format("{} more recording(s) waiting after this one.", prompt.remaining);
    texts.save_in_project = has_project;
    texts.save_as = prompt.video_only ? "Save video as\u2026" : "Save as\u2026";
    texts.save_as_strong = !has_project;
    texts.keep = prompt.raised_by_close ? "Keep in temporary folder" : "Later";
    return texts;
}

void recording_finished_dialog(const RecordingPrompt& prompt, bool has_project, std::optional<std::uint8_t>& answer) {
    const RecordingQuestionTexts texts = recording_question_texts(prompt, has_project);
    // The row sets the width; the sentence wraps inside it.
    ImGui::Dummy(ImVec2(kRecordingQuestionWidth, 0));
    question_heading(texts.heading.c_str());
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kRecordingQuestionWidth);
    ImGui::TextUnformatted(texts.body.c_str());
    if (texts.waiting) {
        ImGui::PushStyleColor(ImGuiCol_Text, kHintColour);
        ImGui::TextUnformatted(texts.waiting->c_str());
        ImGui::PopStyleColor();
    }
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 8));
    // A local choice leaves `answer` untouched in a frame without a click, so a value already
    // there survives.
    std::optional<std::uint8_t> chosen;
    if (texts.save_in_project) {
        if (button_with_tooltip("Save in project", true, "Move it to the project's recordings folder")) chosen = 0;
        ImGui::SameLine();
    }
    if (button_with_tooltip(texts.save_as, texts.save_as_strong, nullptr)) chosen = 1;
    ImGui::SameLine();
    if (ImGui::Button("Discard")) chosen = 2;
    ImGui::SameLine();
    if (button_with_tooltip(texts.keep, false, "Keep it in the temporary folder; you are asked again when closing Kestrum"))
        chosen = 3;
    if (chosen) answer = chosen;
}

}  // namespace kestrum
