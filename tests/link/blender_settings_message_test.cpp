/*
 * Tests the exchange of settings with the add-on as JSON, in both directions, and the sizing of an
 * animation job from them. apply_blender_settings reads known keys in a fixed order, skips values
 * of the wrong JSON kind and stops at the first bad value, leaving earlier ones written;
 * settings_to_blender_json writes an object that it can read back. animation_job_settings takes a
 * given estimate first, then the window's run summary, and without either works one out from the
 * message, the window's settings and the mesh. The process-wide values changed here are put back
 * after use.
 */
#include "app/link/blender_settings_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "app/link/link_json.hpp"
#include "app/shell/gpu_setup.hpp"
#include "app/sim/run_setup.hpp"
#include "moving/vertex_clustering.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// Throws, because a row whose JSON does not parse is a fault of the test itself and must not run
// with some other value.
nlohmann::json json_of(const char* text) {
    auto value = parse_link_json(text);
    if (!value) throw std::runtime_error(std::string("test JSON does not read: ") + text);
    return std::move(*value);
}

// Defaults that every received key would change, so that a written key shows.
Settings starting_settings() {
    // What a row expects of an untouched key is the default: speed 216, floor "3", symmetry "1",
    // cell 50 mm. The two presets are set here because a cell size, a level count or a domain from
    // the message is expected to change them.
    Settings settings;
    settings.cell_preset.set("standard");
    settings.domain_preset.set("auto");
    return settings;
}

// The limits are inclusive, as the rows at 1 and 320 show.
const std::string kSpeedRefusal = "Wind speed must be between 1 and 320 km/h.";
const std::string kFloorRefusal = "Unknown ground type.";
const std::string kCellRefusal = "Smallest cell must be between 0.5 and 1000 mm.";
const std::string kDistanceRefusal = "Domain distances must be positive.";
const std::string kLevelsRefusal = "Levels must be between 0 and 6.";

