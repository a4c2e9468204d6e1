#include "platform/file_write.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/folder_lock_holder.hpp"
#include "support/test_wait.hpp"

namespace kestrum::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FileWriteTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrum-file-write-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
    }
    void TearDown() override { fs::remove_all(base); }
    fs::path base;
};

TEST_F(FileWriteTest, ReplacesAWholeFileThroughItsTemporaryName) {
    ASSERT_TRUE(write_whole_file(base / "doc", bytes_of("a long earlier text")));
    ASSERT_TRUE(replace_whole_file(base / "doc", bytes_of("new")));
    EXPECT_EQ(read(base / "doc"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 1) << "no temporary file left";
    // Every writer gets a name of its own beside the target.
    const fs::path a = temporary_path_for(base / "doc"), b = temporary_path_for(base / "doc");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), base);
    EXPECT_TRUE(a.filename().string().starts_with("doc.")) << a;
    EXPECT_EQ(a.extension(), ".tmp");
}

TEST_F(FileWriteTest, ATemporaryFileIsCreatedAfreshNeverWrittenIntoOrThroughALink) {
    const struct {
        const char* name;
        bool link;
    } cases[] = {{"another writer's file", false}, {"a dangling link", true}};
    for (const auto& c : cases) {
        const fs::path tmp = base / c.name;
        if (c.link) {
            fs::create_symlink(base / "elsewhere", tmp);
        } else {
            ASSERT_TRUE(write_whole_file(tmp, bytes_of("theirs")));
        }
        EXPECT_FALSE(write_whole_file_synced(tmp, bytes_of("mine"))) << c.name;
        EXPECT_FALSE(fs::exists(base / "elsewhere")) << c.name;
        if (!c.link) {
            EXPECT_EQ(read(tmp), "theirs");
        }
    }
}

TEST_F(FileWriteTest, FailedReplaceLeavesTheTarget) {
    ASSERT_TRUE(write_whole_file(base / "doc", bytes_of("earlier")));
    // A folder where the target stands: the temporary file is written, the rename fails.
    fs::create_directories(base / "folder" / "inside");
    const auto renamed = replace_whole_file(base / "folder", bytes_of("new"));
    ASSERT_FALSE(renamed);
    EXPECT_NE(renamed.error().find("os error"), std::string::npos) << renamed.error();
    // The written temporary file goes with the failure: a full disk keeps no copy of it.
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 2);
    EXPECT_EQ(read(base / "doc"), "earlier");
}

TEST_F(FileWriteTest, ExchangesTwoNames) {
    ASSERT_TRUE(write_whole_file(base / "a", bytes_of("first")));
    ASSERT_TRUE(write_whole_file(base / "b", bytes_of("second")));
    const auto swapped = exchange_files(base / "a", base / "b");
    ASSERT_TRUE(swapped);
    if (!*swapped) GTEST_SKIP() << "the temporary folder's file system cannot swap names";
    EXPECT_EQ(read(base / "a"), "second");
    EXPECT_EQ(read(base / "b"), "first");
    EXPECT_FALSE(exchange_files(base / "a", base / "missing"));
}

// A save killed before its rename leaves its temporary file; the next holder of the folder's
// lock removes those of ended processes and nothing else: not a live writer's, not a file
// that merely ends in ".tmp", not one whose name only looks alike.
TEST_F(FileWriteTest, TakingTheLockClearsTheTemporaryFilesOfEndedProcesses) {
    const std::string own = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool stays;
    };
    const Case cases[] = {
        {"project.wtproj.999999999-3-0123abcd.tmp", false},  // beyond any process id: ended
        {"model.stl.999999998-0-ffffffff.tmp", false},
        {"project.wtproj." + own + "-3-0123abcd.tmp", true},  // this live process's
        {"notes.tmp", true},
        {"project.wtproj.999999999-3-0123abc.tmp", true},    // seven hex digits
        {"project.wtproj.999999999-3-0123ABCD.tmp", true},   // not our lower-case hex
        {"project.wtproj.999999999-0123abcd.tmp", true},     // no serial
        {"project.wtproj", true},
    };
    for (const Case& c : cases) ASSERT_TRUE(write_whole_file(base / c.name, bytes_of("x"))) << c.name;
    {
        const auto lock = lock_folder(base);
        ASSERT_TRUE(lock.has_value()) << lock.error();
    }
    for (const Case& c : cases) EXPECT_EQ(fs::exists(base / c.name), c.stays) << c.name;
}

