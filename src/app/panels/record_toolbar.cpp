/*
 * Draws the row of recording, Freeze and playback controls and turns clicks into requests on the
 * AppState. record_toolbar_plan first reads the state into a plan of labels, fills and enabled
 * flags; record_toolbar then draws that plan from left to right, so a click changes the state but
 * not the buttons still to come in that frame. apply_toolbar_action only leaves flags, a Freeze
 * action or the save dialog's state behind. record_toolbar_area puts the notice above the row and
 * claims a least width for both.
 */
#include "app/panels/record_toolbar.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/panels/number_fields.hpp"
#include "app/panels/number_text.hpp"
#include "app/panels/panels.hpp"
#include "app/panels/panel_style.hpp"
#include "app/project/stamps_and_copy.hpp"

namespace kestrum {
namespace {

constexpr float kRecMinWidth = 96.0f;
constexpr float kFreezeMinWidth = 118.0f;
// The Freeze group takes at least this much of the row, so that what follows stays put
// when its buttons change.
constexpr float kFreezeGroupWidth = 136.0f;
constexpr float kSliderWidth = 150.0f;
constexpr float kSpeedBoxWidth = 260.0f;
constexpr float kSpeedBoxHeight = 22.0f;
constexpr float kScreenShare = 0.52f;
constexpr float kWidestToolbar = 976.0f;

constexpr const char* kRecHover =
    "Record video and/or flow data (choose what in Settings \u203a Recording). Before Start: recording begins when the "
    "simulation starts. Without a project it goes to a temporary folder and you choose afterwards where to save it.";
constexpr const char* kStopFreezeHover = "Stop taking Freeze frames kept in memory";

// An active recording is tested before an armed one, so with both flags set the button reads Stop.
// It can be pressed only with a run or a scene source present and no opened recording shown.
ToolbarButton rec_button(const AppState& state) {
    ToolbarButton button{ToolbarAction::Rec, "\u25cf Rec", kRecHover, std::nullopt, kRecMinWidth, true};
    if (state.recording_active) {
        button.label = "\u25a0 Stop";
        button.fill = kRecordingFill;
    } else if (state.rec_armed) {
        button.label = "\u25cf Rec armed";
        button.fill = kArmedFill;
    }
    button.enabled = !opened_recording_shown(state) && (state.run_info || state.scene_source);
    return button;
}

// Adds nothing without a loaded animation; otherwise the stored number goes into the label, so 250
// gives "Record animation (250 frames)".
void add_animation_buttons(const AppState& state, std::vector<ToolbarButton>& buttons) {
    if (!state.loaded_animation) return;
    buttons.push_back({ToolbarAction::RecordAnimation,
                       fmt::format("\u25cf Record animation ({} frames)", *state.loaded_animation),
                       "Start the animation from Blender with the view as you set it now.", kRecordingFill, 0.0f, true});
    buttons.push_back({ToolbarAction::DropAnimation, "Cancel", "Drop the loaded animation; the flow keeps running.",
                       std::nullopt, 0.0f, true});
}

std::uint64_t stored_freeze_frames(const AppState& state) { return state.freeze_stored ? state.freeze_stored->first : 0; }

// Recording comes first, then the stored count decides: 0 or 1 frame offers Record Freeze, 2 or
// more offer Play Freeze. All three labels send the same ToolbarAction::Freeze, which becomes a
// toggle, so whoever handles the toggle must choose by the same conditions as the label.
ToolbarButton freeze_button(const AppState& state) {
    const std::uint64_t stored = stored_freeze_frames(state);
    ToolbarButton button{ToolbarAction::Freeze, "", "", std::nullopt, kFreezeMinWidth, true};
    if (state.freeze_recording) {
        button.label = "Stop Freeze";
        button.hover = state.freeze_stored ? fmt::format("{} \u00b7 Freeze recording: {} / {} frames", kStopFreezeHover,
                                                         state.freeze_stored->first, state.freeze_stored->second)
                                           : std::string(kStopFreezeHover);
    } else if (stored < 2) {
        button.label = "Record Freeze";
        button.hover = "Begin Freeze recording in memory (also available before Start)";
    } else {
        button.label = "Play Freeze";
        button.hover = "Play the captured Freeze frames from memory";
    }
    return button;
}

// Also decides whether the playback slider is enabled, so the slider and the Resume and Record
// pair go together.
bool resume_pair_shown(const AppState& state) { return state.freeze_playing && !opened_recording_shown(state); }

// Gives one or two buttons and is never empty, which pad_freeze_group relies on. Resume and Record
// stay visible without a run but are disabled, as there is no live simulation to return to.
std::vector<ToolbarButton> freeze_group(const AppState& state) {
    if (resume_pair_shown(state)) {
        const bool run = state.run_info.has_value();
        return {{ToolbarAction::Resume, "Resume", "Return to live CFD without resetting the solver", std::nullopt, 0.0f, run},
                {ToolbarAction::RecordFreeze, "Record", "Return to live CFD and begin a new Freeze recording",
                 std::nullopt, 0.0f, run}};
    }
    if (opened_recording_shown(state)) {
        return {{ToolbarAction::CloseRecording, "Close recording",
                 "Stop viewing the recording and return to the simulation", std::nullopt, kFreezeMinWidth, true}};
    }
    return {freeze_button(state)};
}

// Needs the same two frames at which freeze_button offers Play. While a save dialog's state exists
// the button is disabled, so a click cannot replace the name being edited there.
ToolbarButton save_button(const AppState& state) {
    const bool enabled =
        stored_freeze_frames(state) >= 2 && !opened_recording_shown(state) && !state.save_animation_state;
    return {ToolbarAction::SaveAnimation, "Save animation",
            "Save the Freeze loop as a video or as a reopenable flow loop", std::nullopt, 0.0f, enabled};
}

// Strips every trailing `ending`.
void strip_endings(std::string& name, std::string_view ending) {
    while (name.ends_with(ending)) name.resize(name.size() - ending.size());
}

// ImGui makes the id only from the part beginning at "###" and does not show it, so the Rec button
// is one item whether it reads Rec or Stop. Each action needs a suffix of its own, or two buttons
// in the window would share an id.
const char* action_id(ToolbarAction action) {
    switch (action) {
    case ToolbarAction::Rec: return "###rec";
    case ToolbarAction::RecordAnimation: return "###record animation";
    case ToolbarAction::DropAnimation: return "###drop animation";
    case ToolbarAction::Freeze: return "###freeze";
    case ToolbarAction::Resume: return "###resume";
    case ToolbarAction::RecordFreeze: return "###record freeze";
    case ToolbarAction::CloseRecording: return "###close recording";
    case ToolbarAction::SaveAnimation: return "###save animation";
    }
    return "###";
}

// The button with its fill, least width and hover text; true when clicked. The id stays
// when the label changes, so the button remains the same item.
bool toolbar_button(const ToolbarButton& button) {
    ImGui::BeginDisabled(!button.enabled);
    if (button.fill) {
        // The fill stays under the pointer: it tells the recording's state, not the hover.
        for (const ImGuiCol part : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive})
            ImGui::PushStyleColor(part, *button.fill);
    }
    const std::string id = button.label + action_id(button.action);
    // An explicit width replaces ImGui's own fitting, so text and padding are added up here. A
    // 40-point label with padding 4 needs 48 and is widened to a least width of 96; a least width
    // of 0 leaves it at 48.
    const float natural = ImGui::CalcTextSize(button.label.c_str()).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    const bool clicked = ImGui::Button(id.c_str(), ImVec2(std::max(button.min_width, natural), 0.0f));
    if (button.fill) ImGui::PopStyleColor(3);
    // A disabled button still explains itself, and "%s" keeps a percent sign in the hover text
    // from being read as a format.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", button.hover.c_str());
    ImGui::EndDisabled();
    return clicked;
}

// The action is applied in the middle of the loop, so `buttons` must not be a part of `state`.
// SameLine follows the last button too, which lets the next control continue the row.
void buttons_in_row(AppState& state, const std::vector<ToolbarButton>& buttons) {
    for (const ToolbarButton& button : buttons) {
        if (toolbar_button(button)) apply_toolbar_action(state, button.action);
        ImGui::SameLine();
    }
}

// Must come straight after the group's buttons, since it measures the last item drawn. The
// SameLine without spacing replaces the one already made, so the filler starts at the button's
// edge: a button 118 wide gets 18 more to reach 136. A group of 136 or more keeps its normal
// spacing.
void pad_freeze_group(float group_start) {
    const float used = ImGui::GetItemRectMax().x - group_start;
    if (used >= kFreezeGroupWidth) return;
    ImGui::SameLine(0.0f, 0.0f);
    ImGui::Dummy(ImVec2(round_to_32nd(kFreezeGroupWidth - used), 0.0f));
    ImGui::SameLine();
}

void playback_slider(AppState& state, bool enabled) {
    ImGui::AlignTextToFramePadding();
    hint_text("Playback");
    ImGui::SameLine();
    double& speed = state.settings.play_speed;
    // The setting itself is corrected, even while the slider is disabled.
    speed = pulled_into_range(speed, kPlaySpeedMin, kPlaySpeedMax);
    ImGui::BeginDisabled(!enabled);
    number_slider("##play speed", speed, kPlaySpeedMin, kPlaySpeedMax, ShownNumber{.digits = 3}, false);
    ImGui::EndDisabled();
}

}  // namespace

