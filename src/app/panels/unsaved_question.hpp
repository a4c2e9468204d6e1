#pragma once
// The unsaved-work question's texts and its row of answers: what the waiting action is
// called, what would be lost, the sentence that joins them, and the three buttons.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_state.hpp"

namespace kestrum {

// "Closing the window", "Starting a new, empty scene", "Opening another project",
// "Opening a recording" or "Importing another model".
std::string_view pending_action_text(const PendingAction& action);

// What would be lost, in the order results, Freeze loop, settings; "changed settings" also
// stands when nothing else does, so the list is never empty. The Freeze loop names the
// setting that leaves it out of saves unless `freeze_save` is on.
std::vector<std::string> unsaved_reason_texts(const UnsavedReasons& reasons, bool freeze_save);

// "{action} discards {reasons joined by " and "} that are not saved in the project."
std::string unsaved_question_sentence(std::string_view action_text, std::span<const std::string> reasons);

// "Save" (strong label), "Don't save" and "Cancel" left to right in the current window; a
// click writes its answer.
void save_question_buttons(std::optional<UnsavedAnswer>& answer);

inline constexpr float kUnsavedQuestionWidth = 420.0f;

// A question's heading: strong text at 16 points.
void question_heading(const char* text);

// The question's contents in the current window: the heading "Unsaved work", the sentence
// wrapped at 420 points, 8 points of space and the row of answers.
void unsaved_work_dialog(std::string_view action_text, std::span<const std::string> reasons,
                         std::optional<UnsavedAnswer>& answer);

}  // namespace kestrum
