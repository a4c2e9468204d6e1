/*
 * Checks how shader text with 16-bit population storage is rewritten for devices with and without
 * 16-bit floats, and that the rounding function inserted into it computes the right values. The
 * text tests send a source through population_shader_text or one of the two rewrite functions and
 * compare the result with text built from q16_rounding_text() and kH16Line, so rewording those
 * does not break them. The last test replays the rounding steps on the CPU against
 * float_to_half_bits and half_bits_to_float.
 */
#include "lbm/pop_f32.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "lbm/d3q19.hpp"

namespace kestrum {
namespace {

// The rounding function goes between the directives and the declarations, so expected texts are
// given as the part before it and the part after it.
std::string with_rounding(std::string_view head, std::string_view tail) {
    return std::string(head) + std::string(q16_rounding_text()) + std::string(tail);
}

TEST(PopulationTextWithoutF16, StorageBecomesF32AndConversionsRound) {
    const std::string text =
        "enable f16;\n"
        "\n"
        "@group(0) @binding(0) var<storage, read_write> pop: array<f16>;\n"
        "fn store(i: u32, v: f32) -> f16 {\n"
        "    let h: f16 = f16(v);\n"
        "    let g = vec4<f16>(f16 (v), h, h, h);\n"
        "    return h;\n"
        "}\n";
    // Only the directive itself disappears and its line break stays, so the head is two newlines:
    // the emptied first line and the blank line after it. The space in f16 (v) survives as q16
    // (v).
    const std::string expected = with_rounding(
        "\n\n",
        "@group(0) @binding(0) var<storage, read_write> pop: array<f32>;\n"
        "fn store(i: u32, v: f32) -> f32 {\n"
        "    let h: f32 = q16(v);\n"
        "    let g = vec4<f32>(q16 (v), h, h, h);\n"
        "    return h;\n"
        "}\n");
    EXPECT_EQ(rewrite_population_text_for_f32(text), expected);
    EXPECT_EQ(population_shader_text(text, PopulationCodec::F32), expected);
}

TEST(PopulationTextWithoutF16, OnlyTheLeadingDirectiveBlockCounts) {
    const std::string text =
        "  diagnostic(off, derivative_uniformity);\n"
        "requires readonly_and_readwrite_storage_textures;\n"
        "var<private> a: f16;\n"
        "diagnostic(off, derivative_uniformity);\n"
        "const b = 1;";
    // The block ends at the var line, so the second diagnostic keeps its place below the rounding
    // function. The leading spaces and the missing final newline are kept too.
    const std::string expected = with_rounding(
        "  diagnostic(off, derivative_uniformity);\n"
        "requires readonly_and_readwrite_storage_textures;\n",
        "var<private> a: f32;\n"
        "diagnostic(off, derivative_uniformity);\n"
        "const b = 1;");
    EXPECT_EQ(rewrite_population_text_for_f32(text), expected);
}

TEST(PopulationText, LongerWordsAndOtherPositionsStay) {
    const std::string text =
        "enable f16;\n"
        "fn f(vf16: f32, f16x: f32, pop_f16: f32) -> f32 { let h16 = 1.0; let y = f16; return vf16(f16x); }\n"
        "var<private> z:\u00A0f16;\n";
    // A name is replaced only as a whole word in a type or call position, so the longer names and
    // the bare value in let y survive.
    const std::string without = rewrite_population_text_for_f32(text);
    EXPECT_NE(without.find("vf16: f32, f16x: f32, pop_f16: f32"), std::string::npos);
    EXPECT_NE(without.find("let y = f16;"), std::string::npos);  // left for the compiler to report
    EXPECT_NE(without.find("return vf16(f16x);"), std::string::npos);
    EXPECT_NE(without.find("z:\u00A0f32;"), std::string::npos);  // Unicode white space is skipped
    // With 16-bit floats nothing is a call of f16: the text compiles as it stands.
    EXPECT_FALSE(rewrite_population_text_for_f16(text, PopulationCodec::F16));
    EXPECT_EQ(population_shader_text(text, PopulationCodec::F16), text);
}

TEST(PopulationTextWithF16, CallsGoThroughH16AndDirectivesMoveUp) {
    const std::string text =
        "enable f16;\n"
        "var<storage, read_write> pop: array<f16>;\n"
        "diagnostic(off, derivative_uniformity);\n"
        "fn put(v: f32) { pop[0] = f16(v); }\n"
        "requires readonly_and_readwrite_storage_textures;";
    // Later directives are lifted in their original order, since WGSL accepts directives only
    // before the first declaration. The last source line has no newline yet gets one when moved,
    // or it would run into the rounding text.
    const std::string expected = std::string(
                                     "enable f16;\n"
                                     "diagnostic(off, derivative_uniformity);\n"
                                     "requires readonly_and_readwrite_storage_textures;\n") +
                                 std::string(q16_rounding_text()) + std::string(kH16Line) +
                                 "var<storage, read_write> pop: array<f16>;\n"
                                 "fn put(v: f32) { pop[0] = h16(v); }\n";
    auto rewritten = rewrite_population_text_for_f16(text, PopulationCodec::F16);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(*rewritten, expected);
    EXPECT_EQ(population_shader_text(text, PopulationCodec::F16), expected);
}

// A device that promises round-to-nearest-even converts alone; the text declares the rounding
// after the moved directives so that the driver is bound to it.
TEST(PopulationTextWithF16, DeviceRoundingDeclaresTheModeAndConvertsDirectly) {
    const std::string text =
        "var<storage, read_write> pop: array<f16>;\n"
        "enable f16;\n"
        "fn put(v: f32) { pop[0] = f16(v); }\n";
    // The mode directive follows the moved enable line and precedes the functions. The rounding
    // function is still inserted, but a plain conversion stands where kH16Line would be.
    const std::string expected = "enable f16;\n"
                                 "enable kestrum_f16_round_to_nearest_even;\n" +
                                 std::string(q16_rounding_text()) +
                                 "fn h16(x: f32) -> f16 { return f16(x); }\n"
                                 "var<storage, read_write> pop: array<f16>;\n"
                                 "fn put(v: f32) { pop[0] = h16(v); }\n";
    EXPECT_EQ(population_shader_text(text, PopulationCodec::F16DeviceRounding), expected);
    // A text without conversions needs no rounding mode and compiles as it stands.
    const std::string storage_only = "enable f16;\nvar<private> a: array<f16, 4>;\n";
    EXPECT_EQ(population_shader_text(storage_only, PopulationCodec::F16DeviceRounding), storage_only);
}

// Only real directives move: statements that begin with the same letters stay in place.
TEST(PopulationText, StatementsThatLookLikeDirectivesStay) {
    const std::string body =
        "diagnosticsx();\n"
        "enabled_flag();\n"
        "var<private> diagnostics: u32;\n";
    const auto function_calling = [](std::string_view conversion) {
        return "fn put(v: f32) -> f16 {\n"
               "    diagnostics += 1u;\n"
               "    enabled = true;\n"
               "    requirescount = 3;\n"
               "    diagnostic_total(1, 2);\n"
               "    return " +
               std::string(conversion) + "(v);\n}\n";
    };
    const std::string late = "  diagnostic ( off , derivative_uniformity ) ; // late\n";
    const std::string text = "enable f16;\n" + body + function_calling("f16") + late;

    const std::string expected_f16 = "enable f16;\n" + late + std::string(q16_rounding_text()) +
                                     std::string(kH16Line) + body + function_calling("h16");
    EXPECT_EQ(population_shader_text(text, PopulationCodec::F16), expected_f16);

    // Without 16-bit floats the leading block ends at the first ordinary line.
    const std::string without = population_shader_text(text, PopulationCodec::F32);
    // The leading newline is what remains of the enable line. Nothing is lifted in this form, so
    // the late directive is still the last line.
    EXPECT_TRUE(without.starts_with("\n" + std::string(q16_rounding_text()) + body)) << without;
    EXPECT_NE(without.find("    diagnostics += 1u;\n    enabled = true;\n"), std::string::npos);
    EXPECT_TRUE(without.ends_with(late));
}

TEST(PopulationText, DirectiveFormsThatMove) {
    for (const std::string directive :
         {"enable f16;", "enable f16, subgroups,;", "requires readonly_and_readwrite_storage_textures;",
          "diagnostic(warning, chromium.unreachable_code);", "\tenable f16 ; // storage", "enable f16;\r",
          "enable f16; /* storage */", "enable f16;enable f16;", "diagnostic(off, derivative_uniformity); /* note */",
          "diagnostic (off, derivative_uniformity);"}) {
        // The f16(v) call is needed to trigger the rewrite, because a text without conversions is
        // returned as it stands. The directive ends the text without a newline, so the check
        // covers the added one as well.
        const std::string text = "var<private> a: array<f16, 2>;\nfn g(v: f32) { a[0] = f16(v); }\n" + directive;
        const std::string out = population_shader_text(text, PopulationCodec::F16);
        EXPECT_TRUE(out.starts_with(directive + "\n")) << directive;
    }
}

TEST(PopulationText, LeadingDirectivesWithTrailingTextStayAboveTheRoundingFunction) {
    for (const std::string directive :
         {"diagnostic(off, derivative_uniformity); /* note */", "requires readonly_and_readwrite_storage_textures; /* x */",
          "diagnostic(off, derivative_uniformity);diagnostic(off, subgroup_uniformity);"}) {
        // Here the array type alone triggers the rewrite, since without 16-bit floats f16 cannot
        // even be a storage type.
        const std::string text = "enable f16;\n" + directive + "\nvar<private> a: array<f16, 2>;\n";
        const std::string out = population_shader_text(text, PopulationCodec::F32);
        EXPECT_TRUE(out.starts_with("\n" + directive + "\n" + std::string(q16_rounding_text()))) << out;
    }
}

TEST(PopulationText, TextsWithoutF16AreKept) {
    const std::string text = "@compute @workgroup_size(64) fn main() { var x: f32 = 1.0; }\n";
    EXPECT_EQ(population_shader_text(text, PopulationCodec::F16), text);
    EXPECT_EQ(population_shader_text(text, PopulationCodec::F32), text);
    const std::string storage_only = "enable f16;\nvar<private> a: array<f16, 4>;\n";
    EXPECT_EQ(population_shader_text(storage_only, PopulationCodec::F16), storage_only);
}

TEST(PopulationText, RoundingTextIsOneCommentAndTheFunction) {
    const std::string_view t = q16_rounding_text();
    ASSERT_TRUE(t.starts_with("//"));
    ASSERT_TRUE(t.ends_with("\n"));
    const std::size_t first_line_end = t.find('\n');
    EXPECT_TRUE(t.substr(first_line_end + 1).starts_with("fn q16(x: f32) -> f32 {"));
    // The function must work on devices without 16-bit floats, so it may not use the type; the
    // search covers its comment line as well.
    EXPECT_EQ(t.find("f16"), std::string_view::npos);
}

// The q16 body of the rounding text, step for step, on the CPU: the arithmetic must
// give exactly the binary16 rounding of the storage code.
float q16_steps(float x) {
    const float a = std::fabs(x);
    // 65504 is the largest finite binary16 value and the next step would be 65536. 65520 is
    // halfway, and ties to even sends it to infinity, so the limit itself belongs to this branch.
    if (a >= 65520.0f) return (x > 0.0f ? 1.0f : -1.0f) * std::bit_cast<float>(0x7f800000u);
    // Below 2^-14 binary16 values are multiples of 2^-24. Scaling by 2^24 makes that spacing 1,
    // nearbyint rounds ties to even in the default rounding mode, and scaling back is exact.
    if (a < 6.1035156e-5f) return std::nearbyint(x * 16777216.0f) * (1.0f / 16777216.0f);
    const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
    // Binary32 has 13 more fraction bits than binary16. Adding 0xfff carries into bit 13 only when
    // the dropped bits exceed half, 0x1000; the extra 1 for an odd bit 13 makes an exact tie carry
    // too. Dropped bits of 0x1000 become 0x1fff after an even bit and are cut off, but 0x2000
    // after an odd one, which rounds up.
    return std::bit_cast<float>((b + 0xfffu + ((b >> 13) & 1u)) & 0xffffe000u);
}

TEST(PopulationText, RoundingStepsMatchBinary16) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x, expected;
    };
    // The cases sit on the edges: 65519.996 is the last float below the overflow limit, 3.0e-8 is
    // about 0.503 steps of 2^-24 and rounds up to one, and 2.0e-8 is about 0.336 and falls to
    // zero. The two values just above 1 are ties that go down and up to the even neighbour.
    const Case cases[] = {
        {65504.0f, 65504.0f},     {65519.996f, 65504.0f},      {65520.0f, inf},
        {-65520.0f, -inf},        {-1e6f, -inf},               {3.0e-8f, 0x1p-24f},
        {2.0e-8f, 0.0f},          {0.1f, 0.0999755859375f},    {1.0f + 0x1p-11f, 1.0f},
        {1.0f + 3 * 0x1p-11f, 1.0f + 0x1p-9f},
    };
    for (const auto& c : cases) EXPECT_EQ(q16_steps(c.x), c.expected) << c.x;
    // Against the exact conversion over a sweep of magnitudes and both signs.
    for (std::uint32_t bits = 0x30000000u; bits < 0x47800000u; bits += 0x1357u) {
        for (float x : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(q16_steps(x)),
                      std::bit_cast<std::uint32_t>(half_bits_to_float(float_to_half_bits(x))))
                << x;
        }
    }
}

}  // namespace
}  // namespace kestrum
