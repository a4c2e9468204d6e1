// The generated parts of the Fast/Mid module text, its assembly and the Mid HRR patch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "core/fatal_error.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Counts matches that do not overlap, since the search resumes after the whole match. `what` must
// not be empty, or the position would never advance.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

// The line of the generated text that begins with `head`.
std::string line_starting(const std::string& text, const std::string& head) {
    // The leading newline ties the match to the start of a line, which also means that the very
    // first line of the text is not found. A miss returns an empty string, so the comparison in
    // the caller fails.
    const std::size_t p = text.find("\n" + head);
    if (p == std::string::npos) return {};
    // When no newline follows, find returns npos and the count becomes huge; substr then cuts it
    // off at the end of the text.
    return text.substr(p + 1, text.find('\n', p + 1) - p - 1);
}

TEST(TextBuilders, SignedSumsOffsetsLiteralsAndTerms) {
    EXPECT_EQ(signed_sum_text([](std::size_t q) { return D3q19Directions::vectors[q][0]; }),
              "f1 - f2 + f7 - f8 + f9 - f10 + f11 - f12 + f13 - f14");
    // A negative first term is written as a bare minus, without the spaces used between terms.
    EXPECT_EQ(signed_sum_text([](std::size_t q) { return q == 2 ? -1 : (q == 5 ? 1 : 0); }), "-f2 + f5");
    // Coefficients other than -1, 0 and 1 cannot be written as a plain signed sum, so they stop
    // with FatalError.
    EXPECT_THROW(signed_sum_text([](std::size_t q) { return q == 3 ? 2 : 0; }), FatalError);

    // A step in x is one cell, while steps in y and z use the strides sy and sz; zero components
    // leave no text.
    EXPECT_EQ(neighbour_offset_text({1, -1, 0}), "i + 1u - sy");
    EXPECT_EQ(neighbour_offset_text({0, 0, 0}), "i");
    EXPECT_EQ(neighbour_offset_text({-1, 1, -1}), "i - 1u + sy - sz");

    // Whole numbers keep a decimal point, so the shader text reads them as floats and not as
    // integers.
    EXPECT_EQ(float_literal_text(1.0), "1.0");
    EXPECT_EQ(float_literal_text(-2.0), "-2.0");
    // The literals carry the digits of the double. 1.0 - 1.0/3.0 ends in 7 where 2.0/3.0 would end
    // in 6, and a float widened to double, as in the next check, shows its own rounding.
    EXPECT_EQ(float_literal_text(1.0 - 1.0 / 3.0), "0.6666666666666667");
    EXPECT_EQ(float_literal_text(static_cast<double>(1.0f / 3.0f)), "0.3333333432674408");
    EXPECT_EQ(float_literal_text(static_cast<double>(1.0f / 36.0f)), "0.02777777798473835");
    EXPECT_EQ(float_literal_text(1e-30), "1e-30");

    const std::array<WeightedTerm, 3> terms{{{0.5, "a.x"}, {0.0, "a.y"}, {-1.0, "minus.x"}}};
    // Terms with coefficient zero are dropped, and a negative sign stays with its coefficient,
    // hence "+ -1.0".
    EXPECT_EQ(weighted_terms_text(terms), "0.5 * a.x + -1.0 * minus.x");
    const std::array<WeightedTerm, 2> zeros{{{0.0, "a"}, {0.0, "b"}}};
    // When every term drops out the result is "0.0" rather than empty text, so it can still stand
    // inside a larger expression.
    EXPECT_EQ(weighted_terms_text(zeros), "0.0");
}

