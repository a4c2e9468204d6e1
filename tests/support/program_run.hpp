#pragma once
// Runs a program as a child process with its standard output and error in files, and waits
// for it within a time limit.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::test {

struct ProgramOutcome {
    int code = -1;  // -1 when the process had to be stopped or did not start
    std::string out;
    std::string err;
};

struct ProgramRun {
    std::string program;
    std::vector<std::string> args;
    // Variables set for the child ("NAME=value"); the rest of this process's environment
    // follows, except the names given here. Unless they name KESTRUM_CHECK_FPS, a hidden
    // window of the child draws kUnattendedFrameRate frames a second.
    std::vector<std::string> env;
    std::filesystem::path folder;  // stdout.txt and stderr.txt go here (with `tag` in front)
    std::string tag;
    std::chrono::seconds limit = std::chrono::seconds(60);  // stretched by test_wait
    // A run that never ends by itself is stopped once a line of its standard output begins
    // with this text.
    std::string stop_at{};
    // Names of variables of this process's environment that the child does not get.
    std::vector<std::string> unset{};
};

// The frames a second of a started program's hidden window when the test names no rate:
// on the software driver, drawing at the window's own 60 takes the processor from the
// solver, and a run then waits on its frames instead of its flow.
inline constexpr const char* kUnattendedFrameRate = "5";

// Starts the program; with `wait` false the caller collects it with wait_for_program.
struct StartedProgram {
    int pid = -1;
    ProgramRun run;
};
StartedProgram start_program(const ProgramRun& run);
ProgramOutcome wait_for_program(const StartedProgram& started);

inline ProgramOutcome run_program(const ProgramRun& run) { return wait_for_program(start_program(run)); }

// "MESA_SHADER_CACHE_DIR=…" for a started program: the folder this process names, else one
// shared by the test runs of this user. A program given a fresh application-data folder
// would keep the driver's cache there and compile every shader again.
std::string shared_driver_cache_variable();

// Whether a whole line of `text` begins with `prefix`.
bool has_line_starting(std::string_view text, std::string_view prefix);

// The lines of `text` that end in `line_break`, without it.
std::vector<std::string> lines_of(std::string_view text, std::string_view line_break = "\n");

}  // namespace kestrum::test
