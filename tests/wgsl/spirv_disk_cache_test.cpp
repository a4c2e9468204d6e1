// The SPIR-V disk cache serves only files whose whole key matches and whose contents are
// intact; anything else is a miss.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "wgsl/spirv/spirv_disk_cache.hpp"

namespace kestrum::wgsl {
namespace {

class SpirvDiskCache : public testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("kestrum-spirv-test-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void write(const std::filesystem::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }

    std::filesystem::path dir;
    const std::string glsl = "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n";
    const std::vector<uint32_t> words = {0x07230203, 0x00010300, 0, 12, 0, 0x00020011, 1};
};

TEST_F(SpirvDiskCache, StoredSpirvComesBackForTheSameGlslAndStageOnly) {
    EXPECT_FALSE(load_disk_spirv(dir, glsl, Stage::Compute).has_value());
    store_disk_spirv(dir, glsl, Stage::Compute, words);
    EXPECT_EQ(load_disk_spirv(dir, glsl, Stage::Compute), words);
    EXPECT_FALSE(load_disk_spirv(dir, glsl + " ", Stage::Compute).has_value());
    EXPECT_FALSE(load_disk_spirv(dir, glsl, Stage::Fragment).has_value());
    // Only the finished file is left: the temporary one was renamed.
    size_t files = 0;
    for (auto& f : std::filesystem::directory_iterator(dir)) {
        ++files;
        EXPECT_EQ(f.path().extension(), ".spv");
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(SpirvDiskCache, DamagedOrForeignFilesAreMisses) {
    store_disk_spirv(dir, glsl, Stage::Compute, words);
    const auto path = disk_spirv_path(dir, glsl, Stage::Compute);
    const std::string good = read(path);
    ASSERT_FALSE(good.empty());

    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string flipped = good;
    flipped[flipped.size() - 12] ^= 0x40;  // inside the SPIR-V words
    std::string glsl_changed = good;
    glsl_changed[good.find("void main")] = 'V';
    const std::string other_glsl = glsl + "// another shader\n";
    store_disk_spirv(dir, other_glsl, Stage::Compute, words);
    const Case cases[] = {
        {"a flipped bit", flipped},
        {"a different key inside", glsl_changed},
        {"cut short", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"another shader's file", read(disk_spirv_path(dir, other_glsl, Stage::Compute))},
        {"not a cache file", std::string(good.size(), 'x')},
    };
    for (const auto& c : cases) {
        write(path, c.bytes);
        EXPECT_FALSE(load_disk_spirv(dir, glsl, Stage::Compute).has_value()) << c.name;
    }
    write(path, good);
    EXPECT_EQ(load_disk_spirv(dir, glsl, Stage::Compute), words);
}

// The first store makes the missing folders, closed to other users: the files hold code the
// GPU runs.
TEST_F(SpirvDiskCache, TheFirstStoreMakesItsFoldersOwnerOnly) {
    const auto nested = dir / "pipeline-cache" / "spirv";
    store_disk_spirv(nested, glsl, Stage::Compute, words);
    EXPECT_EQ(load_disk_spirv(nested, glsl, Stage::Compute), words);
    for (const auto& folder : {dir, dir / "pipeline-cache", nested}) {
        const auto perms = std::filesystem::status(folder).permissions();
        EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all) << folder;
    }
}

TEST_F(SpirvDiskCache, AnUnwritableFolderIsOnlyAMiss) {
    std::filesystem::create_directories(dir);
    write(dir / "file", "x");
    const auto blocked = dir / "file" / "sub";  // a folder below a file cannot be made
    store_disk_spirv(blocked, glsl, Stage::Compute, words);
    EXPECT_FALSE(load_disk_spirv(blocked, glsl, Stage::Compute).has_value());
}

// Whatever stands at an entry's name that is not a regular file within the bound is a miss
// at once: never a wait on a FIFO, a read of a device or a read of gigabytes.
TEST_F(SpirvDiskCache, AnEntryThatIsNoSmallRegularFileIsAMissAtOnce) {
    std::filesystem::create_directories(dir);
    const auto path = disk_spirv_path(dir, glsl, Stage::Compute);
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a folder", [&] { std::filesystem::create_directory(path); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); }},
        {"a 5 GB sparse file", [&] {
             write(path, "");
             std::filesystem::resize_file(path, 5ull << 30);
         }},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(path);
        c.plant();
        EXPECT_FALSE(load_disk_spirv(dir, glsl, Stage::Compute).has_value()) << c.name;
    }
    std::filesystem::remove_all(path);
}

}  // namespace
}  // namespace kestrum::wgsl
