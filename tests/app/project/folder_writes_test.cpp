// Writes of the window thread that wait frame by frame while another program saves into their
// folder: the settings, the recent-project list and a project's preview.
#include "app/project/folder_writes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../user_folder_fixture.hpp"
#include "app/project/recent_projects.hpp"
#include "app/project/settings_file.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/automation_outputs.hpp"
#include "app/shell/menu_actions.hpp"
#include "platform/file_write.hpp"
#include "support/folder_lock_holder.hpp"
#include "support/test_wait.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string busy_text(const fs::path& folder) {
    return "another program is still saving into " + folder.string() + "; nothing was written";
}

class FolderWritesTest : public test::UserFolderTest {
protected:
    void SetUp() override {
        UserFolderTest::SetUp();
        busy_ = appdata_ / "busy";
        free_ = appdata_ / "free";
        fs::create_directories(busy_);
        fs::create_directories(free_);
    }

    // A write into `folder` that notes `mark` in `written`, or the reason in `failed`.
    FolderWrite noting(const fs::path& folder, int mark) {
        return {{folder}, [this, mark] { written.push_back(mark); },
                [this](const std::string& reason) { failed.push_back(reason); }};
    }

    fs::path busy_, free_;
    std::vector<int> written;
    std::vector<std::string> failed;
    FolderWrites writes;
};

// A folder's writes keep their order: one asked for after the folder came free still goes
// after the write that waited for it.
TEST_F(FolderWritesTest, WritesIntoOneFolderKeepTheirOrder) {
    Clock::time_point now = Clock::now();
    writes.clock = [&now] { return now; };
    test::FolderLockHolder other(busy_, test::test_wait(30s));
    ASSERT_TRUE(other.holding());
    write_in_folder(writes, noting(busy_, 1));
    EXPECT_TRUE(written.empty());
    other.let_go();
    now += 1s;
    write_in_folder(writes, noting(busy_, 2));
    EXPECT_EQ(written, (std::vector<int>{1, 2}));
    EXPECT_TRUE(writes.waiting.empty());
    EXPECT_TRUE(failed.empty());
}

// Only the writes into the busy folder wait: another folder is written at once, also when its
// write was asked for after the waiting one.
TEST_F(FolderWritesTest, ABusyFolderHoldsBackOnlyItsOwnWrites) {
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    writes.clock = [&now] { return now; };
    test::FolderLockHolder other(busy_, test::test_wait(30s));
    ASSERT_TRUE(other.holding());
    write_in_folder(writes, noting(busy_, 1));
    write_in_folder(writes, noting(free_, 2));
    write_in_folder(writes, noting(busy_, 3));
    EXPECT_EQ(written, (std::vector<int>{2}));
    ASSERT_EQ(writes.waiting.size(), 2u);

    // The bound counts from each write's own first try.
    now = start + platform::kFolderLockWait - 1ms;
    carry_on_folder_writes(writes);
    EXPECT_EQ(written, (std::vector<int>{2}));
    EXPECT_TRUE(failed.empty());
    now = start + platform::kFolderLockWait;
    carry_on_folder_writes(writes);
    EXPECT_EQ(written, (std::vector<int>{2}));
    EXPECT_EQ(failed, (std::vector<std::string>{busy_text(busy_), busy_text(busy_)}));
    EXPECT_TRUE(writes.waiting.empty());
}

