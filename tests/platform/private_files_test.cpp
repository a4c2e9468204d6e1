/*
 * Exercises the folder, file and tree functions on real entries in a temporary folder, then the
 * process and memory queries. Each fixture test gets a fresh folder from SetUp, arranges links,
 * modes and owners in it, and judges the calls by has_value() and by what is left on disk.
 * TearDown deletes the folder, so nothing carries over between tests.
 */
#include "platform/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process_id.hpp"

namespace kestrum::platform {
namespace {

namespace fs = std::filesystem;

class PrivateFilesTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/kestrum-private-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
    }
    void TearDown() override { fs::remove_all(base); }
    fs::path base;
};

TEST_F(PrivateFilesTest, CreatesAPrivateFolderAndAcceptsItAgain) {
    const fs::path folder = base / "cache";
    ASSERT_TRUE(ensure_private_folder(folder).has_value());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(ensure_private_folder(folder).has_value());
}

TEST_F(PrivateFilesTest, RefusesLinksFilesOpenFoldersAndOtherOwners) {
    fs::create_directory(base / "real");
    ::chmod((base / "real").c_str(), 0700);
    // The target is a 0700 folder of the same user, so the link itself is the one reason left to
    // refuse.
    fs::create_directory_symlink(base / "real", base / "link");
    std::ofstream(base / "file") << "x";
    fs::create_directory(base / "open");
    ::chmod((base / "open").c_str(), 0755);
    fs::create_directory(base / "foreign");
    ::chmod((base / "foreign").c_str(), 0700);
    // Giving a folder away normally needs root; without that right the owner check is left out and
    // the other cases still run.
    const bool can_chown = ::chown((base / "foreign").c_str(), 54321, 54321) == 0;
    EXPECT_FALSE(ensure_private_folder(base / "link").has_value());
    EXPECT_FALSE(ensure_private_folder(base / "file").has_value());
    EXPECT_FALSE(ensure_private_folder(base / "open").has_value());
    if (can_chown) {
        EXPECT_FALSE(ensure_private_folder(base / "foreign").has_value());
    }
    EXPECT_FALSE(ensure_private_folder(base / "missing" / "deeper").has_value());
}

TEST_F(PrivateFilesTest, ExclusiveCreateRefusesExistingNamesAndLinks) {
    auto fd = create_file_exclusive(base / "new.bin");
    ASSERT_TRUE(fd.has_value());
    ::close(*fd);
    struct stat st {};
    ASSERT_EQ(::lstat((base / "new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(create_file_exclusive(base / "new.bin").has_value());
    // The target does not exist. A plain creating open would follow the link and make target.bin,
    // which the last check rules out.
    fs::create_symlink(base / "target.bin", base / "dangling.bin");
    EXPECT_FALSE(create_file_exclusive(base / "dangling.bin").has_value());
    EXPECT_FALSE(fs::exists(base / "target.bin"));
}

TEST_F(PrivateFilesTest, ReadingRefusesALinkAsTheLastPart) {
    std::ofstream(base / "data.bin") << "x";
    fs::create_symlink(base / "data.bin", base / "alias.bin");
    auto fd = open_for_reading_no_follow(base / "data.bin");
    ASSERT_TRUE(fd.has_value());
    ::close(*fd);
    EXPECT_FALSE(open_for_reading_no_follow(base / "alias.bin").has_value());
}

TEST_F(PrivateFilesTest, TreeRemovalDeletesLinksWithoutFollowingThem) {
    fs::create_directories(base / "outside");
    std::ofstream(base / "outside" / "keep") << "x";
    fs::create_directories(base / "tree" / "sub");
    std::ofstream(base / "tree" / "sub" / "file") << "x";
    // A removal that walked through this link would delete keep, which lies outside the tree.
    fs::create_directory_symlink(base / "outside", base / "tree" / "sub" / "escape");
    remove_tree_no_follow(base / "tree");
    EXPECT_FALSE(fs::exists(base / "tree"));
    EXPECT_TRUE(fs::exists(base / "outside" / "keep"));
}

TEST(ProcessFacts, RunningProcessesAndMemory) {
    EXPECT_TRUE(process_is_running(current_process_id()));
    EXPECT_FALSE(process_is_running(0));
    // 2^64 − 1 fits no process number; cut to a 32-bit pid_t it would be −1, which kill() takes as
    // a broadcast.
    EXPECT_FALSE(process_is_running(~std::uint64_t{0}));
    const auto memory = physical_memory_status();
    ASSERT_TRUE(memory.has_value());
    EXPECT_GT(memory->total_bytes, 0u);
    EXPECT_LE(memory->available_bytes, memory->total_bytes);
}

}  // namespace
}  // namespace kestrum::platform
