// The environment a test gives the programs it starts: a hidden window of the program draws a
// few frames a second unless the test names its own rate, whatever the shell that runs the
// tests has set.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// The KESTRUM_CHECK_FPS lines of the environment that a started program sees.
std::vector<std::string> frame_rates_seen(const std::vector<std::string>& env, const fs::path& folder) {
    const test::ProgramOutcome outcome = test::run_program({"/usr/bin/env", {}, env, folder, "env-"});
    std::vector<std::string> rates;
    for (const std::string& line : test::lines_of(outcome.out)) {
        if (line.starts_with("KESTRUM_CHECK_FPS=")) rates.push_back(line);
    }
    return rates;
}

TEST(ProgramRun, AStartedProgramDrawsAFewFramesASecondUnlessTheTestNamesARate) {
    const fs::path folder = fs::temp_directory_path() / ("kestrum-program-run-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    struct Case {
        const char* shell;  // the rate of this process's environment, none when unset
        std::vector<std::string> env;
        std::string seen;
    };
    const Case cases[] = {
        {nullptr, {}, "KESTRUM_CHECK_FPS=5"},
        {"60", {}, "KESTRUM_CHECK_FPS=5"},
        {"60", {"KESTRUM_CHECK_FPS=30"}, "KESTRUM_CHECK_FPS=30"},
        {nullptr, {"APPDATA=/nowhere", "KESTRUM_CHECK_FPS=2"}, "KESTRUM_CHECK_FPS=2"},
    };
    for (const Case& c : cases) {
        const ScopedEnv shell("KESTRUM_CHECK_FPS", c.shell);
        EXPECT_EQ(frame_rates_seen(c.env, folder), std::vector<std::string>{c.seen}) << (c.shell ? c.shell : "unset");
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace kestrum
