// The separate solver executable's transport, driven through a scripted stand-in child.
#include "app/sim/solver_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/scoped_env.hpp"
#include "support/program_paths.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kScripted = kestrum::test::scripted_solver_path();

std::string describe(const SolverEvent& event) {
    if (const auto* grid = std::get_if<GridReport>(&event)) {
        return fmt::format("grid {} {} {}", grid->finest_cell_mm, grid->cells, grid->gpu_bytes);
    }
    if (const auto* batch = std::get_if<BatchDone>(&event)) {
        return fmt::format("batch {} {} {} {} {}", batch->step, batch->drag_n, batch->lift_n, batch->cd, batch->cl);
    }
    if (const auto* stopped = std::get_if<Stopped>(&event)) return "stopped: " + stopped->text;
    return "other";
}

// Every event of a run until the reader closes the channel.
std::vector<std::string> all_events(SolverHandle& handle) {
    std::vector<std::string> seen;
    for (;;) {
        auto event = handle.events.recv_for(20s);
        if (!event) {
            if (event.error() == RecvError::Timeout) seen.push_back("timeout");
            return seen;
        }
        seen.push_back(describe(*event));
    }
}

std::unique_ptr<SolverHandle> start_script(std::vector<std::string> script, RedrawRequest redraw = {}) {
    auto handle = start_solver_process(kScripted, std::move(script), std::move(redraw));
    EXPECT_TRUE(handle.has_value()) << handle.error();
    return handle ? std::move(*handle) : nullptr;
}

TEST(SolverProcess, ProgressLinesBecomeEvents) {
    struct Case {
        std::string output;
        std::vector<std::string> events;
    };
    const std::string end = "stopped: Solver stopped.";
    const Case cases[] = {
        {"UI_BATCH 64 12.5 -3.25 0.31 -0.08\n", {"batch 64 12.5 -3.25 0.31 -0.08", end}},
        {"UI_GRID 180 40000 123456789\r\n", {"grid 180 40000 123456789", end}},
        // Runs of any Unicode white space separate the words; "+" before a count, exponents,
        // infinity and NaN are numbers.
        {"UI_GRID   1e2\t+5\xc2\xa0" "6\n", {"grid 100 5 6", end}},
        {"UI_BATCH +7 inf -infinity NaN 2E-3\n", {"batch 7 inf -inf nan 0.002", end}},
        {"UI_GRID 1 2\n", {"stopped: Invalid grid report.", end}},
        {"UI_GRID 1 2 3 4\n", {"stopped: Invalid grid report.", end}},
        {"UI_GRID fine 2 3\n", {"stopped: Invalid cell size report.", end}},
        {"UI_GRID 1 -2 3\n", {"stopped: Invalid grid report.", end}},
        {"UI_GRID 1 2 3.5\n", {"stopped: Invalid grid report.", end}},
        {"UI_BATCH -64 1 2 3 4\n", {"stopped: Invalid solver progress message.", end}},
        {"UI_BATCH 18446744073709551616 1 2 3 4\n", {"stopped: Invalid solver progress message.", end}},
        {"UI_BATCH 64 1 2 3\n", {"stopped: Invalid solver progress message.", end}},
        {"UI_BATCH 64 1.2.3 2 3 4\n", {"stopped: invalid float literal", end}},
        {"UI_BATCH 64 1 2 3 x\n", {"stopped: invalid float literal", end}},
        // Other lines, and tags without their blank, are ignored.
        {"UI_GRIDX 1 2 3\nUI_BATCH\nhello\n\nui_grid 1 2 3\n", {end}},
        // A malformed line stops the run and the reading goes on.
        {"UI_GRID 1 2\nUI_BATCH 32 1 2 3 4\n", {"stopped: Invalid grid report.", "batch 32 1 2 3 4", end}},
        // The last line counts without its line feed.
        {"UI_GRID 1 2 3", {"grid 1 2 3", end}},
        // Text that is not UTF-8 ends the reading with a stop of its own.
        {"UI_BATCH 1 2 3 4 5\xff\nUI_GRID 1 2 3\n", {"stopped: Invalid solver progress message."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        auto handle = start_script({"out=" + c.output});
        ASSERT_TRUE(handle);
        EXPECT_EQ(all_events(*handle), c.events);
    }
}

TEST(SolverProcess, AnEndlessLineIsAProtocolFailure) {
    // 100 KiB without a line feed, and the child stays: the reader does not wait for the rest.
    auto handle = start_script({"fill=102400", "wait"});
    ASSERT_TRUE(handle);
    const auto event = handle->events.recv_for(20s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(describe(*event), "stopped: Invalid solver progress message.");
    // Nothing follows the stop. The reader closes the pipe at the cap, so a child still
    // writing the rest may die of the broken pipe and end the channel: both are no event.
    const auto more = handle->events.recv_for(200ms);
    ASSERT_FALSE(more.has_value()) << describe(*more);
    EXPECT_TRUE(more.error() == RecvError::Timeout || more.error() == RecvError::Closed);
}

TEST(SolverProcess, TheLastErrorLineIsTheStopText) {
    const std::string kept = "x" + [] {
        std::string s;
        for (int i = 0; i < 32767; ++i) s += "\xc3\xa9";
        return s;
    }();
    struct Case {
        std::vector<std::string> script;
        std::string text;
    };
    const Case cases[] = {
        {{"exit=0"}, "Solver stopped."},
        {{"err=GPU lost\n", "exit=1"}, "GPU lost"},
        {{"err=first\nsecond\r\n  \n\t\n", "exit=1"}, "second"},
        {{"err=  padded  "}, "  padded  "},
        // A line past 64 KiB keeps its start, cut before a character that does not fit.
        {{"errfill=40000"}, kept},
        // Not UTF-8: the error stream cannot be read and the stop has no text of its own.
        {{"err=bad \xff\n"}, "Solver stopped."},
        // The child sees KESTRUM_UI_BATCH_PIPE=1 whatever this process has.
        {{"env=KESTRUM_UI_BATCH_PIPE"}, "KESTRUM_UI_BATCH_PIPE=1"},
    };
    ScopedEnv inherited("KESTRUM_UI_BATCH_PIPE", "7");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script.front().substr(0, 40));
        std::atomic<int> redraws{0};
        auto handle = start_script(c.script, [&] { redraws.fetch_add(1); });
        ASSERT_TRUE(handle);
        EXPECT_EQ(all_events(*handle), std::vector<std::string>{"stopped: " + c.text});
        EXPECT_EQ(redraws.load(), 1);
    }
}

TEST(SolverProcess, AMissingExecutableIsNotStarted) {
    const std::filesystem::path missing = "/nonexistent/kestrum/kestrum-gpu-smoke";
    const auto handle = start_solver_process(missing, {"--run-stl", "m.stl"}, {});
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), "Could not start /nonexistent/kestrum/kestrum-gpu-smoke: No such file or directory");
}

