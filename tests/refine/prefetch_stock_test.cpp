/*
 * Checks the process-wide stock of entries prepared ahead of use: storing, taking by key, spilling
 * to private files, and clearing up. An entry is found again only if its fingerprint, level keys
 * and cosine key match, and taking it removes both the entry and its file. The stock sits behind a
 * lock and outlives a single test, so the fixture empties it before and after and points
 * XDG_RUNTIME_DIR at a temporary folder. The plain tests at the end cover waiting for a build in
 * progress, the text for differing level keys and the closed-mesh check.
 */
#include "refine/ahead/prefetch_stock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process_id.hpp"
#include "support/scoped_env.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty stock and a runtime folder of its own. Tests that want entries on disk
// set KESTRUM_PREFETCH_STORE_GB to 0 themselves.
class PrefetchStockTest : public testing::Test {
protected:
    void SetUp() override {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over
        // the X characters.
        char pattern[] = "/tmp/kestrum-stock-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        // The variable must point at the new folder before anything is stored, or files would land
        // in the real runtime folder.
        runtime_.emplace("XDG_RUNTIME_DIR", base_.string());
        clear_stock();
    }
    void TearDown() override {
        // The stock is emptied while its folder still exists; after that the folder can go, with
        // whatever a failed test left in it.
        clear_stock();
        fs::remove_all(base_);
    }

    static void clear_stock() {
        auto guard = lock_prefetch_stock();
        // The contents are touched only if the lock is not poisoned, so a damaged stock does not
        // bring down the set-up of later tests.
        if (!guard.poisoned()) guard.value().clear();
    }

    fs::path process_folder() const {
        return base_ / "kestrum-anim-cache" / std::to_string(platform::current_process_id());
    }

    std::size_t files_on_disk() const {
        std::error_code ec;
        std::size_t n = 0;
        // The error_code form turns a missing folder into an empty listing, so 0 means that there
        // are no files or that there is no folder.
        for ([[maybe_unused]] const auto& item : fs::directory_iterator(process_folder(), ec)) ++n;
        return n;
    }

    fs::path base_;
    // Optional because the folder name is known only once SetUp has run.
    std::optional<ScopedEnv> runtime_;
    // Only a test's explicit store limit moves entries to disk.
    ScopedEnv count_{"KESTRUM_PREFETCH", "0"};
    PrefetchFloorAt2Gb floor_;
};

// Only nx varies, so two keys made here differ exactly when their nx differs.
LevelKey level_key(std::uint32_t nx) {
    LevelKey key;
    key.nx = nx;
    key.ny = 4;
    key.nz = 5;
    key.resolution = 10.0;
    return key;
}

// An entry with a full payload. The counts 7, 8 and 9 are all different, so a reader that mixed up
// the fields would be caught, and the second band is empty to test a run of length zero. Without
// bands the pointer stays null, which is not the same as an empty list.
StockEntry entry_with_lists(std::uint64_t fingerprint, bool with_bands = true) {
    StockEntry entry;
    entry.level_keys = {level_key(3), level_key(6)};
    entry.fingerprint = fingerprint;
    entry.cosine_key = 0x3fe0000000000000ull;
    entry.animation_key = animation_entries_key({});
    LevelLattice lattice;
    lattice.mask = {1, 2, 3};
    lattice.links = {0x04030201u, 0xfffefdfcu};
    lattice.boundary_count = 7;
    lattice.solid_count = 8;
    lattice.missed_link_count = 9;
    lattice.fill_mode = 2;
    entry.lattices = std::make_shared<std::vector<LevelLattice>>(std::vector<LevelLattice>{lattice});
    entry.normals = std::make_shared<std::vector<LevelNormals>>(std::vector<LevelNormals>{{{10, 11}, 2}});
    if (with_bands) {
        entry.bands = std::make_shared<std::vector<std::vector<std::uint8_t>>>(
            std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {}});
    }
    entry.flag = 5;
    return entry;
}