// Either sign is enough. Rec, the Freeze group, Save and the slider all go by this test, so a
// change here moves them together.
bool opened_recording_shown(const AppState& state) {
    return state.opened_recording != nullptr || state.recording_progress.has_value();
}

RecordToolbar record_toolbar_plan(const AppState& state) {
    RecordToolbar plan;
    plan.leading.push_back(rec_button(state));
    add_animation_buttons(state, plan.leading);
    plan.freeze_group = freeze_group(state);
    plan.save = save_button(state);
    plan.playback_enabled = resume_pair_shown(state);
    // Taken before the slider is drawn, so a text worked out from the speed follows a drag one
    // frame later.
    plan.speed_text = playback_speed_text_for(state.playback_speed_text, state.settings.play_speed);
    return plan;
}

// A prepared text wins. Otherwise the setting is an exponent of ten: 2 stands for 100 steps a
// second, 0 for 1.
std::string playback_speed_text_for(std::string_view prepared, double play_speed) {
    if (!prepared.empty()) return std::string(prepared);
    return fmt::format("{} finest steps/s", fixed_decimals(std::pow(10.0, play_speed), 0));
}

// A screen 1000 wide gives 520; at 1920 the share would be 998.4, so the limit of 976 applies.
float record_toolbar_min_width(float screen_width) { return std::min(kScreenShare * screen_width, kWidestToolbar); }

