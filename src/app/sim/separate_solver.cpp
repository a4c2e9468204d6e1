/*
 * Carries out one solver run as a process of its own, steered through its standard streams. The
 * arguments are matched against three tables to rebuild the run description, a device is opened,
 * and the run starts on the same solver thread the window program uses. From then on a single loop
 * passes "step" lines from standard input to the thread as batches and prints the thread's events
 * to standard output. Standard error carries the one-line reason of a failure, and the exit code
 * separates a refused start from a failed run.
 */
#include "app/sim/separate_solver.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/shell/gpu_devices.hpp"
#include "app/shell/window_setup.hpp"
#include "app/sim/solver_process.hpp"
#include "app/sim/solver_thread.hpp"
#include "core/console_output.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// Must agree with the "--batches=32" argument, which the argument reader accepts only with exactly
// this number.
constexpr std::uint32_t kStepsPerLine = 32;

// Ties an argument prefix to the description member it fills, so a further number argument needs
// just a table row and the matching array size.
struct NumberArg {
    std::string_view prefix;
    double RunDescription::* field;
};

// Each row is a required argument, and its index is also its slot in the list of arguments seen.
// The array size must equal the number of rows: a row left over would have an empty prefix, which
// matches every argument.
constexpr std::array<NumberArg, 9> kNumberArgs{{
    {"--speed-kmh=", &RunDescription::speed_kmh},
    {"--reference-length=", &RunDescription::length},
    {"--smallest-cell-mm=", &RunDescription::cell_min},
    {"--unit=", &RunDescription::unit_scale},
    {"--domain-front=", &RunDescription::dom_front},
    {"--domain-back=", &RunDescription::dom_back},
    {"--domain-side=", &RunDescription::dom_side},
    {"--domain-top=", &RunDescription::dom_top},
    {"--clearance-m=", &RunDescription::clearance},
}};

struct TextArg {
    std::string_view prefix;
    std::string RunDescription::* field;
};

// These rows are required too and take the slots after the numbers: with nine numbers, "--solver="
// has slot 9 and "--floor=" slot 13.
constexpr std::array<TextArg, 5> kTextArgs{{
    {"--solver=", &RunDescription::solver_mode},
    {"--levels=", &RunDescription::cell_levels},
    {"--up=", &RunDescription::up},
    {"--front=", &RunDescription::front},
    {"--floor=", &RunDescription::floor},
}};

// Arguments of several numbers joined by ",".
struct ListArg {
    std::string_view prefix;
    // Checked before `apply` runs, so `apply` may index the values up to this count without a test
    // of its own.
    std::size_t count;
    void (*apply)(RunDescription&, const std::vector<double>&);
};

// These arguments are optional and have no slot among the required ones; when one is absent the
// description keeps its defaults.
const std::array<ListArg, 3> kListArgs{{
    {"--model-shift=", 3,
     [](RunDescription& run, const std::vector<double>& v) {
         run.shift_x = v[0];
         run.shift_y = v[1];
         run.shift_z = v[2];
     }},
    {"--domain-anchor=", 4,
     [](RunDescription& run, const std::vector<double>& v) {
         // The presence of the argument is what marks the run as anchored; the values themselves,
         // zeros included, do not decide it.
         run.anchored = true;
         run.anchor_x = v[0];
         run.anchor_y = v[1];
         run.anchor_z = v[2];
         run.anchor_clearance = v[3];
     }},
    {"--wheel=", 8,
     [](RunDescription& run, const std::vector<double>& v) {
         // Appends instead of overwriting, so the argument may be repeated, once per wheel, and
         // the wheels keep their order.
         run.wheels.push_back(
             TunnelWheel{.centre = {v[0], v[1], v[2]}, .radius = v[3], .axis = {v[4], v[5], v[6]}, .width = v[7]});
     }},
}};

