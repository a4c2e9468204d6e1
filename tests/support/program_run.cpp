/*
 * Spawns a program with its standard output and error redirected into two files, then polls until
 * it exits, prints an awaited line or runs past its limit. start_program hands back a copy of the
 * run beside the process id, and wait_for_program uses that copy to find the same files, so runs
 * alive at once need different folders or tags. A failed start travels through as process id -1
 * and ends as the default outcome.
 */
#include "support/program_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/test_wait.hpp"

extern char** environ;

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path out_file(const ProgramRun& run) { return run.folder / (run.tag + "stdout.txt"); }
fs::path err_file(const ProgramRun& run) { return run.folder / (run.tag + "stderr.txt"); }

// The "=" stays part of the name, so that a longer name with the same beginning does not match.
// Without any "=", npos + 1 wraps to 0 and the name is empty.
std::string_view variable_name(std::string_view assignment) { return assignment.substr(0, assignment.find('=') + 1); }

// `env` with the unattended frame rate unless it names a rate of its own; the rate of this
// process's environment does not count, so a test runs alike from any shell.
std::vector<std::string> with_frame_rate(std::vector<std::string> env) {
    constexpr std::string_view kRate = "KESTRUM_CHECK_FPS=";
    for (const std::string& given : env) {
        if (variable_name(given) == kRate) return env;
    }
    env.push_back(std::string(kRate) + kUnattendedFrameRate);
    return env;
}

}  // namespace

bool has_line_starting(std::string_view text, std::string_view prefix) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // The file may be read while the program is still writing, so an unfinished last line does
        // not count: in "ready\nste" a line starts with "re" but none with "st".
        if (end == std::string_view::npos) return false;
        if (text.substr(at, end - at).starts_with(prefix)) return true;
        at = end + 1;
    }
    return false;
}

std::vector<std::string> lines_of(std::string_view text, std::string_view line_break) {
    std::vector<std::string> lines;
    // Text after the last break is dropped: "a\nb\nc" gives "a" and "b". The break must not be
    // empty, or the search would never move on.
    for (std::size_t at = 0, end; (end = text.find(line_break, at)) != std::string_view::npos;
         at = end + line_break.size())
        lines.emplace_back(text.substr(at, end - at));
    return lines;
}

StartedProgram start_program(const ProgramRun& run) {
    std::vector<std::string> argv_text = {run.program};
    argv_text.insert(argv_text.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in argv_text, which must be complete by now: a later
    // insertion could move them.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::vector<std::string> given_env = with_frame_rate(run.env);
    std::vector<std::string> env = given_env;
    // Inherited variables are added only when the run neither sets nor drops their name, so that
    // the child does not see an old value beside the given one.
    for (char** e = environ; *e; ++e) {
        const std::string_view name = variable_name(*e);
        bool overridden = false;
        for (const std::string& given : given_env) overridden = overridden || variable_name(given) == name;
        for (const std::string& dropped : run.unset) overridden = overridden || name == dropped + "=";
        if (!overridden) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const fs::path out = out_file(run), err = err_file(run);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncating matters when a folder is used again: an old line could otherwise match stop_at at
    // once.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, run.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return {started == 0 ? static_cast<int>(pid) : -1, run};
}

ProgramOutcome wait_for_program(const StartedProgram& started) {
    ProgramOutcome outcome;
    if (started.pid < 0) return outcome;
    const ProgramRun& run = started.run;
    const auto deadline = std::chrono::steady_clock::now() + test_wait(run.limit);
    int status = 0;
    bool stopped = false;
    // With WNOHANG, 0 means the child is still running; any other result ends the polling.
    while (::waitpid(started.pid, &status, WNOHANG) == 0) {
        const bool stop = !run.stop_at.empty() && has_line_starting(read_text(out_file(run)), run.stop_at);
        if (stop || std::chrono::steady_clock::now() > deadline) {
            ::kill(started.pid, SIGKILL);
            ::waitpid(started.pid, &status, 0);
            stopped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child ended by a signal of its own also reports -1, the same as one stopped here.
    if (!stopped) outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = read_text(out_file(run));
    outcome.err = read_text(err_file(run));
    return outcome;
}

std::string shared_driver_cache_variable() {
    if (const char* own = std::getenv("MESA_SHADER_CACHE_DIR")) return std::string("MESA_SHADER_CACHE_DIR=") + own;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kestrum-test-driver-cache-" + std::to_string(::getuid()));
    ::mkdir(folder.c_str(), 0700);
    return "MESA_SHADER_CACHE_DIR=" + folder.string();
}

}  // namespace kestrum::test
