#pragma once
// The question asked about a recording that ended in the temporary recordings folder: save it
// in the project, save it elsewhere, discard it, or keep it for later.
#include <cstdint>
#include <optional>
#include <string>

#include "app/record/finished_recordings.hpp"

namespace kestrum {

inline constexpr float kRecordingQuestionWidth = 440.0f;

// What the question shows for a prompt, with or without a named project.
struct RecordingQuestionTexts {
    std::string heading;                 // "Unsaved recording" on close, else "Recording finished"
    std::string body;                    // the name and the folder
    std::optional<std::string> waiting;  // the line about further recordings
    bool save_in_project = false;        // "Save in project" is offered
    std::string save_as;                 // "Save video as…" or "Save as…"
    bool save_as_strong = false;         // without a project "Save as…" is the main choice
    std::string keep;                    // "Keep in temporary folder" on close, else "Later"
};
RecordingQuestionTexts recording_question_texts(const RecordingPrompt& prompt, bool has_project);

// The question's contents in the current window; a button writes its answer (0 save in the
// project, 1 save elsewhere, 2 discard, 3 keep for later).
void recording_finished_dialog(const RecordingPrompt& prompt, bool has_project, std::optional<std::uint8_t>& answer);

}  // namespace kestrum