// The expected text describes an in-place update. Each population is read from a slot that depends
// on the parity, and its new value goes to where the opposite direction was read: p7 is written to
// the slot of cell i + 1 + sy from which f8 came. Reads and writes therefore have to change
// together.
TEST(FastBulkText, ReadsWritesAndStressFollowTheParityLayout) {
    const std::string text = write_fast_bulk_collide();
    EXPECT_TRUE(text.starts_with("fn fast_bulk_pop(v: f16, w: f32) -> f32 { return f32(v) / 32768.0 + w; }\n\n"
                                 "fn fast_bulk_collide(i: u32, c: vec3i, gate: bool) {\n"));
    EXPECT_EQ(line_starting(text, "    let f0 "), "    let f0 = fast_bulk_pop(populations[i], 0.3333333432674408);");
    // WGSL's select takes the false value first, so select(2u, 1u, odd) is slot 2 on even steps
    // and slot 1 on odd ones.
    EXPECT_EQ(line_starting(text, "    let f1 "),
              "    let f1 = fast_bulk_pop(populations[select(2u, 1u, odd) * ps + i], 0.0555555559694767);");
    EXPECT_THAT(text, HasSubstr("fast_bulk_pop(populations[select(1u, 2u, odd) * ps + i + 1u], 0.0555555559694767)"));
    EXPECT_THAT(text,
                HasSubstr("fast_bulk_pop(populations_b[select(0u, 1u, odd) * ps + i + 1u + sy], 0.02777777798473835)"));
    // q = 14 shares populations_c with 13; q = 13 reads its own cell.
    EXPECT_THAT(text, HasSubstr("let f13 = fast_bulk_pop(populations_c[select(1u, 0u, odd) * ps + i]"));
    // Slots count from the first direction in each buffer: in populations_c direction 13 is slot 0
    // and 14 is slot 1. Direction 14 pulls from i + 1u - sz, against its own direction.
    EXPECT_THAT(text, HasSubstr("let f14 = fast_bulk_pop(populations_c[select(0u, 1u, odd) * ps + i + 1u - sz]"));
    EXPECT_EQ(line_starting(text, "    let mx "), "    let mx = f1 - f2 + f7 - f8 + f9 - f10 + f11 - f12 + f13 - f14;");
    // The sum is weighted with cy·cz, which is +1 for directions 15 and 16 and -1 for 17 and 18.
    EXPECT_EQ(line_starting(text, "    let cyz "), "    let cyz = f15 + f16 - f17 - f18;");
    // The rest direction still gets its cu line, so p0 can use the same formula as the others.
    EXPECT_EQ(line_starting(text, "    let cu0 "), "    let cu0 = 0.0;");
    EXPECT_EQ(line_starting(text, "    let cu10 "), "    let cu10 = -u.x + u.y;");
    EXPECT_EQ(line_starting(text, "    let p0 "),
              "    let p0 = 0.3333333432674408 * rho * (1.0 + 3.0 * cu0 + 4.5 * cu0 * cu0 - 1.5 * uu) + relax * 4.5 * "
              "0.3333333432674408 * (-0.3333333333333333 * sd.x + -0.3333333333333333 * sd.y + -0.3333333333333333 * "
              "sd.z);");
    // Direction 9 is (1, -1, 0): the diagonal factors are c² - 1/3, so 2/3, 2/3 and -1/3, and the
    // cross factor is 2·1·(-1) = -2. The products with z are zero and leave no term.
    EXPECT_THAT(line_starting(text, "    let p9 "),
                HasSubstr("(0.6666666666666667 * sd.x + 0.6666666666666667 * sd.y + -0.3333333333333333 * sd.z + "
                          "-2.0 * cross.x)"));
    // The pair writes of l = 7.
    EXPECT_THAT(text, HasSubstr("    populations_b[select(0u, 1u, odd) * ps + i + 1u + sy] = flow_post(7u, p7, inlet, "
                                "sponge);\n    populations_b[select(1u, 0u, odd) * ps + i] = flow_post(8u, p8, inlet, "
                                "sponge);\n"));
    // Direction 0 has no opposite partner, so its index contains no select and the same slot is
    // used at both parities.
    EXPECT_THAT(text, HasSubstr("    populations[i] = flow_post(0u, p0, inlet, sponge);\n"));
    EXPECT_TRUE(text.ends_with("    fields_out[i] = pack_field(vec4f(vec3f(mx, my, mz) / rho, rho));\n}\n\n"));
}

