#include "app/shell/app_state.hpp"

#include <imgui.h>

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "app/link/link_service.hpp"
#include "app/panels/panels.hpp"
#include "app/record/open_recording.hpp"
#include "app/record/recording_writer.hpp"
#include "app/record/video_capture.hpp"
#include "app/shell/window_setup.hpp"

namespace kestrum {

void GuiContextRelease::operator()(ImGuiContext* context) const {
    forget_panel_context(context);
    ImGui::DestroyContext(context);
}

GuiContext create_gui_context() {
    GuiContext context(ImGui::CreateContext());
    ImGui::SetCurrentContext(context.get());
    // The GUI keeps no layout file of its own in the working folder.
    ImGui::GetIO().IniFilename = nullptr;
    return context;
}

AppState default_app_state() { return AppState{}; }

void set_scene_status(AppState& state, std::string text) {
    if (text.empty() || text == state.scene_status) {
        state.scene_status = std::move(text);
        return;
    }
    state.status_message.clear();
    state.scene_status = std::move(text);
}

const std::string& status_line(const AppState& state) {
    return state.status_message.empty() ? state.scene_status : state.status_message;
}

bool ends_by_itself(const AppState& state) {
    return state.hidden || state.start_batches || state.screenshot_path || state.csv_path;
}

std::uint64_t batches_taken(const AppState& state) {
    return state.force_history.size() + state.force_records_dropped;
}

void reset_force_chart(AppState& state) {
    state.force_records_dropped = 0;
    state.chart_end.reset();
    state.chart_average_start.reset();
    state.settling_intervals.clear();
    // A new run counts its settling windows from zero again.
    state.ramp_count_seen = 0;
    state.chart_auto_ranges.clear();
    state.chart_range_overrides.clear();
}

namespace {

// With the window's device the recording video is finished and its file completed; without
// it the recorder is only released.
void finish_video_on_exit(AppState& state) {
    const std::shared_ptr<VideoRecorder> video = std::move(state.video);
    if (!video || !state.graphics || !state.graphics->view_device) return;
    if (auto finished = video_finish(*video, state.graphics->view_device))
        fmt::print("kestrum: video finished on exit: recordings/{}\n", video->folder_name);
    else
        fmt::print(stderr, "kestrum: finishing the video failed: {}\n", finished.error());
    std::fflush(stdout);
}

// The writer drains its queue and the final recording.json is written.
void finish_recording_on_exit(AppState& state) {
    const std::shared_ptr<DiskRecording> recording = std::move(state.recording);
    if (!recording) return;
    fmt::print("kestrum: recording finished on exit: {}\n", recording_finish(std::move(*recording)));
    std::fflush(stdout);
}

}  // namespace

void drop_app_state(AppState& state) {
    // A recording and a video are finished before anything they read from goes away;
    // the solver stops after the view stores that hold its published batches.
    finish_recording_on_exit(state);
    finish_video_on_exit(state);
    // No frame carries the waiting writes on any more: they wait out their time here.
    finish_folder_writes(state.folder_writes);
    // The add-on's connection is shut down now; the accept thread ends within one poll and
    // is joined when the link's window side goes below.
    if (state.link) stop_link_service(*state.link);
    state.waiting_recording.reset();
    state.opened_recording.reset();
    state.freeze.reset();
    state.early_mean.reset();
    state.avg_mean.reset();
    state.view_renderer.reset();
    state.video_overlay.reset();
    state.solver.reset();
    state.wheel_search.reset();
    if (state.pipeline_cache_saver.joinable()) state.pipeline_cache_saver.join();
    if (state.temp_recordings_cleanup.joinable()) state.temp_recordings_cleanup.join();
    // The window side lets go of the GUI context's window integration before the
    // context itself goes.
    state.graphics.reset();
    state = AppState{};
}

}  // namespace kestrum
