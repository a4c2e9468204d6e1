// The window set-up's rules that need no window: icons, device mode, requested features
// and limits, backend order, memory budgets and the pipeline-cache line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "app/fresh_gpu_memory_figures.hpp"
#include "app/shell/backend_choice.hpp"
#include "app/shell/vram.hpp"
#include "app/shell/main_window_options.hpp"
#include "app/shell/window_setup.hpp"
#include "app/sim/dual_device.hpp"
#include "app/sim/solver_rates.hpp"

namespace kestrum {
namespace {

TEST(WindowSetup, SmallIconSizeFollowsTheDisplayScale) {
    struct Case {
        double scale;
        std::uint32_t side;
    };
    // 16 times 1.1 is 17.6, nearer to 16 than to 20, yet 20 is expected, so rounding to the
    // nearest listed size would fail. 1.05 still gives 16. The side stops at 32 for larger scales,
    // and a zero or negative scale falls back to 16.
    const Case cases[] = {{1.0, 16}, {1.05, 16}, {1.1, 20}, {1.25, 20}, {1.5, 24}, {1.75, 28}, {2.0, 32}, {3.0, 32}, {-1.0, 16}, {0.0, 16}};
    for (const Case& c : cases) EXPECT_EQ(small_icon_size(c.scale), c.side) << c.scale;
    const auto icon = logo_icon(20);
    EXPECT_EQ(icon.width, 20u);
    EXPECT_EQ(icon.rgba.size(), 20u * 20u * 4u);
    EXPECT_EQ(icon.rgba[3], 0);                      // a corner is transparent
    // Four bytes per pixel with alpha last: row 10, column 2 of a 20 pixel wide image puts its
    // alpha at byte (200 + 2) * 4 + 3 = 811.
    EXPECT_EQ(icon.rgba[(10 * 20 + 2) * 4 + 3], 255);  // the mark is opaque
}

TEST(WindowSetup, TheWindowIsTitledWithTheProductsNameAsTheAboutBox) {
    struct Case {
        bool hidden;
        bool fullscreen;
    };
    // Each flag is switched on alone, so a mix-up between the two would show. The hidden flag
    // reaches the options inverted, as visible.
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        AppState state;
        state.hidden = c.hidden;
        state.fullscreen = c.fullscreen;
        const platform::WindowOptions options = main_window_options(state);
        EXPECT_EQ(options.title, "Kestrum CFD");
        EXPECT_EQ(options.width, 1600u);
        EXPECT_EQ(options.height, 950u);
        EXPECT_EQ(options.visible, !c.hidden);
        EXPECT_EQ(options.borderless_fullscreen, c.fullscreen);
    }
}

TEST(WindowSetup, DualModeFromTheVariable) {
    struct Case {
        const char* value;
        DualMode mode;
    };
    // Case is ignored, and an unset, empty or unknown value means one device. The last literal is
    // split in two because a hex escape takes as many hex digits as follow it: written as one
    // string, the d of "dual" would become part of the escape.
    const Case cases[] = {{nullptr, DualMode::One}, {"", DualMode::One},     {"DUAL", DualMode::Required},
                          {"On", DualMode::Required}, {"1", DualMode::Required}, {"auto", DualMode::Auto},
                          {"AUTO", DualMode::Auto},   {"yes", DualMode::One},    {"2", DualMode::One},
                          {"0", DualMode::One},       {"\xff" "dual", DualMode::One}};
    for (const Case& c : cases) EXPECT_EQ(dual_mode(c.value), c.mode) << (c.value ? c.value : "(unset)");
}

TEST(WindowSetup, OnlyPerfSelectsThePerformanceMemoryHint) {
    struct Case {
        const char* value;
        gpu::MemoryHint hint;
    };
    // Unlike the device mode, this value is matched exactly: another case, a trailing space or a
    // longer word all leave the default hint.
    const Case cases[] = {{"perf", gpu::MemoryHint::Performance},      {nullptr, gpu::MemoryHint::MemoryUsage},
                          {"", gpu::MemoryHint::MemoryUsage},          {"Perf", gpu::MemoryHint::MemoryUsage},
                          {"PERF", gpu::MemoryHint::MemoryUsage},      {"performance", gpu::MemoryHint::MemoryUsage},
                          {"perf ", gpu::MemoryHint::MemoryUsage},     {"memory", gpu::MemoryHint::MemoryUsage}};
    for (const Case& c : cases) EXPECT_EQ(memory_hint(c.value), c.hint) << (c.value ? c.value : "(unset)");
}

TEST(WindowSetup, RequestedFeaturesAndLimits) {
    // Every feature bit is set, so the result shows only what the set-up chooses to ask for. The
    // timestamp features come in with the second argument alone.
    const gpu::Features all{~0u};
    gpu::Features base;
    base.insert(gpu::Feature::PipelineCache).insert(gpu::Feature::ShaderF16);
    EXPECT_EQ(requested_features(all, false), base);
    gpu::Features timed = base;
    timed.insert(gpu::Feature::TimestampQuery).insert(gpu::Feature::TimestampQueryInsideEncoders);
    EXPECT_EQ(requested_features(all, true), timed);
    EXPECT_EQ(requested_features(gpu::Features{}, true), gpu::Features{});
    // What the adapter lacks is left out, never required.
    gpu::Features cache_only;
    cache_only.insert(gpu::Feature::PipelineCache);
    EXPECT_EQ(requested_features(cache_only, true), cache_only);

    gpu::Limits adapter;
    adapter.max_storage_buffers_per_shader_stage = 64;
    adapter.max_storage_buffer_binding_size = 4'294'967'295ull;
    adapter.max_buffer_size = 1ull << 40;
    adapter.max_texture_dimension_2d = 16384;
    const gpu::Limits limits = requested_limits(adapter);
    // Both sizes are capped at 2^31 bytes: the adapter offers 2^32 - 1 for a binding and 2^40 for
    // a buffer.
    EXPECT_EQ(limits.max_storage_buffer_binding_size, 2'147'483'648ull);
    EXPECT_EQ(limits.max_buffer_size, 2'147'483'648ull);
    // Everything else is the adapter's own, never the WebGPU defaults.
    EXPECT_EQ(limits.max_storage_buffers_per_shader_stage, 64u);
    EXPECT_EQ(limits.max_texture_dimension_2d, 16384u);
    adapter.max_buffer_size = 1000;
    // The cap only lowers a limit. An adapter with less than 2^31 keeps its own figure, because
    // asking for more than it has would make the device request fail.
    EXPECT_EQ(requested_limits(adapter).max_buffer_size, 1000u);
}

TEST(WindowSetup, DeviceLayoutLine) {
    GpuDevices devices;
    EXPECT_EQ(describe_device_queues(devices), "one device");
    devices.fallback_reason = "no separate compute queue family";
    EXPECT_EQ(describe_device_queues(devices), "one device (fallback: no separate compute queue family)");
    // The fallback reason set above is still there, but a pair's line leaves it out. The queue
    // families likewise appear in the Vulkan line and not in the D3D12 one.
    devices.kind = DeviceMode::VulkanPair;
    devices.view_queue_family = 0;
    devices.solver_queue_family = 2;
    EXPECT_EQ(describe_device_queues(devices), "Vulkan: view queue family 0, solver compute family 2");
    devices.kind = DeviceMode::D3d12Pair;
    EXPECT_EQ(describe_device_queues(devices), "D3D12: view DIRECT queue, solver COMPUTE queue");
}

TEST(BackendChoice, NamedBackends) {
    struct Case {
        const char* text;
        BackendSet set;
    };
    // Names are split at commas only, trimmed and compared without case; empty and unknown entries
    // add nothing. So "vulkan dx12" is one unknown name and gives 0. Aliases fold onto one bit, as
    // opengl and gles do onto GL.
    const Case cases[] = {
        {"DX12, vulkan", Backend::DX12 | Backend::VULKAN},
        {"gl,,x", Backend::GL},
        {"", 0},
        {" Vk ", Backend::VULKAN},
        {"metal,mtl,opengl,gles,webgpu,noop,d3d12",
         Backend::METAL | Backend::GL | Backend::BROWSER_WEBGPU | Backend::NOOP | Backend::DX12},
        {"vulkan dx12", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_backend_list(c.text), c.set) << c.text;
}

TEST(BackendChoice, OrderFromTheVariableOrTheProbe) {
    int probes = 0;
    const auto passing = [&] { ++probes; return ProbeResult::Passed; };
    const auto failing = [&] { ++probes; return ProbeResult::Failed; };

    testing::internal::CaptureStdout();
    // An empty string still counts as a set value: it gives a single entry of 0 and, like a named
    // backend, skips the probe and prints nothing.
    EXPECT_EQ(backend_order("", failing), std::vector<BackendSet>{0});
    EXPECT_EQ(backend_order("dx12", failing), std::vector<BackendSet>{Backend::DX12});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(probes, 0);

    // A passed probe puts Vulkan first and keeps the full set as the second attempt.
    EXPECT_EQ(backend_order(nullptr, passing), (std::vector<BackendSet>{Backend::VULKAN, Backend::ALL}));
    // A value that is not valid text counts as unset.
    EXPECT_EQ(backend_order("vk\xff", passing), (std::vector<BackendSet>{Backend::VULKAN, Backend::ALL}));
    // Two calls made two probes, so the result of one call is not kept for the next.
    EXPECT_EQ(probes, 2);

    testing::internal::CaptureStdout();
    // A failed probe takes the Vulkan bit out of the full set, leaving one entry and no second
    // attempt, and says so on standard output.
    EXPECT_EQ(backend_order(nullptr, failing), std::vector<BackendSet>{Backend::ALL & ~Backend::VULKAN});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kestrum: Vulkan is not usable on this PC (driver test failed), using DirectX 12\n");
}

TEST(MemoryBudgets, GpuBudgetFromTheLiveFigureOrTheDetectedMemory) {
    const test::FreshGpuMemoryFigures fresh;
    struct Case {
        std::uint64_t live;
        double user;
        double budget;
    };
    // The budget is the live figure less 0.5 GB, with 1 GB as 10^9 bytes: 7.5 - 0.5 = 7. A user
    // value of 4 lies below that and wins, 12 is cut to 7, and -2 counts as no choice. For 0.8 GB
    // the remainder of 0.3 is raised to the 0.5 floor.
    const Case cases[] = {{7'500'000'000, 0, 7.0}, {7'500'000'000, 4, 4.0}, {7'500'000'000, 12, 7.0},
                          {800'000'000, 0, 0.5},   {7'500'000'000, -2, 7.0}};
    for (const Case& c : cases) {
        // The query refers to this test's own table, so it must be cleared before the test
        // returns; a later call would otherwise read a dead object.
        set_gpu_memory_query([&] { return std::optional<GpuMemoryFigures>(GpuMemoryFigures{c.live, 0}); });
        EXPECT_DOUBLE_EQ(gpu_memory_budget(c.user), c.budget) << c.live << " " << c.user;
    }
    set_gpu_memory_query(nullptr);
    // Nothing known yet: the user's value, uncapped, or 8.
    ASSERT_FALSE(detected_gpu_memory_gb());
    EXPECT_DOUBLE_EQ(gpu_memory_budget(0), 8.0);
    EXPECT_DOUBLE_EQ(gpu_memory_budget(3), 3.0);
    EXPECT_DOUBLE_EQ(gpu_memory_budget(30), 30.0);
    set_detected_gpu_memory_gb(24.0);
    // With no live figure the detected memory takes its place, less the same 0.5 GB: 24 - 0.5 =
    // 23.5.
    EXPECT_DOUBLE_EQ(gpu_memory_budget(0), 23.5);
}

TEST(MemoryBudgets, RamBudget) {
    struct Case {
        std::optional<std::pair<std::uint64_t, std::uint64_t>> figures;
        double user;
        double budget;
    };
    // The second figure less 1 GB sets the budget: 20 - 1 = 19, and 31 - 1 = 30. The result never
    // falls below 1 GB, so 0.5 - 1 gives 1. A positive user value below the budget wins, and
    // without figures the user's value or 8 is used.
    const Case cases[] = {
        {std::pair{32'000'000'000ull, 20'000'000'000ull}, 0, 19.0},
        {std::pair{32'000'000'000ull, 20'000'000'000ull}, 8, 8.0},
        {std::pair{32'000'000'000ull, 31'000'000'000ull}, 0, 30.0},
        {std::pair{4'000'000'000ull, 500'000'000ull}, 0, 1.0},
        {std::pair{4'000'000'000ull, 500'000'000ull}, -1, 1.0},
        {std::nullopt, 0, 8.0},
        {std::nullopt, 3, 3.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(ram_budget_for(c.figures, c.user), c.budget, 1e-9) << c.user;
    // This machine's figure is at least the 1 GB floor.
    EXPECT_GE(ram_budget(0), 1.0);
}

// Holds only while no query is installed in this process, so a test that installs one has to clear
// it again.
TEST(MemoryBudgets, NoLiveFigureBeforeTheSetUp) { EXPECT_FALSE(query_gpu_memory().has_value()); }

TEST(WindowSetup, SolverRatesSeedOnlyPositiveFiniteNumbers) {
    // The process id keeps test programs running at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("kestrum-rates-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string key = "llvmpipe (LLVM 15) (Vulkan, driver llvmpipe Mesa 22)";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before it is loaded.
    std::ofstream(folder / "solver-rates.json") << R"({")" << key << R"(":[0,-3,5e8]})";
    set_solver_rates({1.0, 2.0, 3.0});
    load_solver_rates(folder, key);
    // The start values show which entries were taken: 0 and -3 are skipped and leave 1 and 2,
    // while 5e8 replaces 3.
    EXPECT_EQ(solver_rates(), (std::array<double, 3>{1.0, 2.0, 5e8}));
    std::filesystem::remove_all(folder);
}

// The cache folder is made on first use with every missing level owner-only; what stands
// at its place and is no real folder gives no cache, and a folder that exists stays as it is.
TEST(WindowSetup, CacheFolderIsMadeOwnerOnlyOnFirstUse) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("kestrum-cache-folder-" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left, since the test needs
    // the local folder to be missing.
    fs::remove_all(root);
    fs::create_directories(root / "target");
    fs::create_directories(root / "shared");
    // Set explicitly so that the umask plays no part. The mode is wider than owner-only, so a call
    // that tightened an existing folder would show.
    fs::permissions(root / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory_symlink(root / "target", root / "link");
    std::ofstream(root / "file") << "x";

    const fs::path fresh = root / "local" / "kestrum" / "pipeline-cache";
    ASSERT_TRUE(prepare_cache_folder(fresh).has_value());
    for (const fs::path& made : {root / "local", root / "local" / "kestrum", fresh}) {
        // symlink_status does not follow links, so a link to a folder would not pass as a made
        // one.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(made))) << made;
        // The mask drops the set-id and sticky bits, which a new folder can inherit from its
        // parent on some file systems.
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    }
    // A second call finds it in place.
    EXPECT_TRUE(prepare_cache_folder(fresh).has_value());

    const fs::perms shared_before = fs::status(root / "shared").permissions();
    EXPECT_TRUE(prepare_cache_folder(root / "shared").has_value());
    EXPECT_EQ(fs::status(root / "shared").permissions(), shared_before);

    struct Refused {
        const char* name;
        fs::path folder;
    };
    const Refused refused[] = {
        {"a link to a folder", root / "link"},
        {"a file", root / "file"},
        {"a folder below a file", root / "file" / "pipeline-cache"},
    };
    for (const Refused& r : refused) {
        EXPECT_FALSE(prepare_cache_folder(r.folder).has_value()) << r.name;
    }
    // The refused link points here, so anything created through it before the refusal would show
    // up.
    EXPECT_TRUE(fs::is_empty(root / "target"));
    fs::remove_all(root);
}

TEST(WindowSetup, PipelineCacheFolderAndLine) {
    ::setenv("LOCALAPPDATA", "/data/local", 1);
    EXPECT_EQ(pipeline_cache_folder(), std::filesystem::path("/data/local/kestrum/pipeline-cache"));
    ::unsetenv("LOCALAPPDATA");
    ::setenv("XDG_DATA_HOME", "/home/u/.data", 1);
    EXPECT_EQ(pipeline_cache_folder(), std::filesystem::path("/home/u/.data/kestrum/pipeline-cache"));
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", "/home/u", 1);
    // A relative XDG_DATA_HOME is passed over, and the folder falls back to .local/share under
    // HOME.
    EXPECT_EQ(pipeline_cache_folder(), std::filesystem::path("/home/u/.local/share/kestrum/pipeline-cache"));

    EXPECT_EQ(pipeline_cache_line("/c/f", 0), "kestrum pipeline cache: /c/f (new)");
    // Megabytes are 10^6 bytes with one decimal: 1.46 becomes 1.5, and 40,000 bytes show as 0.0.
    // Only a size of exactly zero reads as new.
    EXPECT_EQ(pipeline_cache_line("/c/f", 1'460'000), "kestrum pipeline cache: /c/f (1.5 MB)");
    EXPECT_EQ(pipeline_cache_line("/c/f", 40'000), "kestrum pipeline cache: /c/f (0.0 MB)");
}

}  // namespace
}  // namespace kestrum
