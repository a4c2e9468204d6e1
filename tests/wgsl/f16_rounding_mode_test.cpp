// A module that declares round-to-nearest-even for its f16 conversions carries the rounding
// mode into the SPIR-V the driver gets, and a module that does not leaves it to the driver.
#include <gtest/gtest.h>

#include <spirv-tools/libspirv.hpp>

#include <string>

#include "wgsl/wgsl.hpp"

namespace kestrum::wgsl {
namespace {

// One kernel body that converts f32 to f16 is compiled behind different enable lines, so any
// difference in the result comes from the directives alone. Two tests search the validated SPIR-V
// disassembly for the rounding mode, and the third reads the flag that compile_module reports. No
// device is needed, because nothing is dispatched.
constexpr const char* kBody = R"(
@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(1) var<storage, read_write> stored: array<f16>;

@compute @workgroup_size(64)
fn store_values(@builtin(global_invocation_id) id: vec3<u32>) {
    stored[id.x] = f16(input[id.x]);
}
)";

// The disassembly of the entry point, after the validator has accepted it for Vulkan 1.1.
std::string valid_disassembly(const std::string& source) {
    const auto words = compile_entry_point_spirv(source, "store_values");
    EXPECT_TRUE(words.has_value()) << (words ? "" : words.error().text());
    // EXPECT_TRUE does not leave the function, so this return keeps the code below from
    // dereferencing an empty result. The failure is already recorded, even where a caller only
    // checks that some text is absent.
    if (!words) return {};
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_1);
    std::string messages;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* m) {
        messages += std::string(m) + "\n";
    });
    EXPECT_TRUE(tools.Validate(*words)) << messages;
    std::string text;
    // Friendly names print ids by their debug names, which is why a caller can search for %main
    // although the WGSL entry point is called store_values.
    EXPECT_TRUE(tools.Disassemble(*words, &text, SPV_BINARY_TO_TEXT_OPTION_NO_HEADER | SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES));
    return text;
}

TEST(F16RoundingMode, DeclaredModuleCarriesTheExecutionModeForWidth16) {
    const std::string text =
        valid_disassembly("enable f16;\nenable kestrum_f16_round_to_nearest_even;\n" + std::string(kBody));
    EXPECT_NE(text.find("OpCapability RoundingModeRTE"), std::string::npos) << text;
    EXPECT_NE(text.find("OpExtension \"SPV_KHR_float_controls\""), std::string::npos) << text;
    EXPECT_NE(text.find("OpExecutionMode %main RoundingModeRTE 16"), std::string::npos) << text;
    // The mode is declared per float width, so the f32 arithmetic must stay without one.
    EXPECT_EQ(text.find("RoundingModeRTE 32"), std::string::npos) << text;
}

TEST(F16RoundingMode, UndeclaredModuleLeavesTheRoundingToTheDriver) {
    const std::string text = valid_disassembly("enable f16;\n" + std::string(kBody));
    EXPECT_EQ(text.find("RoundingMode"), std::string::npos) << text;
    EXPECT_EQ(text.find("SPV_KHR_float_controls"), std::string::npos) << text;
}

TEST(F16RoundingMode, ReflectionTellsWhetherTheModuleDeclaresIt) {
    // Here both names share one enable directive, in the opposite order to the disassembly test,
    // so the flag must not depend on how the list is written.
    const auto declared = compile_module("enable kestrum_f16_round_to_nearest_even, f16;\n" + std::string(kBody));
    ASSERT_TRUE(declared.has_value()) << declared.error().text();
    EXPECT_TRUE(declared->enables_f16_round_to_nearest_even);
    const auto plain = compile_module("enable f16;\n" + std::string(kBody));
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    EXPECT_FALSE(plain->enables_f16_round_to_nearest_even);
}

}  // namespace
}  // namespace kestrum::wgsl
