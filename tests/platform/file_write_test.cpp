#include "platform/file_write.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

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
    EXPECT_FALSE(fs::exists(base / "doc.tmp"));
    EXPECT_EQ(temporary_path_for(base / "doc"), base / "doc.tmp");
}

TEST_F(FileWriteTest, FailedReplaceLeavesTheTarget) {
    ASSERT_TRUE(write_whole_file(base / "doc", bytes_of("earlier")));
    // A folder where the target stands: the temporary file is written, the rename fails.
    fs::create_directories(base / "folder" / "inside");
    const auto renamed = replace_whole_file(base / "folder", bytes_of("new"));
    ASSERT_FALSE(renamed);
    EXPECT_NE(renamed.error().find("os error"), std::string::npos) << renamed.error();
    // The written temporary file goes with the failure: a full disk keeps no copy of it.
    EXPECT_FALSE(fs::exists(base / "folder.tmp"));
    // A dangling link at the temporary name is refused, not followed.
    fs::create_symlink(base / "elsewhere", base / "doc.tmp");
    EXPECT_FALSE(replace_whole_file(base / "doc", bytes_of("new")));
    EXPECT_FALSE(fs::exists(base / "elsewhere"));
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

}  // namespace
}  // namespace kestrum::platform
