/*
 * Checks the pipeline cache store against real files and a real device. The tests use fill_store
 * to load a cache for a path and register it, save_pipeline_cache to write it out, and a second
 * load whose loaded_from_data tells whether the file's bytes were accepted. The store and the
 * pipeline_cache_saving flag are globals shared by the tests, so the fixtures reset what they
 * touch. The last part compiles a compute pipeline while a cache is registered.
 */
#include "gpu/pipeline_cache_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process_id.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::gpu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Throws instead of returning an error, so a caller gets a plain Device and the test framework
// reports the exception as a failure.
Device open_device() {
    auto opened = test::open_test_device();
    if (!opened) throw std::runtime_error(opened.error().message);
    return opened->device;
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string rather than a literal.
        std::string pattern = (fs::temp_directory_path() / "kestrum-cache-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Searches subfolders too, because a save may create nested folders. Only the last suffix counts,
// so a name like cache.42.tmp matches whatever the process id is.
bool holds_temp_file(const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().extension() == ".tmp") return true;
    }
    return false;
}

class PipelineCacheStore : public test::GpuTest {
protected:
    const Device& device() const { return gpu.device; }
    // Fills the store with a fresh cache of the test's device, to be saved at `path`.
    PipelineCache fill_store(const fs::path& path) {
        // Where no usable file exists at the path, the load still gives a valid cache, just not
        // one loaded from data. The returned handle lets a test compare its bytes with what was
        // saved.
        PipelineCache cache = load_pipeline_cache(device(), path);
        set_pipeline_cache(path, device(), cache);
        return cache;
    }
    // Both globals outlast the test. A cache left behind would break the next test that expects an
    // empty store, and a flag left set would make claim_pipeline_cache_save refuse.
    void TearDown() override {
        pipeline_cache_store().set(std::nullopt);
        pipeline_cache_saving = false;
    }
};

TEST_F(PipelineCacheStore, TempNameIsUniqueToTheProcess) {
    const std::string pid = std::to_string(platform::current_process_id());
    EXPECT_EQ(pipeline_cache_temp_path("/a/b/cache.bin"), fs::path("/a/b/cache." + pid + ".tmp"));
    EXPECT_EQ(pipeline_cache_temp_path("/a/b/cache"), fs::path("/a/b/cache." + pid + ".tmp"));
    EXPECT_EQ(pipeline_cache_temp_path("/a/b/pipelines.v2.bin"), fs::path("/a/b/pipelines.v2." + pid + ".tmp"));
}

TEST_F(PipelineCacheStore, CacheOnlyForTheDeviceItWasMadeFor) {
    EXPECT_FALSE(pipeline_cache_for_device(device()).has_value());  // empty store
    TempDir dir;
    PipelineCache cache = fill_store(dir.path / "cache.bin");

    const Device same = device();  // another handle of the same device
    auto found = pipeline_cache_for_device(same);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, cache);

    // A Vulkan pipeline cache belongs to the device that created it, so the lookup must find
    // nothing here even though a cache is registered.
    const Device second = open_device();  // the two-device mode
    EXPECT_FALSE(pipeline_cache_for_device(second).has_value());
}

TEST_F(PipelineCacheStore, SaveWritesTheCacheDataThroughARename) {
    TempDir dir;
    // Neither folder exists yet, so the save has to create both before it can write.
    const fs::path path = dir.path / "nested" / "folder" / "cache.bin";
    PipelineCache cache = fill_store(path);
    pipeline_cache_saving = true;
    save_pipeline_cache();

    EXPECT_FALSE(pipeline_cache_saving);
    ASSERT_TRUE(fs::exists(path));
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, cache.data().value());
    EXPECT_FALSE(holds_temp_file(dir.path));
}

