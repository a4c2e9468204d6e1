// Opening a web address with the desktop's handler: started from an argument vector, never
// waited for, and replaceable.
#include "platform/web_address.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.hpp"

namespace kestrum::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder with a stand-in xdg-open that writes its arguments, one a line, and then sleeps,
// put first on PATH for the test.
class DesktopOpener : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("kestrum-opener-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        saved_path_ = env_value("PATH");
        ASSERT_TRUE(set_env("PATH", folder_.string() + ":/usr/bin:/bin").has_value());
    }
    void TearDown() override {
        if (saved_path_) (void)set_env("PATH", *saved_path_);
        fs::remove_all(folder_);
    }

    void write_opener(const std::string& body) {
        const fs::path script = folder_ / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n" << body;
        fs::permissions(script, fs::perms::owner_all);
    }

    // The file's text once it has `lines` lines, or what it has after 5 s.
    std::string wait_for_lines(const fs::path& file, int lines) {
        std::string text;
        for (int i = 0; i < 250; ++i) {
            std::ifstream in(file);
            std::stringstream all;
            all << in.rdbuf();
            text = all.str();
            if (std::count(text.begin(), text.end(), '\n') >= lines) break;
            std::this_thread::sleep_for(20ms);
        }
        return text;
    }

    fs::path folder_;
    std::optional<std::string> saved_path_;
};

TEST_F(DesktopOpener, HandsTheAddressOverAsOneArgumentWithoutAShellAndDoesNotWait) {
    const fs::path out = folder_ / "args.txt";
    write_opener("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + out.string() + "'; done\nsleep 5\n");
    // Blanks, quotes and shell syntax stay as they are: a shell would split, expand or run them.
    const std::string address = "mailto:help@example.com?subject=a b \"c\" $(touch x); `id` & 'd'";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(open_with_desktop(address));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "returned before the opener ended";
    EXPECT_EQ(wait_for_lines(out, 1), address + "\n");
    EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
    // The opener was handed to the system: this process has no child left to reap.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(DesktopOpener, WithoutAnOpenerOnThePathNothingStarts) {
    ASSERT_TRUE(set_env("PATH", folder_.string()).has_value());
    EXPECT_FALSE(open_with_desktop("https://example.com/"));
    // Found but not runnable.
    std::ofstream(folder_ / "xdg-open") << "#!/bin/sh\n";
    fs::permissions(folder_ / "xdg-open", fs::perms::owner_read);
    EXPECT_FALSE(open_with_desktop("https://example.com/"));
}

TEST_F(DesktopOpener, AReplacedOpenerGetsTheAddressAndTheEmptyOneRestoresTheDesktop) {
    const fs::path out = folder_ / "args.txt";
    write_opener("printf '%s\\n' \"$1\" > '" + out.string() + "'\n");
    std::vector<std::string> seen;
    const WebAddressOpener before = replace_web_address_opener([&seen](std::string_view address) {
        seen.emplace_back(address);
        return false;
    });
    EXPECT_FALSE(open_web_address("https://example.com/help"));
    EXPECT_EQ(seen, std::vector<std::string>{"https://example.com/help"});
    EXPECT_FALSE(fs::exists(out)) << "the desktop was not asked";
    (void)replace_web_address_opener(before);
    EXPECT_TRUE(open_web_address("https://example.com/again"));
    EXPECT_EQ(wait_for_lines(out, 1), "https://example.com/again\n");
}

}  // namespace
}  // namespace kestrum::platform
