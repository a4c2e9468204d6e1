/*
 * Runs one solver run on its own thread, from checked settings to the final message. Launching
 * creates the channels and the shared stop flag, gives one end of each to the thread and the other
 * to the handle. The thread then sets the submission budget, gets the mesh, places it, and hands
 * over to the Precise or the Fast/Mid loop. Errors travel back as text, exceptions are caught at
 * the thread's entry, and both become the one text that is printed and sent as the last event.
 */
#include "app/sim/solver_thread.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "app/sim/precise_run_loop.hpp"
#include "app/sim/solver_loop.hpp"
#include "app/shell/window_events.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/fatal_error.hpp"
#include "core/utf8.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "lbm/throughput.hpp"
#include "platform/thread_name.hpp"
#include "platform/environment.hpp"
#include "platform/memory_status.hpp"
#include "precise/precise_pipeline_table.hpp"

namespace kestrum {
namespace {

constexpr std::uint32_t kRequiredStorageBuffers = 16;
constexpr std::uint64_t kDefaultBudgetUs = 4000;
// Floor in microseconds for a budget given by the user, also used for negative and NaN input.
constexpr std::uint64_t kLeastBudgetUs = 500;

// Set at the thread's entry and cleared at its end. Each thread has its own pointer, so code deep
// in a run can ask for the flag without having it passed down.
thread_local std::shared_ptr<std::atomic<bool>> thread_stop_flag;

// A carriage return is dropped only in front of a line feed; a text without a line feed comes back
// whole.
std::string_view first_line(std::string_view text) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return text;
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The first `limit` characters (Unicode scalar values) of a UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. The cut falls on
        // the first byte of the character after the limit, so no character is split.
        if ((byte & 0xC0) != 0x80) {
            if (count == limit) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

// Matches by substring in any letter case, so "Device Lost" and "Buffer allocation failed" both
// count.
bool names_memory_or_device_loss(std::string_view message) {
    std::string lower(message);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::string_view needle :
         {"out of memory", "outofmemory", "not enough memory", "allocation", "device lost", "devicelost"}) {
        if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
}

// A mesh already in memory is shared as it is; the file is read only without one.
std::expected<std::shared_ptr<const TriangleMesh>, std::string> run_mesh(const SolverThreadStart& start) {
    if (start.mesh) return start.mesh;
    auto mesh = read_stl_file(start.model_path);
    if (!mesh) return std::unexpected(message(mesh.error()));
    return std::make_shared<const TriangleMesh>(std::move(*mesh));
}

std::string mesh_text(MeshError error) { return std::string(message(error)); }

std::expected<void, std::string> solver_thread_main(SolverThreadStart& start) {
    // Without devices the run counts as a one-device run, so the environment setting applies.
    set_solver_submission_budget(start.devices ? start.devices->kind : DeviceMode::OneDevice);
    auto mesh = run_mesh(start);
    if (!mesh) return std::unexpected(mesh.error());
    // The mode text is checked after the placement, so that a bad model or axis is what
    // the user hears about first.
    const auto mode = run_solver_mode(start.description.solver_mode);
    // An unknown mode is placed as Fast just to bring out model and axis errors; the result is
    // dropped when the mode check below fails.
    auto spec = assemble_model_spec(start.description, std::move(*mesh), mode.value_or(SolverMode::Fast));
    if (!spec) return std::unexpected(spec.error());
    if (!mode) return std::unexpected(mode.error());
    // The earlier run is gone by now. Pipelines that this run cannot take are let go, and the
    // heap pages that run left free are handed back before this run allocates its own.
    if (*mode != SolverMode::Precise) release_stored_precise_pipelines();
    platform::give_back_free_heap();
    if (*mode == SolverMode::Precise) return run_precise_mode(start, std::move(*spec));
    return run_fast_mid(start, std::move(*spec), *mode);
}

// Errors returned by the run count as expected, so their text passes unchanged unless it names
// memory or device loss.
std::string final_text(const std::expected<void, std::string>& outcome) {
    if (outcome) return "Solver stopped.";
    return gpu_error_text(outcome.error(), false);
}

}  // namespace

// The memory check comes first and wins for expected and unexpected errors alike. Of other
// messages, an unexpected one is cut to its first line, while an expected one is kept whole.
std::string gpu_error_text(std::string_view message, bool unexpected) {
    if (names_memory_or_device_loss(message)) {
        return fmt::format(
            "Not enough GPU memory for these settings: the solver stopped. Use a larger smallest cell or fewer "
            "refinement levels, then Apply. ({})",
            first_characters(first_line(message), 160));
    }
    if (unexpected) return fmt::format("The solver stopped: {}", first_line(message));
    return std::string(message);
}

// Examples: "2.5" gives 2500, "0.1" gives 100 and is raised to 500, "-3" gives 500, and "5ms", an
// empty text or none give the default 4000.
std::uint64_t submission_budget_from_text(std::optional<std::string_view> chunk_ms) {
    if (!chunk_ms || chunk_ms->empty()) return kDefaultBudgetUs;
    const std::string text(*chunk_ms);
    // A decimal number and nothing else: no blanks and no hexadecimal form.
    if (std::isspace(static_cast<unsigned char>(text.front())) || text.find_first_of("xX") != std::string::npos) {
        return kDefaultBudgetUs;
    }
    char* end = nullptr;
    const double ms = std::strtod(text.c_str(), &end);
    // Characters left after the number make the whole text invalid, rather than using the part
    // that was read.
    if (end != text.c_str() + text.size()) return kDefaultBudgetUs;
    const double us = ms * 1000.0;
    // "nan" reads as a number that is none: the least budget.
    if (std::isnan(us)) return kLeastBudgetUs;
    // The literal is 2^64, the first double past the integer's range. Converting such a value, or
    // "inf", would be undefined, so it is capped before the cast.
    if (us >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // Negative values become 0 before the cast for the same reason, then rise to the floor.
    return std::max(kLeastBudgetUs, us > 0.0 ? static_cast<std::uint64_t>(us) : std::uint64_t{0});
}

// Modes other than one device store 0 and do not read the environment variable. Each run stores
// its own value, so nothing carries over from the run before.
std::uint64_t set_solver_submission_budget(DeviceMode mode) {
    std::uint64_t budget = 0;
    if (mode == DeviceMode::OneDevice) {
        const std::optional<std::string> text_env = platform::env_value("KESTRUM_CHUNK_MS");
        const char* text = text_env ? text_env->c_str() : nullptr;
        budget = submission_budget_from_text(text ? std::optional<std::string_view>(text) : std::nullopt);
    }
    submission_time_budget_us.store(budget, std::memory_order_relaxed);
    return budget;
}

// False on a thread that has no run, because its own pointer is empty.
bool solver_thread_flag() { return thread_stop_flag && thread_stop_flag->load(std::memory_order_relaxed); }

std::expected<SolverMode, std::string> run_solver_mode(std::string_view text) {
    if (text == "fast") return SolverMode::Fast;
    if (text == "mid") return SolverMode::Mid;
    if (text == "precise") return SolverMode::Precise;
    return std::unexpected(std::string("--solver requires fast, mid or precise"));
}

// The mesh must not be null: its bounds are read for the placement before the pointer moves into
// the result. Front is parsed before up, so with both axes bad the user hears about front.
std::expected<RunSettings, std::string> assemble_model_spec(const RunDescription& description,
                                                            std::shared_ptr<const TriangleMesh> mesh,
                                                            SolverMode mode) {
    const auto front = parse_axis(description.front);
    if (!front) return std::unexpected(mesh_text(front.error()));
    const auto up = parse_axis(description.up);
    if (!up) return std::unexpected(mesh_text(up.error()));
    // The up axis goes in before the front axis, the reverse of the parsing order above. The
    // extents it yields are needed for the level configuration that follows.
    auto placement = place_model(mesh->min, mesh->max, description.unit_scale, *up, *front);
    if (!placement) return std::unexpected(mesh_text(placement.error()));
    auto config = run_floor_levels_config(description, placement->extents);
    if (!config) return std::unexpected(config.error());

    RunSettings spec;
    spec.tunnel = config->tunnel;
    spec.mesh = std::move(mesh);
    spec.placement = *placement;
    spec.axes = ModelAxes{.unit_scale = description.unit_scale,
                          .front_axis = front->index,
                          .front_sign = front->sign,
                          .up_axis = up->index,
                          .up_sign = up->sign};
    spec.wheels = description.wheels;
    // Mid gets 1; Fast and Precise both get 2.
    spec.turbulence = mode == SolverMode::Mid ? 1 : 2;
    spec.c_des = 0.7;
    spec.batch_sizes = {32};
    spec.verify = false;
    return spec;
}

// from_chars takes no blanks and no sign here, and reports overflow as an error. "10" gives 10;
// "10x", "+10" and "0" give none.
std::optional<std::uint64_t> forces_interval_from_text(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc{} || end != text->data() + text->size() || n == 0) return std::nullopt;
    return n;
}

// An exception leaving a thread's function would end the process, so each one is turned into a
// final text here. The flag is set before the run starts, so that the run can see a stop request
// from its first step.
void solver_thread_entry(SolverThreadStart start) {
    raise_thread_priority_if_requested();
    thread_stop_flag = start.stop;

    std::string text;
    try {
        text = final_text(solver_thread_main(start));
    } catch (const std::exception& failure) {
        text = gpu_error_text(failure.what(), true);
    } catch (...) {
        text = gpu_error_text("unknown error", true);
    }

    // A run that ends without an error prints "Solver stopped: Solver stopped." because the text
    // itself is that sentence.
    fmt::print("Solver stopped: {}\n", text);
    std::fflush(stdout);
    // Sent before the wake-up, so the window finds the event when it wakes.
    const bool delivered = start.events.send(Stopped{text});
    (void)delivered;  // a window that has gone needs no last word
    // A run the window stopped needs no wake-up.
    make_wake_event_loop(start.stop, start.redraw)();

    // The thread's share of the devices is given up before the done message, so whoever receives
    // that message knows this share is gone.
    start.devices.reset();
    thread_stop_flag.reset();
    (void)start.done.send(SolverThreadDone{});
}

// Both checks run on the caller's thread, so a refusal is returned directly and no thread or final
// event comes of it. Without devices the buffer check is skipped.
std::expected<std::unique_ptr<SolverHandle>, std::string> start_solver_thread(
    const Settings& settings, double scale, RunModel model, std::vector<std::string> args,
    std::shared_ptr<const GpuDevices> devices, RedrawRequest redraw, SolverThreadBody body) {
    if (devices && devices->solver_device().limits().max_storage_buffers_per_shader_stage < kRequiredStorageBuffers) {
        return std::unexpected(std::string("Model execution requires 16 storage buffers per stage"));
    }
    auto description = check_start(settings, scale);
    if (!description) return std::unexpected(description.error());
    return launch_solver_thread(std::move(*description), std::move(model), std::move(args), std::move(devices),
                                std::move(redraw), std::move(body));
}

// The stop flag is shared by the thread and the handle, while each channel is split between them.
// If the thread cannot be created, the half-filled handle is dropped and the error returned as
// text.
std::expected<std::unique_ptr<SolverHandle>, std::string> launch_solver_thread(
    RunDescription description, RunModel model, std::vector<std::string> args,
    std::shared_ptr<const GpuDevices> devices, RedrawRequest redraw, SolverThreadBody body) {
    auto [command_tx, command_rx] = make_channel<SolverCommand>();
    auto [event_tx, event_rx] = make_channel<SolverEvent>();
    auto [done_tx, done_rx] = make_channel<SolverThreadDone>();
    auto stop = std::make_shared<std::atomic<bool>>(false);

    SolverThreadStart start{.description = std::move(description),
                            .commands = std::move(command_rx),
                            .events = std::move(event_tx),
                            .done = std::move(done_tx),
                            .model_path = std::move(model.path),
                            .mesh = std::move(model.mesh),
                            .stop = stop,
                            .redraw = std::move(redraw),
                            .devices = std::move(devices)};
    if (!body) body = solver_thread_entry;

    auto handle = std::make_unique<SolverHandle>();
    try {
        // The lambda is mutable because the start data is moved out of it into the body; a const
        // capture could not be moved from.
        handle->transport.thread.emplace([body = std::move(body), start = std::move(start)]() mutable {
            platform::name_calling_thread("kestrum solver");
            body(std::move(start));
        });
    } catch (const std::system_error& error) {
        return std::unexpected(solver_thread_start_error(error));
    }
    // The thread may already be running here. It was given its own channel ends and flag, not the
    // handle, so filling the handle afterwards does not race with it.
    handle->transport.commands = std::move(command_tx);
    handle->transport.done = std::move(done_rx);
    handle->transport.stop = std::move(stop);
    handle->events = std::move(event_rx);
    handle->args = std::move(args);
    return handle;
}

}  // namespace kestrum
