/*
 * Checks the Settings record from several sides: its defaults, the option texts it accepts, its
 * text rendering, copying, speed units and the key lookup for each stored form. The tests share no
 * state, so they can run in any order. Two of them walk the table from setting_fields() and reach
 * flags, numbers and options through the member pointer each entry carries, so a new entry of
 * those kinds is tested without naming it here. The conversion and key tests run tables of cases,
 * with the input streamed into the failure message.
 */
#include "app/shell/settings.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Doubles are compared exactly here, so a default must be the very same double as the literal, not
// merely close to it.
TEST(Settings, FreshRecordHoldsTheDefaults) {
    const Settings s;
    EXPECT_EQ(s.solver_mode, "fast");
    EXPECT_EQ(s.speed, 216.0);
    EXPECT_EQ(s.speed_unit, "kmh");
    EXPECT_EQ(s.cell_levels, "0");
    EXPECT_EQ(s.cell_preset, "custom");
    EXPECT_EQ(s.floor, "3");
    EXPECT_EQ(s.sym, "1");
    EXPECT_EQ(s.view_mode, "smoke");
    EXPECT_EQ(s.color_map, "5");
    EXPECT_EQ(s.voxels, "2");
    EXPECT_EQ(s.front, "-y");
    EXPECT_EQ(s.clip_res, "auto");
    EXPECT_TRUE(s.wheels.empty());
    EXPECT_EQ(s.particle_nozzle, (std::array<double, 5>{0.08, 0.3, 0.5, 0.48, 0.45}));
    EXPECT_EQ(s.play_speed, 2.301);
    EXPECT_EQ(s.perf_prio, 0.6666666666666666);
}

// A flag added with a default of true fails here until its name joins the expected ones, which
// makes switching something on by default a deliberate step.
TEST(Settings, OnlyShowDomainAndEarlyPlayStartTrue) {
    const Settings s;
    for (const SettingField& field : setting_fields()) {
        if (field.kind != SettingKind::Flag) continue;
        const bool expected = field.name == "show_domain" || field.name == "early_play";
        EXPECT_EQ(s.*field.flag, expected) << field.name;
    }
}

// Matching is exact: trailing blanks, a newline or a capital letter are enough for a refusal. A
// refused set() returns false and must leave the earlier choice in place, so a caller may try a
// text without saving the old value first.
TEST(Settings, OptionFieldsRefuseTextsOutsideTheirSet) {
    Settings s;
    for (const std::string_view refused : {"fast ", "Mid", "", "precise\n"}) {
        EXPECT_FALSE(s.solver_mode.set(refused)) << refused;
        EXPECT_EQ(s.solver_mode, "fast");
    }
    EXPECT_TRUE(s.solver_mode.set("precise"));
    EXPECT_EQ(s.solver_mode, "precise");
    EXPECT_EQ(s.solver_mode.label(), "Precise");
    EXPECT_FALSE(s.particle_flow.set("avg"));  // "avg" belongs to the vortex and line flows only
    EXPECT_TRUE(s.nav_preset.set("solidworks"));
    EXPECT_EQ(s.nav_preset.label(), "SolidWorks");
}

// Starts each turn from a fresh copy of the defaults and changes one field, so a rendering equal
// to the base text can only mean that this field is left out or printed too coarsely.
TEST(Settings, EveryFieldShowsInTheTextRendering) {
    const Settings base;
    const std::string base_text = settings_text(base);
    EXPECT_TRUE(base_text.starts_with("Settings { solver_mode: \"fast\", speed: 216")) << base_text;
    for (const SettingField& field : setting_fields()) {
        Settings changed = base;
        switch (field.kind) {
            case SettingKind::Number: {
                double& value = changed.*field.number;
                value = std::nextafter(value, 1e300);  // the smallest change must show
                break;
            }
            case SettingKind::Flag: changed.*field.flag = !(changed.*field.flag); break;
            case SettingKind::Option: {
                OptionSetting& option = changed.*field.option;
                const auto options = option.options();
                // At least two options are needed to have a different one to switch to; with
                // fewer, options[1] below would read past the end.
                ASSERT_GE(options.size(), 2u) << field.name;
                // Picks whichever of the first two options is not the current one. Setting a fixed
                // option could repeat the default and leave the text unchanged.
                option.set(option == options[0].value ? options[1].value : options[0].value);
                break;
            }
            // The last nozzle value is 0.45 by default, so 0.46 is a real change. Only this
            // element is varied, so the other four are not tested for showing.
            case SettingKind::Nozzle: changed.particle_nozzle[4] = 0.46; break;
            case SettingKind::Wheels: changed.wheels.push_back(TunnelWheel{{0.1, 0.0, 0.2}, 0.3, {0, 0, 1}, 0.1}); break;
        }
        EXPECT_NE(settings_text(changed), base_text) << field.name;
    }
}

TEST(Settings, CopiesAreIndependent) {
    Settings original;
    original.wheels.push_back(TunnelWheel{{1.0, 0.3, 0.7}, 0.3, {0, 0, 1}, 0.1});
    Settings copy = original;
    copy.wheels[0].radius = 0.5;
    copy.solver_mode.set("mid");
    EXPECT_EQ(original.wheels[0].radius, 0.3);
    EXPECT_EQ(original.solver_mode, "fast");
    EXPECT_NE(settings_text(copy), settings_text(original));
}

