// Round-to-nearest-even f16 conversions come with 16-bit floats on a device that promises
// them, and never without 16-bit floats.
#include <gtest/gtest.h>

#include <string>

#include "gpu/gpu.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

constexpr auto kF16 = gpu::Feature::ShaderF16;
// Needs kF16 on the device as well; the second test relies on that dependency.
constexpr auto kRounding = gpu::Feature::ShaderF16RoundToNearestEven;

// The first device shows the pair being enabled together, though the options name only shader_f16.
// The second shows that turning 16-bit floats off also removes the rounding feature.
TEST(F16RoundingFeature, ComesWithSixteenBitFloatsOnTheSoftwareDriver) {
    auto with = open_test_device({.shader_f16 = true, .timestamps = false});
    if (!with) KESTRUM_MISSING_GPU(with.error().message);
    // The software driver reports shaderRoundingModeRTEFloat16.
    EXPECT_TRUE(with->adapter.features().contains(kRounding));
    EXPECT_TRUE(with->device.features().contains(kF16));
    EXPECT_TRUE(with->device.features().contains(kRounding));

    auto without = open_test_device({.shader_f16 = false, .timestamps = false});
    ASSERT_TRUE(without.has_value()) << without.error().message;
    EXPECT_FALSE(without->device.features().contains(kF16));
    EXPECT_FALSE(without->device.features().contains(kRounding));
}

// Opens a device only to reach its adapter, then requests another one by hand.
TEST(F16RoundingFeature, AskedForWithoutSixteenBitFloatsIsRefused) {
    auto gpu = open_test_device({.shader_f16 = false, .timestamps = false});
    if (!gpu) KESTRUM_MISSING_GPU(gpu.error().message);
    gpu::DeviceDescriptor descriptor;
    // kF16 is left out on purpose, so the request breaks the dependency between the two features.
    descriptor.required_features.insert(kRounding);
    const auto device = gpu->adapter.request_device(descriptor);
    ASSERT_FALSE(device.has_value());
    // No device exists yet to hold an error scope, so the refusal comes back as text in the
    // result.
    EXPECT_NE(device.error().find("the feature shader-f16-round-to-nearest-even needs the feature shader-f16"),
              std::string::npos)
        << device.error();
}

}  // namespace
}  // namespace kestrum::test
