/*
 * Runs the window-level GUI once a frame. Escape is resolved first, then the project windows are
 * made exclusive, then each piece is laid out from flags and optionals in AppState, which carry
 * both what is open and what the user asked for. The rules for Escape, project windows and menus
 * are plain functions over small input structs, and thin wrappers copy the state in and write the
 * outcome back. Order matters: a piece raised to the front later in the frame covers those raised
 * earlier, and the modal questions come last, nested in one another.
 */
#include "app/panels/top_bar.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/panels/about_box.hpp"
#include "app/panels/control_bar.hpp"
#include "app/panels/file_menu.hpp"
#include "app/panels/help_menu.hpp"
#include "app/panels/menu_bar.hpp"
#include "app/panels/model_tunnel_panel.hpp"
#include "app/panels/notice_window.hpp"
#include "app/panels/panel_style.hpp"
#include "app/panels/panels.hpp"
#include "app/panels/project_dialogs.hpp"
#include "app/panels/record_toolbar.hpp"
#include "app/panels/recording_question.hpp"
#include "app/panels/save_animation_dialog.hpp"
#include "app/panels/settings_panel.hpp"
#include "app/panels/visualization_panel.hpp"
#include "app/panels/unsaved_question.hpp"

namespace kestrum {

// ---- Escape ----

bool is_recording_video_title(std::string_view title) { return title.starts_with("Recording video"); }

// The order of the tests is the whole priority rule. The press count is only compared with zero,
// so two presses in one frame still close one piece: with About and Settings both open, About goes
// and Settings stays.
EscapeClose escape_chain_choice(const EscapeChainInput& input) {
    if (input.escape_presses <= 0 || input.unsaved_question || input.recording_question) return EscapeClose::Nothing;
    if (input.project_name) return EscapeClose::ProjectName;
    if (input.open_project) return EscapeClose::OpenProject;
    // A dialog that is recording, exporting or waiting is passed over and does not end the chain,
    // so the same press goes on to About and Settings. The title may be dereferenced because the
    // first test found it present.
    if (input.save_animation_title && !input.export_running && !input.export_waiting &&
        !is_recording_video_title(*input.save_animation_title))
        return EscapeClose::SaveAnimation;
    if (input.about) return EscapeClose::About;
    if (input.settings) return EscapeClose::Settings;
    return EscapeClose::Nothing;
}

EscapeChainInput escape_chain_input(const AppState& state, int escape_presses) {
    EscapeChainInput input;
    input.escape_presses = escape_presses;
    input.unsaved_question = state.pending_action != nullptr;
    input.recording_question = state.recording_prompt != nullptr;
    input.project_name = state.project_name_prompt.has_value();
    input.open_project = state.open_project_window;
    // The title is a view into the dialog's own text, not a copy, so the input must be used before
    // save_animation_state is reset or its text changes.
    if (state.save_animation_state) input.save_animation_title = state.save_animation_state->text;
    input.export_running = state.animation_export != nullptr;
    input.export_waiting = state.save_animation_state && state.save_animation_state->request.has_value();
    input.about = state.about_open;
    input.settings = state.settings_window_open;
    return input;
}

void close_by_escape(AppState& state, EscapeClose piece) {
    switch (piece) {
    case EscapeClose::Nothing: break;
    case EscapeClose::ProjectName:
        // The save that asked for the name is abandoned.
        state.project_name_prompt.reset();
        state.status_message = "Save cancelled.";
        break;
    case EscapeClose::OpenProject: state.open_project_window = false; break;
    // Only the state goes here; close_gone_questions takes the popup off Dear ImGui's stack later
    // in the frame.
    case EscapeClose::SaveAnimation: state.save_animation_state.reset(); break;
    case EscapeClose::About: state.about_open = false; break;
    // The panel is not closed here: the flag leaves the cancelling to the Settings code, and
    // settings_window_open stays as it is.
    case EscapeClose::Settings: state.settings_cancel_requested = true; break;
    }
}

// ---- the project windows ----

ProjectWindows consistent_project_windows(const ProjectWindowsInput& input) {
    // These two win over all else and close both windows, and with the name window goes a
    // half-typed name.
    if (input.question_pending || input.new_requested) return {};
    // A waiting save closes only "Open project". With open_project and project_name both true the
    // result is {false, true}; without the save it would be {true, false}.
    if (input.save_waiting) return {false, input.project_name};
    if (input.open_project) return {true, false};
    return {input.open_project, input.project_name};
}

// Runs before the windows are drawn, so one frame does not show both. It can close a window but
// not open one.
void keep_project_windows_consistent(AppState& state) {
    ProjectWindowsInput input;
    input.question_pending = state.pending_action != nullptr;
    input.new_requested = state.new_request;
    input.save_waiting = state.save_request.has_value();
    input.open_project = state.open_project_window;
    input.project_name = state.project_name_prompt.has_value();
    const ProjectWindows shown = consistent_project_windows(input);
    state.open_project_window = shown.open_project;
    // The prompt's text is also its open flag: it is left untouched while the window stays, and a
    // reset loses what was typed.
    if (!shown.project_name) state.project_name_prompt.reset();
}

// ---- the menu close rule ----

bool menus_close(const MenuCloseInput& input) {
    if (!input.menu_open) return false;
    if (input.escape_pressed) return true;
    if (!input.first_primary_press) return false;
    const ImVec2 p = *input.first_primary_press;
    // The rectangle is half-open. With bar_min (12, 10) and bar_max (200, 40), a press at (12, 10)
    // is inside, while one at (200, 20) is outside and closes the menus.
    const bool inside = p.x >= input.bar_min.x && p.x < input.bar_max.x && p.y >= input.bar_min.y && p.y < input.bar_max.y;
    return !inside;
}

// ---- answers ----

bool wants_another_frame(const AppState& state) {
    // For the Save-animation dialog only a waiting request counts, so a dialog that is merely open
    // does not keep asking for redraws.
    return state.unsaved_answer.has_value() || state.recording_prompt_answer.has_value() ||
           (state.save_animation_state && state.save_animation_state->request.has_value());
}

namespace {

// These windows are placed again every frame and sized by their contents, so the user cannot move
// or resize them and Dear ImGui stores nothing about them in its settings file.
constexpr ImGuiWindowFlags kAreaFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoFocusOnAppearing;
// The middle layer: these never come in front of the foreground pieces when clicked.
constexpr ImGuiWindowFlags kMiddleAreaFlags = kAreaFlags | ImGuiWindowFlags_NoBringToFrontOnFocus;

constexpr const char* kSectionHint = "Section view: double-click the model or press Esc to close";

// Where an area is anchored: a corner or edge centre of the screen (pivot) plus an offset.
struct Anchor {
    ImVec2 pivot;   // 0 left/top, 0.5 centre, 1 right/bottom
    ImVec2 offset;  // points from the anchor, y down
};

// The pivot is used twice: as a fraction of the screen and as the point of the window that lands
// there. On a 1920 by 1080 screen, pivot (0.5, 1) with offset (0, -88) puts the window's bottom
// centre at (960, 992). It applies to the next Begin, so call it just before that one.
void place_next_window(const Anchor& anchor) {
    const ImVec2 screen = ImGui::GetIO().DisplaySize;
    const ImVec2 at(screen.x * anchor.pivot.x + anchor.offset.x, screen.y * anchor.pivot.y + anchor.offset.y);
    ImGui::SetNextWindowPos(at, ImGuiCond_Always, anchor.pivot);
}

// The window style of a frame: fill, outline, margin and radius for the next Begin; undone
// by pop_frame_style after it.
void push_frame_style(ImU32 fill) {
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    ImGui::PushStyleColor(ImGuiCol_Border, kFrameOutline);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kFrameMargin, kFrameMargin));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, kFrameRadius);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
}
// The counts must match push_frame_style, three variables and two colours, or the style stacks are
// left unbalanced for the windows that follow.
void pop_frame_style() {
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
}

