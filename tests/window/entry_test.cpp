// The kestrum executable as a whole: arguments in, exit code and error line out.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int code = -1;  // -1 when the process had to be stopped
    std::string out;
    std::string err;
};

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A private settings folder (APPDATA) so the user's own files are never read.
class Entry : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("kestrum-entry-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "kestrum");
    }
    void TearDown() override { fs::remove_all(folder_); }

    Outcome run(const std::vector<std::string>& args, std::vector<std::string> env = {},
                std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::vector<std::string> argv_text = {KESTRUM_EXE};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        env.push_back("APPDATA=" + folder_.string());
        for (char** e = environ; *e; ++e) {
            if (std::string_view(*e).starts_with("APPDATA=")) continue;
            env.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const fs::path out = folder_ / "stdout.txt";
        const fs::path err = folder_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int started = posix_spawn(&pid, KESTRUM_EXE, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(started, 0);
        Outcome outcome;
        if (started != 0) return outcome;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return outcome;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = read_text(out);
        outcome.err = read_text(err);
        return outcome;
    }

    fs::path folder_;
};

TEST_F(Entry, ExitCodesAndErrorLines) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* err;
    };
    const Case cases[] = {
        {{"--frobnicate"}, 1, "Error: unknown argument --frobnicate\n"},
        {{"--hidden", "--probe-vulkan"}, 1, "Error: unknown argument --probe-vulkan\n"},
        {{"--probe-vulkan", "--frobnicate"}, 0, ""},
        {{"--hidden", "--start", "-5"}, 1, "Error: invalid digit found in string\n"},
        {{"--set", "perfPrio=nan"}, 1, "Error: --set perfPrio needs a finite number\n"},
        {{"--hidden", "--stl", "missing.stl"}, 1, "Error: Could not read the STL file: no such file\n"},
        {{"--hidden", "--start", "5"}, 1, "Error: --start is not available yet\n"},
        {{"--hidden", "--set", "speed=80", "--view", "slice"}, 0, ""},
        {{}, 0, ""},
    };
    for (const Case& c : cases) {
        const Outcome o = run(c.args);
        const std::string shown = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(o.code, c.code) << shown;
        EXPECT_EQ(o.err, c.err) << shown;
        EXPECT_EQ(o.out, "") << shown;
    }
}

TEST_F(Entry, VulkanProbeFailsWithoutADriver) {
    const Outcome o = run({"--probe-vulkan"}, {"VK_ICD_FILENAMES=" + (folder_ / "no-driver.json").string()});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "");
}

TEST_F(Entry, NoDisplayEndsTheRunBeforeTheArgumentsAreRead) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))
            env.emplace_back(v.substr(0, v.find('=') + 1));
    }
    // Empty display names: the window system finds no display.
    const Outcome o = run({"--frobnicate"}, env);
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.err.starts_with("Error: ")) << o.err;
    EXPECT_EQ(o.err.find("unknown argument"), std::string::npos) << o.err;
}

// settings.json as a named pipe: opening it for reading blocks until a writer comes, so
// a run that reads it cannot end by itself.
TEST_F(Entry, HiddenRunsNeverReadSettings) {
    const fs::path pipe = folder_ / "kestrum" / "settings.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const Outcome hidden = run({"--frobnicate", "--hidden"}, {}, std::chrono::seconds(30));
    EXPECT_EQ(hidden.code, 1);
    EXPECT_EQ(hidden.err, "Error: unknown argument --frobnicate\n");

    // Without "--hidden" the same run waits on the pipe: settings.json is read.
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i) {
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                (void)::write(fd, "{}", 2);
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const Outcome shown = run({"--frobnicate"}, {}, std::chrono::seconds(40));
    writer.join();
    EXPECT_EQ(shown.code, 1);
    EXPECT_EQ(shown.err, "Error: unknown argument --frobnicate\n");
}

}  // namespace