TEST_F(PipelineCacheStore, FailedRenameRemovesTheTempFileAndKeepsTheOldCache) {
    TempDir dir;
    const fs::path path = dir.path / "cache.bin";
    fs::create_directories(path);  // a folder where the file should go: the rename fails
    // A file inside the folder makes it non-empty, and its survival shows that the failed save did
    // not clear the way by deleting what was there.
    std::ofstream(path / "old") << "old cache";
    fill_store(path);
    pipeline_cache_saving = true;
    save_pipeline_cache();

    EXPECT_FALSE(pipeline_cache_saving);
    EXPECT_TRUE(fs::is_regular_file(path / "old"));
    EXPECT_FALSE(holds_temp_file(dir.path));
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The link sits at the very name the save would derive for this process. Opening that name for
// writing in the ordinary way would follow the link and overwrite the victim file.
TEST_F(PipelineCacheStore, SaveNeverWritesThroughALinkPlantedAtTheTempName) {
    TempDir dir;
    const fs::path path = dir.path / "cache.bin";
    const fs::path victim = dir.path / "victim";
    std::ofstream(victim) << "precious";
    ::chmod(victim.c_str(), 0600);
    const fs::path planted = pipeline_cache_temp_path(path);
    fs::create_symlink(victim, planted);

    PipelineCache cache = fill_store(path);
    save_pipeline_cache();

    EXPECT_EQ(file_text(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(fs::read_symlink(planted), victim);
    // symlink_status does not follow links, so this also fails if the link itself had been renamed
    // to the cache path.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    const std::string saved = file_text(path);
    const std::vector<std::uint8_t> data = cache.data().value();
    EXPECT_EQ(std::vector<std::uint8_t>(saved.begin(), saved.end()), data);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // holds_temp_file would report the planted link, which also ends in .tmp, so this loop
    // excludes it and looks for other leftovers.
    for (const auto& entry : fs::directory_iterator(dir.path)) {
        EXPECT_FALSE(entry.path() != planted && entry.path().extension() == ".tmp") << entry.path();
    }
}

TEST_F(PipelineCacheStore, LoaderTakesOnlyThisUsersRegularFile) {
    TempDir dir;
    const fs::path path = dir.path / "cache.bin";
    fill_store(path);
    save_pipeline_cache();
    // Proves first that the file is loadable, so the refusals below come from the kind of file or
    // its owner and not from its contents.
    ASSERT_TRUE(load_pipeline_cache(device(), path).loaded_from_data());

    const fs::path link = dir.path / "link.bin";
    fs::create_symlink(path, link);
    EXPECT_FALSE(load_pipeline_cache(device(), link).loaded_from_data());
    EXPECT_FALSE(load_pipeline_cache(device(), dir.path).loaded_from_data());
    // Changing the owner needs privileges; where chown fails, this check is skipped.
    if (::chown(path.c_str(), 54321, 54321) == 0) {
        EXPECT_FALSE(load_pipeline_cache(device(), path).loaded_from_data());
    }
}

TEST_F(PipelineCacheStore, SaveWithAnEmptyStoreOnlyClearsTheFlag) {
    pipeline_cache_saving = true;
    save_pipeline_cache();
    EXPECT_FALSE(pipeline_cache_saving);
}

// Times are passed in, so nothing sleeps. The interval runs from the start of the last granted
// save: 19 s is refused and exactly 20 s is granted. Refused claims must not move that start, or
// the one at 30 s would block the claim at 20 s.
TEST_F(PipelineCacheStore, SavesStartAtMostEveryTwentySecondsAndNeverOverlap) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(claim_pipeline_cache_save(t0));  // nothing to save yet
    TempDir dir;
    fill_store(dir.path / "cache.bin");

    EXPECT_TRUE(claim_pipeline_cache_save(t0));
    EXPECT_TRUE(pipeline_cache_saving);
    EXPECT_FALSE(claim_pipeline_cache_save(t0 + 30s));  // the first save still runs
    pipeline_cache_saving = false;
    EXPECT_FALSE(claim_pipeline_cache_save(t0 + 19s));
    // A refused claim must leave the flag clear, since no save follows that would reset it.
    EXPECT_FALSE(pipeline_cache_saving);
    EXPECT_TRUE(claim_pipeline_cache_save(t0 + 20s));
}

// Saves the cache of a fresh device to the file named by KESTRUM_TEST_CACHE_FILE; run by
// the test below in a process of its own.
TEST_F(PipelineCacheStore, DISABLED_SaveInThisProcess) {
    const char* path = std::getenv("KESTRUM_TEST_CACHE_FILE");
    ASSERT_NE(path, nullptr);
    fill_store(path);
    save_pipeline_cache();
}

TEST_F(PipelineCacheStore, CacheSavedByOneProcessIsLoadedByTheNext) {
    TempDir dir;
    const fs::path path = dir.path / "cache.bin";
    // The child goes straight to exec, because after a fork it has only the calling thread and
    // cannot rely on the parent's driver state. The new process image opens its own device.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);  // keep the child's test report quiet
        ::setenv("KESTRUM_TEST_CACHE_FILE", path.c_str(), 1);
        ::execl("/proc/self/exe", "kestrum_test_gpu", "--gtest_filter=PipelineCacheStore.DISABLED_SaveInThisProcess",
                "--gtest_also_run_disabled_tests", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Stops on a crash, on a failed test in the child, and on status 127, which means exec itself
    // failed.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_FALSE(holds_temp_file(dir.path));

    EXPECT_TRUE(load_pipeline_cache(device(), path).loaded_from_data());
    // The temporary stream is closed at the end of the statement, so the load below sees the new
    // text. The file is still regular and owned by this user, so only its contents can cause the
    // refusal.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a pipeline cache";
    EXPECT_FALSE(load_pipeline_cache(device(), path).loaded_from_data());
}

}  // namespace
}  // namespace kestrum::gpu

namespace kestrum::gpu {
namespace {

// The kernel is compiled but not dispatched here. What matters is its entry point name and its
// single storage binding in group 0, from which the layout is derived.
constexpr const char* doubling_kernel = R"(
@group(0) @binding(0) var<storage, read_write> values: array<u32>;

@compute @workgroup_size(64)
fn double_values(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x < arrayLength(&values)) {
        values[id.x] = values[id.x] * 2u;
    }
}
)";

class CachedComputePipeline : public test::GpuTest {
protected:
    void TearDown() override { pipeline_cache_store().set(std::nullopt); }
};

TEST_F(CachedComputePipeline, LabelledByEntryPointWithTheDerivedLayout) {
    const Device& device = gpu.device;
    ShaderModule module = device.create_shader_module({"doubling", doubling_kernel});
    ASSERT_TRUE(module.valid()) << module.compilation_error().value_or("");

    PipelineCache cache = device.create_pipeline_cache({"test cache", {}});
    // The path need not exist, because this test does not save; registering the cache for this
    // device is enough.
    set_pipeline_cache("/nonexistent/cache.bin", device, cache);
    device.push_error_scope(ErrorFilter::Validation);
    ComputePipeline cached = create_compute_pipeline_cached(device, module, "double_values");
    const auto error = device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
    EXPECT_TRUE(cached.valid());
    EXPECT_EQ(cached.label(), "double_values");
    EXPECT_TRUE(cached.get_bind_group_layout(0));  // derived layout of group 0
}

}  // namespace
}  // namespace kestrum::gpu