// Keeps a foreground piece over the middle layer; the modal questions stay above it.
void bring_to_foreground(bool question_shown) {
    // Raises the current window, so it must be called between Begin and End. It runs every frame
    // and the last caller ends on top: the menu row, then Settings, then the notice. While a
    // question is shown the raise is skipped, or the piece would land over the modal.
    if (!question_shown) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
}

// The Save-animation dialog counts as a question because it is drawn as a modal too.
bool question_shown(const AppState& state) {
    return state.pending_action || state.recording_prompt || state.save_animation_state;
}

// A not movable area in a frame style at an anchor, holding `body`.
void framed_area(const char* id, const Anchor& anchor, ImU32 fill, ImGuiWindowFlags flags,
                 const std::function<void()>& body, bool foreground, bool question) {
    place_next_window(anchor);
    push_frame_style(fill);
    if (ImGui::Begin(id, nullptr, flags)) {
        // `question` matters only when `foreground` is set; the middle-layer callers pass false
        // for both.
        if (foreground) bring_to_foreground(question);
        body();
    }
    // Dear ImGui wants End even when Begin returned false, so it stands outside the if.
    ImGui::End();
    pop_frame_style();
}

// Contents drawn inside a frame of the menu style, within the current window; returns the
// frame's rectangle.
ImRect menu_frame(const std::function<void()>& body) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // The frame's size is known only after the contents are laid out, yet its fill must lie under
    // them. So the contents go to channel 1, the fill and outline afterwards to channel 0, and the
    // merge puts channel 0 first. Splits of one draw list do not nest, so `body` must not split
    // this list's channels itself.
    list->ChannelsSplit(2);
    list->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(start.x + kFrameMargin, start.y + kFrameMargin));
    ImGui::BeginGroup();
    body();
    ImGui::EndGroup();
    const ImVec2 inner = ImGui::GetItemRectMax();
    const ImVec2 end(inner.x + kFrameMargin, inner.y + kFrameMargin);
    list->ChannelsSetCurrent(0);
    list->AddRectFilled(start, end, kMenuFill, kFrameRadius);
    list->AddRect(start, end, kFrameOutline, kFrameRadius, 0, 1.0f);
    list->ChannelsMerge();
    // Goes back to the start and reserves the whole rectangle as one item, so that the window's
    // automatic size includes the margins. With the start at (12, 40) and contents of 180 by 100,
    // the contents end at (202, 150), the frame ends at (212, 160) and the item is 200 by 120.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
    return ImRect(start, end);
}

