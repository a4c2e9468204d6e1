// The project document: its root members in order, the results object, the view state of
// the window and the wheel candidates.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/project/json.hpp"
#include "app/project/project_file.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum {
namespace {

// Builds parts of the project document in memory and compares them with their exact JSON text, so
// member order, number form and nulls are all fixed by the tests. Settings and a
// ProjectDocumentParts go into the whole document; results, view state and wheels are also tested
// through the functions that make them. No file is written.
std::string text_of(const JsonValue& value) {
    std::string text;
    write_json_value(value, text);
    return text;
}

// The time is a constant and not the clock's, so the text of the document is the same on every
// run.
ProjectDocumentParts plain_parts() {
    ProjectDocumentParts parts;
    parts.saved = "2026-12-14T05:30:00.000Z";
    parts.model_name = "car.stl";
    parts.model_base64 = "AAAA";
    parts.project_name = "car";
    return parts;
}

// The value must be an object, as the pointer is used unchecked. A space follows each key, the
// last included, which is why the expected strings end in one.
std::string member_keys(const JsonValue& object) {
    std::string keys;
    for (const JsonEntry& e : *object.as_object()) keys += e.key + " ";
    return keys;
}

// The sixth value, 180, appears in no expected text: a series entry holds t, cd, cl, fx and fy.
ForceSample sample(double t, double cd) { return {t, cd, -0.1, 12.5, -3.25, 180.0}; }

TEST(ProjectFile, RootMembersComeInTheirOrder) {
    const std::string text = text_of(project_document_json(Settings{}, plain_parts()));
    EXPECT_TRUE(text.starts_with(R"({"app":"rivo-vivuzo","version":2,"compactMemory":true,"solverMode":"fast",)"
                                 R"("saved":"2026-12-14T05:30:00.000Z","shape":0,"values":{"speed":"216",)"))
        << text.substr(0, 200);
    EXPECT_NE(text.find(R"(,"results":null,"stl":{"name":"car.stl","data":"AAAA"},"projectName":"car","native":{)"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("}}")) << "no final line break";
    // Parsed again because a search in the text cannot tell a root member from a nested one. With
    // no wheel list given, there is no wheels member.
    const auto root = parse_json_document(text);
    ASSERT_TRUE(root);
    EXPECT_EQ(member_keys(*root), "app version compactMemory solverMode saved shape values results stl projectName native ");
}

TEST(ProjectFile, NativeHoldsItsTenMembersWithoutViewState) {
    Settings settings;
    settings.freeze_save = true;
    settings.nav_preset.set("blender");
    ProjectDocumentParts parts = plain_parts();
    // The scale comes from the parts, while navPreset and includeFreeze come from the settings,
    // the latter from `freeze_save`.
    parts.model_scale = 2.5;
    const JsonValue root = project_document_json(settings, std::move(parts));
    EXPECT_EQ(text_of(*json_object_get(root, "native")),
              R"({"modelScale":2.5,"particleNozzle":[0.08,0.3,0.5,0.48,0.45],"ptrailLen":24,"orthographic":false,)"
              R"("earlyPlay":true,"perfPrio":0.6666666666666666,"clipRam":1,"clipEvery":0,"navPreset":"blender",)"
              R"("includeFreeze":true})");
}

TEST(ProjectFile, ResultsOfEachKind) {
    ProjectResults none;
    EXPECT_EQ(text_of(project_results_json(none)), "null");

    // A result without an average is still an object with a null average and empty lists, unlike
    // the plain null of no result.
    ProjectResults empty;
    empty.kind = ResultsKind::WithoutAverage;
    EXPECT_EQ(text_of(project_results_json(empty)),
              R"({"steps":0,"convective":0,"stable":false,"averaged":null,"series":[],"hist":[]})");

    ProjectResults full;
    full.kind = ResultsKind::WithAverage;
    full.cd = 0.3;
    full.cl = -0.1;
    full.fx = 12.34;
    full.fy = -12.34;
    full.over_convective = 2.5;
    full.steps = 400;
    // Also gives the convective member: 400 steps of 0.01 make 4.
    full.convective_per_step = 0.01;
    full.stable = true;
    // t / 0.01 gives 2.5 and 1.5: halves round away from zero, to 3 and 2.
    full.force_history = {sample(0.025, 0.5), sample(0.015, std::nan(""))};
    EXPECT_EQ(text_of(project_results_json(full)),
              R"({"steps":400,"convective":4,"stable":true,)"
              R"("averaged":{"cd":0.3,"cl":-0.1,"fx":12.34,"fy":-12.34,"overConvective":2.5},)"
              R"("series":[{"t":0.025,"cd":0.5,"cl":-0.1,"fx":12.5,"fy":-3.25},)"
              R"({"t":0.015,"cd":null,"cl":-0.1,"fx":12.5,"fy":-3.25}],)"
              R"("hist":[{"steps":3,"cd":0.5},{"steps":2,"cd":null}]})");
}

TEST(ProjectFile, HistStepsWithoutASolverDivideByTheLeastStepTime) {
    // `convective_per_step` is left unset, so the times are divided by 1e-12 instead of zero: 1.5
    // gives 1500000000000 and -2.5e-12 gives -2.5, rounded to -3.
    ProjectResults r;
    r.kind = ResultsKind::WithoutAverage;
    r.force_history = {sample(1.5, 1.0), sample(-2.5e-12, 1.0)};
    // round(t × 1e12); a half step rounds away from zero.
    EXPECT_EQ(text_of(*json_object_get(project_results_json(r), "hist")),
              R"([{"steps":1500000000000,"cd":1},{"steps":-3,"cd":1}])");
}

TEST(ProjectFile, ViewStateFollowsTheWindow) {
    // A fresh state has no model view, so the camera member is missing altogether and not written
    // as null.
    AppState app;
    EXPECT_EQ(text_of(JsonValue(view_state_json(app))),
              R"({"ui":{"showPanels":true,"leftOpen":true,"rightOpen":true,"wheelsOpen":false,"section":false},)"
              R"("chart":{"span":20,"end":null,"average":true,"show":[true,true]}})");

    app.model_view.emplace();
    // Widened to double, 0.1f is 0.10000000149011612, and that is what the file holds; the other
    // camera values are exact in binary.
    app.camera.yaw = 0.1f;
    app.camera.pitch = 0.5f;
    app.camera.distance = 3.0f;
    app.camera.target = {1.0f, -2.0f, 0.25f};
    app.camera.size = 1.5f;
    app.show_panels = false;
    app.section = true;
    app.chart_end = 42.5;
    app.chart_show_cl = false;
    const std::string text = text_of(JsonValue(view_state_json(app)));
    EXPECT_EQ(text,
              R"({"camera":{"yaw":0.10000000149011612,"pitch":0.5,"distance":3,"target":[1,-2,0.25],"size":1.5},)"
              R"("ui":{"showPanels":false,"leftOpen":true,"rightOpen":true,"wheelsOpen":false,"section":true},)"
              R"("chart":{"span":20,"end":42.5,"average":true,"show":[true,false]}})");
}

TEST(ProjectFile, ViewStateIsAppendedToNative) {
    AppState app;
    ProjectDocumentParts parts = plain_parts();
    parts.view_state = view_state_json(app);
    const JsonValue root = project_document_json(Settings{}, std::move(parts));
    // The view state's members follow native's own ten at the same level and are not nested in an
    // object of their own.
    EXPECT_EQ(member_keys(*json_object_get(root, "native")),
              "modelScale particleNozzle ptrailLen orthographic earlyPlay perfPrio clipRam clipEvery navPreset "
              "includeFreeze ui chart ");
}

TEST(ProjectFile, WheelCandidates) {
    VehicleWheel front{{1.0, 0.5, -0.75}, {0.0, 0.0, 1.0}, 0.3, 0.2, 0.9};
    VehicleWheel rear{{-1.0, 0.5, -0.75}, {0.0, 0.0, 1.0}, 0.31, 0.22, 0.5};

    EXPECT_EQ(text_of(wheel_json({front, true}, true)),
              R"({"center":[1,0.5,-0.75],"axis":[0,0,1],"radius":0.3,"width":0.2,"score":0.9,"on":true})");
    // Without a flag the "on" member is left out, the form used in the "wheels" list below.
    EXPECT_EQ(text_of(wheel_json({front, true}, std::nullopt)),
              R"({"center":[1,0.5,-0.75],"axis":[0,0,1],"radius":0.3,"width":0.2,"score":0.9})");

    // Gives "(none)" for a missing member, so that no list and an empty list can be told apart.
    const auto wheels_of = [](std::optional<std::vector<WheelCandidate>> list) {
        ProjectDocumentParts parts = plain_parts();
        parts.wheels = std::move(list);
        const JsonValue root = project_document_json(Settings{}, std::move(parts));
        const JsonValue* wheels = json_object_get(root, "wheels");
        return wheels ? text_of(*wheels) : std::string("(none)");
    };
    EXPECT_EQ(wheels_of(std::nullopt), "(none)");
    EXPECT_EQ(wheels_of(std::vector<WheelCandidate>{}), R"({"schema":"wheels/2","cands":[],"wheels":[]})");
    const std::string two = wheels_of(std::vector<WheelCandidate>{{front, false}, {rear, true}});
    // "cands" keeps both wheels with their flags, while "wheels" repeats just the one switched on,
    // without a flag.
    EXPECT_EQ(two, R"({"schema":"wheels/2","cands":[)"
                   R"({"center":[1,0.5,-0.75],"axis":[0,0,1],"radius":0.3,"width":0.2,"score":0.9,"on":false},)"
                   R"({"center":[-1,0.5,-0.75],"axis":[0,0,1],"radius":0.31,"width":0.22,"score":0.5,"on":true}],)"
                   R"("wheels":[{"center":[-1,0.5,-0.75],"axis":[0,0,1],"radius":0.31,"width":0.22,"score":0.5}]})");
}

}  // namespace
}  // namespace kestrum
