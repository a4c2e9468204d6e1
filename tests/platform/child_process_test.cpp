// Quiet children watched with a time limit.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/child_process.hpp"

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;

TEST(QuietChild, ExitCodesTimeLimitAndFailedStarts) {
    const auto ok = run_quiet_child("/bin/sh", {"-c", "echo out; echo err >&2; exit 0"}, 5000ms, 20ms);
    EXPECT_TRUE(ok.started);
    EXPECT_EQ(ok.exit_code, 0);

    const auto three = run_quiet_child("/bin/sh", {"-c", "exit 3"}, 5000ms, 20ms);
    EXPECT_EQ(three.exit_code, 3);

    // A child that does not end in time is killed and has no exit code.
    const auto start = std::chrono::steady_clock::now();
    const auto hung = run_quiet_child("/bin/sleep", {"30"}, 300ms, 20ms);
    EXPECT_TRUE(hung.started);
    EXPECT_FALSE(hung.exit_code.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    const auto missing = run_quiet_child("/nonexistent/kestrum", {"--probe-vulkan"}, 1000ms, 20ms);
    EXPECT_FALSE(missing.started);
}

TEST(QuietChild, TheRunningExecutableIsFound) {
    const auto exe = current_executable();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(std::filesystem::exists(*exe));
}

}  // namespace
}  // namespace kestrum::platform
