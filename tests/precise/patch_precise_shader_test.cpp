/*
 * These tests drive the step that turns a stored WGSL text into the shader for a run, steered by
 * environment variables and the shared tuning values. A test clears that state through the
 * fixture, sets a few switches, then runs the patch step, which reads the environment anew on each
 * call. The outcome pairs the patched text or error with the lines printed to standard output,
 * since a switch shows itself in both. Other tests hold the stored texts to the anchors the
 * replacements look for, and call the constant setter and the kernel fusing directly on small
 * strings.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/precise_tuning.hpp"
#include "core/text_edit.hpp"
#include "precise/patch_precise_shader.hpp"
#include "precise/precise_ab_wgsl.hpp"
#include "precise/precise_base_wgsl.hpp"
#include "precise/shader_switches.hpp"
#include "support/scoped_env.hpp"
#include "support/tuning_reset.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum {
namespace {

// Every variable the text step reads; each test starts with all of them unset.
constexpr const char* kSwitches[] = {
    "KESTRUM_AB", "KESTRUM_AB_FAST", "KESTRUM_WALLVEL", "KESTRUM_WALLDIAG", "KESTRUM_WALLDIAG_IMEM",
    "KESTRUM_LES_FLAT", "KESTRUM_WALE", "KESTRUM_IMEM_PSUB", "KESTRUM_IMEM_M3", "KESTRUM_IMEM_YS",
    "KESTRUM_IMEM_SLIP", "KESTRUM_MIX", "KESTRUM_MIX_STRENGTH", "KESTRUM_MIX_REF_MM", "KESTRUM_MIX_A0",
    "KESTRUM_MIX_A1", "KESTRUM_MIX_P0", "KESTRUM_MIX_P1", "KESTRUM_IMEM_VEL", "KESTRUM_IMEM_VEL_G",
    "KESTRUM_IMEM_VEL_REV", "KESTRUM_WALL_K", "KESTRUM_IMEM_VEL_MIX", "KESTRUM_EDGE_BRAKE", "KESTRUM_SHARP_RES",
    "KESTRUM_FLOOR_K", "KESTRUM_BETA_MODE", "KESTRUM_BETA_LO", "KESTRUM_BETA_HI", "KESTRUM_BETA_A",
    "KESTRUM_BETA_B", "KESTRUM_BETA_TF", "KESTRUM_BETA_A2", "KESTRUM_BETA_B2", "KESTRUM_IMEM_VEL_F",
    "KESTRUM_IMEM_WM", "KESTRUM_LR_EPLAN", "KESTRUM_LR_CPLAN", "KESTRUM_LR_BULKSLOT", "KESTRUM_NC_DIRECT",
    "KESTRUM_WALL_CACHE", "KESTRUM_LR_GLIST", "KESTRUM_IMEM_DUPRAT", "KESTRUM_IMEM_WLAW", "KESTRUM_MIX_AMP",
    "KESTRUM_IMEM_PATCH_CAP", "KESTRUM_IMEM_PATCH", "KESTRUM_IMEM_SHARE", "KESTRUM_IMEM_FULL", "KESTRUM_IMEM_TF",
    "KESTRUM_DEF", "KESTRUM_LR_FUSE",
};

// What one patch call gave: the text or the error, and the lines it printed meanwhile. The notes
// are kept for a failed build too.
struct Outcome {
    std::expected<PatchedPreciseShader, std::string> result;
    std::vector<std::string> notes;

    // Reads the value without a check, so the test must have asserted that the result holds one;
    // on an error the access is undefined.
    const std::string& text() const { return result->text; }
    // False both when the part is absent and when the build failed. A test that expects absence
    // must therefore assert the result first, or a failed build would pass it.
    bool holds(std::string_view part) const { return result && result->text.find(part) != std::string::npos; }
    // Compares whole lines, not parts of them, so a changed number or unit at the end of a note
    // makes this false.
    bool noted(std::string_view line) const {
        for (const std::string& note : notes) {
            if (note == line) return true;
        }
        return false;
    }
};

// Gives each test a known start: tuning values reset and the listed switches unset. Without it the
// shell that starts the tests, or an earlier test in the same process, could change which
// constants are written.
class PreciseShaderText : public ::testing::Test {
protected:
    // The guards are stored rather than dropped at once because their effect has to last as long
    // as the fixture. A switch added to the patch step belongs in kSwitches too, or its value from
    // outside reaches these tests.
    PreciseShaderText() {
        test::reset_precise_tuning();
        for (const char* name : kSwitches) cleared_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    // The tuning values are shared by the whole process and a test may store into them, so they
    // are reset on the way out as well as on the way in.
    ~PreciseShaderText() override { test::reset_precise_tuning(); }

    // Keeps the setting until the test ends. A second call for the same name adds another guard
    // and the newest value is the one in force; a null value unsets the variable again.
    void set(const char* name, const char* value) { set_.push_back(std::make_unique<ScopedEnv>(name, value)); }

    // Captures standard output around the patch call and splits it into lines. It uses no fixture
    // state, so a test can change a switch and run again. Without arguments it stands for a device
    // with f16 and no mixing zone data.
    static Outcome run(bool f16 = true, const MixingZoneInputs& mix = {}) {
        ::testing::internal::CaptureStdout();
        // The call must lie between starting and reading the capture: googletest allows one
        // standard output capture at a time, so leaving before the read would break the next run.
        auto result = patch_precise_shader(f16, mix);
        std::istringstream out(::testing::internal::GetCapturedStdout());
        std::vector<std::string> notes;
        // A closing newline gives no extra empty entry, so the last element is the last line
        // printed; tests rely on this when they look at the end of the list.
        for (std::string line; std::getline(out, line);) notes.push_back(line);
        return {std::move(result), std::move(notes)};
    }

private:
    // Members are destroyed in reverse order of declaration, so the guards in set_ end before
    // these. Swapping the two would end the outer settings while the inner ones still stand.
    std::vector<std::unique_ptr<ScopedEnv>> cleared_;
    std::vector<std::unique_ptr<ScopedEnv>> set_;
};

// ---- Stored texts ------------------------------------------------------------------------------

// Every anchor the switches rewrite, as the A/B text must hold it exactly once.
constexpr const char* kAbAnchors[] = {
    "const AB_DEAD=true;",
    "const WV_MODE=0u;",
    "const WDIAG=false;",
    "const WDIAG_IMEM=false;",
    "fn lesScale(c:vec3i)->f32{if(!isChild()){return 1.0;}",
    "const IMEM_PSUB=false;",
    "const IMEM_M3=false;",
    "const IMEM_YS=0.0;",
    "const IMEM_SLIP=false;",
    "const MIX_MODE=0u;const MIX_FRONT=0.0;const MIX_LEN=1.0;const MIX_RE=1.0;const MIX_A0=1.0;const MIX_A1=2.0;"
    "const MIX_P0=0.3;const MIX_P1=0.6;const MIX_S=1.0;",
    "const IMEM_VEL=false;const IMEM_VEL_G=0.2;",
    "const IMEM_VEL_REV=false;",
    "const WALL_K=1.0;",
    "const IMEM_VEL_MIX=0.0;",
    "const EDGE_BRAKE=0.0;",
    "const SHARP_RES=false;const SHARP_N0=40.0;const SHARP_N1=100.0;",
    "const FLOOR_K=1.0;",
    "const BETA_MODE=0u;const BETA_LO=0.25;const BETA_HI=0.8;const BETA_A=0.5;const BETA_B=1.5;const BETA_TF=0.01;"
    "const BETA_A2=0.2;const BETA_B2=0.6;",
    "const IMEM_VEL_F=false;",
    "const IMEM_WM=0u;",
    "const LR_EPLAN=false;",
    "const LR_CPLAN=false;",
    "const LR_BULKSLOT=false;",
    "const NC_DIRECT=false;",
    "const WCACHE=false;",
    "const LR_GLIST=false;",
    "const IMEM_DUPRAT=false;",
    "const IMEM_WLAW=0u;",
    "const MIX_AMP=false;",
    "const IMEM_PATCH_CAP=false;",
    "const IMEM_PATCH=false;",
    "const IMEM_SHARE=false;",
    "const IMEM_FULL=false;",
    "const IMEM_TF=0.0;",
    "fn bulk(@builtin(global_invocation_id)",
    "fn step(@builtin(global_invocation_id)",
};

// The switches work by text replacement, so the stored text and the patch step must agree to the
// character. An anchor that is missing gives a switch nothing to replace, and one that occurs
// twice leaves it open which place is meant.
TEST(PreciseStoredTexts, HoldEveryAnchorAsTheSwitchesExpectIt) {
    // WGSL wants enable directives before all declarations, hence a check on the start of the text
    // and not just on its presence.
    EXPECT_TRUE(kPreciseAbText.starts_with("enable f16;"));
    EXPECT_TRUE(kPreciseBaseText.starts_with("enable f16;"));
    for (const char* anchor : kAbAnchors) EXPECT_EQ(count_of(kPreciseAbText, anchor), 1u) << anchor;
    // The floor term: once, in the relaxation time that the bulk, face and wall kernels share.
    EXPECT_EQ(count_of(kPreciseAbText, "18.0*.01*ls*ls*norm"), 1u);
    // The base text holds the lesScale head, the floor term and the two kernel heads only.
    EXPECT_EQ(count_of(kPreciseBaseText, "18.0*.01*ls*ls*norm"), 3u);
    // With no constant declared here, a switch that rewrites one finds nothing in the base text.
    // Some switches then stop the build and others pass over it; the two tests on the base text
    // below rely on this.
    EXPECT_EQ(count_of(kPreciseBaseText, "const "), 0u);
    for (const char* anchor : {"fn lesScale(c:vec3i)->f32{if(!isChild()){return 1.0;}",
                               "fn bulk(@builtin(global_invocation_id)", "fn step(@builtin(global_invocation_id)"}) {
        EXPECT_EQ(count_of(kPreciseBaseText, anchor), 1u) << anchor;
    }
}

// Guards what the fusing needs from both texts: a head it can find, a body it can cut out, and the
// parameter names the copies are declared with.
TEST(PreciseStoredTexts, KernelBodiesTakeGidAndNwgAndCloseTheirBraces) {
    for (const std::string_view text : {kPreciseAbText, kPreciseBaseText}) {
        for (const char* head : {"fn bulk(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){",
                                 "fn step(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){"}) {
            EXPECT_EQ(count_of(text, head), 1u) << head;
            // The result is the text between the outer braces, without that pair.
            const auto body = lr_fuse_patch(text, head);
            ASSERT_TRUE(body.has_value()) << body.error();
            // The fused copies take plain parameters named gid and nwg and reuse the body
            // unchanged, so a kernel that called them otherwise would not compile there.
            EXPECT_NE(body->find("gid.x+gid.y*nwg.x"), std::string::npos);
            EXPECT_EQ(count_of(*body, "{"), count_of(*body, "}"));
        }
    }
}

// ---- Defaults and variant ------------------------------------------------------------------

TEST_F(PreciseShaderText, CleanEnvironmentGivesTheDefaultConfiguration) {
    // Unset does not mean off. The stored text has IMEM_YS=0.0 and WCACHE=false, yet with no
    // variable set the result has 2.5 and true, because several switches write their own default
    // when the variable is absent.
    const Outcome out = run(true);
    ASSERT_TRUE(out.result.has_value()) << out.result.error();
    // Compared as a complete list, so the order of the notes counts and a switch that starts to
    // print by default fails here.
    const std::vector<std::string> expected{
        "Precise A/B 16-bit populations: exact",
        "proef: lesScale = 1 (geen Cs-verhoging aan kindlaagranden)",
        "proef: WALE in de LES-zone (Cw 0,5), Smagorinsky-ondergrens Cs = smagCs 0.05",
        "wandproef: iMEM zonder drukdeel",
        "wandproef: iMEM met 3x3-stelsel (kracht precies langs t)",
        "wandproef: iMEM u_tau op 2.5 cellen",
        "wandproef: snelheidsgekoppeld wandmodel (G 0.02)",
        "wandproef: snelheidsgekoppeld gemengd met iMEM (beta 0.8)",
        "snelheid: vaste wandgeometrie per wandcel gecachet",
        "snelheid: LR gather alleen over bedekte oudercellen",
    };
    EXPECT_EQ(out.notes, expected);
    // The last part replaces the condition in lesScale by true, so the function returns 1.0 for
    // every cell and what follows in it is never reached.
    for (const char* part : {"const AB_DEAD=true;", "const IMEM_YS=2.5;", "const IMEM_VEL=true;const IMEM_VEL_G=0.02;",
                             "const IMEM_VEL_MIX=0.8;", "const WCACHE=true;", "const LR_GLIST=true;",
                             "const IMEM_PSUB=true;", "const IMEM_M3=true;",
                             "fn lesScale(c:vec3i)->f32{if(true){return 1.0;}"}) {
        EXPECT_TRUE(out.holds(part)) << part;
    }
    // The fixed factor .01 gives way to the square of p.model.z. One new form and no old one shows
    // that the single place in the A/B text was replaced, not added to.
    EXPECT_EQ(count_of(out.text(), "18.0*p.model.z*p.model.z*ls*ls*norm"), 1u);
    EXPECT_EQ(count_of(out.text(), "18.0*.01*ls*ls*norm"), 0u);
    EXPECT_FALSE(out.result->fused);
    EXPECT_EQ(count_of(out.text(), "bandStep"), 0u);
}

// The constant in this note comes from the tuning values, not from the environment. After a reset
// it prints 0.05, a stored 0.125 prints as such, and the unset marker prints as 0.
TEST_F(PreciseShaderText, WaleNoteShowsTheTuningSmagorinskyConstant) {
    precise_tuning().smag_cs.store(0.125);
    EXPECT_TRUE(run().noted("proef: WALE in de LES-zone (Cw 0,5), Smagorinsky-ondergrens Cs = smagCs 0.125"));
    precise_tuning().smag_cs.store(kTuningUnset);
    EXPECT_TRUE(run().noted("proef: WALE in de LES-zone (Cw 0,5), Smagorinsky-ondergrens Cs = smagCs 0"));
}

// Which stored text is taken depends on KESTRUM_AB and on f16 together. A value of 0 takes the
// base text either way; an empty value or 2 takes it with f16 and takes the A/B text without.
TEST_F(PreciseShaderText, VariantChoice) {
    struct Case {
        const char* ab;
        const char* imem_vel;
        bool f16;
        std::optional<bool> ab_text;  // none: the build stops with "IMEM_VEL_MIX niet gevonden"
    };
    // The velocity coupling is on by default and writes IMEM_VEL_MIX, which the base text lacks.
    // So 0 with IMEM_VEL unset must fail, while the same choice with IMEM_VEL at 0 builds.
    const Case cases[] = {
        {"0", nullptr, true, std::nullopt}, {"0", nullptr, false, std::nullopt}, {"0", "0", true, false},
        {"", "0", true, false},             {"", nullptr, false, true},           {"2", "0", true, false},
        {"2", nullptr, false, true},        {"1", nullptr, false, true},
    };
    // The guards of earlier cases stay alive here, so both variables are set anew in each pass;
    // the null value is what removes a 0 left by the case before.
    for (const Case& c : cases) {
        set("KESTRUM_AB", c.ab);
        set("KESTRUM_IMEM_VEL", c.imem_vel);
        const Outcome out = run(c.f16);
        const std::string what = std::string("AB=\"") + c.ab + "\" f16=" + (c.f16 ? "1" : "0");
        // Tests whether the optional is empty, not the bool inside it: an expected false goes on
        // to the checks below.
        if (!c.ab_text) {
            ASSERT_FALSE(out.result.has_value()) << what;
            EXPECT_EQ(out.result.error(), "IMEM_VEL_MIX niet gevonden") << what;
            continue;
        }
        ASSERT_TRUE(out.result.has_value()) << what << ": " << out.result.error();
        // AB_DEAD tells the texts apart because the base text declares no constants at all.
        EXPECT_EQ(out.holds("const AB_DEAD=true;"), *c.ab_text) << what;
        EXPECT_EQ(out.noted("Precise A/B 16-bit populations: exact"), *c.ab_text) << what;
    }
}

// The fast form changes the constant and the first note together. The note list is asserted
// non-empty because front() on an empty vector is undefined.
TEST_F(PreciseShaderText, AbFastDropsTheDeadNeighbourRule) {
    set("KESTRUM_AB_FAST", "1");
    const Outcome out = run();
    EXPECT_TRUE(out.holds("const AB_DEAD=false;"));
    ASSERT_FALSE(out.notes.empty());
    EXPECT_EQ(out.notes.front(), "Precise A/B 16-bit populations: fast");
}

// The value is compared as text, not as a number: 0 turns the cache off, but 00 leaves it on.
TEST_F(PreciseShaderText, WallCacheIsOnUnlessExactlyZero) {
    set("KESTRUM_WALL_CACHE", "0");
    Outcome out = run();
    EXPECT_TRUE(out.holds("const WCACHE=false;"));
    EXPECT_FALSE(out.noted("snelheid: vaste wandgeometrie per wandcel gecachet"));
    set("KESTRUM_WALL_CACHE", "00");
    out = run();
    EXPECT_TRUE(out.holds("const WCACHE=true;"));
    EXPECT_TRUE(out.noted("snelheid: vaste wandgeometrie per wandcel gecachet"));
}

// ---- General constant setter -------------------------------------------------------------------

TEST_F(PreciseShaderText, ConstantSetterWritesTrimmedValuesAsTheyStand) {
    set("KESTRUM_DEF", " WALL_K = 2 ;IMEM_YS=3;;");
    // Items are split at semicolons and trimmed, and empty ones are skipped. The value goes in as
    // written, so 3 gives IMEM_YS=3 here, where the switch of that name would write 3.0; whoever
    // sets it must supply a literal that fits the type.
    const Outcome out = run();
    ASSERT_TRUE(out.result.has_value()) << out.result.error();
    EXPECT_TRUE(out.holds("const WALL_K=2;"));
    EXPECT_TRUE(out.holds("const IMEM_YS=3;"));  // wins over the IMEM_YS switch that ran before
    ASSERT_GE(out.notes.size(), 2u);
    // The setter prints one note per item in the order given, after those of the ordinary
    // switches, so its two notes are the last two.
    EXPECT_EQ(out.notes[out.notes.size() - 2], "wandproef: const WALL_K=2");
    EXPECT_EQ(out.notes.back(), "wandproef: const IMEM_YS=3");
}

// One bad item fails the whole build, even after a good one, as with WALL_K=2;X.
TEST_F(PreciseShaderText, ConstantSetterStopsOnMalformedItems) {
    struct Case {
        const char* value;
        const char* message;
    };
    // The double space in the NOPE message is real: the name is printed with the blank that stood
    // before the equals sign, although the lookup ignores it. AB_DEA shows that a name must match
    // in full, since AB_DEAD does exist in the text.
    const Case cases[] = {
        {"X", "KESTRUM_DEF: NAAM=waarde"},
        {"WALL_K=2;X", "KESTRUM_DEF: NAAM=waarde"},
        {"NOPE =1", "KESTRUM_DEF: NOPE  niet gevonden"},
        {"AB_DEA=1", "KESTRUM_DEF: AB_DEA niet gevonden"},
    };
    for (const Case& c : cases) {
        set("KESTRUM_DEF", c.value);
        const Outcome out = run();
        ASSERT_FALSE(out.result.has_value()) << c.value;
        EXPECT_EQ(out.result.error(), c.message) << c.value;
    }
}

// Calls the setter without the patch step to show that the switch name in errors and the prefix of
// notes come from the caller.
TEST(PreciseConstantSetter, ReplacesUpToTheFirstSemicolonAndNamesItsOwnSwitch) {
    ::testing::internal::CaptureStdout();
    // Looking for AB must pass over A. Only the value up to the next semicolon changes, so the
    // type suffix in 7u has to come from the setting itself.
    const auto set = apply_const_settings("const A=1.0;const AB=2u;", "AB=7u", "KESTRUM_SADEF", "wandproef: SA ");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "wandproef: SA const AB=7u\n");
    EXPECT_EQ(set, "const A=1.0;const AB=7u;");
    const auto missing = apply_const_settings("const A=1.0;", "B=1", "KESTRUM_SADEF", "wandproef: SA ");
    EXPECT_EQ(missing, std::unexpected(std::string("KESTRUM_SADEF: B niet gevonden")));
    const auto malformed = apply_const_settings("const A=1.0;", "A", "KESTRUM_SADEF", "wandproef: SA ");
    EXPECT_EQ(malformed, std::unexpected(std::string("KESTRUM_SADEF: NAAM=waarde")));
}

// ---- Switch values -----------------------------------------------------------------------------

struct SwitchCase {
    // Set together for one run; switches not named keep their defaults. Several variables are
    // needed where one depends on another: WALLDIAG_IMEM does nothing without WALLDIAG, and with
    // IMEM_VEL at 0 the REV, F and BETA_MODE switches are ignored instead of refused.
    std::vector<std::pair<const char*, const char*>> env;
    // Numbers appear here as WGSL float literals: a setting of 3 is written 3.0 and 0.00001
    // becomes 1e-5.
    std::vector<const char*> text_holds;
    // The same numbers read differently in the notes, plain and without exponent: 3 and 0.00001.
    std::vector<const char*> notes;        // each must be printed
    std::vector<const char*> text_lacks;   // none of these in the text
    std::vector<const char*> never_noted;  // no note starting with these
};

// Walks through what each switch accepts. A value outside its range, such as IMEM_YS at -1, WALL_K
// at inf or IMEM_WLAW at 5, leaves the off value and prints nothing. An unreadable one is not the
// same as an unset one: IMEM_VEL_G=word gives 0.2, where unset gives 0.02.
TEST_F(PreciseShaderText, SwitchValuesReachTheTextAndTheNotes) {
    // Lists drop unreadable parts before places are given out: x,70 makes 70 the first bound and
    // leaves the second at 100, and a third number is ignored. BETA_MODE picks defaults per mode,
    // then single variables override them: mode 2 with BETA_HI=0.9 keeps its A 0.0 and B 2.0.
    // IMEM_PATCH_CAP also turns IMEM_PATCH on, but the note of the latter appears only if it was
    // asked for itself.
    const SwitchCase cases[] = {
        {{{"KESTRUM_IMEM_YS", "0.00001"}}, {"const IMEM_YS=1e-5;"}, {"wandproef: iMEM u_tau op 0.00001 cellen"}, {}, {}},
        {{{"KESTRUM_IMEM_YS", "3"}}, {"const IMEM_YS=3.0;"}, {"wandproef: iMEM u_tau op 3 cellen"}, {}, {}},
        {{{"KESTRUM_IMEM_YS", "0"}}, {"const IMEM_YS=0.0;"}, {}, {}, {"wandproef: iMEM u_tau"}},
        {{{"KESTRUM_IMEM_YS", "-1"}}, {"const IMEM_YS=0.0;"}, {}, {}, {"wandproef: iMEM u_tau"}},
        {{{"KESTRUM_IMEM_VEL_G", "word"}},
         {"const IMEM_VEL=true;const IMEM_VEL_G=0.2;"},
         {"wandproef: snelheidsgekoppeld wandmodel (G 0.2)"},
         {},
         {}},
        {{{"KESTRUM_SHARP_RES", "x,70"}},
         {"const SHARP_RES=true;const SHARP_N0=70.0;const SHARP_N1=100.0;"},
         {"wandproef: randregel schaalt met resolutie (N0 70 N1 100 cellen per D)"},
         {},
         {}},
        {{{"KESTRUM_SHARP_RES", " 60 , 80.5 ,9"}},
         {"const SHARP_RES=true;const SHARP_N0=60.0;const SHARP_N1=80.5;"},
         {},
         {},
         {}},
        {{{"KESTRUM_SHARP_RES", "word"}}, {"const SHARP_RES=true;const SHARP_N0=40.0;const SHARP_N1=100.0;"}, {}, {}, {}},
        {{{"KESTRUM_BETA_MODE", "5"}},
         {"const BETA_MODE=5u;const BETA_LO=1.0;const BETA_HI=0.8;const BETA_A=0.1;const BETA_B=0.5;"
          "const BETA_TF=0.01;const BETA_A2=0.2;const BETA_B2=0.6;"},
         {"wandproef: beta per wandcel, modus 5 (lo 1 hi 0.8 a 0.1 b 0.5 tf 0.01 a2 0.2 b2 0.6)"},
         {},
         {}},
        {{{"KESTRUM_BETA_MODE", "6"}},
         {"const BETA_MODE=6u;const BETA_LO=0.25;const BETA_HI=0.8;const BETA_A=0.002;const BETA_B=0.01;"
          "const BETA_TF=0.002;"},
         {},
         {},
         {}},
        {{{"KESTRUM_BETA_MODE", "9"}}, {"const BETA_MODE=9u;", "const BETA_A=0.5;const BETA_B=1.5;"}, {}, {}, {}},
        {{{"KESTRUM_BETA_MODE", "2"}, {"KESTRUM_BETA_HI", "0.9"}, {"KESTRUM_BETA_B2", "word"}},
         {"const BETA_MODE=2u;const BETA_LO=0.25;const BETA_HI=0.9;const BETA_A=0.0;const BETA_B=2.0;"
          "const BETA_TF=0.01;const BETA_A2=0.2;const BETA_B2=0.6;"},
         {},
         {},
         {}},
        {{{"KESTRUM_BETA_MODE", "0"}}, {"const BETA_MODE=0u;"}, {}, {}, {"wandproef: beta"}},
        {{{"KESTRUM_IMEM_WLAW", " 4 "}},
         {"const IMEM_WLAW=4u;"},
         {"wandproef: wandwet 4 (3 APG Afzal, 4 PGE-WM)"},
         {},
         {}},
        {{{"KESTRUM_IMEM_WLAW", "5"}}, {"const IMEM_WLAW=0u;"}, {}, {}, {"wandproef: wandwet"}},
        {{{"KESTRUM_IMEM_WM", "+1"}},
         {"const IMEM_WM=1u;"},
         {"wandproef: iMEM niet-evenwicht licht (dp/ds + convectie)"},
         {},
         {}},
        {{{"KESTRUM_IMEM_WM", "2"}}, {"const IMEM_WM=2u;"}, {"wandproef: iMEM niet-evenwicht TBLE 1D per wandcel"}, {}, {}},
        {{{"KESTRUM_IMEM_WM", "-1"}}, {"const IMEM_WM=0u;"}, {}, {}, {"wandproef: iMEM niet-evenwicht"}},
        {{{"KESTRUM_IMEM_PATCH_CAP", "1"}},
         {"const IMEM_PATCH_CAP=true;", "const IMEM_PATCH=true;"},
         {"wandproef: iMEM D (groepje alleen bij grens, langs eigen t)"},
         {},
         {"wandproef: iMEM C"}},
        {{{"KESTRUM_IMEM_PATCH_CAP", "1"}, {"KESTRUM_IMEM_PATCH", "1"}},
         {"const IMEM_PATCH=true;"},
         {"wandproef: iMEM D (groepje alleen bij grens, langs eigen t)",
          "wandproef: iMEM C (wandsnelheid per groepje cel + wandburen)"},
         {},
         {}},
        {{{"KESTRUM_IMEM_VEL", "0"}, {"KESTRUM_IMEM_VEL_REV", "1"}, {"KESTRUM_BETA_MODE", "5"},
          {"KESTRUM_IMEM_VEL_F", "1"}},
         {"const IMEM_VEL=false;const IMEM_VEL_G=0.2;", "const IMEM_VEL_REV=false;", "const IMEM_VEL_MIX=0.0;",
          "const BETA_MODE=0u;const BETA_LO=0.25;", "const IMEM_VEL_F=false;"},
         {},
         {},
         {"wandproef: snelheidsgekoppeld", "wandproef: beta"}},
        {{{"KESTRUM_IMEM_VEL_REV", "1"}, {"KESTRUM_IMEM_VEL_F", "1"}},
         {"const IMEM_VEL_REV=true;", "const IMEM_VEL_F=true;"},
         {"wandproef: snelheidsgekoppeld, doel 0 bij terugstroming (u_x < 0 op het meetpunt)",
          "wandproef: snelheidsgekoppeld + wrijvingstekort als kracht"},
         {},
         {}},
        {{{"KESTRUM_WALL_K", "inf"}}, {"const WALL_K=1.0;"}, {}, {}, {"wandproef: wandsterkte"}},
        {{{"KESTRUM_WALL_K", "-0.5"}}, {"const WALL_K=-0.5;"}, {"wandproef: wandsterkte WALL_K -0.5"}, {}, {}},
        {{{"KESTRUM_WALL_K", "0"}}, {"const WALL_K=0.0;"}, {"wandproef: wandsterkte WALL_K 0"}, {}, {}},
        {{{"KESTRUM_FLOOR_K", "2"}}, {"const FLOOR_K=2.0;"}, {"vloerproef: vloerwrijving x 2"}, {}, {}},
        {{{"KESTRUM_EDGE_BRAKE", "0"}}, {"const EDGE_BRAKE=0.0;"}, {}, {}, {"wandproef: remming"}},
        {{{"KESTRUM_EDGE_BRAKE", "0.25"}},
         {"const EDGE_BRAKE=0.25;"},
         {"wandproef: remming op scherpe randen (EDGE_BRAKE 0.25)"},
         {},
         {}},
        {{{"KESTRUM_IMEM_TF", "0.1"}}, {"const IMEM_TF=0.1;"}, {"wandproef: iMEM tijdfilter beta 0.1"}, {}, {}},
        {{{"KESTRUM_IMEM_TF", "nan"}}, {"const IMEM_TF=0.0;"}, {}, {}, {"wandproef: iMEM tijdfilter"}},
        {{{"KESTRUM_IMEM_VEL_MIX", "0"}}, {"const IMEM_VEL_MIX=0.0;"}, {}, {}, {"wandproef: snelheidsgekoppeld gemengd"}},
        {{{"KESTRUM_WALLVEL", "vlak"}}, {"const WV_MODE=2u;"}, {}, {}, {}},
        {{{"KESTRUM_WALLVEL", "cel"}}, {"const WV_MODE=1u;"}, {}, {}, {}},
        {{{"KESTRUM_WALLVEL", "Cel"}}, {"const WV_MODE=0u;"}, {}, {}, {"wandproef: u_t"}},
        {{{"KESTRUM_WALLDIAG_IMEM", "1"}}, {"const WDIAG=false;", "const WDIAG_IMEM=false;"}, {}, {}, {}},
        {{{"KESTRUM_WALLDIAG", "x"}, {"KESTRUM_WALLDIAG_IMEM", "1"}},
         {"const WDIAG=true;", "const WDIAG_IMEM=true;"},
         {},
         {},
         {}},
        {{{"KESTRUM_LES_FLAT", "0"}, {"KESTRUM_WALE", "0"}},
         {"fn lesScale(c:vec3i)->f32{if(!isChild()){return 1.0;}", "18.0*.01*ls*ls*norm"},
         {},
         {"18.0*p.model.z"},
         {"proef:"}},
        {{{"KESTRUM_LR_EPLAN", "1"}, {"KESTRUM_LR_CPLAN", "1"}, {"KESTRUM_LR_BULKSLOT", "1"},
          {"KESTRUM_NC_DIRECT", "1"}, {"KESTRUM_IMEM_DUPRAT", "1"}, {"KESTRUM_MIX_AMP", "1"},
          {"KESTRUM_IMEM_SHARE", "1"}, {"KESTRUM_IMEM_FULL", "1"}, {"KESTRUM_IMEM_SLIP", "1"}},
         {"const LR_EPLAN=true;", "const LR_CPLAN=true;", "const LR_BULKSLOT=true;", "const NC_DIRECT=true;",
          "const IMEM_DUPRAT=true;", "const MIX_AMP=true;", "const IMEM_SHARE=true;", "const IMEM_FULL=true;",
          "const IMEM_SLIP=true;"},
         {"snelheid: LR explode uit brontabel", "snelheid: LR collect uit brontabel",
          "snelheid: LR bulk met 8 opgezochte blokjes", "snelheid: nc-basis direct uit de cache",
          "wandproef: iMEM Duprat (wandwet met drukgradiënt)", "wandproef: MENG sterkte schaalt (zone vast)",
          "wandproef: iMEM B (glijden + tekort naar vrije buren)",
          "wandproef: iMEM volle vector (alle niet-drukkracht naar tau_w)",
          "wandproef: iMEM A (begrensde cel glijdt mee)"},
         {},
         {}},
    };
    for (const SwitchCase& c : cases) {
        // These guards end with the pass, so no switch leaks into the next case; the fixture's
        // set() would keep them until the test ends.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        std::string what;
        for (const auto& [name, value] : c.env) {
            env.push_back(std::make_unique<ScopedEnv>(name, value));
            // Builds a label from the settings, as the cases have no name and a failure would
            // otherwise not say which one it was.
            what += std::string(name) + "=\"" + value + "\" ";
        }
        const Outcome out = run();
        // Has to come before the checks for absent parts, which a failed build would satisfy.
        ASSERT_TRUE(out.result.has_value()) << what << out.result.error();
        for (const char* part : c.text_holds) EXPECT_TRUE(out.holds(part)) << what << "lacks " << part;
        for (const char* part : c.text_lacks) EXPECT_FALSE(out.holds(part)) << what << "holds " << part;
        for (const char* note : c.notes) EXPECT_TRUE(out.noted(note)) << what << "did not print " << note;
        for (const char* start : c.never_noted) {
            // Matched by start only, so the note is caught whatever value it would have shown.
            for (const std::string& note : out.notes) EXPECT_FALSE(note.starts_with(start)) << what << note;
        }
    }
}

// A checked switch refuses to build if its anchor is missing. The messages are part of what is
// tested, including the two worded as failed assertions.
TEST_F(PreciseShaderText, CheckedSwitchesStopOnTheBaseText) {
    struct Case {
        const char* name;
        const char* value;
        const char* message;
    };
    const Case cases[] = {
        {"KESTRUM_EDGE_BRAKE", "1", "EDGE_BRAKE niet gevonden"},
        {"KESTRUM_SHARP_RES", "60", "SHARP_RES niet gevonden"},
        {"KESTRUM_FLOOR_K", "2", "assertion failed: shader_src.contains(\"const FLOOR_K=1.0;\")"},
        {"KESTRUM_BETA_MODE", "5", "BETA_MODE niet gevonden"},
        {"KESTRUM_IMEM_VEL_F", "1", "assertion failed: shader_src.contains(\"const IMEM_VEL_F=false;\")"},
        {"KESTRUM_IMEM_WLAW", "3", "IMEM_WLAW niet gevonden"},
        {"KESTRUM_IMEM_VEL_REV", "1", "IMEM_VEL_REV niet gevonden"},
    };
    set("KESTRUM_AB", "0");
    set("KESTRUM_IMEM_VEL_MIX", "0");
    // Shows that the base text builds with just these two settings, so an error below comes from
    // the switch under test. IMEM_VEL stays on, because the REV, F and BETA_MODE switches are not
    // looked at otherwise; only the mix is set to 0.
    ASSERT_TRUE(run().result.has_value());
    for (const Case& c : cases) {
        // Ends with the pass, so each case adds exactly one switch to the setup above.
        ScopedEnv env(c.name, c.value);
        const Outcome out = run();
        ASSERT_FALSE(out.result.has_value()) << c.name;
        EXPECT_EQ(out.result.error(), c.message);
    }
}

// An unchecked switch prints its note whether or not it replaced something. On the base text such
// a note is no proof that the shader changed.
TEST_F(PreciseShaderText, UncheckedSwitchesLeaveTheBaseTextAndStillNote) {
    set("KESTRUM_AB", "0");
    set("KESTRUM_IMEM_VEL", "0");
    set("KESTRUM_IMEM_WM", "2");
    set("KESTRUM_WALL_K", "2");
    const Outcome out = run();
    ASSERT_TRUE(out.result.has_value()) << out.result.error();
    EXPECT_EQ(count_of(out.text(), "const "), 0u);
    EXPECT_TRUE(out.noted("wandproef: iMEM niet-evenwicht TBLE 1D per wandcel"));
    EXPECT_TRUE(out.noted("wandproef: wandsterkte WALL_K 2"));
    EXPECT_TRUE(out.noted("snelheid: vaste wandgeometrie per wandcel gecachet"));
    EXPECT_FALSE(out.noted("Precise A/B 16-bit populations: exact"));
}

// ---- Mixing zone ---------------------------------------------------------------------------

TEST_F(PreciseShaderText, MixingZoneFromTheFinestMask) {
    // 100 × 2 × 1 cells: solid (1) at x 40..59 of the first row, boundary cells (2, 3) beside
    // them that do not count.
    std::vector<std::uint32_t> solid(200, 0);
    // An offset of 100 is one full row, so x is the index modulo the width passed in: 140 gives 40
    // and 159 gives 59. The zone then starts at 40 and is 59 - 40 + 1 = 20 cells long.
    for (std::uint32_t x = 40; x < 60; ++x) solid[100 + x] = 1;
    // Directly beside the solid cells, at x 39 and 60. If values 2 and 3 counted, the front would
    // be 39 and the length 22.
    solid[139] = 2;
    solid[160] = 3;
    const std::vector<std::uint32_t> empty(200, 0);
    struct Case {
        const char* mode;
        const std::vector<std::uint32_t>* mask;
        const char* block;
    };
    // The delta and pos modes take front and length from the solid cells. With none in the mask
    // the front is 0 and the length 1, not 0. The poslaag mode ignores the solid cells and spans
    // the full width, 0 and 100.
    const Case cases[] = {
        {"delta", &solid, "const MIX_MODE=1u;const MIX_FRONT=40.0;const MIX_LEN=20.0;"},
        {"pos", &solid, "const MIX_MODE=2u;const MIX_FRONT=40.0;const MIX_LEN=20.0;"},
        {"pos", &empty, "const MIX_MODE=2u;const MIX_FRONT=0.0;const MIX_LEN=1.0;"},
        {"poslaag", &solid, "const MIX_MODE=2u;const MIX_FRONT=0.0;const MIX_LEN=100.0;"},
    };
    for (const Case& c : cases) {
        ScopedEnv env("KESTRUM_MIX", c.mode);
        // The first input divided by the reference length gives the strength: 1.5 / 3 = 0.5 with
        // the default reference, which is the MIX_S expected below.
        const Outcome out = run(true, MixingZoneInputs{1.5, 123.456, *c.mask, 100});
        ASSERT_TRUE(out.result.has_value()) << out.result.error();
        EXPECT_TRUE(out.holds(std::string(c.block) +
                              "const MIX_RE=123.456;const MIX_A0=1.0;const MIX_A1=2.0;const MIX_P0=0.3;"
                              "const MIX_P1=0.6;const MIX_S=0.5;"))
            << c.mode;
    }
    ScopedEnv env("KESTRUM_MIX", "delta");
    // The note rounds what the text keeps: 123.456 shows as 123 and the strength has three
    // decimals.
    EXPECT_TRUE(run(true, MixingZoneInputs{1.5, 123.456, solid, 100})
                    .noted("wandproef: MENG delta (voorkant x 40, lengte 20 cellen, Re/cel 123, A 1..2, P 0.3..0.6 x 0.500)"));
}

TEST_F(PreciseShaderText, MixingZoneValuesAndStrength) {
    // A mask without solid cells is enough, because poslaag takes its length from the width, here
    // 10.
    const std::vector<std::uint32_t> mask(10, 0);
    set("KESTRUM_MIX", "poslaag");
    set("KESTRUM_MIX_A0", "1.5");
    set("KESTRUM_MIX_P1", "word");
    set("KESTRUM_MIX_REF_MM", "6");
    // With the reference at 6 the strength is 1.5 / 6 = 0.25. The unreadable MIX_P1 falls back to
    // 0.6 while MIX_A0 is taken over.
    Outcome out = run(true, MixingZoneInputs{1.5, 10.0, mask, 10});
    EXPECT_TRUE(out.holds("const MIX_A0=1.5;const MIX_A1=2.0;const MIX_P0=0.3;const MIX_P1=0.6;const MIX_S=0.25;"));
    EXPECT_TRUE(out.noted("wandproef: MENG poslaag (voorkant x 0, lengte 10 cellen, Re/cel 10, A 1.5..2, P 0.3..0.6 x 0.250)"));
    // A zero reference would make the strength infinite: the 3 mm reference stands in.
    set("KESTRUM_MIX_REF_MM", "0");
    EXPECT_TRUE(run(true, MixingZoneInputs{1.5, 10.0, mask, 10}).holds("const MIX_S=0.5;"));
    set("KESTRUM_MIX_STRENGTH", "0.75");
    // An explicit strength wins over the one derived from the reference, which is still set to 0
    // at this point.
    EXPECT_TRUE(run(true, MixingZoneInputs{1.5, 10.0, mask, 10}).holds("const MIX_S=0.75;"));
    set("KESTRUM_MIX", "Delta");
    // Mode names are case-sensitive: an unknown one leaves the zone off, even with the other
    // mixing variables set.
    EXPECT_TRUE(run(true, MixingZoneInputs{1.5, 10.0, mask, 10}).holds("const MIX_MODE=0u;"));
}

// ---- Fused band kernel -------------------------------------------------------------------------

TEST_F(PreciseShaderText, FusedBandKernelIsAppended) {
    set("KESTRUM_LR_FUSE", "1");
    // Fusing appends to the text and replaces nothing, so the tests below look for new functions
    // behind the old ones.
    const Outcome out = run();
    ASSERT_TRUE(out.result.has_value()) << out.result.error();
    EXPECT_TRUE(out.result->fused);
    EXPECT_EQ(out.notes.back(), "snelheid: LR bulk + wand samengevoegd (bandStep)");
    const std::string& text = out.text();
    // The later searches start from this position, which proves that those parts belong to the
    // appended block and not to the stored text.
    const std::size_t appended = text.find("\nfn bulkCore(gid:vec3u,nwg:vec3u){");
    ASSERT_NE(appended, std::string::npos);
    EXPECT_NE(text.find("fn stepCore(gid:vec3u,nwg:vec3u){", appended), std::string::npos);
    EXPECT_NE(text.find("fn bandStep(", appended), std::string::npos);
    EXPECT_NE(text.find("var<workgroup> fsch:u32;", appended), std::string::npos);
    EXPECT_NE(text.find("@compute @workgroup_size(WGB)\nfn bandStep("), std::string::npos);
    // The kernels stay, and the copies carry the patched bodies.
    EXPECT_EQ(count_of(text, "fn bulk(@builtin(global_invocation_id)"), 1u);
    EXPECT_EQ(count_of(text, "fn step(@builtin(global_invocation_id)"), 1u);
    // Equal bodies show that the copy was taken after the switches had done their rewriting. Were
    // it made earlier, the fused kernel would compute with other settings than the separate one.
    const auto bulk = lr_fuse_patch(text, "fn bulk(@builtin(global_invocation_id)");
    const auto bulk_core = lr_fuse_patch(text, "fn bulkCore(gid:vec3u,nwg:vec3u)");
    ASSERT_TRUE(bulk && bulk_core);
    EXPECT_EQ(*bulk, *bulk_core);
    EXPECT_NE(bulk_core->find("eddyTau("), std::string::npos);
}

// The body runs from the first brace after the head to the one that brings the depth back to zero.
// In the text with two opening braces and one closing the depth ends at 1, so no end is found.
// Comments are not skipped, so a brace in a kernel comment needs its partner.
TEST(PreciseFusePatch, FindsTheBodyByCountingEveryBrace) {
    struct Case {
        const char* text;
        std::expected<std::string, std::string> body;
    };
    const Case cases[] = {
        // A brace in a comment counts like any other: here it closes the body.
        {"fn a(){x;}\nfn b(){if(c){d;}// }\n}e", std::string("if(c){d;}// ")},
        {"fn b(){if(c){d;}else{e;}}f}", std::string("if(c){d;}else{e;}")},
        {"fn b(){}", std::string()},
        {"fn c(){}", std::unexpected(std::string("LR_FUSE: fn b( niet gevonden"))},
        {"fn b()", std::unexpected(std::string("LR_FUSE: geen {"))},
        {"fn b(){{}", std::unexpected(std::string("LR_FUSE: einde van fn b( niet gevonden"))},
    };
    // Comparing the expected objects covers both outcomes: a body where an error is due fails, and
    // so does the wrong message.
    for (const Case& c : cases) EXPECT_EQ(lr_fuse_patch(c.text, "fn b("), c.body) << c.text;
}

// A small text with the schedule reader the band kernel calls: the appended part must be WGSL
// our compiler takes, with the two kernels as plain functions of one work item.
TEST(PreciseFusePatch, BandKernelCompilesWithTheKernelsItCalls) {
    // WGB is declared because the band kernel takes its workgroup size from it. The early return
    // in bulk matters: in a function of its own it leaves just that function, whereas pasted into
    // a joint kernel it would also skip the step part.
    constexpr std::string_view kFixture = R"(override WGB:u32=128;
@group(0) @binding(0) var<storage,read_write> mom:array<u32>;
fn mu(i:u32)->u32{return mom[i];}
fn lrHC()->u32{return 4u;}
@compute @workgroup_size(WGB)
fn bulk(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let i=gid.x+gid.y*nwg.x*WGB;
  if(i>=8u){return;}
  mom[i]=1u;
}
@compute @workgroup_size(128)
fn step(@builtin(global_invocation_id) gid:vec3u,@builtin(num_workgroups) nwg:vec3u){
  let k=gid.x+gid.y*nwg.x*128u;
  if(k<8u){mom[k]=2u;}
}
)";
    const auto fused = append_band_step(std::string(kFixture));
    ASSERT_TRUE(fused.has_value()) << fused.error();
    // The input must come through unchanged in front, followed by a newline and the first copy.
    EXPECT_TRUE(fused->starts_with(std::string(kFixture) + "\nfn bulkCore(gid:vec3u,nwg:vec3u){"));
    // Only compiles the result, which is enough to catch unknown names, wrong types and double
    // declarations; nothing is executed.
    const auto module = wgsl::compile_module(*fused);
    ASSERT_TRUE(module.has_value()) << module.error().text();
}

}  // namespace
}  // namespace kestrum
