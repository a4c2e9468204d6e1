// The real separate solver executable on the sample cube, driven through the transport.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "app/sim/separate_solver.hpp"
#include "app/sim/solver_args.hpp"
#include "app/sim/solver_process.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "sample_cube_run.hpp"
#include "support/scoped_env.hpp"
#include "support/program_paths.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

TEST(SeparateSolverRun, ReportsTheGridAndOneBatchPerStepLine) {
    Settings settings = test::cube_settings();
    settings.cell_min = 180.0;
    auto args = settings_to_args(test::cube_path(), settings, 1.0);
    ASSERT_TRUE(args.has_value()) << args.error();
    auto started = start_solver_process(kestrum::test::gpu_smoke_path(), *args, {});
    ASSERT_TRUE(started.has_value()) << started.error();
    SolverHandle& handle = **started;

    std::optional<GridReport> grid;
    std::vector<BatchDone> batches;
    ASSERT_TRUE(request_batch(handle, true, std::nullopt, 2).has_value());
    while (batches.size() < 3) {
        auto event = handle.events.recv_for(300s);
        ASSERT_TRUE(event.has_value()) << "no event from the separate solver";
        if (const auto* stopped = std::get_if<Stopped>(&*event)) FAIL() << stopped->text;
        if (const auto* report = std::get_if<GridReport>(&*event)) {
            EXPECT_TRUE(batches.empty());
            grid = *report;
        }
        if (const auto* done = std::get_if<BatchDone>(&*event)) {
            batches.push_back(*done);
            // The window's part: the answered request goes, the next is asked for.
            handle.pending_requests = 0;
            handle.outstanding.clear();
            if (batches.size() < 3) {
                ASSERT_TRUE(request_batch(handle, true, std::nullopt, 2).has_value());
            }
        }
    }
    ASSERT_TRUE(grid.has_value());
    // The metre of reference length in whole cells of at most 180 mm: six of 166.7 mm.
    EXPECT_NEAR(grid->finest_cell_mm, 1000.0 / 6.0, 1e-9);
    EXPECT_GT(grid->cells, 0u);
    EXPECT_GT(grid->gpu_bytes, 0u);
    for (std::size_t i = 0; i < batches.size(); ++i) {
        EXPECT_EQ(batches[i].step, 32u * (i + 1));
        EXPECT_TRUE(std::isfinite(batches[i].cd));
        EXPECT_TRUE(std::isfinite(batches[i].drag_n));
    }
}

// The input may close before the run has even read its model: the run still goes to its end,
// and a model that cannot be read is the error the executable reports and exits with.
TEST(SeparateSolverRun, AnInputClosedAtOnceStillReportsTheRunsError) {
    Settings settings = test::cube_settings();
    settings.cell_min = 180.0;
    const std::string missing = "/nonexistent-kestrum-test/missing.stl";
    auto args = settings_to_args(missing, settings, 1.0);
    ASSERT_TRUE(args.has_value()) << args.error();
    const auto unreadable = read_stl_file(missing);
    ASSERT_FALSE(unreadable.has_value());

    ScopedEnv pipe("KESTRUM_UI_BATCH_PIPE", "1");
    const int saved_input = ::dup(0);
    const int closed_input = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(saved_input, 0);
    ASSERT_GE(closed_input, 0);
    ::dup2(closed_input, 0);
    ::close(closed_input);
    testing::internal::CaptureStderr();
    const int code = run_separate_solver(*args);
    const std::string errors = testing::internal::GetCapturedStderr();
    ::dup2(saved_input, 0);
    ::close(saved_input);
    EXPECT_EQ(code, 1);
    // The driver may write its own notes first; the run's error is the last line.
    EXPECT_TRUE(errors.ends_with(std::string(message(unreadable.error())) + "\n")) << errors;
}

}  // namespace
}  // namespace kestrum
