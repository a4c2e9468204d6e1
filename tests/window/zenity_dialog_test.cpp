// zenity's real file dialog on the test's X server: the path typed into it comes back as the
// answer unchanged, and Escape gives nothing.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "platform/file_dialogs.hpp"
#include "support/xtest/xtest_input.hpp"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Kestrum dialog test";

// The top-level window with the given name, searched below `window`.
std::optional<Window> window_named(Display* display, Window window, const char* name) {
    char* found = nullptr;
    if (XFetchName(display, window, &found) && found) {
        const bool same = std::string(found) == name;
        XFree(found);
        if (same) return window;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> result;
    for (unsigned i = 0; i < count && !result; ++i) result = window_named(display, children[i], name);
    if (children) XFree(children);
    return result;
}

class ZenityDialog : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr) << "no X display";
        auto input = XtestInput::open();
        ASSERT_TRUE(input.has_value()) << input.error();
        input_.emplace(std::move(*input));
        // Lower-case letters, digits and blanks only: each is one key without Shift.
        folder_ = fs::path("/tmp") / ("kestrum zenity " + std::to_string(::getpid()));
        fs::create_directories(folder_);
        // GTK keeps its settings in memory and asks for no accessibility bus: no session bus here.
        for (const auto& [name, value] : {std::pair{"GSETTINGS_BACKEND", "memory"}, std::pair{"NO_AT_BRIDGE", "1"}}) {
            saved_.emplace_back(name, platform::env_value(name));
            (void)platform::set_env(name, value);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_)
            (void)(value ? platform::set_env(name, *value) : platform::remove_env(name));
        if (display_) XCloseDisplay(display_);
        fs::remove_all(folder_);
    }

    // Starts the save dialog, waits for its window, gives it the keyboard, sends `keys` and
    // returns the dialog's answer. A dialog still open after that is closed by force.
    std::optional<fs::path> answer_after(const std::function<void()>& keys) {
        std::optional<fs::path> answer;
        std::atomic<bool> done{false};
        std::thread asker([&] {
            answer = platform::zenity_file_dialogs().save_file(kTitle, "suggested.csv", "CSV", "csv");
            done = true;
        });
        std::optional<Window> window;
        for (auto until = std::chrono::steady_clock::now() + 60s; !window && !done && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(100ms);
            window = window_named(display_, DefaultRootWindow(display_), kTitle);
        }
        EXPECT_TRUE(window.has_value()) << "zenity's window did not appear";
        if (window) {
            // Without a window manager the dialog gets the keyboard only when it is given it.
            std::this_thread::sleep_for(1500ms);
            XSetInputFocus(display_, *window, RevertToParent, CurrentTime);
            XSync(display_, False);
            std::this_thread::sleep_for(300ms);
            keys();
            input_->flush();
        }
        for (auto until = std::chrono::steady_clock::now() + 20s; !done && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(50ms);
        if (!done && window) {
            ADD_FAILURE() << "the dialog stayed open";
            XKillClient(display_, *window);
            XSync(display_, False);
        }
        asker.join();
        return answer;
    }

    void type(const std::string& text) {
        for (const char c : text) input_->tap_key(static_cast<unsigned char>(c));
    }

    Display* display_ = nullptr;
    std::optional<XtestInput> input_;
    fs::path folder_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(ZenityDialog, ATypedPathComesBackUnchangedAndEscapeGivesNothing) {
    const fs::path typed = folder_ / "my run 2.csv";
    const auto answer = answer_after([&] {
        input_->press_key(XK_Control_L);
        input_->tap_key(XK_a);
        input_->release_key(XK_Control_L);
        type(typed.string());
        input_->tap_key(XK_Return);
    });
    EXPECT_EQ(answer, typed);

    EXPECT_EQ(answer_after([&] { input_->tap_key(XK_Escape); }), std::nullopt);
}

}  // namespace
}  // namespace kestrum::test
