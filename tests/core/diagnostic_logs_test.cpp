/*
 * Checks the diagnostic lines for startup times, memory use, pose traces and the thread priority
 * request. Printed text is captured from stdout and compared whole where it is predictable. The
 * startup timeline is shared by the whole process, so its tests close it before they finish.
 * Switches that are read once per process are tested by starting this program again with the
 * environment variable set or unset and searching the child's output.
 */
#include "core/diagnostic_logs.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/fresh_process.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// googletest permits one stdout capture at a time, so a body must not call this function itself.
std::string captured(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Runs one of the DISABLED_ tests below in a fresh copy of this test program, with the
// variable set (or unset when `value` is null), and returns what it printed: the switches
// are read once per process, so only a fresh process shows how they start.
std::string printed_by_fresh_process(const char* test, const char* variable, const char* value) {
    return test::run_test_in_fresh_process(std::string("DiagnosticLogsFreshProcess.DISABLED_") + test,
                                           {{variable, value}})
        .out;
}

// Asserts nothing itself: the parent test starts it by name and judges the printed text.
TEST(DiagnosticLogsFreshProcess, DISABLED_RamLog) {
    log_ram_usage("x");
    log_ram_part("cache", 0);
}

TEST(DiagnosticLogsFreshProcess, DISABLED_PoseTrace) { pose_trace("first"); }

TEST(DiagnosticLogs, TimelinePrintsSecondsSinceTheStart) {
    const auto t0 = Clock::now();
    struct Case {
        std::chrono::nanoseconds after;
        const char* line;
    };
    // Seconds are padded to six characters and grow beyond that when needed, as 12345.68 does. An
    // instant before the start, such as -3 s, prints as 0.00.
    const Case cases[] = {
        {1234ms, "Startup   1.23 s \u00b7 step\n"},
        {123456ms, "Startup 123.46 s \u00b7 step\n"},
        {12345678ms, "Startup 12345.68 s \u00b7 step\n"},
        {-3s, "Startup   0.00 s \u00b7 step\n"},
    };
    EXPECT_EQ(captured([&] { start_startup_timeline("load model", t0); }), "Startup   0.00 s \u00b7 load model\n");
    for (const Case& c : cases) {
        EXPECT_EQ(captured([&] { log_startup_step("step", t0 + c.after); }), c.line);
    }
    EXPECT_EQ(captured([&] { end_startup_timeline("done", t0 + 2s); }), "Startup   2.00 s \u00b7 done\n");
}

TEST(DiagnosticLogs, NoStepLinesOutsideARunningTimeline) {
    const auto t0 = Clock::now();
    // An earlier test may have left the timeline running, which would make the next check fail.
    captured([&] { end_startup_timeline("close any earlier timeline", t0); });
    EXPECT_EQ(captured([&] { log_startup_step("before start", t0 + 1s); }), "");
    captured([&] { start_startup_timeline("again", t0); });
    EXPECT_EQ(captured([&] { log_startup_step("running", t0 + 500ms); }), "Startup   0.50 s \u00b7 running\n");
    captured([&] { end_startup_timeline("end", t0 + 1s); });
    EXPECT_EQ(captured([&] { log_startup_step("after end", t0 + 2s); }), "");
}

TEST(DiagnosticLogs, SecondStartResetsTheStartInstant) {
    const auto t0 = Clock::now();
    captured([&] { start_startup_timeline("first", t0); });
    captured([&] { start_startup_timeline("second", t0 + 10s); });
    // 11 s minus the second start at 10 s gives 1.00; the first start would give 11.00.
    EXPECT_EQ(captured([&] { log_startup_step("s", t0 + 11s); }), "Startup   1.00 s \u00b7 s\n");
    captured([&] { end_startup_timeline("end", t0 + 12s); });
}

TEST(DiagnosticLogs, LineTemplates) {
    // A GB here is 2^30 bytes: 3 * 2^29 bytes is 1.50 and 2^31 is 2.00.
    EXPECT_EQ(ram_usage_line("load", 3ull << 29, 1ull << 31), "RAM load: 1.50 GB in use (peak since last 2.00 GB)\n");
    EXPECT_EQ(ram_part_line("cache", 1ull << 28), "RAM   part cache: 0.250 GB\n");
    EXPECT_EQ(pose_trace_line(12.6, "apply"), "POSE TRACE 13 apply\n");
    EXPECT_EQ(pose_trace_line(0.0, "first"), "POSE TRACE 0 first\n");
}

// Returns the text between the marker and the next " GB", so "RAM a: 1.50 GB" with ": " gives
// "1.50". The marker must occur in the line, as its position is used unchecked.
std::string number_after(const std::string& line, const std::string& marker) {
    return line.substr(line.find(marker) + marker.size(), line.find(" GB", line.find(marker)) - line.find(marker) - marker.size());
}

TEST(DiagnosticLogs, BackToBackMemoryLinesRepeatTheInUseValueAsThePeak) {
    const std::string out = captured([] {
        print_ram_usage("a");
        print_ram_usage("b");
    });
    std::istringstream lines(out);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    ASSERT_EQ(second.rfind("RAM b: ", 0), 0u) << out;
    EXPECT_EQ(number_after(first, ": "), number_after(second, ": "));
    // The peak counts from the previous memory line, so with no work in between it equals the
    // current use.
    EXPECT_EQ(number_after(second, ": "), number_after(second, "peak since last "));
}

TEST(DiagnosticLogs, MemoryLogIsOnWithAnEmptyValueAndOffWhenUnset) {
    const std::string on = printed_by_fresh_process("RamLog", "KESTRUM_RAM_LOG", "");
    // The leading newline ties the match to the start of a line within the child's googletest
    // output.
    EXPECT_NE(on.find("\nRAM x: "), std::string::npos) << on;
    EXPECT_NE(on.find("\nRAM   part cache: 0.000 GB\n"), std::string::npos) << on;
    const std::string off = printed_by_fresh_process("RamLog", "KESTRUM_RAM_LOG", nullptr);
    // Shows that the child really ran the test; otherwise the absence of memory lines would prove
    // nothing.
    EXPECT_NE(off.find("PASSED"), std::string::npos) << off;
    EXPECT_EQ(off.find("RAM "), std::string::npos) << off;
}

TEST(DiagnosticLogs, FirstPoseTraceLinePrintsZeroMilliseconds) {
    const std::string on = printed_by_fresh_process("PoseTrace", "KESTRUM_POSE_TRACE", "1");
    EXPECT_NE(on.find("\nPOSE TRACE 0 first\n"), std::string::npos) << on;
    const std::string off = printed_by_fresh_process("PoseTrace", "KESTRUM_POSE_TRACE", nullptr);
    EXPECT_NE(off.find("PASSED"), std::string::npos) << off;
    EXPECT_EQ(off.find("POSE TRACE"), std::string::npos) << off;
}

int thread_nice() {
    errno = 0;
    // On Linux the nice value belongs to each thread, so the kernel thread id is passed where a
    // process id is usual.
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

int nice_after_request(const char* prio) {
    if (prio) {
        ::setenv("KESTRUM_PRIO", prio, 1);
    } else {
        ::unsetenv("KESTRUM_PRIO");
    }
    int nice = 0;
    // The request runs on a thread of its own, so the test's thread keeps its normal priority for
    // later comparisons. The join makes the result visible before it is returned.
    std::thread worker([&] {
        raise_thread_priority_if_requested();
        nice = thread_nice();
    });
    worker.join();
    ::unsetenv("KESTRUM_PRIO");
    return nice;
}

TEST(DiagnosticLogs, PriorityIsRaisedOnlyWhenRequestedAndOnlyOneStep) {
    const int normal = thread_nice();
    EXPECT_EQ(nice_after_request(nullptr), normal);
    const int raised = nice_after_request("0");  // only the presence counts
    // Lowering a nice value needs a privilege, so an unchanged value skips the rest.
    if (raised == normal) GTEST_SKIP() << "this user may not raise thread priorities";
    EXPECT_EQ(raised, normal - 1);
    std::thread twice([&] {
        ::setenv("KESTRUM_PRIO", "", 1);
        // The second call on the same thread must not add a step: the result stays at normal - 1,
        // not normal - 2.
        raise_thread_priority_if_requested();
        raise_thread_priority_if_requested();
        ::unsetenv("KESTRUM_PRIO");
        EXPECT_EQ(thread_nice(), normal - 1);
    });
    twice.join();
}

}  // namespace
}  // namespace kestrum
