/*
 * Draws the form for saving an animation and turns its fields into an export request. The fields
 * live in the caller's dialog state and are edited in place, frame by frame. Pressing "Save"
 * cleans the typed name, limits the length and stores the request there with a status text, which
 * the same frame function shows from the next frame on. The export itself is not run here; only
 * requests and flags are left behind.
 */
#include "app/panels/save_animation_dialog.hpp"

#include <imgui.h>

#include <algorithm>

#include "app/panels/panels.hpp"
#include "app/panels/unsaved_question.hpp"
#include "app/project/file_names.hpp"

namespace kestrum {
namespace {

// These are all single ASCII bytes, so a search byte by byte cannot hit the inside of a longer
// UTF-8 character, whose bytes are 0x80 or above.
constexpr std::string_view kForbidden = "\"*/:<>?\\|";

// U+0000 to U+001F and U+007F as one byte; U+0080 to U+009F as C2 80 to C2 9F.
std::size_t control_length_at(std::string_view text, std::size_t i) {
    // Plain char may be signed; without the cast 0xC2 could turn negative and pass the test for
    // less than 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return 1;
    if (byte == 0xC2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

// The text field grows with what is typed: the name has no length limit.
int grow_name(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag != ImGuiInputTextFlags_CallbackResize) return 0;
    auto* name = static_cast<std::string*>(data->UserData);
    // Resizing may move the string's storage, so ImGui must be handed the new pointer before it
    // writes on.
    name->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = name->data();
    return 0;
}

void name_field(std::string& name) {
    ImGui::SetNextItemWidth(kSaveAnimationWidth);
    // The size passed includes the terminating null, hence one more than the capacity.
    ImGui::InputText("##file name", name.data(), name.capacity() + 1, ImGuiInputTextFlags_CallbackResize, grow_name,
                     &name);
}

void wrapped_hint(const char* text) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kSaveAnimationWidth);
    hint_text(text);
    ImGui::PopTextWrapPos();
}

void options(SaveAnimationState& dialog) {
    ImGui::TextUnformatted("File name");
    name_field(dialog.file_name);
    if (ImGui::RadioButton("Video (MP4)", dialog.video)) dialog.video = true;
    wrapped_hint("Current 3D view, at the selected playback speed. Saves as a single video file.");
    if (dialog.video)
        settings_row("Video length (seconds)", dialog.video_seconds, kShortestVideoSeconds, kLongestVideoSeconds, 1.0);
    if (ImGui::RadioButton("Reopenable flow loop", !dialog.video)) dialog.video = false;
    wrapped_hint("Recorded flow frames, model and viewing settings in a folder you choose. No full solver state.");
}

bool strong_button(const char* label) {
    ImGui::PushFont(panel_font(panel_text_size(), true));
    const bool clicked = ImGui::Button(label);
    ImGui::PopFont();
    return clicked;
}

}  // namespace

std::string animation_file_stem(std::string_view name) {
    // For example " a:b?. " is kept as " ab. ", trimmed to "ab." and ends as "ab"; a name of "..."
    // loses everything and becomes "animation".
    std::string kept;
    for (std::size_t i = 0; i < name.size();) {
        if (const std::size_t control = control_length_at(name, i)) {
            // Both bytes of a two-byte control character are skipped together, so no stray half
            // stays in the name.
            i += control;
            continue;
        }
        if (kForbidden.find(name[i]) == std::string_view::npos) kept += name[i];
        ++i;
    }
    // Full stops and spaces can alternate at the end, so they are dropped in one loop: "clip. ."
    // becomes "clip".
    std::string_view stem = trimmed_white_space(kept);
    while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
    return stem.empty() ? std::string("animation") : std::string(stem);
}

void request_animation_export(SaveAnimationState& dialog) {
    SaveAnimationRequest request;
    request.name = animation_file_stem(dialog.file_name);
    request.seconds = std::clamp(dialog.video_seconds, kShortestVideoSeconds, kLongestVideoSeconds);
    // std::clamp hands NaN back unchanged because its comparisons are false. The negated test
    // catches that, where a plain "less than" would not: 500 gives 300, 0.2 gives 1 and NaN gives
    // 1.
    if (!(request.seconds >= kShortestVideoSeconds)) request.seconds = kShortestVideoSeconds;  // not a number
    request.mp4 = dialog.video;
    dialog.text = dialog.video ? "Preparing video\u2026" : "Choose a folder\u2026";
    dialog.request = std::move(request);
}

void save_animation_contents(bool busy, SaveAnimationState& dialog, bool& close) {
    // The row sets the width; the sentences wrap inside it.
    ImGui::Dummy(ImVec2(kSaveAnimationWidth, 0));
    question_heading("Save animation");
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kSaveAnimationWidth);
    ImGui::TextUnformatted("Choose a video to watch or share, or flow data to reopen in Kestrum. No project setup needed.");
    ImGui::PopTextWrapPos();
    ImGui::BeginDisabled(busy);
    options(dialog);
    ImGui::EndDisabled();
    if (!dialog.text.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, kHintColour);
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kSaveAnimationWidth);
        ImGui::TextUnformatted(dialog.text.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
    }
    // This button sits between the two disabled groups so that it can be clicked during an export.
    // Cancelling an export leaves `close` alone, so the dialog is not asked to close.
    if (busy) {
        if (ImGui::Button("Cancel export")) dialog.cancel = true;
    } else if (ImGui::Button("Cancel")) {
        close = true;
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(busy);
    if (strong_button("Save")) request_animation_export(dialog);
    ImGui::EndDisabled();
}

}  // namespace kestrum
