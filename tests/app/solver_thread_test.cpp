/*
 * Checks what the solver thread does without a GPU device: the rules that turn setting texts and
 * error messages into values, the way a run that cannot start ends, and the model spec made from a
 * run description. The runs are made to fail early and get null devices. Some go through
 * launch_solver_thread, which gives a handle with a thread behind it; others call
 * solver_thread_entry on the test's own thread with channels made by hand. Either way the end of a
 * run is read from its channels and the captured console.
 */
#include "app/sim/solver_thread.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "lbm/throughput.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// Memory and device-loss words are found in either letter case, and their text puts the first line
// in parentheses after the advice. Otherwise the flag decides: an unexpected failure gives its
// first line behind a prefix, an expected one passes whole, later lines included.
TEST(GpuErrorText, ReducesMemoryAndDeviceLossAndUnexpectedFailures) {
    const std::string memory =
        "Not enough GPU memory for these settings: the solver stopped. Use a larger smallest cell or fewer "
        "refinement levels, then Apply. ";
    // Long enough to be cut: "not enough memory " has 18 characters, and 142 more make the 160
    // that are kept.
    const std::string long_line(200, 'a');
    struct Case {
        std::string message;
        bool unexpected;
        std::string expected;
    };
    const Case cases[] = {
        {"OUT OF MEMORY x\nsecond", false, memory + "(OUT OF MEMORY x)"},
        {"Device Lost while mapping\r\nmore", true, memory + "(Device Lost while mapping)"},
        {"buffer allocation failed", false, memory + "(buffer allocation failed)"},
        {"vkQueueSubmit: DeviceLost", false, memory + "(vkQueueSubmit: DeviceLost)"},
        {"not enough memory " + long_line, false, memory + "(not enough memory " + long_line.substr(0, 142) + ")"},
        {"kernel went wrong\nat line 3", true, "The solver stopped: kernel went wrong"},
        {"windows line\r\nsecond", true, "The solver stopped: windows line"},
        {"unknown error", true, "The solver stopped: unknown error"},
        {"", true, "The solver stopped: "},
        {"Wind speed must be 30–330 km/h\nkept", false, "Wind speed must be 30–330 km/h\nkept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(gpu_error_text(c.message, c.unexpected), c.expected);
    }
}

TEST(GpuErrorText, CutsTheLineAtWholeCharacters) {
    // 159 ASCII characters and then two-byte ones: the 160th character is kept whole.
    const std::string line = "out of memory" + std::string(146, '.') + "éé";
    const std::string text = gpu_error_text(line, false);
    // The dot ahead of é shows that one é was kept and the second dropped: 13 characters of words
    // and 146 dots make 159, so the first é is the 160th.
    EXPECT_THAT(text, testing::EndsWith("." + std::string("é") + ")"));
}

TEST(SubmissionBudget, ComesFromTheChunkMilliseconds) {
    // Milliseconds become microseconds, 2.5 to 2500, with a least value of 500: 0.2 would give 200
    // and is raised, as are -2 and nan. Too large a number stops at the 64-bit maximum. Text that
    // isn't a number from its first character to its last, such as one with a leading space or a
    // unit, gives the default 4000, as does an unset value.
    const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
        {std::nullopt, 4000}, {"0.2", 500},  {"3", 3000},     {"abc", 4000}, {"", 4000},
        {"-2", 500},          {"nan", 500},  {"1e30", std::numeric_limits<std::uint64_t>::max()},
        {"2.5", 2500},        {" 3", 4000},  {"3ms", 4000},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.value_or("(unset)"));
        EXPECT_EQ(submission_budget_from_text(text), expected);
    }
}

TEST(SubmissionBudget, IsZeroWhenTheSolverHasItsOwnDevice) {
    EXPECT_EQ(set_solver_submission_budget(DeviceMode::VulkanPair), 0u);
    EXPECT_EQ(submission_time_budget_us.load(), 0u);
    EXPECT_NE(set_solver_submission_budget(DeviceMode::OneDevice), 0u);
}

// Zero counts as no interval, the same as malformed or absent text, so a result that is present is
// nonzero.
TEST(ForcesInterval, IsAnUnsignedNumberOtherThanZero) {
    EXPECT_EQ(forces_interval_from_text("4"), 4u);
    EXPECT_EQ(forces_interval_from_text("0"), std::nullopt);
    EXPECT_EQ(forces_interval_from_text("-1"), std::nullopt);
    EXPECT_EQ(forces_interval_from_text("x"), std::nullopt);
    EXPECT_EQ(forces_interval_from_text(std::nullopt), std::nullopt);
}