TEST(MidBulkText, SecondAndThirdOrderTermsKeepTheirCoefficients) {
    const std::string text = write_mid_bulk_collide();
    EXPECT_TRUE(text.starts_with("fn mid_bulk_collide(i: u32, c: vec3i) {\n"));
    // The assembled module already has this helper from the Fast text, and WGSL does not allow a
    // second function of the same name.
    EXPECT_THAT(text, Not(HasSubstr("fn fast_bulk_pop")));
    // Direction 7 is (1, 1, 0), which gives shear factors 1 and 1 and a cross factor of 2. The
    // digits 0.33333333333333337 are those of 1.0 - 2.0/3.0 in double; 1.0/3.0 prints as
    // 0.3333333333333333, so even an algebraically equal rewrite can change the text.
    EXPECT_EQ(line_starting(text, "    let p7 "),
              "    let p7 = 0.02777777798473835 * rho * (1.0 + 3.0 * cu7 + 4.5 * cu7 * cu7 - 1.5 * uu) + "
              "0.02777777798473835 * (4.5 * relax * (1.0 * shear.x + 1.0 * shear.y + 2.0 * cross.x) + "
              "(0.33333333333333337 * plus.x + 0.33333333333333337 * plus.y + -1.0 * minus.x + 1.0 * minus.y));");
    // At rest all factors are zero, so both groups shrink to (0.0) and the formula stays valid.
    EXPECT_THAT(line_starting(text, "    let p0 "), HasSubstr("0.3333333432674408 * (4.5 * relax * (0.0) + (0.0));"));
    // Direction 2 is (-1, 0, 0): the squared x component leaves one shear term, and the cross and
    // minus terms vanish.
    EXPECT_THAT(line_starting(text, "    let p2 "),
                HasSubstr("(4.5 * relax * (1.0 * shear.x) + (0.6666666666666666 * plus.x));"));
    EXPECT_THAT(line_starting(text, "    let p2 "), Not(HasSubstr("minus")));
    EXPECT_THAT(line_starting(text, "    let p18 "),
                HasSubstr("(1.0 * shear.y + 1.0 * shear.z + -2.0 * cross.z) + (-0.33333333333333337 * plus.y + "
                          "0.33333333333333337 * plus.z + 1.0 * minus.y + 1.0 * minus.z)"));
}

TEST(UnrolledCollisions, EveryDirectionLoopIsWrittenOut) {
    const std::string fast = fast_r2_post_unrolled();
    EXPECT_TRUE(fast.starts_with("fn fast_r2_post_unrolled(input_cell: array<f32, 30>) -> array<f32, 20> {\n"));
    // In the Fast function the index is written straight into each use, so the last block can be
    // recognised by its 18s.
    EXPECT_THAT(fast, HasSubstr("    { let f = input_cell[18]; let e = dirs[18]; rho += f;"));
    EXPECT_THAT(fast, HasSubstr("result[18] = eq + relax * 4.5 * weight(18u) * contract; }\n    result[19] = tau;\n"));
    EXPECT_THAT(fast, Not(HasSubstr("for (var q")));

    const std::string mid = mid_s5e_post_unrolled();
    EXPECT_TRUE(mid.starts_with("fn mid_s5e_post_unrolled(input_cell: array<f32, 30>) -> array<f32, 20> {\n"));
    EXPECT_TRUE(mid.ends_with("\n}\n"));
    EXPECT_THAT(mid, Not(HasSubstr("for (var q")));
    EXPECT_THAT(mid, Not(HasSubstr("@compute")));
    std::vector<std::string> qs;
    // The Mid blocks instead start with their own `let q`, so collecting those numbers shows how
    // many blocks there are and in what order.
    const std::regex block(R"(\{ let q = (\d+)u;)");
    for (auto it = std::sregex_iterator(mid.begin(), mid.end(), block); it != std::sregex_iterator(); ++it)
        qs.push_back((*it)[1]);
    // Two loops over 19 directions give 38 blocks. This has to be an ASSERT, because the next line
    // indexes qs up to 37.
    ASSERT_EQ(qs.size(), 38u);
    // k % 19 expects 0 to 18 twice in a row: block 18 has q = 18 and block 19 starts again at 0.
    for (std::size_t k = 0; k < 38; ++k) EXPECT_EQ(qs[k], std::to_string(k % 19)) << k;
}