// 0.125 is exact in binary, so it is a true tie at 12.5 hundredths: rounding half to even would
// give 0.12, while away from zero gives 0.13. Equal units still go through the rounding.
TEST(Settings, SpeedConversionRoundsHalfAwayFromZeroToHundredths) {
    struct Case {
        double value;
        std::string_view from, to;
        double expected;
    };
    const Case cases[] = {
        {216.0, "kmh", "mph", 134.22},   // 216 / 1.609344 = 134.216...
        {216.0, "kmh", "ms", 60.0},
        {60.0, "ms", "kmh", 216.0},
        {100.0, "kmh", "ms", 27.78},     // 27.777...
        {134.22, "mph", "kmh", 216.01},  // 216.0061...
        {10.0, "ms", "mph", 22.37},      // 36 / 1.609344 = 22.369...
        {0.125, "kmh", "kmh", 0.13},     // 12.5 hundredths round up
        {-0.125, "kmh", "kmh", -0.13},
        {0.124, "kmh", "kmh", 0.12},
        {100.0, "knots", "kmh", 100.0},  // an unknown unit counts as km/h
        {100.0, "kmh", "", 100.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convert_speed_value(c.value, c.from, c.to), c.expected) << c.value << " " << c.from << "->" << c.to;
    }
}

// Each change converts the stored, already rounded number, so small errors could build up; here
// 216 km/h becomes 134.22 mph and still lands on 60.0 m/s. An unknown unit returns false and
// leaves the speed as it was.
TEST(Settings, ChangingTheUnitKeepsThePhysicalSpeed) {
    Settings s;
    EXPECT_TRUE(change_speed_unit(s, "mph"));
    EXPECT_EQ(s.speed_unit, "mph");
    EXPECT_EQ(s.speed, 134.22);
    EXPECT_FALSE(change_speed_unit(s, "MPH"));
    EXPECT_EQ(s.speed, 134.22);
    EXPECT_TRUE(change_speed_unit(s, "ms"));
    EXPECT_EQ(s.speed, 60.0);  // 134.22 mph = 60.0017 m/s
    s.speed = 50.004;
    EXPECT_TRUE(change_speed_unit(s, "ms"));  // the same unit still rounds
    EXPECT_EQ(s.speed, 50.0);
}

// One field can have different keys in different forms: gpu_mem is "gpuMemLimit" in ProjectValues
// but "gpuMem" in SettingsJson. A key valid in one form may be unknown in another, as "solverMode"
// is in SetOption, and letter case counts.
TEST(Settings, KeyTableMapsEachFormToItsField) {
    struct Case {
        SettingForm form;
        std::string_view key;
        std::string_view field;  // empty: the form does not carry the key
    };
    const Case cases[] = {
        {SettingForm::ProjectValues, "solverMode", "solver_mode"},
        {SettingForm::ProjectValues, "modelShiftX", "shift_x"},
        {SettingForm::ProjectValues, "domainAnchorClearance", "anchor_clearance"},
        {SettingForm::ProjectValues, "gpuMemLimit", "gpu_mem"},
        {SettingForm::ProjectValues, "ramMemLimit", "ram_mem"},
        {SettingForm::ProjectValues, "clipFullMB", "clip_full_mb"},
        {SettingForm::ProjectValues, "linesMode", "lines_flow"},
        {SettingForm::ProjectValues, "meanSpeed", "early_speed"},
        {SettingForm::ProjectValues, "wheels", "wheels"},
        {SettingForm::ProjectValues, "perfPrio", ""},
        {SettingForm::ProjectValues, "recVideo", ""},
        {SettingForm::ProjectNative, "perfPrio", "perf_prio"},
        {SettingForm::ProjectNative, "includeFreeze", "freeze_save"},
        {SettingForm::ProjectNative, "particleNozzle", "particle_nozzle"},
        {SettingForm::ProjectNative, "orthographic", "orthographic"},
        {SettingForm::ProjectNative, "navPreset", "nav_preset"},
        {SettingForm::ProjectNative, "earlyPlay", "early_play"},
        {SettingForm::ProjectNative, "speed", ""},
        {SettingForm::SettingsJson, "gpuMem", "gpu_mem"},
        {SettingForm::SettingsJson, "clipFullMb", "clip_full_mb"},
        {SettingForm::SettingsJson, "includeFreeze", "freeze_save"},
        {SettingForm::SettingsJson, "recDuPerS", "rec_du_per_s"},
        {SettingForm::SettingsJson, "speed", ""},
        {SettingForm::SettingsJson, "navpreset", ""},
        {SettingForm::SetOption, "solver", "solver_mode"},
        {SettingForm::SetOption, "levels", "cell_levels"},
        {SettingForm::SetOption, "freezeSave", "freeze_save"},
        {SettingForm::SetOption, "linesMode", "lines_flow"},
        {SettingForm::SetOption, "proj", "orthographic"},
        {SettingForm::SetOption, "showDomain", "show_domain"},
        {SettingForm::SetOption, "solverMode", ""},
        {SettingForm::SetOption, "", ""},
    };
    for (const Case& c : cases) {
        const SettingField* field = find_setting_field(c.form, c.key);
        // A null result is turned into an empty name, so the rows with an empty field pass when
        // the lookup finds nothing.
        EXPECT_EQ(field ? field->name : std::string_view(), c.field) << c.key;
    }
}

}  // namespace
}  // namespace kestrum
