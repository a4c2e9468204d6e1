/*
 * Shows a start-up picture that fades by elapsed time and ends for good. paint_splash is called
 * once per frame with the current time: it stamps the first frame and the first frame with a
 * solver in the clock, turns both ages into a strength through splash_alpha, and draws a
 * borderless window while that is above zero. The clock carries all state between frames, so
 * callers must pass the same one each time.
 */
#include "app/panels/splash.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/panels/about_box.hpp"
#include "app/panels/panel_style.hpp"
#include "app/panels/panels.hpp"
#include "app/shell/app_state.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Looks at mouse releases anywhere, not at the splash window, because that window takes no input.
// The click therefore still reaches whatever lies beneath.
bool clicked_this_frame() {
    for (const ImGuiMouseButton button : {ImGuiMouseButton_Left, ImGuiMouseButton_Right, ImGuiMouseButton_Middle}) {
        if (ImGui::IsMouseReleased(button)) return true;
    }
    return false;
}

}  // namespace

SplashClock& splash_clock() {
    // Created on the first call and kept until the process exits. Callers must hold it by
    // reference, as a copy would lose the mark that the splash has ended.
    static SplashClock clock;
    return clock;
}

float splash_alpha(double since_first, std::optional<double> since_run) {
    // At 2.5 s this gives 1 - 0.3 / 0.6 = 0.5.
    double alpha = since_first < 2.2 ? 1.0 : std::max(0.0, 1.0 - (since_first - 2.2) / 0.6);
    if (since_run) {
        // m is the run's age at which the splash turns 1 s old. A run first seen at 0.3 s gives m
        // = 0.7, so the fade lasts from 1.0 s to 1.4 s; one seen at 1.5 s gives m = 0 and fades at
        // once.
        const double m = std::max(0.0, *since_run - since_first + 1.0);
        // Taking the smaller value means a run can shorten the splash but not prolong it.
        alpha = std::min(alpha, std::clamp(1.0 - (*since_run - m) / 0.4, 0.0, 1.0));
    }
    return static_cast<float>(alpha);
}

float splash_width(float view_width) { return std::clamp(0.2f * view_width, 140.0f, 280.0f); }

void paint_splash(const AppState& state, SplashClock& clock, std::chrono::steady_clock::time_point now) {
    if (clock.finished || platform::env_present("KESTRUM_NO_SPLASH")) return;
    if (!clock.first_frame) clock.first_frame = now;
    std::optional<double> since_run;
    if (state.solver) {
        if (!clock.first_running) clock.first_running = now;
        since_run = seconds_between(*clock.first_running, now);
    }
    const float alpha = splash_alpha(seconds_between(*clock.first_frame, now), since_run);
    // The splash would cover a notice's message; the notice wins.
    if (alpha <= 0.0f || clicked_this_frame() || state.notice) {
        clock.finished = true;
        return;
    }
    ImGuiContext* context = ImGui::GetCurrentContext();
    const ImGuiID id = ImHashStr("kestrum splash texture");
    // The kept texture is tried first, so the picture is not loaded again for every frame.
    GuiTexture texture = kept_gui_texture(context, id);
    if (!texture) texture = load_splash_texture(context, id);

    const ImGuiViewport* view = ImGui::GetMainViewport();
    const float width = splash_width(view->Size.x);
    ImGui::SetNextWindowPos(ImVec2(view->Pos.x + view->Size.x * 0.5f, view->Pos.y + view->Size.y * 0.5f),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // Begin reads these three values, so they are pushed before it; the pop after End must match
    // their count.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14.0f);
    ImGui::Begin("##splash", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs);
    // Repeated each frame, since another window may have come to the front. It needs the current
    // window and so has to follow Begin.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    splash_image(texture, width, static_cast<std::uint8_t>(alpha * 255.0f));
    ImGui::End();
    ImGui::PopStyleVar(3);
    // The fade goes on without input.
    request_panel_frame();
}

}  // namespace kestrum
