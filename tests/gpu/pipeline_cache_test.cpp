/*
 * Checks which serialized bytes a device accepts when it creates a pipeline cache, and that the
 * feature is required. Data is taken from one cache, passed on intact or altered, and
 * loaded_from_data shows whether it was used. Refused data still has to give a valid cache without
 * a validation error; only a device made without the feature reports one.
 */
#include <gtest/gtest.h>

#include "gpu_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

class PipelineCacheTest : public GpuTest {};

// Offsets inside PipelineCache::data(): our 24-byte wrapper, then the driver's
// header (size, version, vendor, device, cache UUID).
constexpr size_t wrapper = 24;
// The header's size and version take 4 bytes each, which puts the vendor at byte 24 + 8 = 32.
// Vendor and device take 4 bytes each as well, so the UUID starts at byte 40.
constexpr size_t vendor_at = wrapper + 8;
constexpr size_t uuid_at = wrapper + 16;

// 64-bit FNV-1a over the bytes from the given offset to the end; the multiplication wraps by
// design.
uint64_t fnv1a(const std::vector<uint8_t>& bytes, size_t from) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = from; i < bytes.size(); ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// The hash covers all bytes after the wrapper and is stored in the wrapper's last 8 bytes, so it
// does not cover itself. Needs at least 24 bytes of data.
void reseal(std::vector<uint8_t>& data) {
    const uint64_t h = fnv1a(data, wrapper);
    std::memcpy(data.data() + 16, &h, 8);
}

TEST_F(PipelineCacheTest, DataIsAcceptedByAnotherDeviceOfTheSameAdapter) {
    auto cache = gpu.device.create_pipeline_cache({"first", {}});
    ASSERT_TRUE(cache.valid());
    EXPECT_FALSE(cache.loaded_from_data());
    auto data = cache.data();
    ASSERT_TRUE(data.has_value());
    auto other = open_test_device({.label = "second"});
    ASSERT_TRUE(other.has_value());
    auto loaded = other->device.create_pipeline_cache({"loaded", *data});
    EXPECT_TRUE(loaded.valid());
    EXPECT_TRUE(loaded.loaded_from_data());
}

TEST_F(PipelineCacheTest, DamagedOrForeignDataIsIgnored) {
    auto data = gpu.device.create_pipeline_cache({"source", {}}).data();
    ASSERT_TRUE(data.has_value());
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
    };
    // The first two cases leave the stored hash out of date. The vendor and UUID cases are
    // resealed, because otherwise the hash mismatch alone could explain the refusal and the header
    // checks would go untested.
    const Case cases[] = {
        {"a flipped byte", [](auto& d) { d.back() ^= 0x5a; }},
        {"truncated", [](auto& d) { d.resize(d.size() - 1); }},
        {"empty", [](auto& d) { d.clear(); }},
        {"another vendor", [](auto& d) { d[vendor_at] ^= 1; reseal(d); }},
        {"another cache UUID", [](auto& d) { d[uuid_at + 3] ^= 1; reseal(d); }},
        {"no wrapper", [](auto& d) { d.erase(d.begin(), d.begin() + wrapper); }},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so the changes do not add up.
        auto changed = *data;
        c.change(changed);
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        auto cache = gpu.device.create_pipeline_cache({"changed", changed});
        EXPECT_FALSE(gpu.device.pop_error_scope().has_value()) << c.name;
        EXPECT_TRUE(cache.valid()) << c.name;
        EXPECT_FALSE(cache.loaded_from_data()) << c.name;
    }
}

// A cache is a feature the device is made with: without it, asking for one is an error and the
// cache is not usable, so nothing is saved for a device that never asked.
TEST_F(PipelineCacheTest, ADeviceMadeWithoutTheFeatureMakesNoCache) {
    // Both have the feature by default, so its absence below comes from the option alone.
    EXPECT_TRUE(gpu.adapter.features().contains(gpu::Feature::PipelineCache));
    EXPECT_TRUE(gpu.device.features().contains(gpu::Feature::PipelineCache));
    auto without = open_test_device({.label = "no cache", .pipeline_cache = false});
    ASSERT_TRUE(without.has_value()) << without.error().message;
    EXPECT_FALSE(without->device.features().contains(gpu::Feature::PipelineCache));
    without->device.push_error_scope(gpu::ErrorFilter::Validation);
    auto cache = without->device.create_pipeline_cache({"refused", {}});
    const auto error = without->device.pop_error_scope();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message.find("pipeline-cache"), std::string::npos) << error->message;
    EXPECT_FALSE(cache.valid());
    EXPECT_FALSE(cache.data().has_value());
}

}  // namespace
}  // namespace kestrum::test
