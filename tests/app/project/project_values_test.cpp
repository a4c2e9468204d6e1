// The settings as the project's "values" object: every entry a text, in the fixed order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "app/project/json.hpp"
#include "app/project/project_values.hpp"

namespace kestrum {
namespace {

// Serializes the settings to the exact JSON text, so tests can check punctuation and order that a
// parsed object would hide.
std::string values_text(const Settings& settings) {
    std::string text;
    write_json_value(write_project_json(settings), text);
    return text;
}

// Looks up one entry and returns a copy of its text, since the found pointers lead into the local
// values object. A missing key or a value that is not a string comes back as a readable marker, so
// the caller's comparison fails with a clear message.
std::string entry(const Settings& settings, std::string_view key) {
    const JsonValue values = write_project_json(settings);
    const JsonValue* value = json_object_get(values, key);
    if (value == nullptr) return "(missing)";
    const std::string* text = value->as_string();
    return text ? *text : "(not a string)";
}

TEST(ProjectValues, DefaultsGiveSeventyTextsInTheFileOrder) {
    const JsonValue values = write_project_json(Settings{});
    const JsonObject& object = *values.as_object();
    // A wrong count ends the test here, before the long key comparison.
    ASSERT_EQ(object.size(), 70u);
    std::string keys;
    for (const JsonEntry& e : object) {
        EXPECT_EQ(e.value.kind(), JsonKind::String) << e.key;
        // The space after the key also follows the last one, which is why the expected list ends
        // in "wall ".
        keys += e.key + " ";
    }
    // Comparing one joined string pins names and order together: a renamed, moved or swapped key
    // fails.
    EXPECT_EQ(keys,
              "speed length cellMin stopN refMargin refLen domFront domBack domSide domTop clearance modelShiftX "
              "modelShiftY modelShiftZ domainAnchorX domainAnchorY domainAnchorZ domainAnchorClearance position "
              "sliceOpacity vortexQ vortexCount vortexLife vortexSize linesCount linesCountY linesEveryDu linesWidth "
              "smokeCount particleSize particleThickness trailOpacity playSpeed gpuMemLimit ramMemLimit clipFullMB "
              "recEvery recMax solverMode speedUnit cellLevels cellPreset stopWhen unit up front edge domainPreset "
              "floor sym viewMode color plane colorMap pressureScale linesRefresh linesMode contrast voxels model "
              "vortexRegion particleFlow vortexFlow clipRes meanSpeed shape mode turb collision wall ");

    const std::string text = values_text(Settings{});
    EXPECT_TRUE(text.starts_with(R"({"speed":"216","length":"1","cellMin":"50","stopN":"10","refMargin":"1",)")) << text;
    EXPECT_NE(text.find(R"("playSpeed":"2.301")"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("clipRes":"auto","meanSpeed":"0","shape":"3","mode":"air","turb":"sa",)"
                               R"("collision":"cum","wall":"log"})"))
        << text;
    // Searches the whole text, so the word may appear neither as a key nor inside a value.
    EXPECT_EQ(text.find("wheels"), std::string::npos);
    EXPECT_EQ(values_text(Settings{}), text);
}

TEST(ProjectValues, NumbersAndOptionsAreWrittenAsTheirTexts) {
    // Being constexpr, this can be read inside the lambdas below without a capture.
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        // A plain function pointer, so only lambdas that capture nothing fit here.
        void (*change)(Settings&);
        const char* key;
        const char* expected;
    };
    // Infinity and NaN must become the four-letter text "null", not a JSON null, which entry()
    // would report as not a string. The mean speed is expected as its base-2 logarithm: 4 gives 2
    // and 0.5 gives -1. Zero, negative and NaN speeds have no usable logarithm and share
    // -9.965784284662087, which is log2(0.001).
    const Case cases[] = {
        {"integral speed", [](Settings& s) { s.speed = 25.0; }, "speed", "25"},
        {"fraction", [](Settings& s) { s.slice_opacity = 0.35; }, "sliceOpacity", "0.35"},
        {"infinity", [](Settings& s) { s.dom_back = inf; }, "domBack", "null"},
        {"not a number", [](Settings& s) { s.rec_max = std::nan(""); }, "recMax", "null"},
        {"negative zero", [](Settings& s) { s.shift_x = -0.0; }, "modelShiftX", "-0"},
        {"small value without exponent", [](Settings& s) { s.anchor_clearance = 1e-7; }, "domainAnchorClearance",
         "0.0000001"},
        {"mean speed 2", [](Settings& s) { s.early_speed = 2.0; }, "meanSpeed", "1"},
        {"mean speed 4", [](Settings& s) { s.early_speed = 4.0; }, "meanSpeed", "2"},
        {"mean speed 0.5", [](Settings& s) { s.early_speed = 0.5; }, "meanSpeed", "-1"},
        {"mean speed 0", [](Settings& s) { s.early_speed = 0.0; }, "meanSpeed", "-9.965784284662087"},
        {"mean speed negative", [](Settings& s) { s.early_speed = -3.0; }, "meanSpeed", "-9.965784284662087"},
        {"mean speed NaN", [](Settings& s) { s.early_speed = std::nan(""); }, "meanSpeed", "-9.965784284662087"},
        {"mean speed infinite", [](Settings& s) { s.early_speed = inf; }, "meanSpeed", "null"},
        {"lines flow", [](Settings& s) { s.lines_flow.set("avg"); }, "linesMode", "avg"},
        {"memory limit", [](Settings& s) { s.gpu_mem = 6.5; }, "gpuMemLimit", "6.5"},
        {"frame limit", [](Settings& s) { s.clip_full_mb = 250.0; }, "clipFullMB", "250"},
        {"solver mode", [](Settings& s) { s.solver_mode.set("precise"); }, "solverMode", "precise"},
    };
    for (const Case& c : cases) {
        // Fresh defaults for each case keep one change from leaking into the next.
        Settings settings;
        c.change(settings);
        EXPECT_EQ(entry(settings, c.key), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kestrum