// Another program stuck in the middle of a save of the folder holds its lock: a writer waits
// for it a bounded time, then gives up saying why; once the other program lets go the lock
// is taken.
TEST_F(FileWriteTest, ALockHeldByAnotherProgramIsWaitedForABoundedTime) {
    using std::chrono::milliseconds;
    test::FolderLockHolder other(base, test::test_wait(std::chrono::seconds(30)));
    ASSERT_TRUE(other.holding());
    const auto tried = try_lock_folder(base);
    ASSERT_TRUE(tried) << tried.error();
    EXPECT_FALSE(tried->has_value()) << "the other program holds the lock";
    const auto given_up = lock_folder(base, milliseconds(50));
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error(), "another program is still saving into " + base.string() + "; nothing was written");
    other.let_go();
    const auto taken = lock_folder(base, milliseconds(50));
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(taken->held());
    // While this process holds it, the next writer finds it taken.
    const auto second = try_lock_folder(base);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
}

// A lock that comes free while a writer waits is taken then, not at the end of the wait.
TEST_F(FileWriteTest, ALockLetGoDuringTheWaitIsTaken) {
    test::FolderLockHolder other(base, test::test_wait(std::chrono::seconds(30)));
    ASSERT_TRUE(other.holding());
    std::thread letting_go([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        other.let_go();
    });
    const auto taken = lock_folder(base, test::test_wait(std::chrono::seconds(20)));
    letting_go.join();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(taken->held());
}

// Where the file system cannot lock the folder (an exclusive lock on a folder opened for
// reading fails on some network file systems) the writer goes on without the lock, with the
// reason, instead of failing; the temporary files stay, since their owners may be processes
// of another machine. "Another holder has it" is no such failure.
TEST_F(FileWriteTest, AFolderThatCannotBeLockedIsWrittenWithoutTheLock) {
    const std::string stale = "project.wtproj.999999999-3-0123abcd.tmp";
    ASSERT_TRUE(write_whole_file(base / stale, bytes_of("x")));
    for (const int error : {EOPNOTSUPP, ENOLCK, EINVAL, EBADF}) {
        FileSteps steps;
        steps.try_lock = [error](int) { return error; };
        const auto tried = try_lock_folder(base, steps);
        ASSERT_TRUE(tried && tried->has_value()) << error;
        EXPECT_FALSE((*tried)->held()) << error;
        EXPECT_EQ((*tried)->not_held_reason(), fmt::format("{} (os error {})", std::strerror(error), error));
        const auto waited = lock_folder(base, std::chrono::minutes(10), steps);
        ASSERT_TRUE(waited) << error << ": no wait for a lock that cannot be had";
        EXPECT_FALSE(waited->held()) << error;
    }
    EXPECT_TRUE(fs::exists(base / stale));

    FileSteps busy;
    busy.try_lock = [](int) { return EWOULDBLOCK; };
    const auto tried = try_lock_folder(base, busy);
    ASSERT_TRUE(tried);
    EXPECT_FALSE(tried->has_value());
    EXPECT_FALSE(lock_folder(base, std::chrono::milliseconds(0), busy));
    EXPECT_FALSE(try_lock_folder(base / "missing")) << "a folder that cannot be opened is an error";
}

}  // namespace
}  // namespace kestrum::platform
