// The separate solver executable's reading of a run's argument list and its progress lines.
#include "app/sim/separate_solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/ranges.h>

#include "app/sim/solver_args.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using Args = std::vector<std::string>;

// Exact equality without a tolerance, except that two NaNs count as the same: NaN == NaN is false,
// and one case below sends a NaN shift through the arguments.
bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void expect_same_run(const RunDescription& got, const RunDescription& want) {
    EXPECT_EQ(got.solver_mode, want.solver_mode);
    EXPECT_EQ(got.cell_levels, want.cell_levels);
    EXPECT_EQ(got.up, want.up);
    EXPECT_EQ(got.front, want.front);
    EXPECT_EQ(got.floor, want.floor);
    EXPECT_EQ(got.symmetry, want.symmetry);
    EXPECT_EQ(got.anchored, want.anchored);
    // Member pointers give these fields one common comparison. A new number in RunDescription is
    // not compared until it is added here.
    const double RunDescription::* numbers[] = {
        &RunDescription::speed_kmh, &RunDescription::length,    &RunDescription::cell_min,
        &RunDescription::unit_scale, &RunDescription::dom_front, &RunDescription::dom_back,
        &RunDescription::dom_side,  &RunDescription::dom_top,   &RunDescription::clearance,
        &RunDescription::shift_x,   &RunDescription::shift_y,   &RunDescription::shift_z,
        &RunDescription::anchor_x,  &RunDescription::anchor_y,  &RunDescription::anchor_z,
        &RunDescription::anchor_clearance,
    };
    for (const auto field : numbers) EXPECT_TRUE(same_number(got.*field, want.*field)) << got.*field << " " << want.*field;
    // Asserted because the loop indexes both lists by the size of the first. A failed ASSERT
    // leaves this helper only; the calling test goes on.
    ASSERT_EQ(got.wheels.size(), want.wheels.size());
    for (std::size_t i = 0; i < got.wheels.size(); ++i) {
        EXPECT_EQ(got.wheels[i].centre, want.wheels[i].centre);
        EXPECT_EQ(got.wheels[i].radius, want.wheels[i].radius);
        EXPECT_EQ(got.wheels[i].axis, want.wheels[i].axis);
        EXPECT_EQ(got.wheels[i].width, want.wheels[i].width);
    }
}

// A round trip: the settings become an argument list, run_from_args reads it back, and the result
// must equal what check_start makes of the same settings directly. The text form may therefore
// lose nothing.
TEST(SeparateSolverArgs, ReadBackTheRunOfEverySettingsList) {
    Settings plain;
    Settings moving;
    moving.solver_mode.set("mid");
    moving.floor.set("2");
    moving.sym.set("0");
    moving.shift_x = 0.1;
    // Small and long numbers such as -1e-7 and 123.456789 must come back as the same double, not
    // merely close to it.
    moving.shift_z = -1e-7;
    moving.anchor_y = 1.25;
    moving.anchor_clearance = 0.05;
    moving.speed = 123.456789;
    // Two wheels that differ in x alone, so that a lost, doubled or swapped wheel shows up.
    moving.wheels = {TunnelWheel{.centre = {0.5, -0.2, 0.4}, .radius = 0.3, .axis = {0, 0, 1}, .width = 0.1},
                     TunnelWheel{.centre = {1.5, -0.2, 0.4}, .radius = 0.3, .axis = {0, 0, 1}, .width = 0.1}};
    Settings nan_shift;
    nan_shift.shift_y = std::numeric_limits<double>::quiet_NaN();
    // 0.0254 is the inch in metres, so a unit scale other than 1 makes the trip too.
    const std::pair<Settings, double> cases[] = {{plain, 1.0}, {moving, 1.0}, {nan_shift, 0.0254}};
    for (const auto& [settings, scale] : cases) {
        // The space in the path must survive: the path is one element of the list and needs no
        // quoting.
        const auto args = settings_to_args("/models/car model.stl", settings, scale);
        ASSERT_TRUE(args.has_value());
        SCOPED_TRACE(fmt::format("{}", fmt::join(*args, " ")));
        const auto run = run_from_args(*args);
        ASSERT_TRUE(run.has_value()) << run.error();
        EXPECT_EQ(run->model_path, "/models/car model.stl");
        expect_same_run(run->description, *check_start(settings, scale));
    }
}