TEST(SolverProcess, OneStepLineIsOutstandingWhateverTheAhead) {
    auto handle = start_script({"count-steps=500", "wait"});
    ASSERT_TRUE(handle);
    ASSERT_TRUE(request_batch(*handle, true, std::nullopt, 4).has_value());
    ASSERT_TRUE(request_batch(*handle, true, 90.0, 4).has_value());
    EXPECT_EQ(handle->pending_requests, 1);
    EXPECT_EQ(handle->outstanding, (std::deque<std::uint32_t>{32}));
    const auto event = handle->events.recv_for(20s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(describe(*event), "batch 1 0 0 0 0");  // the child counted one "step" line
}

TEST(SolverProcess, AWriteToAChildThatHasGoneIsAConnectionError) {
    auto handle = start_script({"exit=0"});
    ASSERT_TRUE(handle);
    EXPECT_EQ(all_events(*handle), std::vector<std::string>{"stopped: Solver stopped."});
    // The program goes on: the write fails instead of raising SIGPIPE.
    const auto written = request_batch(*handle, true, std::nullopt, 2);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Solver connection: Broken pipe");
    EXPECT_EQ(handle->pending_requests, 0);
}

TEST(SolverProcess, DroppingTheHandleKillsAndReapsTheChild) {
    auto handle = start_script({"out=UI_GRID 1 2 3\n", "wait"});
    ASSERT_TRUE(handle);
    const auto first = handle->events.recv_for(20s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(describe(*first), "grid 1 2 3");
    const pid_t pid = handle->child->process_id();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    handle.reset();  // returns only once both readers have ended
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace kestrum