// An entry with no lists attached; its flag serves as a label to tell otherwise equal entries
// apart.
StockEntry keys_only_entry(std::uint64_t fingerprint, std::uint64_t animation_key = 0, std::uint8_t flag = 0) {
    StockEntry entry;
    entry.level_keys = {level_key(3)};
    entry.fingerprint = fingerprint;
    entry.animation_key = animation_key;
    entry.flag = flag;
    return entry;
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the expected file contents. Values are copied in the byte order of the machine, so the
// result is little-endian only where the machine is.
struct Bytes {
    std::vector<std::uint8_t> data;
    void u64(std::uint64_t v) { append(&v, 8); }
    void u32(std::uint32_t v) { append(&v, 4); }
    void append(const void* p, std::size_t n) {
        auto b = static_cast<const std::uint8_t*>(p);
        data.insert(data.end(), b, b + n);
    }
};

TEST(AnimationEntriesKey, EmptyListIsTheOffsetBasisAndEveryWordIsFolded) {
    EXPECT_EQ(animation_entries_key({}), 0xcbf29ce484222325ull);
    const std::vector<AnimationEntry> entries{{2, 9}};
    std::uint64_t h = 0xcbf29ce484222325ull;
    // One step per 64-bit value: XOR, then multiply. Because the multiplication comes between the
    // two values, {2, 9} and {9, 2} give different keys.
    h = (h ^ 2) * 0x100000001b3ull;
    h = (h ^ 9) * 0x100000001b3ull;
    EXPECT_EQ(animation_entries_key(entries), h);
    const std::vector<AnimationEntry> swapped{{9, 2}};
    EXPECT_NE(animation_entries_key(swapped), h);
}

TEST_F(PrefetchStockTest, A257thEntryEvictsTheOldestAndItsFile) {
    ScopedEnv limit("KESTRUM_PREFETCH_STORE_GB", "0");
    // Stores fingerprints 0 to 256, which is 257 entries, one more than the stock holds, so 0 as
    // the oldest has to go.
    for (std::uint64_t fp = 0; fp <= 256; ++fp) prefetch_store(entry_with_lists(fp));
    EXPECT_EQ(prefetch_stock_len(), 256u);
    EXPECT_FALSE(prefetch_stock_contains(0));
    EXPECT_TRUE(prefetch_stock_contains(1));
    EXPECT_TRUE(prefetch_stock_contains(256));
    // 257 files were written and 256 remain, so the file of the evicted entry was deleted along
    // with it.
    EXPECT_EQ(files_on_disk(), 256u);
    EXPECT_FALSE(fs::exists(process_folder() / "0000000000000000-0.bin"));
}

TEST_F(PrefetchStockTest, AnEntryOfAnotherAnimationEmptiesTheStockAndDeletesItsFiles) {
    {
        // The zero limit lasts only for this block: entry 1 goes to disk, and the limit is lifted
        // before entry 2 is stored.
        ScopedEnv limit("KESTRUM_PREFETCH_STORE_GB", "0");
        prefetch_store(entry_with_lists(1));
    }
    // Carries the same animation key as entry 1, so both stay. The key 42 below belongs to another
    // animation, and storing it clears out both and the file.
    prefetch_store(keys_only_entry(2, animation_entries_key({})));
    ASSERT_EQ(files_on_disk(), 1u);
    prefetch_store(keys_only_entry(3, 42));
    EXPECT_EQ(prefetch_stock_len(), 1u);
    EXPECT_TRUE(prefetch_stock_contains(3));
    EXPECT_EQ(files_on_disk(), 0u);
}

TEST_F(PrefetchStockTest, WithAZeroLimitEntriesGoToPrivateFilesAndComeBackIdentical) {
    ScopedEnv limit("KESTRUM_PREFETCH_STORE_GB", "0");
    const StockEntry original = entry_with_lists(0xabc);
    prefetch_store(original);
    {
        // The guard lives only in this block, so the lock is released before prefetch_take is
        // called further down.
        auto guard = lock_prefetch_stock();
        ASSERT_EQ(guard.value().size(), 1u);
        const StockEntry& stored = guard.value()[0];
        ASSERT_TRUE(stored.file.has_value());
        EXPECT_EQ(stored.file->parent_path(), process_folder());
        // The name starts with the fingerprint as 16 hex digits, padded with zeros, then a dash.
        EXPECT_EQ(stored.file->filename().string().substr(0, 17), "0000000000000abc-");
        EXPECT_EQ(stored.file->extension(), ".bin");
        // Once the data is on disk the lists in memory are empty but their pointers are still set,
        // so they can be read without a null check.
        EXPECT_TRUE(stored.lattices->empty());
        EXPECT_TRUE(stored.normals->empty());
    }
    struct stat st {};
    // lstat does not follow links, so a link in place of the folder would not pass for it. The
    // mask keeps only the permission bits.
    ASSERT_EQ(::lstat(process_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(process_folder().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto taken = prefetch_take(0xabc, original.level_keys, original.cosine_key);
    ASSERT_TRUE(taken.has_value());
    // The data is back in memory and the file is gone, so the returned entry must no longer name
    // one.
    EXPECT_FALSE(taken->file.has_value());
    ASSERT_EQ(taken->lattices->size(), 1u);
    const LevelLattice& lattice = (*taken->lattices)[0];
    const LevelLattice& expected = (*original.lattices)[0];
    EXPECT_EQ(lattice.mask, expected.mask);
    EXPECT_EQ(lattice.links, expected.links);
    EXPECT_EQ(lattice.boundary_count, 7u);
    EXPECT_EQ(lattice.solid_count, 8u);
    EXPECT_EQ(lattice.missed_link_count, 9u);
    EXPECT_EQ(lattice.fill_mode, 2);
    ASSERT_EQ(taken->normals->size(), 1u);
    EXPECT_EQ((*taken->normals)[0].values, (std::vector<std::uint32_t>{10, 11}));
    EXPECT_EQ((*taken->normals)[0].stride, 2u);
    ASSERT_NE(taken->bands, nullptr);
    EXPECT_EQ(*taken->bands, *original.bands);
    EXPECT_EQ(taken->flag, 5);
    EXPECT_EQ(files_on_disk(), 0u);
    EXPECT_EQ(prefetch_stock_len(), 0u);
}

// Writes a record directly and compares it byte for byte. The level count comes first, then per
// level the mask and links, each with its length in front, and three counts; after that the
// normals and the bands. fill_mode and flag are not in the record, so they have to stay with the
// entry in memory, from where the round trip above gets them back.
TEST_F(PrefetchStockTest, FileRecordIsCountedRunsOfLittleEndianWords) {
    for (bool with_bands : {false, true}) {
        StockEntry entry = entry_with_lists(7, with_bands);
        // Replaces the bands with an empty list, so the loop compares "no bands" with "zero
        // bands".
        if (with_bands) entry.bands = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
        const fs::path path = base_ / (with_bands ? "empty-bands.bin" : "no-bands.bin");
        ASSERT_TRUE(write_stock_file(path, entry).has_value());
        Bytes expected;
        expected.u64(1);
        expected.u64(3);
        for (std::uint32_t w : {1u, 2u, 3u}) expected.u32(w);
        expected.u64(2);
        expected.u32(0x04030201u);
        expected.u32(0xfffefdfcu);
        expected.u64(7);
        expected.u64(8);
        expected.u64(9);
        expected.u64(1);
        expected.u64(2);
        expected.u32(10);
        expected.u32(11);
        expected.u64(2);
        // The last word tells the two cases apart: 0 for an empty list, all bits set for no list.
        // Reading the latter as a length would ask for an impossible amount of data.
        expected.u64(with_bands ? 0 : ~std::uint64_t{0});
        EXPECT_EQ(file_bytes(path), expected.data) << with_bands;
    }
}

TEST_F(PrefetchStockTest, DamagedFilesAreCleanReadFailuresAndTheirPositionsAreDropped) {
    ScopedEnv limit("KESTRUM_PREFETCH_STORE_GB", "0");
    struct Damage {
        const char* name;
        void (*apply)(const fs::path&);
    };
    // A cut at 50 bytes falls inside the first count after the links, which starts at byte 44. The
    // two large numbers overwrite the level count at byte 0 and the mask length at byte 8; a
    // reader that reserved memory for them before looking at the file size could not survive it.
    const Damage damages[] = {
        {"truncated", [](const fs::path& p) { fs::resize_file(p, 50); }},
        {"empty", [](const fs::path& p) { fs::resize_file(p, 0); }},
        {"huge mask count",
         [](const fs::path& p) {
             // Opened for reading and writing because output alone would empty the file, and then
             // only the empty case would be tested again.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(8);
             const std::uint64_t huge = 1ull << 60;
             f.write(reinterpret_cast<const char*>(&huge), 8);
         }},
        {"huge level count",
         [](const fs::path& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             const std::uint64_t huge = ~std::uint64_t{0} / 2;
             f.write(reinterpret_cast<const char*>(&huge), 8);
         }},
    };
    for (const auto& damage : damages) {
        const StockEntry original = entry_with_lists(0x77);
        prefetch_store(original);
        fs::path file;
        {
            auto guard = lock_prefetch_stock();
            ASSERT_EQ(guard.value().size(), 1u);
            file = *guard.value()[0].file;
        }
        damage.apply(file);
        // The failed take still uses up the entry and deletes its file, so the bad data is not
        // tried again and the next pass can reuse the same fingerprint.
        EXPECT_FALSE(prefetch_take(0x77, original.level_keys, original.cosine_key).has_value()) << damage.name;
        EXPECT_EQ(prefetch_stock_len(), 0u) << damage.name;
        EXPECT_FALSE(fs::exists(file)) << damage.name;
    }
}

TEST_F(PrefetchStockTest, ACallerHoldingTheLockPutsThroughTheLockedStock) {
    {
        auto guard = lock_prefetch_stock();
        ASSERT_FALSE(guard.poisoned());
        // This form works on the stock the caller has already locked, so a check and a store can
        // be done under one lock.
        prefetch_store(guard.value(), keys_only_entry(11));
        EXPECT_EQ(guard.value().size(), 1u);
    }
    EXPECT_TRUE(prefetch_stock_contains(11));
}

TEST_F(PrefetchStockTest, ATakeNeedsEveryKeyAndTakesTheOlderOfTwoMatches) {
    prefetch_store(keys_only_entry(9, 0, 1));
    // Equal to the first entry in all keys; only the flag differs, which shows below that the
    // older one is handed out first.
    prefetch_store(keys_only_entry(9, 0, 2));
    std::vector<LevelKey> other{level_key(4)};
    // Three near misses: another level key, no level keys at all, and another cosine key. None of
    // them may remove anything, so two entries must remain.
    EXPECT_FALSE(prefetch_take(9, other, 0).has_value());
    EXPECT_FALSE(prefetch_take(9, {}, 0).has_value());
    const std::vector<LevelKey> keys{level_key(3)};
    EXPECT_FALSE(prefetch_take(9, keys, 1).has_value());
    EXPECT_EQ(prefetch_stock_len(), 2u);
    auto first = prefetch_take(9, keys, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->flag, 1);
    auto second = prefetch_take(9, keys, 0);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->flag, 2);
}

// The shared folder is planted in a form the stock must not use: open to others, a link, or owned
// by someone else. Storing must still work, but in a new private folder beside it.
TEST_F(PrefetchStockTest, ASharedFolderThatIsNotOursGivesWayToAFreshPrivateOne) {
    ScopedEnv limit("KESTRUM_PREFETCH_STORE_GB", "0");
    const fs::path root = base_ / "kestrum-anim-cache";
    const fs::path elsewhere = base_ / "elsewhere";
    struct Case {
        const char* name;
        std::function<bool()> plant;  // false: cannot be set up here
    };
    // The first case calls chmod after mkdir because the process umask can strip bits from the
    // mode given to mkdir. The last needs the right to change owners and reports false without it.
    const Case cases[] = {
        {"folder open to others",
         [&] { return ::mkdir(root.c_str(), 0777) == 0 && ::chmod(root.c_str(), 0777) == 0; }},
        {"link to a folder",
         [&] {
             // The target is private and belongs to this user, so being reached through a link is
             // the only thing wrong with it.
             fs::create_directory(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, root);
             return true;
         }},
        {"another user's folder",
         [&] { return ::mkdir(root.c_str(), 0700) == 0 && ::chown(root.c_str(), 54321, 54321) == 0; }},
    };
    for (const Case& c : cases) {
        if (!c.plant()) {
            std::printf("%s: cannot be set up here, left out\n", c.name);
            // A plant that fails halfway may already have made the folder, which would get in the
            // way of the next case.
            fs::remove_all(root);
            continue;
        }
        const StockEntry original = entry_with_lists(0x51);
        prefetch_store(original);
        ASSERT_EQ(prefetch_stock_len(), 1u) << c.name;
        const auto folder = prefetch_stock_folder();
        ASSERT_TRUE(folder.has_value()) << c.name;
        EXPECT_EQ(folder->parent_path(), base_) << c.name;
        // rfind with position 0 tests for a prefix; what follows the prefix is not fixed.
        EXPECT_EQ(folder->filename().string().rfind("kestrum-anim-cache-", 0), 0u) << c.name;
        struct stat st {};
        ASSERT_EQ(::lstat(folder->c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
        {
            auto guard = lock_prefetch_stock();
            ASSERT_TRUE(guard.value()[0].file.has_value()) << c.name;
            EXPECT_EQ(guard.value()[0].file->parent_path(), *folder) << c.name;
        }
        // Nothing may have been written into the planted folder or, for the link, into the folder
        // behind it.
        EXPECT_TRUE(fs::is_empty(fs::is_symlink(root) ? elsewhere : root)) << c.name;

        auto taken = prefetch_take(0x51, original.level_keys, original.cosine_key);
        ASSERT_TRUE(taken.has_value()) << c.name;
        EXPECT_EQ((*taken->lattices)[0].mask, (*original.lattices)[0].mask) << c.name;

        // The take above emptied the stock, so an entry is stored again to give the shutdown a
        // file and a folder to remove.
        prefetch_store(original);
        shut_down_prefetch_stock();
        EXPECT_FALSE(fs::exists(*folder)) << c.name;
        EXPECT_EQ(prefetch_stock_len(), 0u) << c.name;
        // For the link this removes the link and not its target, so the target is removed
        // separately.
        fs::remove_all(root);
        fs::remove_all(elsewhere);
    }
}

TEST_F(PrefetchStockTest, AMissingBaseFolderIsCreatedForThisUserOnly) {
    ScopedEnv limit("KESTRUM_PREFETCH_STORE_GB", "0");
    const fs::path missing = base_ / "run" / "user";
    // Overrides the fixture's setting with a path whose last two folders do not exist yet.
    ScopedEnv runtime("XDG_RUNTIME_DIR", missing.string());
    prefetch_store(entry_with_lists(2));
    ASSERT_EQ(prefetch_stock_len(), 1u);
    EXPECT_EQ(prefetch_stock_folder(),
              missing / "kestrum-anim-cache" / std::to_string(platform::current_process_id()));
    // Both new folders are checked, since private permissions on the last one alone would leave
    // its parent open.
    for (const fs::path& made : {base_ / "run", missing}) {
        struct stat st {};
        ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
}

// Shutting down deletes the files and this process's folder but keeps the one above it.
TEST_F(PrefetchStockTest, ShutDownLeavesNoFileOfThisProcess) {
    ScopedEnv limit("KESTRUM_PREFETCH_STORE_GB", "0");
    for (std::uint64_t fp = 1; fp <= 3; ++fp) prefetch_store(entry_with_lists(fp));
    ASSERT_EQ(files_on_disk(), 3u);
    shut_down_prefetch_stock();
    EXPECT_EQ(prefetch_stock_len(), 0u);
    EXPECT_FALSE(fs::exists(process_folder()));
    EXPECT_TRUE(fs::exists(process_folder().parent_path()));  // shared with other processes of this user
}

// Plants folders that differ in age, name, owner and whether their process runs, then checks which
// ones a single clean-up removes.
TEST_F(PrefetchStockTest, CleanUpRemovesOnlyThisUsersStaleFoldersOfEndedProcesses) {
    const fs::path root = base_ / "cache";
    const fs::path outside = base_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.bin") << "x";
    const std::string own = std::to_string(platform::current_process_id());
    for (const char* name : {"999999999", "999999998", "1", "junk", "12345678"}) {
        fs::create_directories(root / name);
        std::ofstream(root / name / "a.bin") << "x";
    }
    // Fresh and not aged below, yet expected to be gone afterwards: the age rule does not protect
    // the folder of the calling process.
    fs::create_directories(root / own);
    fs::create_directory_symlink(outside, root / "link");
    // Changing the owner needs privileges. Without them the folder still belongs to this user, so
    // the check on it is skipped.
    const bool can_chown = ::chown((root / "12345678").c_str(), 54321, 54321) == 0;
    const auto age = [&](const char* name, double seconds) {
        timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= static_cast<time_t>(seconds);
        times[1] = times[0];
        // Without the no-follow flag the age would be set on the folder behind the link, and the
        // link itself would stay new.
        ASSERT_EQ(::utimensat(AT_FDCWD, (root / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    // The ages are set last because creating a file in a folder renews its modification time.
    // 43202 s is just over twelve hours and 43100 s just under, which places the limit between
    // them.
    for (const char* old : {"999999999", "1", "junk", "link", "12345678"}) age(old, 43202);
    age("999999998", 43100);

    clean_prefetch_cache(root);
    EXPECT_FALSE(fs::exists(root / own));
    EXPECT_FALSE(fs::exists(root / "999999999"));
    EXPECT_FALSE(fs::exists(root / "junk"));
    EXPECT_FALSE(fs::is_symlink(root / "link"));
    EXPECT_TRUE(fs::exists(outside / "keep.bin"));  // the link was removed, not followed
    EXPECT_TRUE(fs::exists(root / "999999998" / "a.bin"));
    EXPECT_TRUE(fs::exists(root / "1" / "a.bin"));         // its process still runs
    if (can_chown) {
        EXPECT_TRUE(fs::exists(root / "12345678" / "a.bin"));  // another user's
    }
}

TEST(BuildAheadInFlight, WaitReturnsFalseAtOnceWhenNothingIsInFlight) {
    EXPECT_FALSE(wait_for_build_ahead(0x5151));
}

TEST(BuildAheadInFlight, WaitEndsWhenTheBuildEndsOrTheLimitPasses) {
    // Marked before the thread starts, so the wait cannot run first and find nothing in flight.
    begin_build_ahead(0x6161);
    std::thread ender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        end_build_ahead(0x6161);
    });
    // True means there was a build to wait for. Once it has ended, the same call reports false.
    EXPECT_TRUE(wait_for_build_ahead(0x6161));
    ender.join();
    EXPECT_FALSE(wait_for_build_ahead(0x6161));

    begin_build_ahead(0x7171);
    const auto start = std::chrono::steady_clock::now();
    // Returns true although the build has not ended: the result says that one was in flight, not
    // that it finished, so a caller has to look in the stock.
    EXPECT_TRUE(wait_for_build_ahead_at_most(0x7171, std::chrono::milliseconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    // Takes the mark out of the shared record so that it does not outlive the test.
    end_build_ahead(0x7171);
}

TEST(LevelKeyDifferences, NamesWhatDiffersPerLevel) {
    const std::vector<LevelKey> a{level_key(3), level_key(6), level_key(7)};
    std::vector<LevelKey> b = a;
    EXPECT_EQ(describe_level_key_differences(a, b), "");
    // Level 1 differs in grid and origin, level 2 in child box and wheels. Levels count from 0 in
    // the text, and level 0 is left out because it is equal.
    b[1].nx = 9;
    b[1].origin[2] = 0.5;
    b[2].has_child_box = 1;
    b[2].wheels.push_back(WheelPlinth{1.0, 0.0, 0.0, 0.3, 0.1});
    EXPECT_EQ(describe_level_key_differences(a, b),
              "L1 grid false placement false skip true plinths true; "
              "L2 grid true placement true skip false plinths false");
    // Only levels present on both sides are compared, and the single shared one is equal, so the
    // text is empty despite the different lengths.
    EXPECT_EQ(describe_level_key_differences(a, std::span(b).first(1)), "");
}

TEST(ReasonSuffix, PrefixesAColon) { EXPECT_EQ(reason_suffix("grid"), ": grid"); }

// In a tetrahedron each of the six edges borders two faces; around the missing side of a box the
// edges border only one.
TEST(MeshIsClosed, ClosedTetrahedronAndOpenBox) {
    EXPECT_EQ(mesh_is_closed(test::mesh_of(test::tetrahedron_triangles())), true);
    EXPECT_EQ(mesh_is_closed(test::mesh_of(test::open_box_triangles({0, 0, 0}, {1, 1, 1}))), false);
}

}  // namespace
}  // namespace kestrum