TEST(UnrolledCollisions, NestedBracesStayInTheirBlockAndMissingFunctionsStop) {
    // The `if` inside the loop has braces of its own, so the end of the loop body is found only by
    // matching braces, not by taking the first closing one.
    const std::string source =
        "fn other() {\n}\nfn f(a: u32) -> u32 {\n    var s = 0u;\n    for (var q = 0u; q < 19u; q++) {\n"
        "        if (q > a) { s += q; }\n    }\n    return s;\n}\nfn after() {\n}\n";
    const std::string out = unrolled_q_function(source, "f");
    EXPECT_TRUE(out.starts_with("fn f_unrolled(a: u32) -> u32 {\n"));
    EXPECT_THAT(out, HasSubstr("{ let q = 0u;\n        if (q > a) { s += q; }\n    }\n    { let q = 1u;"));
    // The text after the loop follows the last block, including the rest of the line on which the
    // loop ended.
    EXPECT_THAT(out, HasSubstr("{ let q = 18u;\n        if (q > a) { s += q; }\n    }\n    \n    return s;\n}\n"));
    EXPECT_THAT(out, Not(HasSubstr("after")));
    // A function without a direction loop is only renamed, and CRLF line ends come out as LF.
    EXPECT_EQ(unrolled_q_function("fn g() {\r\n    return;\r\n}\r\n", "g"), "fn g_unrolled() {\n    return;\n}\n");
    EXPECT_THROW(unrolled_q_function(source, "missing"), FatalError);
    // A function written on one line, with no closing brace on a line of its own, stops just like
    // a missing one.
    EXPECT_THROW(unrolled_q_function("fn f() { return; }", "f"), FatalError);
}

TEST(ModelText, AssemblyOrderDirectionsAndEntryPoints) {
    // Unset means that the HRR patch is on with its default, so this test sees the patched text.
    const ScopedEnv hrr("KESTRUM_MID_HRR", nullptr);
    const std::string text = assemble_model_wgsl();
    EXPECT_TRUE(text.starts_with("enable f16;\nconst DIRECTIONS = array<vec3i,27>(vec3i(0,0,0),vec3i(1,0,0),vec3i(-1,0,0),"));
    const std::string list = line_starting(text, "const DIRECTIONS");
    EXPECT_TRUE(list.ends_with(",vec3i(-1,1,1),vec3i(1,-1,-1));")) << list;
    EXPECT_EQ(occurrences(list, "vec3i("), 27u);
    EXPECT_THAT(text, Not(HasSubstr("1.0h")));
    EXPECT_THAT(text, Not(HasSubstr("vec4h")));
    // Prelude, then the Fast text, then the Mid text with both unrolled collisions.
    const std::size_t prelude = text.find("const CLASS_BULK_GATE = 0xffffffffu;");
    const std::size_t fast = text.find("fn fast_bulk_pop(");
    const std::size_t mid = text.find("fn mid_bulk_collide(");
    const std::size_t fast_unrolled = text.find("fn fast_r2_post_unrolled(");
    const std::size_t mid_unrolled = text.find("fn mid_s5e_post_unrolled(");
    // find returns npos, the largest size_t, on a miss. Without this assertion a missing prelude
    // would still pass the first comparison below.
    ASSERT_NE(prelude, std::string::npos);
    EXPECT_LT(text.find("fn batch_check("), prelude);
    EXPECT_LT(prelude, fast);
    EXPECT_LT(fast, mid);
    EXPECT_LT(mid, fast_unrolled);
    EXPECT_LT(fast_unrolled, mid_unrolled);
    EXPECT_TRUE(text.ends_with("\n}\n"));
    for (const char* entry : {"model_fast_collide", "model_fast_boundary", "model_fast_scatter", "model_mid_collide",
                              "model_mid_boundary", "model_les_scale_dump", "batch_check", "impulse_gather",
                              "check_field_codec", "fast_r2", "mid_s5e", "check_d3q19_wall", "model_pull",
                              "model_scatter", "ghost_init", "lean_bulk", "lean_rest", "lean_snap", "mid_base_bulk",
                              "mid_base_rest", "mid_base_wall", "mid_base_border", "mid_base_snap", "mid_base_prev"})
        EXPECT_EQ(occurrences(text, std::string("fn ") + entry + "("), 1u) << entry;
}

