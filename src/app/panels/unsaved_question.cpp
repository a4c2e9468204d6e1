/*
 * Builds and draws the question asked before an action that would discard unsaved work. The action
 * and the reasons are turned into text, unsaved_question_sentence joins them, and
 * unsaved_work_dialog draws the result above the buttons. Nothing is carried out here: a click is
 * only written to the caller's answer.
 */
#include "app/panels/unsaved_question.hpp"

#include <imgui.h>

#include "app/panels/panels.hpp"

namespace kestrum {

std::string_view pending_action_text(const PendingAction& action) {
    switch (action.kind) {
    case PendingActionKind::CloseWindow: return "Closing the window";
    case PendingActionKind::NewScene: return "Starting a new, empty scene";
    case PendingActionKind::OpenProject:
    case PendingActionKind::OpenOlderProject:
    case PendingActionKind::OpenProjectAt: return "Opening another project";
    case PendingActionKind::OpenRecording: return "Opening a recording";
    case PendingActionKind::ImportModel: return "Importing another model";
    }
    // Reached only by a value outside the kinds listed above.
    return "Closing the window";
}

std::vector<std::string> unsaved_reason_texts(const UnsavedReasons& reasons, bool freeze_save) {
    std::vector<std::string> texts;
    if (reasons.results) texts.emplace_back("the computed results");
    if (reasons.freeze)
        texts.emplace_back(freeze_save ? "the Freeze loop"
                                       : "the Freeze loop (not included: Settings \u203a Storage \u203a Include Freeze loop)");
    if (reasons.settings || texts.empty()) texts.emplace_back("changed settings");
    return texts;
}

std::string unsaved_question_sentence(std::string_view action_text, std::span<const std::string> reasons) {
    std::string sentence(action_text);
    sentence += " discards ";
    // Three reasons are joined by "and" twice, without commas. An empty list would leave a gap
    // after "discards"; unsaved_reason_texts does not return one.
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        if (i > 0) sentence += " and ";
        sentence += reasons[i];
    }
    sentence += " that are not saved in the project.";
    return sentence;
}

void save_question_buttons(std::optional<UnsavedAnswer>& answer) {
    ImGui::PushFont(panel_font(panel_text_size(), true));
    const bool save = ImGui::Button("Save");
    ImGui::PopFont();
    // Without a click the answer keeps its earlier value.
    if (save) answer = UnsavedAnswer::Save;
    ImGui::SameLine();
    if (ImGui::Button("Don't save")) answer = UnsavedAnswer::DontSave;
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) answer = UnsavedAnswer::Cancel;
}

void question_heading(const char* text) {
    constexpr int kHeadingSize = 16;
    ImGui::PushFont(panel_font(kHeadingSize, true));
    ImGui::TextUnformatted(text);
    ImGui::PopFont();
}

void unsaved_work_dialog(std::string_view action_text, std::span<const std::string> reasons,
                         std::optional<UnsavedAnswer>& answer) {
    const std::string sentence = unsaved_question_sentence(action_text, reasons);
    // An item without height that keeps the contents at full width even when the sentence is
    // short.
    ImGui::Dummy(ImVec2(kUnsavedQuestionWidth, 0));
    question_heading("Unsaved work");
    // The wrap position is an x within the window, not a width, so the cursor's x is added.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kUnsavedQuestionWidth);
    ImGui::TextUnformatted(sentence.c_str());
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 8));
    save_question_buttons(answer);
}

}  // namespace kestrum
