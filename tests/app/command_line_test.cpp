/*
 * Feeds argument lists to parse_command_line and compares either the exact refusal text or the
 * fields left in AppState. The fixture tests share one path: build a state, pass it through parse,
 * then read it back, sometimes over several calls to show what a later call keeps. Some `--set`
 * names write process-wide values instead of the state, so the fixture puts those back after each
 * test. The plain tests at the end call the number readers and without_speed_argument directly and
 * need no state.
 */
#include "app/shell/command_line.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/precise_tuning.hpp"
#include "core/refinement_factors.hpp"
#include "support/tuning_reset.hpp"

namespace kestrum {
namespace {

using Args = std::vector<std::string>;

// The Args parameter lets a test pass a braced list of literals. The state goes in by reference,
// so a test can still inspect what was applied when the result is an error.
std::expected<void, std::string> parse(AppState& state, const Args& args) {
    return parse_command_line(state, args);
}

// Restores the process-wide values that `--set` writes.
class CommandLine : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends the test body early, so a changed factor or tuning value
    // cannot reach the next test in the same process.
    void TearDown() override {
        set_refinement_margin_factor(1.0);
        set_refinement_downstream_factor(1.0);
        test::reset_precise_tuning();
    }
};

TEST_F(CommandLine, RefusedArgumentsGiveTheirText) {
    // args needs at least one entry, because the failure messages call front() on it.
    struct Case {
        Args args;
        const char* error;
    };
    // Two kinds of refusal are mixed here: an option with its value missing, and a value that does
    // not read. Names and values are matched by case, so "Fast" and "Speed" are unknown, and the
    // empty piece in "fast,,mid" counts as an unknown solver. 18446744073709551616 is 2^64, one
    // more than 64 bits hold. The last two rows give `--set` and `--project` in both orders, as
    // the conflict must be found whichever comes first.
    const Case cases[] = {
        {{"--frobnicate"}, "unknown argument --frobnicate"},
        {{"--probe-vulkan"}, "unknown argument --probe-vulkan"},
        {{"--start"}, "--start needs a batch count"},
        {{"--start", "-5"}, "invalid digit found in string"},
        {{"--start", ""}, "cannot parse integer from empty string"},
        {{"--start", "18446744073709551616"}, "number too large to fit in target type"},
        {{"--freeze"}, "--freeze needs a batch count"},
        {{"--frame-stats"}, "--frame-stats needs seconds"},
        {{"--frame-stats", "x"}, "invalid float literal"},
        {{"--frame-stats", ""}, "cannot parse float from empty string"},
        {{"--view"}, "--view needs a display mode"},
        {{"--view", "foo"}, "unknown --view mode"},
        {{"--open"}, "--open needs file|help|settings|about|project"},
        {{"--open", "x"}, "unknown --open target"},
        {{"--switch"}, "--switch needs solver[,solver..]"},
        {{"--switch", "fast,,mid"}, "unknown --switch solver"},
        {{"--switch", "Fast"}, "unknown --switch solver"},
        {{"--wind-at", "5"}, "--wind-at needs batches=kmh"},
        {{"--wind-at", "ab=5"}, "invalid digit found in string"},
        {{"--wind-at", "5=fast"}, "invalid float literal"},
        {{"--wind-at", "5=nan"}, "--wind-at needs a finite number"},
        {{"--wind-at", "5=-inf"}, "--wind-at needs a finite number"},
        {{"--rec"}, "--rec needs batches=folder"},
        {{"--save-at", "x"}, "--save-at needs batches=folder"},
        {{"--anim", "2"}, "--anim needs seconds=file"},
        {{"--queue"}, "--queue needs a file"},
        {{"--set"}, "--set needs name=value"},
        {{"--set", "speed"}, "--set needs name=value"},
        {{"--set", "Speed=1"}, "unknown --set name Speed"},
        {{"--set", "speed=fast"}, "invalid float literal"},
        {{"--set", "showDomain=2"}, "Bounds setting requires 0 or 1"},
        {{"--set", "solver=Fast"}, "unknown --set value"},
        {{"--set", "preciseCollision=abc"}, "unknown Precise collision 'abc' (cumulant, hrr, mrt)"},
        {{"--set", "perfPrio=nan"}, "--set perfPrio needs a finite number"},
        {{"--set", "cellMin=inf"}, "--set cellMin needs a finite number"},
        {{"--set", "speed=-Infinity"}, "--set speed needs a finite number"},
        {{"--set", "dirLo=x"}, "invalid float literal"},
        {{"--set", "recVideo=1", "--project", "p"}, "--set cannot be combined with --project: the project brings its own settings"},
        {{"--project", "p", "--set", "speed=100"}, "--set cannot be combined with --project: the project brings its own settings"},
    };
    for (const Case& c : cases) {
        // A new state for each row: a project path or setting kept from an earlier row could
        // change which error comes out.
        AppState state;
        const auto parsed = parse(state, c.args);
        // Has to be an ASSERT, since error() may not be read from a result that holds a value.
        ASSERT_FALSE(parsed.has_value()) << c.args.front();
        EXPECT_EQ(parsed.error(), c.error) << c.args.front() << " " << (c.args.size() > 1 ? c.args[1] : "");
    }
}

TEST_F(CommandLine, NonFiniteSettingsNumbersLeaveTheFieldAlone) {
    AppState state;
    // "nan" and "inf" do read as floats (see NumberTexts below), so the refusal comes from a
    // separate check for finite numbers, and it must come before the field is written.
    const double before = state.settings.perf_prio;
    EXPECT_FALSE(parse(state, {"--set", "perfPrio=nan"}).has_value());
    EXPECT_EQ(state.settings.perf_prio, before);
    EXPECT_FALSE(parse(state, {"--set", "cellMin=inf"}).has_value());
    EXPECT_EQ(state.settings.cell_min, 50.0);
}

// Arguments take effect from left to right and nothing is rolled back: `--hidden` is applied,
// levels=9 fails, and `--fullscreen` after it is not reached.
TEST_F(CommandLine, TheFirstFailureKeepsWhatCameBefore) {
    AppState state;
    EXPECT_FALSE(parse(state, {"--hidden", "--set", "levels=9", "--fullscreen"}).has_value());
    EXPECT_TRUE(state.hidden);
    EXPECT_FALSE(state.fullscreen);
    // The grid counts as the user's own even though the level count was refused.
    EXPECT_EQ(state.settings.cell_preset, "custom");
    EXPECT_TRUE(state.cell_override);
    // The refused 9 is not stored, although the preset and the override flag above have already
    // changed.
    EXPECT_EQ(state.settings.cell_levels, "0");
}

TEST_F(CommandLine, SpeedUnitConvertsTheSpeedGivenBefore) {
    AppState first;
    // The unit change converts the speed already held: 100 / 3.6 = 27.777..., kept with two
    // decimals as 27.78.
    ASSERT_TRUE(parse(first, {"--set", "speed=100", "--set", "speedUnit=ms"}).has_value());
    EXPECT_DOUBLE_EQ(first.settings.speed, 27.78);
    AppState second;
    // With the unit given first there is nothing left to convert, so 100 is taken as a figure in
    // the new unit. The order of the two settings therefore matters.
    ASSERT_TRUE(parse(second, {"--set", "speedUnit=ms", "--set", "speed=100"}).has_value());
    EXPECT_DOUBLE_EQ(second.settings.speed, 100.0);
    EXPECT_EQ(second.settings.speed_unit, "ms");
}

TEST_F(CommandLine, SettingsValuesFollowTheirOwnRules) {
    AppState state;
    // Starts as true so that the check below proves "yes" switches the recording off instead of
    // merely leaving it off.
    state.settings.rec_video = true;
    ASSERT_TRUE(parse(state, {"--set", "recDuPerS=500", "--set", "recVideo=yes", "--set", "proj=0",
                              "--set", "showRefinement=1", "--set", "section=1", "--set", "domTop=4"})
                    .has_value());
    // 500 is above the range and is cut to 100 without an error.
    EXPECT_EQ(state.settings.rec_du_per_s, 100.0);
    EXPECT_FALSE(state.settings.rec_video);
    // proj counts the other way round from the usual switch: 0 is orthographic, and 1 below turns
    // it off.
    EXPECT_TRUE(state.settings.orthographic);
    EXPECT_TRUE(state.settings.show_refinement);
    // section is held by the state itself, not by its settings, which is also why a project does
    // not conflict with it.
    EXPECT_TRUE(state.section);
    EXPECT_EQ(state.settings.dom_top, 4.0);
    // Setting one side of the domain by hand moves the preset to "custom".
    EXPECT_EQ(state.settings.domain_preset, "custom");

    // Unreadable text for recDuPerS is no error, unlike speed=fast in the table above: the parse
    // succeeds and the 100 from the first call remains.
    ASSERT_TRUE(parse(state, {"--set", "recDuPerS=abc", "--set", "proj=1"}).has_value());
    EXPECT_EQ(state.settings.rec_du_per_s, 100.0);
    EXPECT_FALSE(state.settings.orthographic);
    // The low end of the range: 0.001 is raised to 0.01.
    ASSERT_TRUE(parse(state, {"--set", "recDuPerS=0.001"}).has_value());
    EXPECT_EQ(state.settings.rec_du_per_s, 0.01);
}

TEST_F(CommandLine, CellMinMakesTheGridCustomAndRefinementFactorsAreProcessWide) {
    AppState state;
    // A named preset to start from, so that "custom" afterwards can only come from cellMin.
    state.settings.cell_preset.set("standard");
    ASSERT_TRUE(parse(state, {"--set", "cellMin=40", "--set", "refMargin=1.5", "--set", "refLen=2"}).has_value());
    EXPECT_EQ(state.settings.cell_min, 40.0);
    EXPECT_EQ(state.settings.cell_preset, "custom");
    EXPECT_TRUE(state.cell_override);
    EXPECT_EQ(state.settings.ref_margin, 1.5);
    // The margin ends up in two places, the settings field and the process-wide factor, and the
    // two must agree.
    EXPECT_EQ(refinement_margin_factor(), 1.5);
    EXPECT_EQ(refinement_downstream_factor(), 2.0);
}

TEST_F(CommandLine, OptionValuesAreTakenWhateverTheyHold) {
    AppState state;
    // An option takes the next argument as its value without looking at it, so `--screenshot`
    // swallows `--hidden` and the window stays visible. Values with an equals sign are split at
    // the first one: "2=a=b.mp4" gives 2 and "a=b.mp4".
    ASSERT_TRUE(parse(state, {"--anim", "2=a=b.mp4", "--start", "+5", "--screenshot", "--hidden", "--switch",
                              "fast", "--switch", "mid,precise", "--wind-at", "10=120.5", "--rec", "3=a=b",
                              "--save-at", "7=out", "--frame-stats", "2.5", "--freeze", "9"})
                    .has_value());
    ASSERT_TRUE(state.anim_at);
    EXPECT_EQ(state.anim_at->first, 2.0);
    EXPECT_EQ(state.anim_at->second, "a=b.mp4");
    EXPECT_EQ(state.start_batches, 5u);
    EXPECT_EQ(state.screenshot_path, "--hidden");
    EXPECT_FALSE(state.hidden);
    // A second `--switch` adds to the list of the first instead of replacing it.
    EXPECT_EQ(state.switch_modes, (std::vector<std::string>{"fast", "mid", "precise"}));
    EXPECT_TRUE(state.switch_given);
    EXPECT_EQ(state.wind_at, (std::pair<std::uint64_t, double>{10, 120.5}));
    // rec_at holds the folder first and the batch count second, the reverse of save_at below.
    EXPECT_EQ(state.rec_at, (std::pair<std::string, std::uint64_t>{"a=b", 3}));
    EXPECT_EQ(state.save_at, (std::pair<std::uint64_t, std::string>{7, "out"}));
    EXPECT_TRUE(state.frame_stats_enabled);
    EXPECT_EQ(state.frame_stats_seconds, 2.5);
    EXPECT_EQ(state.freeze_at, 9u);
}

TEST_F(CommandLine, APathOptionAtTheEndDropsTheEarlierPath) {
    AppState state;
    // A path option with no value after it is accepted and clears the path, where `--start` or
    // `--queue` in the same place is refused.
    ASSERT_TRUE(parse(state, {"--screenshot", "a.png", "--stl", "car.stl", "--screenshot"}).has_value());
    EXPECT_FALSE(state.screenshot_path);
    EXPECT_EQ(state.stl_path, "car.stl");
    // An empty argument list changes nothing, so the path from the call before is still there.
    ASSERT_TRUE(parse(state, {}).has_value());
    EXPECT_EQ(state.stl_path, "car.stl");
}

TEST_F(CommandLine, FlagsAndOpenTargets) {
    AppState state;
    ASSERT_TRUE(parse(state, {"--check-new-save", "--ask-close", "--check-report", "--open", "settings", "--view",
                              "vortex"}).has_value());
    EXPECT_TRUE(state.check_report);
    // `--check-new-save` sets two fields: its own flag and check_new, which starts at 0.
    EXPECT_EQ(state.check_new, 0u);
    EXPECT_TRUE(state.check_new_save);
    EXPECT_EQ(state.ask_close, 0u);
    EXPECT_FALSE(state.check_exit);
    EXPECT_TRUE(state.open_target_given);
    EXPECT_TRUE(state.settings_window_open);
    EXPECT_FALSE(state.file_menu_open);
    EXPECT_EQ(state.settings.view_mode, "vortex");

    AppState refused;
    EXPECT_FALSE(parse(refused, {"--open", "x"}).has_value());
    EXPECT_TRUE(refused.open_target_given);  // given, even though the target was refused
}

TEST_F(CommandLine, AProjectTakesTuningAndSectionButNoSetting) {
    AppState state;
    // Both names are allowed next to `--project`, before it or after it, while speed and recVideo
    // are refused in the table above.
    ASSERT_TRUE(parse(state, {"--set", "section=1", "--project", "p", "--set", "preciseCollision=hrr"}).has_value());
    EXPECT_TRUE(state.section);
    EXPECT_EQ(state.project_path, "p");
}

TEST_F(CommandLine, TuningNamesReachTheProcessWideValues) {
    AppState state;
    // Several of these names change more than one value: dirLo also turns its group on,
    // sharpLeadOff=2 sets the plain and the strict flag, and leadDeg sets knob_k_lead.
    ASSERT_TRUE(parse(state, {"--set", "dirLo=0.3", "--set", "preciseCollision= MRT ", "--set", "sharpRamp=-2",
                              "--set", "sharpLeadOff=2", "--set", "preciseSa=no", "--set", "noKuil=yes",
                              "--set", "leadDeg=30", "--set", "capU=nan"})
                    .has_value());
    const PreciseTuning& t = precise_tuning();
    const SharpTwoGroup two = read_sharp_two();
    EXPECT_EQ(two[1], 1.0);  // sharpDir switched on
    EXPECT_EQ(two[2], 0.3);
    EXPECT_EQ(two[0], 1.0);
    // Spaces around the name and capitals are ignored here, and "mrt" is stored as 2, its place
    // counted from zero in the list that the refusal text prints.
    EXPECT_EQ(t.precise_collision.load(), 2);
    // A negative ramp is raised to 0 instead of being refused.
    EXPECT_EQ(t.sharp_ramp.load(), 0.0);
    EXPECT_EQ(t.sharp_lead_off.load(), 1);
    EXPECT_EQ(t.sharp_lead_off_strict.load(), 1);
    EXPECT_EQ(t.precise_sa.load(), 1);  // any text but "0" is on
    EXPECT_EQ(t.no_kuil.load(), 0);     // only "1" is on
    EXPECT_EQ(t.lead_deg.load(), 30.0);
    EXPECT_EQ(t.knob_k_lead.load(), 1);
    EXPECT_TRUE(std::isnan(t.cap_u.load()));  // NaN stays "unset" for tuning values
}

TEST(NumberTexts, FloatsAreReadAsDecimalTextInAnyLocale) {
    const double inf = std::numeric_limits<double>::infinity();
    // Size is no reason to refuse: 1e400 becomes infinity and 1e-400 becomes 0. In "0.000e999" the
    // digits are all zero, so the huge exponent must not turn it into infinity.
    const std::pair<const char*, double> accepted[] = {
        {"+1.5", 1.5}, {"1.", 1.0}, {".5", 0.5}, {"-2e3", -2000.0}, {"1E-2", 0.01}, {"INF", inf},
        {"-Infinity", -inf}, {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0.0}, {"0.000e999", 0.0}};
    for (const auto& [text, value] : accepted) {
        const auto parsed = parse_float_text(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, value) << text;
    }
    for (const char* text : {"nan", "NaN", "-nAn"}) {
        const auto parsed = parse_float_text(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        // NaN is unequal to itself, so EXPECT_EQ could not check this.
        EXPECT_TRUE(std::isnan(*parsed)) << text;
    }
    // The whole text has to be one decimal number: spaces are not trimmed, a comma is no decimal
    // point, and hexadecimal or half-written words such as "infin" are refused.
    for (const char* text : {"1,5", " 1", "1 ", "+-1", "--1", "+", ".", "e5", "1e", "0x10", "nan(1)", "infin", "1.2.3"}) {
        const auto parsed = parse_float_text(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), "invalid float literal") << text;
    }
}

TEST(NumberTexts, BatchCountsAreUnsignedDecimals) {
    EXPECT_EQ(parse_batch_count("+5"), 5u);
    EXPECT_EQ(parse_batch_count("007"), 7u);
    // 2^64 - 1, the largest count that fits.
    EXPECT_EQ(parse_batch_count("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    // Only the empty text has its own message; a sign alone counts as a bad digit. "-0" is refused
    // for its minus sign even though its value would fit.
    const std::pair<const char*, const char*> refused[] = {
        {"", "cannot parse integer from empty string"}, {"+", "invalid digit found in string"},
        {"-", "invalid digit found in string"},          {"-0", "invalid digit found in string"},
        {"++5", "invalid digit found in string"},        {"5x", "invalid digit found in string"},
        {"1.0", "invalid digit found in string"},        {"99999999999999999999", "number too large to fit in target type"}};
    for (const auto& [text, error] : refused) {
        const auto parsed = parse_batch_count(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

TEST(WithoutSpeedArgument, DropsExactlyTheSpeedEntries) {
    // An entry is dropped only if it begins with "--speed-kmh=", with or without a value after it.
    // The literal is split before "b" because b is a hexadecimal digit and would otherwise join
    // the \xff escape.
    const Args args = {"--speed-kmh=100", "--speed-kmh", "--speed-kmh=", "x--speed-kmh=1", "--speed", "a\xff" "b"};
    // The byte 0xFF cannot occur in UTF-8 and comes back as EF BF BD, the encoding of the
    // replacement character U+FFFD.
    EXPECT_EQ(without_speed_argument(args),
              (Args{"--speed-kmh", "x--speed-kmh=1", "--speed", "a\xef\xbf\xbd" "b"}));
}

}  // namespace
}  // namespace kestrum