std::string animation_base_name(const std::optional<std::string>& project_name,
                                const std::optional<std::string>& model_name) {
    // A project name is used as it stands; only a model name loses its endings.
    if (project_name) return *project_name;
    if (!model_name) return "animation";
    std::string name = *model_name;
    strip_endings(name, ".stl");
    strip_endings(name, ".STL");
    return name;
}

// With no project, a source file "wing.stl" and no model summary, the result is "wing_" and the
// stamp. Without a scene source the model stays unset and "animation" takes its place.
std::string default_animation_name(const AppState& state, std::string_view stamp) {
    std::optional<std::string> model;
    if (state.scene_source) {
        model = state.model_summary ? state.model_summary->name
                                    : std::filesystem::path(state.scene_source->path).filename().string();
    }
    return fmt::format("{}_{}", animation_base_name(state.project_name, model), stamp);
}

void open_save_animation_dialog(AppState& state, std::string_view stamp) {
    SaveAnimationState dialog;
    dialog.file_name = default_animation_name(state, stamp);
    state.save_animation_state = std::move(dialog);
}

void apply_toolbar_action(AppState& state, ToolbarAction action) {
    switch (action) {
    case ToolbarAction::Rec:
        state.rec_request = true;
        request_panel_frame();
        break;
    case ToolbarAction::RecordAnimation: state.record_animation_requested = true; break;
    case ToolbarAction::DropAnimation: state.drop_animation_requested = true; break;
    case ToolbarAction::Freeze:
    case ToolbarAction::Resume:
    case ToolbarAction::RecordFreeze:
        // The three actions share one field, so a later one replaces an earlier one not yet taken.
        // RecordFreeze is the last branch: another action added to these cases would also become
        // Record unless it is tested here.
        state.freeze_action = action == ToolbarAction::Freeze   ? FreezeAction::Toggle
                              : action == ToolbarAction::Resume ? FreezeAction::Resume
                                                                : FreezeAction::Record;
        request_panel_frame();
        break;
    case ToolbarAction::CloseRecording:
        state.close_recording_request = true;
        request_panel_frame();
        break;
    case ToolbarAction::SaveAnimation: open_save_animation_dialog(state, local_time_stamp()); break;
    }
}

