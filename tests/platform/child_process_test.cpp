// Quiet children watched with a time limit.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;

TEST(QuietChild, ExitCodesTimeLimitAndFailedStarts) {
    // The child writes to both output streams before it ends, and neither may disturb the exit
    // code.
    const auto ok = run_quiet_child("/bin/sh", {"-c", "echo out; echo err >&2; exit 0"}, 5000ms, 20ms);
    EXPECT_TRUE(ok.started);
    EXPECT_EQ(ok.exit_code, 0);

    const auto three = run_quiet_child("/bin/sh", {"-c", "exit 3"}, 5000ms, 20ms);
    EXPECT_EQ(three.exit_code, 3);

    // A child that does not end in time is killed and has no exit code.
    const auto start = std::chrono::steady_clock::now();
    // The child would sleep 30 s but gets 300 ms. Returning within 5 s shows that it was killed
    // and not waited out. `started` stays true, which tells a timeout from a program that could
    // not be run.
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

TEST(PipedChild, StartsOnlyAnAbsolutePathAndSaysWhyNot) {
    const auto relative = spawn_piped_child("kestrum-gpu-smoke", {}, "KESTRUM_UI_BATCH_PIPE", "1");
    ASSERT_FALSE(relative.has_value());
    // The system's text for EINVAL: a bare name is refused, not looked up on the search path. The
    // absolute path below gets as far as ENOENT.
    EXPECT_EQ(relative.error(), "Invalid argument");
    const auto missing = spawn_piped_child("/nonexistent/kestrum-gpu-smoke", {}, "KESTRUM_UI_BATCH_PIPE", "1");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(PipedChild, TheEnvironmentGetsTheOneValueOfItsVariable) {
    // Set beforehand so that the new value has to replace an inherited one; merely appending it
    // would make `found` 2.
    ASSERT_TRUE(set_env("KESTRUM_TEST_PIPE_VALUE", "inherited").has_value());
    const auto entries = environment_with("KESTRUM_TEST_PIPE_VALUE", "1");
    // Removed before the checks, so a failing one leaves nothing behind for later tests. `entries`
    // is already built.
    ASSERT_TRUE(remove_env("KESTRUM_TEST_PIPE_VALUE").has_value());
    int found = 0;
    for (const std::string& entry : entries) {
        if (entry.starts_with("KESTRUM_TEST_PIPE_VALUE=")) {
            ++found;
            EXPECT_EQ(entry, "KESTRUM_TEST_PIPE_VALUE=1");
        }
    }
    EXPECT_EQ(found, 1);
    EXPECT_GT(entries.size(), 1u);  // the rest of the environment comes along
}

}  // namespace
}  // namespace kestrum::platform
