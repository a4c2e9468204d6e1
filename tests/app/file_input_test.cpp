// The executables given input that is no file to read: each ends with exit code 1 and a
// line that says why, never with an abort.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "shared/fixture_paths.hpp"
#include "support/program_paths.hpp"

namespace kestrum {
namespace {

using ::testing::HasSubstr;

struct Outcome {
    // These defaults are also the answer when no pipe could be made: not exited and code -1, which
    // fails the checks below.
    bool exited = false;
    int code = -1;
    std::string err;
};

// Starts args[0] as a child process and collects stdout and stderr together in err. args must not
// be empty, and its first entry has to be a path, as execv does not search PATH.
Outcome run_program(std::vector<std::string> args) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        // The pointers refer to the strings in args, which stay alive until execv replaces the
        // process. The list must end with a null pointer.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    Outcome outcome;
    std::array<char, 4096> buffer{};
    // Read to the end before waiting: a child that fills the pipe would block, and waitpid would
    // then never return. The loop ends once no write end is open.
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0) outcome.err.append(buffer.data(), n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    outcome.exited = WIFEXITED(status);
    // A signal is stored as a negative number, so an abort (SIGABRT, 6) gives -6 and cannot be
    // mistaken for an exit code.
    outcome.code = outcome.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
    return outcome;
}

TEST(FileInput, InputThatIsNoRegularFileEndsWithExitCodeOneAndTheReason) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string folder = kestrum::test::assets_dir();
    // /dev/zero never comes to an end, so a program that simply read it would hang here instead of
    // failing.
    const Case cases[] = {
        {{kestrum::test::wgsl_tool_path(), folder}, "kestrum-wgsl: cannot read " + folder + ": is a folder"},
        {{kestrum::test::wgsl_tool_path(), "/dev/zero"}, "kestrum-wgsl: cannot read /dev/zero: not a regular file"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run_program(c.args);
        EXPECT_TRUE(outcome.exited) << c.message << "\n" << outcome.err;
        EXPECT_EQ(outcome.code, 1) << c.message;
        EXPECT_THAT(outcome.err, HasSubstr(c.message + "\n"));
    }
}

}  // namespace
}  // namespace kestrum