// `count` numbers joined by ",".
std::expected<std::vector<double>, std::string> number_list(std::string_view arg, std::string_view text,
                                                            std::size_t count) {
    std::vector<double> values;
    for (;;) {
        // Without a further comma this is npos and the substring runs to the end, so the last
        // number passes through the same parse before the loop ends.
        const std::size_t comma = text.find(',');
        const auto value = parse_f64_text(text.substr(0, comma));
        if (!value) return std::unexpected(fmt::format("not a number in {}", arg));
        values.push_back(*value);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // The count is judged after all parts have parsed, so a malformed number is reported ahead of
    // a wrong count.
    if (values.size() != count) return std::unexpected(fmt::format("{} numbers expected in {}", count, arg));
    return values;
}

// One argument of the form prefix=value into the description; false when no prefix fits.
std::expected<bool, std::string> read_valued_arg(std::string_view arg, RunDescription& run, std::vector<bool>& seen) {
    // The tables are tried in turn and the first fitting prefix decides. A fitting prefix with a
    // bad value is an error, not a "false", so the caller can tell a malformed argument from an
    // unknown one. When a number or text argument is repeated, the last value stands.
    for (std::size_t i = 0; i < kNumberArgs.size(); ++i) {
        const NumberArg& number = kNumberArgs[i];
        if (!arg.starts_with(number.prefix)) continue;
        const auto value = parse_f64_text(arg.substr(number.prefix.size()));
        if (!value) return std::unexpected(fmt::format("not a number in {}", arg));
        run.*number.field = *value;
        seen[i] = true;
        return true;
    }
    for (std::size_t i = 0; i < kTextArgs.size(); ++i) {
        const TextArg& text = kTextArgs[i];
        if (!arg.starts_with(text.prefix)) continue;
        run.*text.field = std::string(arg.substr(text.prefix.size()));
        seen[kNumberArgs.size() + i] = true;
        return true;
    }
    for (const ListArg& list : kListArgs) {
        if (!arg.starts_with(list.prefix)) continue;
        const auto values = number_list(arg, arg.substr(list.prefix.size()), list.count);
        if (!values) return std::unexpected(values.error());
        list.apply(run, *values);
        return true;
    }
    return false;
}

// The reverse of the slot numbering: slot 0 is "--speed-kmh=", and slot 9 is the first text
// argument, "--solver=". The index must be below the sum of both table sizes.
std::string_view required_name(std::size_t index) {
    return index < kNumberArgs.size() ? kNumberArgs[index].prefix : kTextArgs[index - kNumberArgs.size()].prefix;
}

// The features and limits asked for are derived from what the adapter reports. The one device
// opened goes into the view members, with its queue beside it.
std::expected<std::shared_ptr<GpuDevices>, std::string> open_own_device(gpu::Instance& instance) {
    auto adapter = instance.request_adapter();
    if (!adapter) return std::unexpected(std::string("No GPU device."));
    gpu::DeviceDescriptor descriptor;
    descriptor.label = "kestrum-gpu-smoke";
    descriptor.required_features = requested_features(adapter->features(), false);
    descriptor.required_limits = requested_limits(adapter->limits());
    auto device = adapter->request_device(descriptor);
    if (!device) return std::unexpected(device.error());
    auto devices = std::make_shared<GpuDevices>();
    devices->adapter = *adapter;
    devices->view_device = *device;
    devices->view_queue = device->queue();
    return devices;
}

void print_progress(const std::string& line) {
    // Events that are not reported have an empty line and print nothing.
    if (line.empty()) return;
    fmt::print("{}\n", line);
    // Standard output to a pipe is normally block-buffered; without the flush the reader would see
    // progress late and in bursts.
    std::fflush(stdout);
}

void print_error_line(std::string_view text) {
    // One line: the window keeps the last line of standard error as the stop text.
    std::string line(text);
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    fmt::print(stderr, "{}\n", line);
    std::fflush(stderr);
}

// The progress of the run to its end; its stop text, or none when the run went without one.
std::optional<std::string> wait_for_stop(SolverHandle& handle) {
    // Blocks for each event. A closed event channel without a stop event counts as an end without
    // a stop text, which leads to exit code 0.
    for (;;) {
        auto event = handle.events.recv();
        if (!event) return std::nullopt;
        if (const auto* stopped = std::get_if<Stopped>(&*event)) return stopped->text;
        print_progress(progress_line(*event));
    }
}

// Serves "step" lines until the run stops; the run's stop text. When standard input ends
// the run is told there are no more batches, and its own end still decides how it went (a
// model that could not be read is reported even when the input closed at once).
std::optional<std::string> serve_batches(SolverHandle& handle) {
    // Descriptor 0 is standard input.
    platform::PipeEnd input(0);
    LineGatherer lines(kMaxSolverLineBytes);
    std::array<char, 8192> buffer{};
    bool input_open = true;
    for (;;) {
        // Events are drained before input is looked at, so progress gets out and a stop ends the
        // loop before further batches are queued.
        while (auto event = handle.events.try_recv()) {
            if (const auto* stopped = std::get_if<Stopped>(&*event)) return stopped->text;
            print_progress(progress_line(*event));
        }
        if (!input_open) {
            // Dropping the sending side is the signal that no batch follows; after it only the
            // blocking wait is left.
            handle.transport.commands.reset();
            return wait_for_stop(handle);
        }
        // The short timeout keeps the loop returning to the events while standard input is silent;
        // a wait without a limit would hold back progress until the next line came.
        if (!input.wait_readable(10ms)) continue;
        const auto got = input.read_some(buffer);
        // A failed read and a read of zero bytes both count as the end of input. The loop goes
        // round once more, so waiting events are printed before the commands are closed.
        if (!got || *got == 0) {
            input_open = false;
            continue;
        }
        // One read may complete several lines or none. Each "step" line queues its own batch, and
        // lines with other text are ignored.
        for (const LineGatherer::Line& line : lines.feed(std::string_view(buffer.data(), *got))) {
            if (line.text != "step") continue;
            if (!handle.transport.commands ||
                !handle.transport.commands->send(Batch{.wind_kmh = std::nullopt, .steps = kStepsPerLine})) {
                // This text differs from the normal stop text, so the process ends with exit code
                // 1.
                return std::string("Solver connection closed.");
            }
        }
    }
}

}  // namespace

