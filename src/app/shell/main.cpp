// Entry point of the kestrum executable: the Vulkan driver test child, or the windowed
// application from start-up to its exit code.
#include <algorithm>
#include <optional>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/project/recent_projects.hpp"
#include "app/project/settings_file.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/command_line.hpp"
#include "app/shell/gpu_devices.hpp"
#include "app/shell/vulkan_probe.hpp"
#include "app/shell/window_events.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/fatal_error.hpp"
#include "gpu/software_driver.hpp"
#include "moving/window_ahead.hpp"
#include "platform/window.hpp"
#include "refine/ahead/prefetch_stock.hpp"
#include "refine/ahead/static_geometry.hpp"

namespace {

using kestrum::AppState;

int process_error(std::string_view text) {
    fmt::print(stderr, "Error: {}\n", text);
    return 1;
}

// The state goes first; the background geometry work stops after it. The GPU finishes what
// was submitted before the process's exit handlers run: the software driver may still be
// compiling a kernel of the last submissions, and its compiler's own statics go at exit.
void release(AppState& state) {
    std::optional<kestrum::gpu::Device> device;
    if (state.devices) device = state.devices->view_device;
    kestrum::drop_app_state(state);
    kestrum::shut_down_window_ahead();
    kestrum::shut_down_static_geometry_thread();
    if (device) (void)device->poll(kestrum::gpu::Maintain::wait());
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (!args.empty() && args.front() == "--probe-vulkan") return kestrum::probe_vulkan();

    kestrum::raise_thread_priority_if_requested();
    // A console made for this process alone is minimised on desktops that give one; a
    // terminal's console is left as it is, and here the program never gets its own.
    if (auto loop = kestrum::platform::initialise_window_system(); !loop) return process_error(loop.error());

    AppState state = kestrum::default_app_state();
    state.gui = kestrum::create_gui_context();
    state.recent_projects = kestrum::load_recent_projects();
    // An unattended hidden run always starts from the built-in defaults.
    const bool hidden = std::any_of(argv, argv + argc, [](const char* a) { return std::string_view(a) == "--hidden"; });
    if (!hidden) kestrum::load_settings(state.settings, state.link_listen, state.link_port);

    if (auto parsed = kestrum::parse_command_line(state, args); !parsed) {
        release(state);
        return process_error(parsed.error());
    }

    kestrum::run_window_event_loop(state);
    // The handler has printed why the window could not start.
    if (state.window_setup_failed) {
        release(state);
        return 1;
    }
    // Why the run ended is said even when an output or a job of a job file failed too.
    if (state.exit_error) {
        const std::string text = *state.exit_error;
        release(state);
        return process_error(text);
    }
    // The end-of-run outputs or the failed jobs of a job file have printed what failed.
    if (state.outputs_failed || state.job_failed) {
        release(state);
        return 1;
    }
    release(state);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any Vulkan instance, ours or the driver probe's.
    kestrum::gpu::set_software_driver_threads();
    int code = 1;
    try {
        code = run(argc, argv);
    } catch (const kestrum::FatalError& e) {
        std::fprintf(stderr, "kestrum: %s\n", e.what());
    }
    // Positions moved to files while the process ran leave with it.
    kestrum::shut_down_prefetch_stock();
    return code;
}
