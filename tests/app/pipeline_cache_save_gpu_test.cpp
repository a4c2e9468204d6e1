// The pipeline-cache save after a batch: at once and at most every 20 s with
// KESTRUM_CACHE_SYNC, else once per process on the state's own thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "app/sim/solver_events.hpp"
#include "gpu/pipeline_cache_store.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

class PipelineCacheSave : public test::GpuTest {
protected:
    void SetUp() override {
        test::GpuTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        folder_ = fs::temp_directory_path() / ("kestrum-cache-save-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        file_ = folder_ / "cache.bin";
        gpu::set_pipeline_cache(file_, gpu.device, gpu::load_pipeline_cache(gpu.device, file_));
    }
    void TearDown() override {
        ::unsetenv("KESTRUM_CACHE_SYNC");
        gpu::pipeline_cache_store().set(std::nullopt);
        fs::remove_all(folder_);
    }
    fs::path folder_;
    fs::path file_;
};

TEST_F(PipelineCacheSave, SynchronousSavesWaitTwentySecondsBetweenThemselves) {
    ::setenv("KESTRUM_CACHE_SYNC", "", 1);
    AppState state;
    save_pipeline_cache_after_batch(state);
    EXPECT_TRUE(fs::exists(file_));
    EXPECT_FALSE(state.pipeline_cache_saver.joinable());
    fs::remove(file_);
    save_pipeline_cache_after_batch(state);
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(PipelineCacheSave, TheBackgroundSaveRunsOncePerProcessOnTheStatesThread) {
    AppState state;
    save_pipeline_cache_after_batch(state);
    ASSERT_TRUE(state.pipeline_cache_saver.joinable());
    state.pipeline_cache_saver.join();
    EXPECT_TRUE(fs::exists(file_));
    fs::remove(file_);
    // Past the 20 s the store would allow another save; the background one is done for good.
    gpu::pipeline_cache_store().with([](std::optional<gpu::PipelineCacheRecord>& record) { record->last_save.reset(); });
    save_pipeline_cache_after_batch(state);
    EXPECT_FALSE(state.pipeline_cache_saver.joinable());
    EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
}  // namespace kestrum