// MouseClicked is set only in the frame where the button goes down, so holding it gives no further
// press. A press without a valid pointer position counts as none.
std::optional<ImVec2> first_primary_press() {
    const ImGuiIO& io = ImGui::GetIO();
    if (!io.MouseClicked[ImGuiMouseButton_Left] || !ImGui::IsMousePosValid(&io.MouseClickedPos[ImGuiMouseButton_Left]))
        return std::nullopt;
    return io.MouseClickedPos[ImGuiMouseButton_Left];
}

// 4 and 5: the menu row with the open menu under it, then the menus' close rule.
void menu_area(AppState& state, int escape_presses) {
    place_next_window({{0, 0}, {12, 10}});
    // The window has no look of its own, so it gets no padding or border; menu_frame adds the
    // margins of an open menu.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    // Stays empty if Begin returns false, and an empty rectangle contains no point, so a press
    // then closes an open menu.
    ImRect bar;
    if (ImGui::Begin("##top bar", nullptr, kAreaFlags | ImGuiWindowFlags_NoBackground)) {
        bring_to_foreground(question_shown(state));
        ImGui::BeginGroup();
        const float help_left =
            menu_bar_contents(state.settings_window_open, state.file_menu_open, state.help_menu_open);
        ImGui::EndGroup();
        bar = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        // The menu's frame is added to `bar`, so that a press on one of its entries counts as
        // inside.
        if (state.file_menu_open) bar.Add(menu_frame([&state] { file_menu(state); }));
        if (state.help_menu_open) {
            // Only x is moved, to the position menu_bar_contents returned; y stays just under what
            // is already drawn.
            ImGui::SetCursorScreenPos(ImVec2(help_left, ImGui::GetCursorScreenPos().y));
            bar.Add(menu_frame([&state] { help_menu(state); }));
        }
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
    MenuCloseInput close;
    // Read after the row and menus are drawn, so a menu opened by this frame's click is already
    // seen as open. That click lies in the row's rectangle and therefore does not close the menu
    // again.
    close.menu_open = state.file_menu_open || state.help_menu_open;
    close.escape_pressed = escape_presses > 0;
    close.first_primary_press = first_primary_press();
    close.bar_min = bar.Min;
    close.bar_max = bar.Max;
    if (menus_close(close)) state.file_menu_open = state.help_menu_open = false;
}

// A window at the centre of the screen whose width is fixed and whose height follows its
// contents.
void fixed_width_at_centre(float width) {
    place_next_window({{0.5f, 0.5f}, {0, 0}});
    // Equal minimum and maximum widths pin the width even with AlwaysAutoResize, which would
    // otherwise fit it to the contents. The zero height in the size below asks for a fit on that
    // axis.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
    ImGui::SetNextWindowSize(ImVec2(width, 0));
}

// 6: "Open project".
void open_project_window(AppState& state) {
    if (!state.open_project_window) return;
    place_next_window({{0.5f, 0.5f}, {0, 0}});
    // The size is given only when the window appears, while the position above is renewed every
    // frame and follows a resized screen.
    ImGui::SetNextWindowSize(ImVec2(380, 0), ImGuiCond_Appearing);
    if (ImGui::Begin("Open project", nullptr,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) {
        open_project_dialog(state);
    }
    ImGui::End();
}

// 7: "Project name". The text is the window's for the frame and goes back while it stays.
void project_name_window(AppState& state) {
    if (!state.project_name_prompt) return;
    // The prompt in the state is empty while project_name_dialog runs. If `keep` stays true, the
    // edited text is put back and replaces anything stored there meanwhile; if the dialog clears
    // it, the state stays as the dialog left it.
    std::string name = std::move(*state.project_name_prompt);
    state.project_name_prompt.reset();
    bool keep = true;
    place_next_window({{0.5f, 0.5f}, {0, 0}});
    if (ImGui::Begin("Project name", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
        project_name_dialog(name, keep, state);
    }
    ImGui::End();
    if (keep) state.project_name_prompt = std::move(name);
}

// 8 and 9: the side panels, the recording toolbar, the section hint and the control bar.
void panels_and_bars(AppState& state) {
    // Turning the panels off also hides the recording toolbar and the section hint; the control
    // bar below is drawn either way.
    if (state.show_panels) {
        // Applies to the Begin inside framed_area, so no other window may be begun between the two
        // calls. The width has a lower limit only.
        ImGui::SetNextWindowSizeConstraints(ImVec2(kModelTunnelPanelWidth, 0), ImVec2(FLT_MAX, FLT_MAX));
        framed_area("Model & tunnel", {{0, 0}, {12, 52}}, kPanelFill, kMiddleAreaFlags, [&state] {
            model_tunnel_panel(state);
        }, false, false);
        ImGui::SetNextWindowContentSize(ImVec2(kVisualizationWidth, 0.0f));
        framed_area("Visualization", {{1, 0}, {-12, 52}}, kPanelFill, kMiddleAreaFlags,
                    [&state] { visualization_section(state); }, false, false);
        // The panels' fill is rgba(11, 19, 34, 242) premultiplied.
        framed_area("##recording toolbar", {{0.5f, 1}, {0, -88}}, kPanelFill, kMiddleAreaFlags,
                    [&state] { record_toolbar_area(state); }, false, false);
        if (state.section) {
            // The hint takes no input, so clicks on it go to what lies behind. Its bottom edge
            // sits 73 points above the bottom of the screen.
            place_next_window({{0.5f, 1}, {0, -73}});
            if (ImGui::Begin("##section hint", nullptr,
                             kMiddleAreaFlags | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoInputs)) {
                ImGui::PushStyleColor(ImGuiCol_Text, kHintColour);
                ImGui::TextUnformatted(kSectionHint);
                ImGui::PopStyleColor();
            }
            ImGui::End();
        }
    }
    framed_area("##control bar", {{0, 1}, {12, -10}}, kPanelFill, kMiddleAreaFlags,
                [&state] { control_bar_row(state); }, false, false);
}

// 10: the Settings panel over the "Visualization" panel.
void settings_panel(AppState& state) {
    if (!state.settings_window_open) {
        // Cleared while the panel is closed, so that a leftover cancel request cannot hit the
        // panel the next time it opens.
        state.settings_cancel_requested = false;
        return;
    }
    // The inner call is qualified because this function has the same name and would hide the one
    // that draws the contents. `result` comes from settings_panel_frame and is only handed on.
    settings_panel_frame(state, [&state](std::optional<SettingsPanelResult>& result) {
        ImGui::SetNextWindowContentSize(ImVec2(kSettingsContentWidth, 0.0f));
        framed_area("##settings panel", {{1, 0}, {-12, 52}}, kMenuFill, kAreaFlags, [&result, &state] {
            kestrum::settings_panel(result, state);
        }, true, question_shown(state));
    });
}

// 11: About.
void about_window(AppState& state) {
    if (!state.about_open) return;
    fixed_width_at_centre(330);
    const GuiTexture logo = about_logo_texture();
    if (ImGui::Begin("About Kestrum CFD", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
        // Begin gets no close flag, so the contents receive about_open itself in order to close
        // the window.
        about_window_content(logo, state.about_open);
    }
    ImGui::End();
}

// 12: the notice, over everything but the questions.
void notice_window_area(AppState& state) {
    if (!state.notice) return;
    fixed_width_at_centre(380);
    if (ImGui::Begin("kestrum notice", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
        bring_to_foreground(question_shown(state));
        // Copies: OK drops the notice while its texts are drawn.
        const Notice shown = *state.notice;
        notice_window(shown.title, shown.message, state.notice);
    }
    ImGui::End();
}

// ---- 13: the modal questions ----

struct ModalQuestion {
    // Also the name of the popup's window, by which close_gone_questions finds it, so it must be
    // unique among the questions.
    const char* id;
    // Fixed when the list is built, so a body that clears its own state does not change the list
    // while it is being drawn.
    bool shown;
    // Draws the content; `should_close` tells that the backdrop was clicked or Escape pressed.
    std::function<void(bool should_close)> body;
};

// One object is passed by reference through the whole recursion, so an Escape taken by one
// question is not taken again by another in the same frame.
struct ModalInput {
    int escape_presses = 0;
    bool escape_used = false;
};

// Dear ImGui keeps a modal in its popup stack until it is closed there; a question whose
// state went away is closed with everything above it (those still shown open again).
void close_gone_questions(std::span<const ModalQuestion> questions) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    for (int level = 0; level < g.OpenPopupStack.Size; ++level) {
        const ImGuiWindow* window = g.OpenPopupStack[level].Window;
        // A popup that was opened but not yet begun has no window, and so no name to compare.
        if (!window) continue;
        for (const ModalQuestion& question : questions) {
            if (!question.shown && std::string_view(window->Name) == question.id) {
                // Cuts the stack at this level; the levels below were already checked, so one cut
                // is enough. If the unsaved-work question at level 0 is gone and the recording
                // question at level 1 is still shown, both close, and draw_questions opens the
                // latter at level 0 in the same frame. `false` skips giving the focus back to the
                // window underneath.
                ImGui::ClosePopupToLevel(level, false);
                return;
            }
        }
    }
}

// Each shown question opens inside the one before it, so later ones stack on top.
void draw_questions(std::span<const ModalQuestion> questions, ModalInput& input) {
    while (!questions.empty() && !questions.front().shown) questions = questions.subspan(1);
    if (questions.empty()) return;
    const ModalQuestion& question = questions.front();
    bool later_shown = false;
    for (const ModalQuestion& later : questions.subspan(1)) later_shown |= later.shown;
    // The check looks at the current nesting level and keeps an open question from being opened
    // anew each frame. If an earlier question turns up while a later one is open, it takes that
    // level and the later one is opened again inside it.
    if (!ImGui::IsPopupOpen(question.id)) ImGui::OpenPopup(question.id);
    place_next_window({{0.5f, 0.5f}, {0, 0}});
    if (!ImGui::BeginPopupModal(question.id, nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove))
        return;
    // Clicks and Escape belong to a question only when nothing lies above it: no later question,
    // and no popup opened from within it, such as a combo list.
    const bool topmost = !later_shown && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    bool should_close = false;
    if (topmost) {
        // Dear ImGui's modals do not close on their backdrop; the click is taken here.
        should_close = pressed_outside_current_window();
        // Escape with a modifier key held does not count.
        const bool escape = input.escape_presses > 0 && !input.escape_used && ImGui::GetIO().KeyMods == 0;
        if (escape) input.escape_used = true;
        should_close |= escape;
    }
    question.body(should_close);
    // Must run before EndPopup: inside this popup the next question gets the level above, whereas
    // after it the next one would replace this one.
    draw_questions(questions.subspan(1), input);
    ImGui::EndPopup();
}

// The list order is the stacking order, with the Save-animation dialog on top. The bodies
// dereference their state without a test, because draw_questions runs only the bodies of shown
// questions.
void modal_questions(AppState& state, int escape_presses) {
    const ModalQuestion questions[] = {
        {"##unsaved work", state.pending_action != nullptr,
         [&state](bool should_close) {
             const std::vector<std::string> reasons =
                 unsaved_reason_texts(state.unsaved_reasons, state.settings.freeze_save);
             unsaved_work_dialog(pending_action_text(*state.pending_action), reasons, state.unsaved_answer);
             // An answer from the buttons wins; otherwise Escape and a click on the backdrop both
             // mean Cancel.
             if (should_close && !state.unsaved_answer) state.unsaved_answer = UnsavedAnswer::Cancel;
         }},
        {"##finished recording", state.recording_prompt != nullptr,
         [&state, escape_presses](bool should_close) {
             recording_finished_dialog(*state.recording_prompt, state.project_name.has_value(),
                                       state.recording_prompt_answer);
             // A click on the backdrop alone gives no answer.
             if (should_close && escape_presses > 0 && !state.recording_prompt_answer)
                 state.recording_prompt_answer = 3;
         }},
        {"##save animation", state.save_animation_state.has_value(),
         // A click beside it leaves it open; Escape closes it through the Escape chain.
         [&state](bool) {
             // The state is dropped only after save_animation_contents has returned, since that
             // call is given the dialog's state to work on.
             bool close = false;
             const bool busy = is_recording_video_title(state.save_animation_state->text);
             save_animation_contents(busy, *state.save_animation_state, close);
             if (close) state.save_animation_state.reset();
         }},
    };
    // Comes before the drawing, or a gone question would still hold a level when draw_questions
    // looks at the stack.
    close_gone_questions(questions);
    ModalInput input{escape_presses, false};
    draw_questions(questions, input);
}

}  // namespace

// Call it between Begin and End, since position and size are those of the current window. The
// right and bottom edges count as outside; without a press the result is false.
bool pressed_outside_current_window() {
    const std::optional<ImVec2> press = first_primary_press();
    if (!press) return false;
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    return !ImRect(min, ImVec2(min.x + size.x, min.y + size.y)).Contains(*press);
}

// The Escape chain and the window rule come before any drawing, so a piece they close is not drawn
// in this frame. The same press count then goes on to the menus and the questions, which decide on
// it for themselves.
void top_bar(AppState& state, int escape_presses) {
    // 1 and 2: Escape closes the first open piece of the chain.
    close_by_escape(state, escape_chain_choice(escape_chain_input(state, escape_presses)));
    // 3.
    keep_project_windows_consistent(state);
    menu_area(state, escape_presses);
    open_project_window(state);
    project_name_window(state);
    panels_and_bars(state);
    settings_panel(state);
    about_window(state);
    notice_window_area(state);
    modal_questions(state, escape_presses);
    // Taken into a variable so that the call happens every frame; inside the condition below, a
    // true wants_another_frame would skip it.
    const bool panels_ask = take_panel_frame_request(ImGui::GetCurrentContext());
    if ((wants_another_frame(state) || panels_ask) && state.window) state.window->request_redraw();
}

}  // namespace kestrum