TEST(ApplyBlenderSettings, ChecksEachKeyAndKeepsWhatWasWrittenBeforeAFailure) {
    // `error` is empty when the object must be taken. `check` looks at the settings after a
    // refusal too.
    struct Case {
        const char* object;
        std::optional<std::string> error;
        std::function<void(const Settings&)> check;
    };
    const Case cases[] = {
        // The keys before the failing one stay written, those after it are not read.
        {R"({"solver":"mid","speed":350,"floor":"2"})", kSpeedRefusal,
         [](const Settings& s) {
             EXPECT_EQ(s.solver_mode, "mid");
             EXPECT_EQ(s.speed, 216.0);
             // The floor comes after the speed in the reader's own order. The JSON object itself
             // is sorted by key, which would put the floor first.
             EXPECT_EQ(s.floor, "3");
         }},
        // The speed is checked in the unit the same object sets: 200 mph is 321.87 km/h.
        {R"({"speed_unit":"mph","speed":200})", kSpeedRefusal,
         [](const Settings& s) {
             EXPECT_EQ(s.speed_unit, "mph");
             EXPECT_EQ(s.speed, 216.0);
         }},
        {R"({"speed_unit":"mph","speed":198})", std::nullopt,
         [](const Settings& s) {
             // 198 mph is 318.65 km/h, just inside the limit of 320.
             EXPECT_EQ(s.speed_unit, "mph");
             EXPECT_EQ(s.speed, 198.0);
         }},
        {R"({"speed_unit":"ms","speed":30})", std::nullopt,
         [](const Settings& s) {
             // 30 m/s is 108 km/h, while 0.25 m/s in the next row is 0.9, below the lower limit of
             // 1. The number is stored in its own unit, not converted.
             EXPECT_EQ(s.speed_unit, "ms");
             EXPECT_EQ(s.speed, 30.0);
         }},
        {R"({"speed_unit":"ms","speed":0.25})", kSpeedRefusal, [](const Settings& s) { EXPECT_EQ(s.speed, 216.0); }},
        {R"({"speed":1})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.speed, 1.0); }},
        {R"({"speed":320})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.speed, 320.0); }},
        {R"({"speed":320.01})", kSpeedRefusal, [](const Settings& s) { EXPECT_EQ(s.speed, 216.0); }},
        {R"({"speed":0.99})", kSpeedRefusal, [](const Settings& s) { EXPECT_EQ(s.speed, 216.0); }},
        // A unit change alone is not range-checked: the number stays and means the new unit.
        {R"({"speed_unit":"ms"})", std::nullopt,
         [](const Settings& s) {
             EXPECT_EQ(s.speed_unit, "ms");
             EXPECT_EQ(s.speed, 216.0);
         }},
        {R"({"solver":"Fast"})", "Unknown solver.", [](const Settings& s) { EXPECT_EQ(s.solver_mode, "fast"); }},
        {R"({"solver":2})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.solver_mode, "fast"); }},
        {R"({"solver":"precise"})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.solver_mode, "precise"); }},
        {R"({"speed_unit":"km/h"})", "Unknown wind speed unit.",
         [](const Settings& s) { EXPECT_EQ(s.speed_unit, "kmh"); }},
        // The no-slip floor "1" is a setting of the window, never of the add-on.
        {R"({"floor":"1","symmetry":false})", kFloorRefusal,
         [](const Settings& s) {
             EXPECT_EQ(s.floor, "3");
             EXPECT_EQ(s.sym, "1");
         }},
        {R"({"floor":"22"})", kFloorRefusal, [](const Settings& s) { EXPECT_EQ(s.floor, "3"); }},
        {R"({"floor":2})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.floor, "3"); }},
        {R"({"floor":"0"})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.floor, "0"); }},
        {R"({"floor":"2"})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.floor, "2"); }},
        {R"({"symmetry":false})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.sym, "0"); }},
        {R"({"symmetry":"0"})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.sym, "1"); }},
        {R"({"clearance_m":-0.05})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.clearance, 0.0); }},
        {R"({"clearance_m":0.2})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.clearance, 0.2); }},
        {R"({"smallest_cell_mm":0.5})", std::nullopt,
         [](const Settings& s) {
             // Both ends of the range are allowed, and a cell size from the message makes the
             // preset "custom".
             EXPECT_EQ(s.cell_min, 0.5);
             EXPECT_EQ(s.cell_preset, "custom");
         }},
        {R"({"smallest_cell_mm":1000})", std::nullopt,
         [](const Settings& s) {
             EXPECT_EQ(s.cell_min, 1000.0);
             EXPECT_EQ(s.cell_preset, "custom");
         }},
        {R"({"smallest_cell_mm":0.49})", kCellRefusal,
         [](const Settings& s) {
             EXPECT_EQ(s.cell_min, 50.0);
             // A refused size must leave the preset as well, or the two would no longer agree.
             EXPECT_EQ(s.cell_preset, "standard");
         }},
        {R"({"smallest_cell_mm":1000.5})", kCellRefusal, [](const Settings& s) { EXPECT_EQ(s.cell_min, 50.0); }},
        {R"({"domain_preset":"custom","dom_front":3,"dom_back":0})", kDistanceRefusal,
         [](const Settings& s) {
             EXPECT_EQ(s.domain_preset, "custom");
             EXPECT_EQ(s.dom_front, 3.0);
             // The distances are written one by one: the front is in before the back fails.
             EXPECT_EQ(s.dom_back, 6.5);
         }},
        {R"({"domain_preset":"custom","dom_front":3,"dom_back":7,"dom_side":1.5,"dom_top":"4"})", std::nullopt,
         [](const Settings& s) {
             EXPECT_EQ(s.dom_front, 3.0);
             EXPECT_EQ(s.dom_back, 7.0);
             EXPECT_EQ(s.dom_side, 1.5);
             // The text "4" is no number and is passed over without an error, so the default
             // stays.
             EXPECT_EQ(s.dom_top, 2.5);
         }},
        {R"({"domain_preset":"custom","dom_top":-1})", kDistanceRefusal,
         [](const Settings& s) { EXPECT_EQ(s.dom_top, 2.5); }},
        // The distances count only with the custom domain chosen in the same object.
        {R"({"domain_preset":"small","dom_front":3})", std::nullopt,
         [](const Settings& s) {
             EXPECT_EQ(s.domain_preset, "small");
             EXPECT_EQ(s.dom_front, 2.5);
         }},
        {R"({"dom_front":3})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.dom_front, 2.5); }},
        {R"({"domain_preset":"huge"})", "Unknown domain preset.",
         [](const Settings& s) { EXPECT_EQ(s.domain_preset, "auto"); }},
        {R"({"levels":7})", kLevelsRefusal, [](const Settings& s) { EXPECT_EQ(s.cell_levels, "0"); }},
        {R"({"levels":18446744073709551615})", kLevelsRefusal,
         [](const Settings& s) { EXPECT_EQ(s.cell_levels, "0"); }},
        {R"({"levels":3.0})", std::nullopt,
         [](const Settings& s) {
             // A level count must be an unsigned JSON integer. 3.0, -1 and "3" are of another kind
             // and are skipped, whereas 7 and 2^64 - 1 are of the right kind and refused; a cast
             // to int before the range check would turn the latter into -1.
             EXPECT_EQ(s.cell_levels, "0");
             EXPECT_EQ(s.cell_preset, "standard");
         }},
        {R"({"levels":-1})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.cell_levels, "0"); }},
        {R"({"levels":"3"})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.cell_levels, "0"); }},
        {R"({"levels":0})", std::nullopt,
         [](const Settings& s) {
             EXPECT_EQ(s.cell_levels, "0");
             // 0 is also the default, so the changed preset is what shows that the key was read.
             EXPECT_EQ(s.cell_preset, "custom");
         }},
        {R"({"levels":6})", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.cell_levels, "6"); }},
        // A "settings" message is its own settings object: "type" and "id" are passed over.
        {R"({"type":"settings","id":4,"speed":100,"unknown":1})", std::nullopt,
         [](const Settings& s) { EXPECT_EQ(s.speed, 100.0); }},
        {"[]", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.speed, 216.0); }},
        {"null", std::nullopt, [](const Settings& s) { EXPECT_EQ(s.speed, 216.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        // New for every row, since a refused object can leave settings half written.
        Settings settings = starting_settings();
        const auto applied = apply_blender_settings(settings, json_of(c.object));
        if (c.error) {
            ASSERT_FALSE(applied.has_value());
            EXPECT_EQ(applied.error(), *c.error);
        } else {
            EXPECT_TRUE(applied.has_value()) << applied.error();
        }
        c.check(settings);
    }
}

TEST(ApplyBlenderSettings, ClusterMovingSetsTheProcessSwitchAndNoSetting) {
    // The switch belongs to the process, so its value is remembered here and put back at the end
    // for the tests that follow.
    const bool before = cluster_moving_switch();
    Settings settings = starting_settings();
    ASSERT_TRUE(apply_blender_settings(settings, json_of(R"({"cluster_moving":true})")));
    EXPECT_TRUE(cluster_moving_switch());
    ASSERT_TRUE(apply_blender_settings(settings, json_of(R"({"cluster_moving":false})")));
    EXPECT_FALSE(cluster_moving_switch());
    // 1 is no boolean and leaves the switch as it was, which is off after the step before.
    ASSERT_TRUE(apply_blender_settings(settings, json_of(R"({"cluster_moving":1})")));
    EXPECT_FALSE(cluster_moving_switch());
    // The switch is not part of the settings, so a message sent back does not carry it.
    EXPECT_FALSE(settings_to_blender_json(settings).contains("cluster_moving"));
    set_cluster_moving_switch(before);
}

TEST(SettingsToBlenderJson, WritesEveryKeyInByteOrderAsCompactText) {
    Settings settings;
    settings.clearance = 0.05;
    settings.floor.set("2");
    settings.cell_levels.set("3");
    settings.cell_min = 12.5;
    settings.solver_mode.set("mid");
    settings.speed = 30.0;
    settings.speed_unit.set("ms");
    settings.sym.set("0");
    settings.domain_preset.set("small");
    // The keys come sorted by nlohmann's object type. The level text "3" goes out as a number and
    // "0" for symmetry as false, while the floor stays text; a speed of 30 keeps its ".0" as a
    // double. The distances are written although the preset is not "custom".
    EXPECT_EQ(write_link_json(settings_to_blender_json(settings)),
              R"({"clearance_m":0.05,"dom_back":6.5,"dom_front":2.5,"dom_side":2.5,"dom_top":2.5,)"
              R"("domain_preset":"small","floor":"2","levels":3,"smallest_cell_mm":12.5,"solver":"mid",)"
              R"("speed":30.0,"speed_unit":"ms","symmetry":false,"type":"settings"})");

    settings.sym.set("1");
    // JSON has no NaN or infinity, so both are written as null and the text stays valid.
    settings.clearance = std::numeric_limits<double>::quiet_NaN();
    settings.speed = std::numeric_limits<double>::infinity();
    const std::string text = write_link_json(settings_to_blender_json(settings));
    EXPECT_NE(text.find(R"("clearance_m":null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("speed":null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("symmetry":true,)"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"id\""), std::string::npos) << text;
}

TEST(SettingsToBlenderJson, SentObjectAppliedElsewhereGivesTheSameSettings) {
    Settings sent;
    sent.solver_mode.set("precise");
    sent.speed = 45.0;
    sent.speed_unit.set("mph");
    sent.floor.set("0");
    sent.sym.set("0");
    sent.clearance = 0.125;
    sent.cell_min = 7.5;
    sent.domain_preset.set("custom");
    // The distances are taken over because the preset sent with them is "custom"; with another one
    // the receiver would keep its own.
    sent.dom_front = 1.5;
    sent.dom_back = 4.0;
    sent.dom_side = 2.0;
    sent.dom_top = 3.0;
    sent.cell_levels.set("4");

    Settings received = starting_settings();
    ASSERT_TRUE(apply_blender_settings(received, settings_to_blender_json(sent)));
    EXPECT_EQ(received.solver_mode, "precise");
    EXPECT_EQ(received.speed, 45.0);
    EXPECT_EQ(received.speed_unit, "mph");
    EXPECT_EQ(received.floor, "0");
    EXPECT_EQ(received.sym, "0");
    EXPECT_EQ(received.clearance, 0.125);
    EXPECT_EQ(received.cell_min, 7.5);
    EXPECT_EQ(received.domain_preset, "custom");
    EXPECT_EQ(received.dom_front, 1.5);
    EXPECT_EQ(received.dom_back, 4.0);
    EXPECT_EQ(received.dom_side, 2.0);
    EXPECT_EQ(received.dom_top, 3.0);
    EXPECT_EQ(received.cell_levels, "4");
    // Not in the message: it follows from receiving a cell size and a level count.
    EXPECT_EQ(received.cell_preset, "custom");
}

TEST(SpeedKmh, ConvertsMetresPerSecondAndMilesPerHour) {
    const struct {
        const char* unit;
        // 10 m/s · 3.6 and 10 mph · 1.609344; km/h passes through.
        double kmh;
    } cases[] = {{"ms", 36.0}, {"mph", 16.09344}, {"kmh", 10.0}};
    for (const auto& c : cases) {
        Settings settings;
        settings.speed = 10.0;
        ASSERT_TRUE(settings.speed_unit.set(c.unit));
        EXPECT_DOUBLE_EQ(speed_kmh(settings), c.kmh) << c.unit;
    }
}

// The sample cube at one metre per unit: 200 × 70 × 60 coarse cells of 50 mm, half model,
// 89 bytes a cell with 32-bit populations and 110 MB for the window.
class AnimationJobSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process-wide, so it is saved for TearDown. The memory figures below are worked out for 4
        // bytes a population value.
        population_bytes_ = population_value_bytes();
        set_population_value_bytes(4);
        window_settings_.unit.set("1");
        window_settings_.speed = 100.0;
    }
    void TearDown() override { set_population_value_bytes(population_bytes_); }

    // 200 · 70 · 60 = 840,000 cells at 89 bytes are 74,760,000 bytes, and with the window's
    // 110,000,000 the run takes 184,760,000.
    static constexpr std::uint64_t kCubeRunBytes = 840'000u * 89u + 110'000'000u;
    unsigned population_bytes_ = 4;
    Settings window_settings_;
    TriangleMesh cube_ = test::read_asset("cube.stl");
};

TEST_F(AnimationJobSettingsTest, AGivenEstimateIsKeptWhateverTheMessageHolds) {
    // Values that the sizing would not arrive at, such as a reserve of 0, so that a pass shows
    // they were handed through. The message's bad solver and speed do not matter then.
    const AnimationGridEstimate given{.finest_cell_mm = 3.0, .memory = 12, .reserve = 0.0};
    const auto estimate = animation_job_settings(given, window_settings_, nullptr,
                                                 json_of(R"({"settings":{"speed":999,"solver":"x"}})"), cube_);
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->finest_cell_mm, 3.0);
    EXPECT_EQ(estimate->memory, 12u);
    EXPECT_EQ(estimate->reserve, 0.0);
}

TEST_F(AnimationJobSettingsTest, TheWindowsRunSummaryIsTakenWithAQuarterMoreMemoryAndTheReserve) {
    // A quarter is added and the fraction cut off. At the largest 64-bit value the sum would
    // overflow, so it stays at the maximum instead of wrapping to a small number.
    const struct {
        std::uint64_t need;
        std::uint64_t memory;
    } cases[] = {
        {0, 0},
        {1'000'000'000, 1'250'000'000},
        {3, 3},  // 3.75 truncated
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        SetupSummary summary;
        summary.finest_cell_mm = 6.25;
        summary.gpu_bytes = c.need;
        // The summary goes before the message, whose speed of 999 has no effect.
        const auto estimate = animation_job_settings(std::nullopt, window_settings_, &summary,
                                                     json_of(R"({"settings":{"speed":999}})"), cube_);
        ASSERT_TRUE(estimate) << c.need;
        EXPECT_EQ(estimate->finest_cell_mm, 6.25);
        EXPECT_EQ(estimate->memory, c.memory) << c.need;
        EXPECT_EQ(estimate->reserve, 1e9);
    }
}

// Without estimate or summary the message's settings go over the window's, and a bad one ends the
// reading without failing the job. In the second call the unit m/s is already written when the
// speed fails, so the window's 100 becomes 360 km/h, beyond the limit of 320, and no estimate
// comes back.
TEST_F(AnimationJobSettingsTest, WithoutASummaryTheMessagesSettingsSizeTheRunUpToTheirFirstFault) {
    // 184,760,000 · 5 / 4 = 230,950,000, the same quarter on top; multiplying first keeps the
    // integer division exact.
    const std::uint64_t cube_memory = kCubeRunBytes * 5 / 4;
    // The speed of 999 fails and is dropped: the run is sized at the window's 100 km/h.
    auto estimate = animation_job_settings(std::nullopt, window_settings_, nullptr,
                                           json_of(R"({"settings":{"speed":999,"smallest_cell_mm":100}})"), cube_);
    ASSERT_TRUE(estimate);
    // 50 mm and not the 100 of the message: the cell size is read after the speed, which has
    // already failed.
    EXPECT_EQ(estimate->finest_cell_mm, 50.0);
    EXPECT_EQ(estimate->memory, cube_memory);
    EXPECT_EQ(estimate->reserve, 1e9);

    // The unit before the failing speed is kept: 100 m/s is beyond what a run takes.
    EXPECT_FALSE(animation_job_settings(std::nullopt, window_settings_, nullptr,
                                        json_of(R"({"settings":{"speed_unit":"ms","speed":999}})"), cube_));

    // A header without settings, or one that is no object, sizes the window's own settings.
    for (const char* header : {R"({"type":"animation"})", "[]"}) {
        estimate = animation_job_settings(std::nullopt, window_settings_, nullptr, json_of(header), cube_);
        ASSERT_TRUE(estimate) << header;
        EXPECT_EQ(estimate->memory, cube_memory) << header;
    }
}

}  // namespace
}  // namespace kestrum