// A folder that cannot be opened fails the write at once; on a file system that cannot lock
// folders the write goes ahead without the lock, and the console says so.
TEST_F(FolderWritesTest, AFolderWithoutALockToTake) {
    write_in_folder(writes, noting(appdata_ / "missing", 1));
    EXPECT_TRUE(written.empty());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")");
    EXPECT_TRUE(writes.waiting.empty());

    writes.steps.try_lock = [](int) { return ENOLCK; };
    testing::internal::CaptureStderr();
    write_in_folder(writes, noting(free_, 2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kestrum: " + free_.string() + " not locked (" + std::strerror(ENOLCK) + " (os error " +
                  std::to_string(ENOLCK) + ")); written without the folder's lock\n");
    EXPECT_EQ(written, (std::vector<int>{2}));
}

// At the exit no frame follows: a write that still waits is carried out once the other
// program lets the folder go.
TEST_F(FolderWritesTest, TheExitWaitsForTheWritesThatWait) {
    test::FolderLockHolder other(busy_, 300ms);  // lets go by itself
    ASSERT_TRUE(other.holding());
    write_in_folder(writes, noting(busy_, 1));
    ASSERT_TRUE(written.empty());
    finish_folder_writes(writes);
    EXPECT_EQ(written, (std::vector<int>{1}));
    EXPECT_TRUE(writes.waiting.empty());
}

// The window's writes into folders another program may be saving into, each as the window
// asks for it.
struct WindowWrite {
    const char* name;
    fs::path (*folder)(const fs::path& appdata);
    const char* file;
    std::function<void(AppState&, const fs::path& folder)> ask;
    std::string earlier;  // the file before the write
    std::function<bool(const std::string&)> written;
    std::function<std::string(const fs::path& folder)> given_up;  // the line on standard error
};

fs::path settings_folder(const fs::path& appdata) { return appdata / "kestrum"; }
fs::path project_folder(const fs::path& appdata) { return appdata / "projects" / "car"; }

std::function<std::string(const fs::path&)> user_file_line(const char* file) {
    return [file](const fs::path& folder) {
        return "kestrum: " + (folder / file).string() + " not written (" + busy_text(folder) + ")\n";
    };
}

// A 640 × 360 PNG: the preview of a 1920 × 1080 frame (1080 × 640 / 1920 = 360 rows).
bool preview_png(const std::string& bytes) {
    const std::string ihdr_size = std::string("\0\0\x02\x80\0\0\x01\x68", 8);
    return bytes.starts_with("\x89PNG\r\n\x1a\n") && bytes.size() > 24 && bytes.substr(16, 8) == ihdr_size;
}

std::vector<WindowWrite> window_writes() {
    return {
        {"settings", settings_folder, "settings.json",
         [](AppState& app, const fs::path&) {
             app.settings.gpu_mem = 12.5;
             save_settings(app.folder_writes, app.settings, false, 50000.0);
         },
         "{}",
         [](const std::string& text) {
             return text.find(R"("gpuMem":12.5,)") != std::string::npos &&
                    text.ends_with(R"("linkListen":false,"linkPort":50000})");
         },
         user_file_line("settings.json")},
        {"recent list", settings_folder, "recent-wtproj.txt",
         [](AppState& app, const fs::path&) {
             // The window's list shows the project at once, written or not.
             app.recent_projects = add_recent_project(app.folder_writes, "/a/project.wtproj");
             EXPECT_EQ(app.recent_projects,
                       (std::vector<fs::path>{"/a/project.wtproj", "/earlier/project.wtproj"}));
         },
         "/earlier/project.wtproj\n",
         [](const std::string& text) { return text == "/a/project.wtproj\n/earlier/project.wtproj\n"; },
         user_file_line("recent-wtproj.txt")},
        {"preview", project_folder, "preview.png",
         [](AppState& app, const fs::path& folder) {
             app.project_preview_request = folder.string();
             finish_project_preview(app, false, [] {
                 return std::expected<RgbaImage, std::string>(
                     RgbaImage{1920, 1080, std::vector<std::uint8_t>(std::size_t{1920} * 1080 * 4, 200)});
             });
         },
         "earlier preview", preview_png,
         [](const fs::path& folder) { return "preview.png failed: " + busy_text(folder) + "\n"; }},
    };
}

class WindowWrites : public test::UserFolderTest {
protected:
    // The frame's part that carries waiting writes on.
    void frame() { carry_out_menu_actions(app, std::nullopt, std::nullopt); }

    // The write asked for while another program holds its folder, and three frames after it:
    // the window goes on drawing and the file stays as it was.
    std::unique_ptr<test::FolderLockHolder> ask_while_held(const WindowWrite& w, const fs::path& folder) {
        fs::create_directories(folder);
        std::ofstream(folder / w.file, std::ios::binary) << w.earlier;
        auto other = std::make_unique<test::FolderLockHolder>(folder, test::test_wait(30s));
        EXPECT_TRUE(other->holding()) << w.name;
        const Clock::time_point asked = Clock::now();
        w.ask(app, folder);
        // One try of the lock: far below the bounded wait that would hold the window.
        EXPECT_LT(Clock::now() - asked, platform::kFolderLockWait / 2) << w.name;
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(read(folder / w.file), w.earlier) << w.name;
            EXPECT_EQ(app.folder_writes.waiting.size(), 1u) << w.name;
            frame();
        }
        EXPECT_EQ(read(folder / w.file), w.earlier) << w.name;
        return other;
    }

    AppState app;
};

TEST_F(WindowWrites, WaitFrameByFrameAndWriteOnceTheOtherProgramIsDone) {
    for (const WindowWrite& w : window_writes()) {
        const fs::path folder = w.folder(appdata_);
        const auto other = ask_while_held(w, folder);
        other->let_go();
        testing::internal::CaptureStderr();
        frame();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << w.name;
        EXPECT_TRUE(w.written(read(folder / w.file))) << w.name << ": " << read(folder / w.file);
        EXPECT_TRUE(app.folder_writes.waiting.empty()) << w.name;
    }
}

TEST_F(WindowWrites, GiveUpAfterTheBoundedWaitAndLeaveTheFileAsItWas) {
    for (const WindowWrite& w : window_writes()) {
        const fs::path folder = w.folder(appdata_);
        const auto other = ask_while_held(w, folder);
        // The frames of the whole wait have passed.
        for (FolderWrite& waiting : app.folder_writes.waiting) waiting.wait.since -= platform::kFolderLockWait;
        testing::internal::CaptureStderr();
        frame();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), w.given_up(folder)) << w.name;
        EXPECT_EQ(read(folder / w.file), w.earlier) << w.name;
        EXPECT_TRUE(app.folder_writes.waiting.empty()) << w.name;
        other->let_go();
        frame();
        EXPECT_EQ(read(folder / w.file), w.earlier) << w.name << ": nothing is written later";
    }
}

}  // namespace
}  // namespace kestrum
