// The software driver's own shader cache: pointed into our private folder unless the user
// chose one, and really used by the driver from there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "gpu/gpu.hpp"
#include "gpu_test_helpers.hpp"
#include "gpu/software_driver.hpp"
#include "platform/environment.hpp"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCacheVariables[] = {"MESA_SHADER_CACHE_DIR", "MESA_GLSL_CACHE_DIR"};

// Clears the driver's cache variables for the test and puts back what the process had.
class DriverShaderCache : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("kestrum-driver-cache-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        for (std::size_t i = 0; i < std::size(kCacheVariables); ++i) {
            saved[i] = platform::env_value(kCacheVariables[i]);
            ASSERT_TRUE(platform::remove_env(kCacheVariables[i]).has_value());
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < std::size(kCacheVariables); ++i) {
            if (saved[i]) (void)platform::set_env(kCacheVariables[i], *saved[i]);
            else (void)platform::remove_env(kCacheVariables[i]);
        }
        fs::remove_all(root);
    }

    fs::path root;
    std::optional<std::string> saved[std::size(kCacheVariables)];
};

TEST_F(DriverShaderCache, PointsTheDriverIntoAnOwnerOnlyFolderUnlessTheUserChoseOne) {
    const fs::path folder = root / "driver";
    ASSERT_TRUE(gpu::keep_driver_shader_cache_in(folder).has_value());
    EXPECT_EQ(platform::env_value("MESA_SHADER_CACHE_DIR"), folder.string());
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    struct Case {
        const char* name;
        const char* variable;  // set by the user beforehand; null for none
        fs::path folder;
    };
    fs::create_directories(root / "target");
    fs::create_directory_symlink(root / "target", root / "link");
    fs::create_directories(root / "open");
    fs::permissions(root / "open", fs::perms::all);
    const Case cases[] = {
        {"the user's MESA_SHADER_CACHE_DIR", "MESA_SHADER_CACHE_DIR", root / "a"},
        {"the user's older MESA_GLSL_CACHE_DIR", "MESA_GLSL_CACHE_DIR", root / "b"},
        {"a link at the folder's place", nullptr, root / "link"},
        {"a folder open to everybody", nullptr, root / "open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : kCacheVariables) ASSERT_TRUE(platform::remove_env(name).has_value());
        if (c.variable) {
            ASSERT_TRUE(platform::set_env(c.variable, "/users/own/choice").has_value());
        }
        EXPECT_FALSE(gpu::keep_driver_shader_cache_in(c.folder).has_value());
        const auto value = platform::env_value("MESA_SHADER_CACHE_DIR");
        EXPECT_EQ(value, c.variable && std::string_view(c.variable) == "MESA_SHADER_CACHE_DIR"
                             ? std::optional<std::string>("/users/own/choice")
                             : std::nullopt);
        if (c.variable) {
            EXPECT_FALSE(fs::exists(c.folder));
        }
    }
    EXPECT_TRUE(fs::is_empty(root / "target"));
}

// A device made after the call keeps the driver's compile in the folder: the cache is there
// once the device is, and the machine code of a pipeline lands in it when the device goes.
TEST_F(DriverShaderCache, TheDriverKeepsItsCompileInTheFolder) {
    const fs::path folder = root / "driver";
    ASSERT_TRUE(gpu::keep_driver_shader_cache_in(folder).has_value());
    {
        auto instance = gpu::Instance::create();
        ASSERT_TRUE(instance.has_value()) << instance.error();
        auto adapter = instance->request_adapter();
        ASSERT_TRUE(adapter.has_value()) << "the software driver is always there";
        if (adapter->info().driver != "llvmpipe") GTEST_SKIP() << "another driver keeps its cache its own way";
        auto device = adapter->request_device({});
        ASSERT_TRUE(device.has_value()) << device.error();
        EXPECT_TRUE(fs::is_directory(folder / "mesa_shader_cache"));
        const std::string text = "@group(0) @binding(0) var<storage, read_write> data: array<u32>;\n"
                                 "@compute @workgroup_size(64)\n"
                                 "fn main(@builtin(global_invocation_id) id: vec3<u32>) {\n"
                                 "    if (id.x < arrayLength(&data)) { data[id.x] = data[id.x] * 7u + " +
                                 std::to_string(::getpid()) + "u; }\n}\n";
        gpu::ComputePipelineDescriptor descriptor;
        descriptor.label = "driver cache probe";
        descriptor.module = device->create_shader_module({"driver cache probe", text});
        descriptor.entry_point = "main";
        device->push_error_scope(gpu::ErrorFilter::Validation);
        const gpu::ComputePipeline pipeline = device->create_compute_pipeline(descriptor);
        // The software driver makes the machine code when the pipeline first runs.
        const gpu::Buffer data = make_buffer(*device, 256, gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC);
        const gpu::BindGroup group =
            device->create_bind_group({"driver cache probe", pipeline.get_bind_group_layout(0),
                                       {gpu::buffer_entry(0, data)}});
        gpu::CommandEncoder encoder = device->create_command_encoder({"driver cache probe"});
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass({});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.dispatch_workgroups(1, 1, 1);
        pass.end();
        device->queue().submit(encoder.finish());
        const auto error = device->pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        EXPECT_EQ(read_words(*device, data).size(), 64u);  // waits for the dispatch
    }
    // Every entry sits in a folder named by the first byte of its key, beside the index.
    std::size_t entries = 0;
    for (const auto& item : fs::recursive_directory_iterator(folder / "mesa_shader_cache"))
        if (item.is_regular_file() && item.path().parent_path() != folder / "mesa_shader_cache") ++entries;
    EXPECT_GT(entries, 0u);
}

}  // namespace
}  // namespace kestrum::test
