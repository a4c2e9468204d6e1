// The temporary recordings folder: where it lies, and the start-up clean-up that removes the
// recording folders older than seven days and nothing else.
#include "app/record/temp_recordings.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "../project/temp_folder.hpp"
#include "../user_folder_fixture.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kSecond = 1'000'000'000;

class TempRecordings : public test::TempFolderTest {
protected:
    // Sets the entry's last write (the entry itself, not a link's target) to `ns` since 1970.
    static void set_written(const fs::path& entry, std::int64_t ns) {
        // Last access and last write both get the same time. Whole seconds and leftover
        // nanoseconds are stored apart, so `ns` must not be negative: the remainder would be
        // negative too, which utimensat refuses.
        const timespec times[2] = {{ns / kSecond, ns % kSecond}, {ns / kSecond, ns % kSecond}};
        ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry;
    }
    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// An empty variable counts as unset, as the second and fourth cases show. HOME is cleared as well,
// so the last case has nothing left to fall back on and expects an empty result instead of a path.
TEST_F(TempRecordings, FolderFromLocalAppDataThenTempThenTheDataFolder) {
    const struct {
        std::optional<std::string> local;
        std::optional<std::string> temp;
        std::optional<std::string> data;
        std::optional<std::string> folder;
    } cases[] = {
        {"/l", "/t", "/d", "/l/kestrum/recordings-temp"},
        {"", "/t", "/d", "/t/kestrum/recordings-temp"},
        {std::nullopt, "/t", "/d", "/t/kestrum/recordings-temp"},
        {"", "", "/d", "/d/kestrum/recordings-temp"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        test::EnvOverride env;
        env.set("LOCALAPPDATA", c.local);
        env.set("TEMP", c.temp);
        env.set("XDG_DATA_HOME", c.data);
        env.set("HOME", std::nullopt);
        const auto folder = temp_recordings_folder();
        EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, c.folder)
            << c.local.value_or("(unset)");
    }
}

TEST_F(TempRecordings, OnlyFoldersOlderThanSevenDaysGo) {
    const std::int64_t now = now_ns();
    const std::int64_t week = kTempRecordingKeepSeconds * kSecond;
    fs::create_directories(root / "week" / "frames");
    fs::create_directories(root / "older");
    write(root / "older" / "recording.json", "{}");
    fs::create_directories(root / "young");
    fs::create_directories(root / "future");
    write(root / "old-file", "x");
    fs::create_symlink(root / "older", root / "old-link");
    // Times are set only after everything is created, because adding an entry to a folder renews
    // that folder's last write: recording.json would otherwise make "older" young again.
    set_written(root / "week", now - week);
    // One second past the limit is enough to be removed, while "week", exactly at the limit,
    // stays. The edge is exact because the same `now` is passed to the clean-up below.
    set_written(root / "older", now - week - kSecond);
    set_written(root / "young", now - kSecond);
    set_written(root / "future", now + week);
    set_written(root / "old-file", now - 2 * week);
    set_written(root / "old-link", now - 2 * week);
    const TempCleanup counts = clean_temp_recordings_in(root, now);
    EXPECT_EQ(counts.removed, 1u);
    // Kept are "week", "young" and "future". The file and the link stay in place but enter neither
    // count.
    EXPECT_EQ(counts.kept, 3u);
    EXPECT_FALSE(fs::exists(root / "older"));
    EXPECT_TRUE(fs::exists(root / "week" / "frames"));
    EXPECT_TRUE(fs::exists(root / "young"));
    EXPECT_TRUE(fs::exists(root / "future"));
    EXPECT_TRUE(fs::exists(root / "old-file"));
    // is_symlink looks at the link itself; exists would follow it to "older", which is gone by
    // now, and report false.
    EXPECT_TRUE(fs::is_symlink(root / "old-link"));
}

TEST_F(TempRecordings, TheThreadPrintsItsCountsOnlyWhenItFoundFolders) {
    test::EnvOverride env;
    env.set("LOCALAPPDATA", "");
    env.set("TEMP", root.string());
    const fs::path folder = root / "kestrum" / "recordings-temp";
    fs::create_directories(folder);
    write(folder / "stray.txt", "x");
    // A stray file from 1970 is far past the limit, yet as it is no folder it is neither removed
    // nor counted, so the first run prints nothing.
    set_written(folder / "stray.txt", 0);
    testing::internal::CaptureStdout();
    clean_temp_recordings_thread();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    fs::create_directories(folder / "old");
    fs::create_directories(folder / "new");
    // Eight days is 691,200 s against the 604,800 s of seven days. "new" keeps its creation time
    // and is the one kept.
    set_written(folder / "old", now_ns() - 8 * 86400 * kSecond);
    testing::internal::CaptureStdout();
    clean_temp_recordings_thread();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Temporary recordings: 1 older than 7 days removed, 1 kept (" + folder.string() + ")\n");
    EXPECT_TRUE(fs::exists(folder / "stray.txt"));
}

TEST_F(TempRecordings, AMissingFolderIsNoWork) {
    const TempCleanup counts = clean_temp_recordings_in(root / "absent", now_ns());
    EXPECT_EQ(counts.removed + counts.kept, 0u);
}

}  // namespace
}  // namespace kestrum
