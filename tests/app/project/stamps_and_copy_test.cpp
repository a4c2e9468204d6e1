// Local time stamps for names and the copy of a folder tree.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/project/stamps_and_copy.hpp"
#include "temp_folder.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// The cast is needed because the tick length of system_clock differs between platforms, and whole
// seconds must be turned into it.
system_clock::time_point utc(std::int64_t seconds) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(seconds)));
}

TEST(LocalTimeStamp, UtcPlusTheOffsetFlooredToDays) {
    struct Case {
        std::int64_t utc_seconds;
        std::int64_t offset_minutes;
        const char* expected;
    };
    // The offset is added after times before 1970 are raised to zero: -5000 with offset -1 gives 0
    // - 60 = -60 seconds, hence 23:59:00 on the day before. Division that rounds towards zero
    // would put -60 on day 0 with a negative time of day; flooring gives day -1 and 86340 seconds.
    const Case cases[] = {
        {1709626022, 60, "2024-03-05_09-07-02"},    // 08:07:02 UTC, one hour east
        {1800, -60, "1969-12-31_23-30-00"},         // 00:30 UTC, one hour west
        {-5000, 0, "1970-01-01_00-00-00"},          // a clock before 1970 counts as 1970
        {-5000, -1, "1969-12-31_23-59-00"},
        {951868799, 0, "2000-02-29_23-59-59"},
        {4107542399, 0, "2100-02-28_23-59-59"},  // 2100 is no leap year
    };
    for (const Case& c : cases) {
        EXPECT_EQ(local_time_stamp_at(utc(c.utc_seconds), c.offset_minutes), c.expected) << c.utc_seconds;
    }
    // Fractions of a second are dropped, not rounded up to the next second.
    EXPECT_EQ(local_time_stamp_at(utc(1709626022) + std::chrono::milliseconds(900), 60), "2024-03-05_09-07-02");
    // The current time can't be predicted, so only the length is checked: 10 for the date, 1 for
    // the underscore, 8 for the time.
    EXPECT_EQ(local_time_stamp().size(), 19u);
}

class FolderCopy : public test::TempFolderTest {};

TEST_F(FolderCopy, EmptyFolderGivesAnEmptyTarget) {
    fs::create_directories(root / "source");
    // Neither "a" nor "b" exists yet, so the copy has to create the parents as well.
    ASSERT_TRUE(copy_folder_recursive(root / "source", root / "a" / "b" / "target"));
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "target"));
    EXPECT_TRUE(fs::is_empty(root / "a" / "b" / "target"));
}

TEST_F(FolderCopy, MergesIntoAnExistingTarget) {
    write(root / "source" / "recording.json", "new json");
    write(root / "source" / "frames" / "f_0.bin", "frame 0");
    write(root / "source" / "frames" / "deeper" / "f_1.bin", "frame 1");
    // The one file present on both sides; its old content must be replaced, while files found only
    // in the target stay.
    write(root / "target" / "recording.json", "old json");
    write(root / "target" / "frames" / "kept.bin", "kept");
    write(root / "target" / "other.txt", "other");
    ASSERT_TRUE(copy_folder_recursive(root / "source", root / "target"));
    EXPECT_EQ(read(root / "target" / "recording.json"), "new json");
    EXPECT_EQ(read(root / "target" / "frames" / "f_0.bin"), "frame 0");
    EXPECT_EQ(read(root / "target" / "frames" / "deeper" / "f_1.bin"), "frame 1");
    EXPECT_EQ(read(root / "target" / "frames" / "kept.bin"), "kept");
    EXPECT_EQ(read(root / "target" / "other.txt"), "other");
    EXPECT_EQ(read(root / "source" / "recording.json"), "new json");
}

TEST_F(FolderCopy, LinksAreCopiedAsFiles) {
    write(root / "outside" / "data.bin", "linked data");
    write(root / "source" / "plain.txt", "plain");
    // The link leads outside the source tree, so its data can only arrive by following it.
    fs::create_symlink(root / "outside" / "data.bin", root / "source" / "link.bin");
    ASSERT_TRUE(copy_folder_recursive(root / "source", root / "target"));
    // Needed beside the content check, because read() follows links and would see the same bytes
    // through a copied link.
    EXPECT_FALSE(fs::is_symlink(root / "target" / "link.bin"));
    EXPECT_EQ(read(root / "target" / "link.bin"), "linked data");
}

TEST_F(FolderCopy, DanglingLinkStopsTheCopyAndKeepsWhatWasCopied) {
    write(root / "source" / "a.txt", "a");
    write(root / "source" / "b.txt", "b");
    // Creating a link succeeds even though its target does not exist; only following it fails.
    fs::create_symlink(root / "nowhere", root / "source" / "broken");
    const auto result = copy_folder_recursive(root / "source", root / "target");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("No such file"), std::string::npos) << result.error();
    // The listing order decides how much came before the link; what did is complete.
    ASSERT_TRUE(fs::is_directory(root / "target"));
    // Zero, one or both text files may be here. An empty file left behind for "broken" would fail
    // too, as it reads as "" while the source link reads as "(missing)".
    for (const auto& entry : fs::directory_iterator(root / "target")) {
        EXPECT_EQ(read(entry.path()), read(root / "source" / entry.path().filename())) << entry.path();
    }
}

TEST_F(FolderCopy, MissingSourceFails) {
    EXPECT_FALSE(copy_folder_recursive(root / "missing", root / "target"));
}

}  // namespace
}  // namespace kestrum