// A tetrahedron, in spite of the name: its four faces join the origin, (2,0,0), (0,1,0) and
// (0,0,1). The x extent is twice the other two, which lets a test see which axis went where.
std::shared_ptr<const TriangleMesh> box_mesh() {
    const Triangle a{{{{0, 0, 0}, {2, 0, 0}, {0, 1, 0}}}};
    const Triangle b{{{{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}}};
    const Triangle c{{{{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}}};
    const Triangle d{{{{0, 0, 0}, {2, 0, 0}, {0, 0, 1}}}};
    return std::make_shared<const TriangleMesh>(make_triangle_mesh({a, b, c, d}));
}

// Fills in a full description, so a case can fail for the one argument it gets wrong. The mode and
// axes are taken as text and not checked here.
RunDescription cube_run(std::string mode, std::string front = "-x", std::string up = "+y") {
    RunDescription d;
    d.solver_mode = std::move(mode);
    d.cell_levels = "0";
    d.front = std::move(front);
    d.up = std::move(up);
    d.floor = "off";
    d.speed_kmh = 100.0;
    d.length = 1.0;
    d.cell_min = 50.0;
    d.unit_scale = 1.0;
    d.dom_front = 1.0;
    d.dom_back = 2.0;
    d.dom_side = 0.5;
    d.dom_top = 0.5;
    return d;
}

struct RunEnd {
    std::string stopped;
    std::string console;
    int redraws = 0;
};

// Runs a solver thread to its end and collects its last event and its console lines.
RunEnd run_to_end(RunDescription description, RunModel model) {
    // Shared with the callback, which holds its own reference and can be called from the solver
    // thread; the count is atomic for the same reason.
    auto redraws = std::make_shared<std::atomic<int>>(0);
    testing::internal::CaptureStdout();
    auto handle = launch_solver_thread(std::move(description), std::move(model), {}, nullptr,
                                       [redraws] { redraws->fetch_add(1); });
    EXPECT_TRUE(handle.has_value());
    RunEnd end;
    for (;;) {
        auto event = (*handle)->events.recv_for(60s);
        // No event within 60 s, or a closed channel, leaves the text empty, and the caller's
        // comparison then fails.
        if (!event) break;
        if (const auto* stopped = std::get_if<Stopped>(&*event)) {
            end.stopped = stopped->text;
            break;
        }
    }
    // The thread sends its done message after the last event.
    EXPECT_TRUE((*handle)->transport.done.recv_for(60s).has_value());
    handle->reset();
    end.console = testing::internal::GetCapturedStdout();
    end.redraws = redraws->load();
    return end;
}

TEST(SolverThread, ARunThatCannotStartEndsWithItsReason) {
    struct Case {
        const char* name;
        RunDescription description;
        RunModel model;
        std::string expected;
    };
    // A bad axis or mode is reported as such, though each run here also lacks a device.
    const Case cases[] = {
        {"missing model file", cube_run("fast"), RunModel{nullptr, "/nonexistent/model.stl"}, "no such file"},
        {"front axis without sign", cube_run("fast", "x"), RunModel{box_mesh(), {}},
         "axis must be +x, -x, +y, -y, +z or -z"},
        {"front axis letter w", cube_run("fast", "+w"), RunModel{box_mesh(), {}},
         "axis must be +x, -x, +y, -y, +z or -z"},
        {"up axis of three characters", cube_run("fast", "-x", "+yy"), RunModel{box_mesh(), {}},
         "axis must be +x, -x, +y, -y, +z or -z"},
        {"up and front on one axis", cube_run("fast", "+x", "-x"), RunModel{box_mesh(), {}},
         "up and front must use different axes"},
        {"mode in capitals", cube_run("Fast"), RunModel{box_mesh(), {}}, "--solver requires fast, mid or precise"},
        {"Precise without a device", cube_run("precise"), RunModel{box_mesh(), {}}, "No GPU device for the solver."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunEnd end = run_to_end(c.description, c.model);
        EXPECT_EQ(end.stopped, c.expected);
        EXPECT_EQ(end.console, "Solver stopped: " + c.expected + "\n");
        // The window did not stop the run: it is woken to hear of the end.
        EXPECT_EQ(end.redraws, 1);
    }
}

// The stop flag is already up when the entry runs. With no mesh given, the run still fails on its
// file and reports that reason; the flag changes whether the window is woken, not what is sent.
TEST(SolverThread, ARunStoppedByTheWindowStillSendsItsEndButIsNotRedrawn) {
    auto [event_tx, event_rx] = make_channel<SolverEvent>();
    auto [done_tx, done_rx] = make_channel<SolverThreadDone>();
    auto [command_tx, command_rx] = make_channel<SolverCommand>();
    SolverThreadStart start{.description = cube_run("fast"),
                            .commands = std::move(command_rx),
                            .events = std::move(event_tx),
                            .done = std::move(done_tx),
                            .model_path = {},
                            .mesh = nullptr,
                            .stop = std::make_shared<std::atomic<bool>>(true),
                            .redraw = [] { ADD_FAILURE() << "a run stopped by the window is not redrawn"; },
                            .devices = nullptr};
    testing::internal::CaptureStdout();
    // Returns when the run has ended, so the receives below needn't wait.
    solver_thread_entry(std::move(start));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Solver stopped: no such file\n");
    auto stopped = event_rx.try_recv();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(std::get<Stopped>(*stopped).text, "no such file");
    EXPECT_TRUE(done_rx.try_recv().has_value());
}

// The inner block destroys the event receiver before the run starts, so the stop event has no one
// to receive it. The done message has a channel of its own and must arrive all the same.
TEST(SolverThread, AGoneWindowStillGetsTheDoneMessage) {
    auto [event_tx, event_rx] = make_channel<SolverEvent>();
    auto [done_tx, done_rx] = make_channel<SolverThreadDone>();
    auto [command_tx, command_rx] = make_channel<SolverCommand>();
    { auto gone = std::move(event_rx); }
    SolverThreadStart start{.description = cube_run("Fast"),
                            .commands = std::move(command_rx),
                            .events = std::move(event_tx),
                            .done = std::move(done_tx),
                            .model_path = {},
                            .mesh = box_mesh(),
                            .stop = std::make_shared<std::atomic<bool>>(false),
                            .redraw = {},
                            .devices = nullptr};
    testing::internal::CaptureStdout();
    solver_thread_entry(std::move(start));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Solver stopped: --solver requires fast, mid or precise\n");
    EXPECT_TRUE(done_rx.try_recv().has_value());
}

TEST(ModelSpec, CarriesThePlacementAxesAndVariant) {
    const auto mesh = box_mesh();
    RunDescription d = cube_run("mid", "+z", "-y");
    d.unit_scale = 0.5;
    d.floor = "moving";
    const auto spec = assemble_model_spec(d, mesh, SolverMode::Mid);
    ASSERT_TRUE(spec.has_value()) << spec.error();
    EXPECT_EQ(spec->mesh, mesh);
    // Axes count x, y, z as 0, 1, 2, so +z gives 2 with sign 1 and -y gives 1 with sign -1.
    EXPECT_EQ(spec->axes.front_axis, 2u);
    EXPECT_EQ(spec->axes.front_sign, 1);
    EXPECT_EQ(spec->axes.up_axis, 1u);
    EXPECT_EQ(spec->axes.up_sign, -1);
    EXPECT_EQ(spec->axes.unit_scale, 0.5);
    // The model's z extent (1 unit) lies along the flow, its x extent (2 units) across.
    EXPECT_DOUBLE_EQ(spec->placement.extents[0], 0.5);
    // 2 units times the scale of 0.5; the z extent above gives 1 × 0.5 = 0.5.
    EXPECT_DOUBLE_EQ(spec->placement.extents[2], 1.0);
    EXPECT_EQ(spec->tunnel.floor, FloorKind::moving);
    EXPECT_EQ(spec->turbulence, 1u);
    EXPECT_FLOAT_EQ(static_cast<float>(spec->c_des), 0.7f);
    EXPECT_EQ(spec->batch_sizes, std::vector<std::uint32_t>{32});
    EXPECT_FALSE(spec->verify);
    EXPECT_EQ(assemble_model_spec(cube_run("fast"), mesh, SolverMode::Fast)->turbulence, 2u);
}

}  // namespace
}  // namespace kestrum