// Starts from a complete list and spoils it in one way per case, so the message must name that one
// fault and quote the argument as it was given.
TEST(SeparateSolverArgs, AnythingElseIsRefused) {
    const auto full = *settings_to_args("m.stl", Settings{}, 1.0);
    // Drops what begins with the prefix. The "=" in the prefixes keeps a longer option name with
    // the same beginning in the list.
    const auto without = [&](std::string_view prefix) {
        Args args;
        for (const std::string& arg : full) {
            if (!arg.starts_with(prefix)) args.push_back(arg);
        }
        return args;
    };
    // Appends to a complete list, so nothing is missing and the extra argument is the one ground
    // for refusal.
    const auto with = [&](std::string extra) {
        Args args = full;
        args.push_back(std::move(extra));
        return args;
    };
    // The model is given as two elements, --run-stl and its path, at the head of the list; begin()
    // + 2 therefore removes both, while the other arguments are single --name=value elements.
    const std::pair<Args, std::string> cases[] = {
        {with("--verbose"), "unknown argument: --verbose"},
        {with("--batches=16"), "unknown argument: --batches=16"},
        {with("--speed-kmh=fast"), "not a number in --speed-kmh=fast"},
        {with("--wheel=1,2,3"), "8 numbers expected in --wheel=1,2,3"},
        {with("--model-shift=1,,3"), "not a number in --model-shift=1,,3"},
        {without("--clearance-m="), "missing argument: --clearance-m="},
        {without("--floor="), "missing argument: --floor="},
        {Args(full.begin() + 2, full.end()), "missing argument: --run-stl"},
        {Args{"--run-stl"}, "--run-stl needs the model file"},
    };
    for (const auto& [args, text] : cases) {
        const auto run = run_from_args(args);
        ASSERT_FALSE(run.has_value()) << text;
        EXPECT_EQ(run.error(), text);
    }
}

// Code 2 stands for a call that is refused: first without the pipe variable, where the message
// must name the setting that is needed, then with it but with an argument that is not known.
TEST(SeparateSolverArgs, RefusesToRunOutsideThePipe) {
    ScopedEnv pipe("KESTRUM_UI_BATCH_PIPE", nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_separate_solver(*settings_to_args("m.stl", Settings{}, 1.0)), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("KESTRUM_UI_BATCH_PIPE=1"), std::string::npos);

    ScopedEnv set("KESTRUM_UI_BATCH_PIPE", "1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_separate_solver(Args{"--run-stl", "m.stl", "--bogus"}), 2);
    // The output is compared whole, so nothing but this line may be written before the refusal.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown argument: --bogus\n");
}

// Numbers take the fewest digits that read back to the same double: 180.0 becomes 180, while 0.1 +
// 0.2 needs 17 digits because it is not the double nearest to 0.3. The batch line starts with the
// step, which is not the order of the struct's members.
TEST(SeparateSolverProgress, LinesAreShortestRoundTripNumbers) {
    EXPECT_EQ(progress_line(GridReport{.finest_cell_mm = 180.0, .cells = 41472, .gpu_bytes = 9000000000ull}),
              "UI_GRID 180 41472 9000000000");
    EXPECT_EQ(progress_line(BatchDone{.drag_n = 12.5, .lift_n = -3.25, .step = 64, .cd = 0.1 + 0.2, .cl = -0.08}),
              "UI_BATCH 64 12.5 -3.25 0.30000000000000004 -0.08");
    // Stopped has no progress line and gives an empty text.
    EXPECT_EQ(progress_line(Stopped{"Solver stopped."}), "");
}

}  // namespace
}  // namespace kestrum