TEST(MidHrr, SwitchValues) {
    struct Case {
        std::optional<std::string_view> value;
        bool enabled;
        float sigma;
    };
    // A value turns the patch on only strictly between 0 and 1. A comma works as the decimal point
    // and surrounding spaces are ignored, but trailing characters, as in "0.9x", or an empty value
    // switch it off instead of falling back to the default.
    const std::vector<Case> cases{{std::nullopt, true, 0.997f}, {"0,9", true, 0.9f},  {" 0.5 ", true, 0.5f},
                                  {"0", false, 0.0f},           {"1", false, 0.0f},   {"-0.5", false, 0.0f},
                                  {"abc", false, 0.0f},         {"", false, 0.0f},    {"0.9x", false, 0.0f},
                                  // Not valid Unicode: read as unset.
                                  {"0.5\xff", true, 0.997f},     {"\xed\xa0\x80", true, 0.997f}};
    for (const Case& c : cases) {
        const MidHrrSetting s = parse_mid_hrr_sigma(c.value);
        EXPECT_EQ(s.enabled, c.enabled) << (c.value ? *c.value : "unset");
        // Sigma is compared only for enabled cases; the 0.0f in the other rows is just a
        // placeholder.
        if (c.enabled) {
            EXPECT_EQ(s.sigma, c.sigma) << *c.value;
        }
    }
    {
        const ScopedEnv env("KESTRUM_MID_HRR", "0,9");
        EXPECT_EQ(read_mid_hrr_sigma(), (MidHrrSetting{true, 0.9f}));
    }
    const ScopedEnv env("KESTRUM_MID_HRR", nullptr);
    EXPECT_EQ(read_mid_hrr_sigma(), (MidHrrSetting{true, 0.997f}));
}

// The stress lines the patch looks for: the declarations of diag and cross, followed by the line
// for kr, between which the blend is inserted.
constexpr std::string_view kStep =
    "let diag=vec3f(k200,k020,k002)-vec3f(rho/3.0);let cross=vec3f(k110,k101,k011);\nlet kr=4.5*(1.0-1.0/tau);\n";

// Builds one conditional field store and `steps` copies of the stress lines, so the tests can
// offer the patch a right or a wrong number of places.
std::string text_with_anchors(int steps) {
    std::string text = "fn bulk(){if(ln_field_step()||c.x>=i32(mb_p_dims().x)-3){mb_fput(i,vec4f(u,rho));}\n";
    for (int k = 0; k < steps; ++k) text += kStep;
    return text + "}\n";
}

TEST(MidHrr, PatchBlendsTheStressInEachStepAndStoresTheFieldEveryStep) {
    // The patch reports its sigma on stdout, so the output is captured both to check it and to
    // keep it out of the test log.
    testing::internal::CaptureStdout();
    const std::string patched = apply_mid_hrr_patch(text_with_anchors(3), 0.997f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Mid HRR sigma 0.997 (veld elke stap; uit met KESTRUM_MID_HRR=0)\n");
    EXPECT_EQ(occurrences(patched, "{let gh=mb_velGrad(c);let sh=-(2.0/3.0)*rho*tau;let sg=0.997;"), 3u);
    // The blend must end before kr is declared, so the lines after it work with the blended diag
    // and cross.
    EXPECT_EQ(occurrences(patched, ".5*(gh[1].z+gh[2].y));}\n let kr=4.5*(1.0-1.0/tau);"), 3u);
    // The declarations change from let to var because WGSL does not allow assigning to a let, and
    // the blend changes both.
    EXPECT_EQ(occurrences(patched, "var diag=vec3f(k200,k020,k002)-vec3f(rho/3.0);var cross=vec3f(k110,k101,k011);"),
              3u);
    EXPECT_THAT(patched, Not(HasSubstr("let diag")));
    // The condition around the store is gone, so the field is written on every step.
    EXPECT_THAT(patched, HasSubstr("fn bulk(){mb_fput(i,vec4f(u,rho));\n"));
    EXPECT_THAT(patched, Not(HasSubstr("ln_field_step")));
}

TEST(MidHrr, TextWithoutAnchorsIsLeftAloneAndWrongCountsStop) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(apply_mid_hrr_patch("fn f() {}\n", 0.9f), "fn f() {}\n");
    // Text with no anchors passes through unchanged, but two or four stress steps instead of three
    // stop the assembly, so a partly patched module cannot come out.
    EXPECT_THROW(apply_mid_hrr_patch(text_with_anchors(2), 0.9f), FatalError);
    // The sigma line must not appear for text without anchors or for a refused text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    try {
        apply_mid_hrr_patch(text_with_anchors(4), 0.9f);
        ADD_FAILURE() << "no stop";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "Mid HRR-plekken niet gevonden");
    }
}