// Each element must be recognised, so the program name must not be in the list. The values are
// parsed but not judged for range here.
std::expected<SeparateRun, std::string> run_from_args(std::span<const std::string> args) {
    SeparateRun run;
    std::vector<bool> seen(kNumberArgs.size() + kTextArgs.size(), false);
    bool have_path = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--run-stl") {
            if (i + 1 >= args.size()) return std::unexpected(std::string("--run-stl needs the model file"));
            // The path is the element after the flag; advancing the index keeps it from being read
            // as an argument itself.
            run.model_path = args[++i];
            have_path = true;
            continue;
        }
        // Both are written by `settings_to_args` but have no member in the description, so they
        // are accepted and dropped.
        if (arg == "--batches=32" || arg == "--experimental-floor-contact") continue;
        if (arg == "--symmetry") {
            run.description.symmetry = true;
            continue;
        }
        const auto known = read_valued_arg(arg, run.description, seen);
        if (!known) return std::unexpected(known.error());
        if (!*known) return std::unexpected(fmt::format("unknown argument: {}", arg));
    }
    if (!have_path) return std::unexpected(std::string("missing argument: --run-stl"));
    // Reports the first gap in slot order, numbers before texts, whatever the order on the command
    // line.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i]) return std::unexpected(fmt::format("missing argument: {}", required_name(i)));
    }
    return run;
}

// The reader splits these lines by position, so the order of the fields is part of the protocol
// between the two processes.
std::string progress_line(const SolverEvent& event) {
    if (const auto* grid = std::get_if<GridReport>(&event)) {
        return fmt::format("UI_GRID {} {} {}", grid->finest_cell_mm, grid->cells, grid->gpu_bytes);
    }
    if (const auto* batch = std::get_if<BatchDone>(&event)) {
        return fmt::format("UI_BATCH {} {} {} {} {}", batch->step, batch->drag_n, batch->lift_n, batch->cd, batch->cl);
    }
    return {};
}

// The stages run from cheap to costly: the environment and the arguments are checked before a GPU
// instance is created, and those two failures give 2. Failures from the instance onwards give 1.
int run_separate_solver(std::span<const std::string> args) {
    if (!platform::env_equals("KESTRUM_UI_BATCH_PIPE", "1")) {
        print_error_line("kestrum-gpu-smoke runs only as the separate solver of kestrum (KESTRUM_UI_BATCH_PIPE=1)");
        return 2;
    }
    auto run = run_from_args(args);
    if (!run) {
        print_error_line(run.error());
        return 2;
    }
    auto instance = gpu::Instance::create();
    if (!instance) {
        print_error_line(instance.error());
        return 1;
    }
    auto devices = open_own_device(*instance);
    if (!devices) {
        print_error_line(devices.error());
        return 1;
    }
    // No mesh is passed, only the path, as this process has not loaded the model. The redraw
    // callback is empty because there is no window.
    auto handle = launch_solver_thread(std::move(run->description), RunModel{nullptr, run->model_path},
                                       std::vector<std::string>(args.begin(), args.end()), *devices, {});
    if (!handle) {
        print_error_line(handle.error());
        return 1;
    }
    const std::optional<std::string> stopped = serve_batches(**handle);
    handle->reset();
    // Only a stop text other than the normal one is a failure; a run that ended without a text
    // gives 0 as well.
    if (stopped && *stopped != "Solver stopped.") {
        print_error_line(*stopped);
        return 1;
    }
    return 0;
}

}  // namespace kestrum