// The Dummy reserves the same box for any text, so a changing speed does not shift the layout, and
// the clip rectangle cuts what is too long. Text of size 12 starts (22 − 12) / 2 = 5 points down.
// Passing the end pointer means the view needs no terminator.
void playback_speed_label(std::string_view text) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(kSpeedBoxWidth, kSpeedBoxHeight));
    const float top = at.y + (kSpeedBoxHeight - ImGui::GetFontSize()) / 2.0f;
    ImGui::GetWindowDrawList()->PushClipRect(at, ImVec2(at.x + kSpeedBoxWidth, at.y + kSpeedBoxHeight), true);
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x, top), kHintColour, text.data(), text.data() + text.size());
    ImGui::GetWindowDrawList()->PopClipRect();
}

void record_toolbar(AppState& state) {
    const RecordToolbar plan = record_toolbar_plan(state);
    buttons_in_row(state, plan.leading);
    // Read after the leading buttons, whose last SameLine has put the cursor at the group's left
    // edge.
    const float group_start = ImGui::GetCursorScreenPos().x;
    buttons_in_row(state, plan.freeze_group);
    pad_freeze_group(group_start);
    if (toolbar_button(plan.save)) apply_toolbar_action(state, plan.save.action);
    ImGui::SameLine();
    ImGui::PushItemWidth(kSliderWidth);
    playback_slider(state, plan.playback_enabled);
    ImGui::PopItemWidth();
    ImGui::SameLine();
    playback_speed_label(plan.speed_text);
}

void record_toolbar_area(AppState& state) {
    const float least = record_toolbar_min_width(round_to_32nd(ImGui::GetIO().DisplaySize.x));
    const float left = ImGui::GetCursorScreenPos().x;
    if (!state.recording_notice.empty()) {
        hint_text(state.recording_notice);
        if (ImGui::IsItemHovered()) {
            // Above the line: under the pointer the hover text would cover the buttons. The
            // tooltip's height is the one it had in the last frame.
            const ImVec2 line = ImGui::GetItemRectMin();
            ImGui::BeginTooltip();
            const float height = ImGui::GetWindowHeight();
            ImGui::SetWindowPos(ImVec2(line.x, line.y - ImGui::GetStyle().ItemSpacing.y - height));
            ImGui::TextUnformatted(state.recording_notice.c_str());
            ImGui::EndTooltip();
        }
    }
    record_toolbar(state);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Widens the window's measured content without drawing an item, so a short row still counts as
    // `least` wide; the maximum leaves a wider row alone. `left` was read before anything was
    // drawn, while the cursor stood at the area's left edge.
    window->DC.CursorMaxPos.x = std::max(window->DC.CursorMaxPos.x, left + least);
}

}  // namespace kestrum