TEST(ModelText, HrrSwitchOffLeavesTheTextAndPrintsNothing) {
    for (const char* value : {"0", "1", "-0.5", "abc"}) {
        const ScopedEnv env("KESTRUM_MID_HRR", value);
        testing::internal::CaptureStdout();
        const std::string text = assemble_model_wgsl();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << value;
        EXPECT_THAT(text, Not(HasSubstr("let gh=mb_velGrad"))) << value;
        // With the switch off the conditional store has to survive exactly as it was.
        EXPECT_THAT(text, HasSubstr("if(ln_field_step()||c.x>=i32(mb_p_dims().x)-3){mb_fput(i,vec4f(u,rho));}")) << value;
    }
}

// The Mid base bulk, wall and border steps carry the anchors, so the default text is patched.
TEST(ModelText, DefaultAssemblyPatchesTheThreeMidBaseSteps) {
    const ScopedEnv env("KESTRUM_MID_HRR", nullptr);
    testing::internal::CaptureStdout();
    const std::string text = assemble_model_wgsl();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Mid HRR sigma 0.997 (veld elke stap; uit met KESTRUM_MID_HRR=0)\n");
    EXPECT_EQ(occurrences(text, "{let gh=mb_velGrad(c);let sh=-(2.0/3.0)*rho*tau;let sg=0.997;"), 3u);
    EXPECT_EQ(occurrences(text, "mb_fput(i,vec4f(u,rho));"), 1u);
    EXPECT_THAT(text, Not(HasSubstr("if(ln_field_step()||c.x>=")));
    for (const char* step : {"fn mb_bulkStep(", "fn mb_step(", "fn mb_planeBody("}) {
        const std::size_t start = text.find(step);
        ASSERT_NE(start, std::string::npos) << step;
        // The functions close with a brace at the start of a line, so the first such line after
        // the header ends the body.
        const std::size_t end = text.find("\n}\n", start);
        // The total of three above could also come from two blends in one function; counting per
        // body rules that out.
        EXPECT_EQ(occurrences(text.substr(start, end - start), "let sg=0.997;"), 1u) << step;
    }
}

// The group count is items / 64 rounded up, split into rows of at most 65535. For 0xffffffff items
// that is 67108864 groups, and 1024 full rows hold 67107840, so a 1025th row is needed. Adding 63
// before dividing would overflow 32 bits here. Zero items still give one group.
TEST(ModelPassShape, ItemCountsFoldIntoRowsOfAtMost65535Groups) {
    struct Case {
        std::uint32_t items;
        std::array<std::uint32_t, 2> shape;
    };
    for (const Case& c : std::vector<Case>{{0, {1, 1}},
                                           {1, {1, 1}},
                                           {64, {1, 1}},
                                           {65, {2, 1}},
                                           {65535u * 64u, {65535, 1}},
                                           {65535u * 64u + 1u, {65535, 2}},
                                           {0xffffffffu, {65535, 1025}}})
        EXPECT_EQ(model_dispatch_size(c.items), c.shape) << c.items;
    EXPECT_EQ(floor_field_of_kind(0), 0u);
    EXPECT_EQ(floor_field_of_kind(1), 1u);
    // The mapping is not the identity: kinds 2 and 3 trade places.
    EXPECT_EQ(floor_field_of_kind(2), 3u);
    EXPECT_EQ(floor_field_of_kind(3), 2u);
}

}  // namespace
}  // namespace kestrum
