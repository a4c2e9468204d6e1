// Reading a project document: the lenient overlay of the settings, the saved results and
// wheels, and the model copy of older single-file projects.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/project/json.hpp"
#include "app/project/project_folder.hpp"
#include "app/project/project_reader.hpp"
#include "support/stl_bytes.hpp"
#include "temp_folder.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Feeds small JSON documents to the project reader and checks the project or the error it returns.
// Most tests go from JSON text through a parse helper and a fixture whose folder holds a model
// file, then compare fields of the loaded project; a few call the reader's text, averaging and
// base64 helpers directly. The tests share only the temporary folder, which also receives the
// models unpacked from documents. Documents read without a folder, or with one that has no model,
// show when the reader depends on the model data inside the JSON.
JsonValue parsed(const std::string& text) {
    auto value = parse_json_document(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : JsonValue();
}

// Puts a real STL file in place, because the reader fails when neither the folder nor the document
// supplies a model. Tests about settings, results or wheels can then leave the model out of their
// JSON.
class ProjectReader : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // ModelIsTheOneTheDocumentCarries builds the same unit box and expects its bytes to equal
        // this file, so the two must change together.
        const auto stl = test::binary_stl(test::box_triangles({0, 0, 0}, {1, 1, 1}));
        write(root / "car" / "model.stl", std::string(stl.begin(), stl.end()));
    }

    // The document read as the project.wtproj of a folder that holds a model.stl.
    LoadedProject read_doc(const std::string& text) {
        // The arguments are the document, the project folder if there is one, the path that names
        // a project without a usable projectName, and the base folder for unpacked models. Here
        // the folder serves as both the second and the third, hence the name "car" in ProjectName.
        auto loaded = read_project_document(parsed(text), root / "car", root / "car", root / "unpacked");
        // The streamed part runs only when the check fails, so error() is not called on a
        // successful load.
        EXPECT_TRUE(loaded) << loaded.error();
        // The check above does not stop the test, so a failed load yields an empty project and the
        // caller's own checks still run without dereferencing an error.
        return loaded ? *loaded : LoadedProject{};
    }

    Settings settings_of(const std::string& values) {
        return read_doc(R"({"app":"rivo-vivuzo","values":)" + values + "}").settings;
    }
};

TEST_F(ProjectReader, ValuesOverlayTheDefaults) {
    struct Case {
        const char* name;
        std::string document;  // the root's members after "app"
        // A plain function pointer, so the lambdas in the table must not capture anything.
        bool (*check)(const Settings&);
    };
    // Puts domainPreset first because a "values" member without it turns the preset to "custom",
    // as the first two cases show. Leaving out "values" altogether keeps "auto".
    const auto v = [](const std::string& values) { return R"("values":{"domainPreset":"auto",)" + values + "}"; };
    // A value that can't be used leaves its default in place: 216 for speed, "0" for cellLevels.
    // Numbers and text are both accepted, and 1e400 overflows a double, so it counts as infinite
    // and is refused for speed. meanSpeed is an exponent of two held to -2..2: -1 gives 0.5, -3
    // gives 0.25 instead of 0.125, and 5 or inf gives 4, while abc and nan give 1. A solverMode at
    // the root beats the one in "values" only if it is spelled exactly.
    const Case cases[] = {
        {"no domainPreset in values", R"("values":{"speed":"20"})",
         [](const Settings& s) { return s.domain_preset == "custom"; }},
        {"values not an object", R"("values":[])", [](const Settings& s) { return s.domain_preset == "custom"; }},
        {"no values at all", R"("x":1)", [](const Settings& s) { return s.domain_preset == "auto"; }},
        {"cellLevels 7", v(R"("cellLevels":"7")"), [](const Settings& s) { return s.cell_levels == "0"; }},
        {"cellLevels 03", v(R"("cellLevels":"03")"), [](const Settings& s) { return s.cell_levels == "0"; }},
        {"cellLevels number 3", v(R"("cellLevels":3)"), [](const Settings& s) { return s.cell_levels == "3"; }},
        {"cellLevels number 3.5", v(R"("cellLevels":3.5)"), [](const Settings& s) { return s.cell_levels == "0"; }},
        {"speed 1e3", v(R"("speed":"1e3")"), [](const Settings& s) { return s.speed == 1000.0; }},
        {"speed with a blank", v(R"("speed":" 216")"), [](const Settings& s) { return s.speed == 216.0; }},
        {"speed inf", v(R"("speed":"inf")"), [](const Settings& s) { return s.speed == 216.0; }},
        {"speed true", v(R"("speed":true)"), [](const Settings& s) { return s.speed == 216.0; }},
        {"speed 1e400", v(R"("speed":1e400)"), [](const Settings& s) { return s.speed == 216.0; }},
        {"negative speed", v(R"("speed":"-5")"), [](const Settings& s) { return s.speed == -5.0; }},
        {"unit 0.0010", v(R"("unit":"0.0010")"), [](const Settings& s) { return s.unit == "0.001"; }},
        {"unit number 0.01", v(R"("unit":0.01)"), [](const Settings& s) { return s.unit == "0.01"; }},
        {"particleFlow avg", v(R"("particleFlow":"avg")"), [](const Settings& s) { return s.particle_flow == "early"; }},
        {"vortexFlow avg", v(R"("vortexFlow":"avg")"), [](const Settings& s) { return s.vortex_flow == "avg"; }},
        {"linesMode", v(R"("linesMode":"avg")"), [](const Settings& s) { return s.lines_flow == "avg"; }},
        {"sym true", v(R"("sym":true)"), [](const Settings& s) { return s.sym == "1"; }},
        {"meanSpeed 0", v(R"("meanSpeed":"0")"), [](const Settings& s) { return s.early_speed == 1.0; }},
        {"meanSpeed 5", v(R"("meanSpeed":"5")"), [](const Settings& s) { return s.early_speed == 4.0; }},
        {"meanSpeed -3", v(R"("meanSpeed":"-3")"), [](const Settings& s) { return s.early_speed == 0.25; }},
        {"meanSpeed -1", v(R"("meanSpeed":-1)"), [](const Settings& s) { return s.early_speed == 0.5; }},
        {"meanSpeed inf", v(R"("meanSpeed":"inf")"), [](const Settings& s) { return s.early_speed == 4.0; }},
        {"meanSpeed abc", v(R"("meanSpeed":"abc")"), [](const Settings& s) { return s.early_speed == 1.0; }},
        {"meanSpeed nan", v(R"("meanSpeed":"nan")"), [](const Settings& s) { return s.early_speed == 1.0; }},
        {"root solverMode wins", R"("solverMode":"mid",)" + v(R"("solverMode":"precise")"),
         [](const Settings& s) { return s.solver_mode == "mid"; }},
        {"root solverMode in other letters", R"("solverMode":"Mid",)" + v(R"("solverMode":"precise")"),
         [](const Settings& s) { return s.solver_mode == "precise"; }},
        {"perfPrio 7", R"("native":{"perfPrio":7})", [](const Settings& s) { return s.perf_prio == 7.0; }},
        {"nozzle", R"("native":{"particleNozzle":[1,"x",3]})",
         [](const Settings& s) {
             // The nozzle is overlaid element by element: 1 and 3 are taken, "x" leaves the
             // default 0.3, and the two elements the array doesn't reach keep 0.48 and 0.45.
             return s.particle_nozzle == std::array<double, 5>{1.0, 0.3, 3.0, 0.48, 0.45};
         }},
        {"infinite nozzle element", R"("native":{"particleNozzle":[1e400,0.5]})",
         [](const Settings& s) { return s.particle_nozzle[0] == 0.08 && s.particle_nozzle[1] == 0.5; }},
        {"native flags", R"("native":{"orthographic":true,"earlyPlay":false,"includeFreeze":true,"navPreset":"maya"})",
         [](const Settings& s) { return s.orthographic && !s.early_play && s.freeze_save && s.nav_preset == "maya"; }},
        {"unknown nav preset", R"("native":{"navPreset":"Maya"})",
         [](const Settings& s) { return s.nav_preset == "default"; }},
    };
    for (const Case& c : cases) {
        const LoadedProject loaded = read_doc(R"({"app":"rivo-vivuzo",)" + c.document + "}");
        // Prints the whole resulting settings on failure, since a bare false from the check would
        // not show which value came out.
        EXPECT_TRUE(c.check(loaded.settings)) << c.name << ": " << settings_text(loaded.settings);
    }
}

TEST_F(ProjectReader, ModelScaleIsAPositiveFiniteNumberOrOne) {
    // Zero and negative scales fall back to 1, as does a missing one, whether "native" lacks the
    // member or is itself absent.
    const std::pair<const char*, double> cases[] = {
        {R"("native":{"modelScale":2.5})", 2.5}, {R"("native":{"modelScale":0})", 1.0},
        {R"("native":{"modelScale":-2})", 1.0},  {R"("native":{"ptrailLen":3})", 1.0},
        {R"("native":{})", 1.0},                  {R"("x":0)", 1.0}};
    for (const auto& [members, expected] : cases) {
        EXPECT_EQ(read_doc(R"({"app":"rivo-vivuzo",)" + std::string(members) + "}").model_scale, expected) << members;
    }
}

TEST_F(ProjectReader, ProjectName) {
    EXPECT_EQ(read_doc(R"({"app":"rivo-vivuzo","projectName":"Mine"})").project_name, "Mine");
    // A projectName that is not a string is ignored rather than converted, so the folder's name is
    // used and not "3".
    EXPECT_EQ(read_doc(R"({"app":"rivo-vivuzo","projectName":3})").project_name, "car");
    // An empty name counts as none: the folder names the project.
    EXPECT_EQ(read_doc(R"({"app":"rivo-vivuzo","projectName":""})").project_name, "car");
    // With no project folder the model has to come from the document, and the name comes from the
    // file name without its extension.
    auto loaded = read_project_document(parsed(R"({"app":"rivo-vivuzo","stl":{"data":""}})"), std::nullopt,
                                        root / "old" / "My car.wtproj", root / "unpacked");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->project_name, "My car");
    EXPECT_EQ(default_project_name(), "project");
}

TEST_F(ProjectReader, SavedResults) {
    // Of the four series entries, the second has no "t" and the last has "t" as text, so both are
    // dropped. The third lacks only "cl" and stays.
    const std::string results =
        R"({"app":"rivo-vivuzo","results":{"steps":10,"convective":4,"stable":true,)"
        R"("averaged":{"cd":0.3,"cl":-0.1,"fx":12.34,"fy":-12.34,"overConvective":2.5},)"
        R"("series":[{"t":1,"cd":0.5,"cl":0.1,"fx":2,"fy":3},{"cd":9},{"t":2,"cd":0.4,"fx":1,"fy":1},{"t":"3"}]}})";
    const LoadedProject loaded = read_doc(results);
    // The sign of fy picks the word and the number is shown without it: -12.34 becomes "Downforce
    // 12.3 N". Cl keeps its sign.
    EXPECT_EQ(loaded.saved_result,
              "Saved result · Cd 0.300 · Cl -0.100 · Drag 12.3 N · Downforce 12.3 N · averaged over 2.5 D/U "
              "(converged) · press Start to recompute");
    // The average covers the last 2.5 of 4 convective units, so it starts at 4 - 2.5 = 1.5.
    EXPECT_EQ(loaded.averaging_from, 1.5);
    ASSERT_EQ(loaded.force_history.size(), 2u);
    EXPECT_EQ(loaded.force_history[0].time_du, 1.0);
    EXPECT_EQ(loaded.force_history[0].lift_n, 3.0);
    EXPECT_EQ(loaded.force_history[1].time_du, 2.0);
    // A missing coefficient is stored as NaN, not 0. NaN is unequal even to itself, so EXPECT_EQ
    // could not check this.
    EXPECT_TRUE(std::isnan(loaded.force_history[1].cl));
    EXPECT_EQ(loaded.force_history[1].drag_n, 1.0);

    // An fy of exactly 0 counts as lift, not downforce.
    const auto text = saved_result_text(parsed(
        R"({"averaged":{"cd":0.3,"cl":-0.1,"fx":12.34,"fy":0,"overConvective":0.1}})"));
    EXPECT_EQ(text, "Saved result · Cd 0.300 · Cl -0.100 · Drag 12.3 N · Lift 0.0 N · averaged over 0.1 D/U "
                    "(not converged) · press Start to recompute");
    // 1 - 2.5 would be -1.5; the start is held at 0 because an average can't begin before the run.
    EXPECT_EQ(averaging_start(parsed(R"({"convective":1,"averaged":{"overConvective":2.5}})")), 0.0);

    // Without an average there is neither a summary text nor a start, but the force history is
    // still read.
    const LoadedProject unaveraged =
        read_doc(R"({"app":"rivo-vivuzo","results":{"convective":4,"averaged":null,"series":[{"t":1}]}})");
    EXPECT_FALSE(unaveraged.saved_result);
    EXPECT_FALSE(unaveraged.averaging_from);
    EXPECT_EQ(unaveraged.force_history.size(), 1u);

    const LoadedProject none = read_doc(R"({"app":"rivo-vivuzo","results":null})");
    EXPECT_FALSE(none.saved_result);
    EXPECT_TRUE(none.force_history.empty());
}

TEST_F(ProjectReader, WheelCandidates) {
    const auto wheels = [&](const std::string& json) { return read_doc(R"({"app":"rivo-vivuzo",)" + json + "}").wheel_candidates; };
    // No list and an empty list are different results: "wheels" that is missing, an array, or an
    // object without a candidate list gives no value, while an empty "cands" gives a list with no
    // entries.
    EXPECT_FALSE(wheels(R"("x":0)"));
    EXPECT_FALSE(wheels(R"("wheels":[])"));
    EXPECT_FALSE(wheels(R"("wheels":{"schema":"wheels/2"})"));
    ASSERT_TRUE(wheels(R"("wheels":{"cands":[]})"));
    EXPECT_TRUE(wheels(R"("wheels":{"cands":[]})")->empty());

    // Only the first and last candidates survive. The others have a four-element center, an
    // infinite center coordinate and an infinite radius, and each is dropped without spoiling the
    // rest of the list.
    const auto list = wheels(
        R"("wheels":{"cands":[)"
        R"({"center":[1,2,3],"axis":[0,0,1],"radius":0.3,"width":0.2,"on":false},)"
        R"({"center":[1,2,3,4],"axis":[0,0,1],"radius":0.3,"width":0.2},)"
        R"({"center":[1,2,1e400],"axis":[0,0,1],"radius":0.3,"width":0.2},)"
        R"({"center":[1,2,3],"axis":[0,0,1],"radius":1e400,"width":0.2},)"
        R"({"center":[4,5,6],"axis":[0,1,0],"radius":0.4,"width":0.1,"score":0.75,"on":"yes"}]},)"
        R"("x":0)");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // A missing score reads as 0 and does not drop the candidate.
    EXPECT_EQ((*list)[0].first.score, 0.0);
    EXPECT_FALSE((*list)[0].second);
    EXPECT_EQ((*list)[1].first.center, (std::array<double, 3>{4, 5, 6}));
    EXPECT_EQ((*list)[1].first.score, 0.75);
    // The "on" value here is the text "yes", not a boolean, and the wheel stays on; the first
    // candidate is off because of a real false.
    EXPECT_TRUE((*list)[1].second);

    // Without "cands" the reader takes the inner "wheels" list, whose entries have no "on" member
    // and count as enabled.
    const auto enabled_only = wheels(R"("wheels":{"wheels":[{"center":[1,2,3],"axis":[0,0,1],"radius":0.3,"width":0.2}]})");
    ASSERT_TRUE(enabled_only);
    ASSERT_EQ(enabled_only->size(), 1u);
    EXPECT_TRUE((*enabled_only)[0].second);
}

TEST_F(ProjectReader, JsonValueText) {
    // The key "n" appears twice on purpose: the lookup below expects the first, 25.0, written
    // without its fraction, and not the later 3.
    const JsonValue object = parsed(R"({"b":true,"n":25.0,"f":0.1,"s":"x","z":null,"a":[1],"n":3})");
    EXPECT_EQ(json_value_text(object, "b"), "true");
    EXPECT_EQ(json_value_text(object, "n"), "25");
    EXPECT_EQ(json_value_text(object, "f"), "0.1");
    EXPECT_EQ(json_value_text(object, "s"), "x");
    EXPECT_EQ(json_value_text(object, "z"), std::nullopt);
    EXPECT_EQ(json_value_text(object, "a"), std::nullopt);
    EXPECT_EQ(json_value_text(object, "missing"), std::nullopt);
    // A root that is not an object gives no text instead of failing.
    EXPECT_EQ(json_value_text(parsed("[1]"), "n"), std::nullopt);
}

TEST_F(ProjectReader, Base64Decoding) {
    // Folds success and failure into one string so that both can be compared the same way.
    const auto text = [](const std::string& encoded) {
        auto bytes = decode_model_base64(encoded);
        return bytes ? std::string(bytes->begin(), bytes->end()) : "error: " + bytes.error();
    };
    EXPECT_EQ(text("Zm9vYmFy"), "foobar");
    EXPECT_EQ(text("Zm9v\r\nYmE="), "fooba");
    // Blanks are skipped and the closing "==" may be missing: the six remaining characters still
    // give four bytes.
    EXPECT_EQ(text(" Zm9 vYg"), "foob");
    // The URL-safe characters - and _ decode like + and /. The next check pins the bytes: 62, 63,
    // 63, 62 in six-bit groups make fb ff fe.
    EXPECT_EQ(text("-__-"), text("+//+"));
    EXPECT_EQ(text("+//+"), "\xfb\xff\xfe");
    EXPECT_EQ(text(""), "");
    EXPECT_EQ(text("Zm9v*"), "error: Invalid base64 model data");
}

TEST_F(ProjectReader, OlderProjectsUnpackTheirModelIntoAFreshFolder) {
    const auto stl = test::binary_stl(test::box_triangles({0, 0, 0}, {2, 2, 2}));
    // Both names are "..", which would lead out of the base folder if used as a path component.
    // The checks below expect a folder starting with "project" and a file called model.stl
    // instead.
    const std::string document = R"({"app":"rivo-vivuzo","projectName":"..","stl":{"name":"..","data":")" +
                                 encode_base64(stl) + R"("}})";
    auto first = read_project_document(parsed(document), std::nullopt, root / "a.wtproj", root / "unpacked");
    // The same document is read again into the same base folder; the second read must get its own
    // folder and leave the first copy alone.
    auto second = read_project_document(parsed(document), std::nullopt, root / "a.wtproj", root / "unpacked");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(first->model_path, second->model_path);
    for (const auto* loaded : {&*first, &*second}) {
        EXPECT_EQ(loaded->model_path.filename(), "model.stl");
        EXPECT_EQ(loaded->model_path.parent_path().parent_path(), root / "unpacked");
        EXPECT_TRUE(loaded->model_path.parent_path().filename().string().starts_with("project"));
        EXPECT_EQ(read(loaded->model_path), std::string(stl.begin(), stl.end()));
    }
    // Nothing lands directly in the base folder.
    for (const auto& entry : fs::directory_iterator(root / "unpacked")) EXPECT_TRUE(entry.is_directory()) << entry.path();
}

TEST_F(ProjectReader, ModelIsTheOneTheDocumentCarries) {
    const auto cube = test::binary_stl(test::box_triangles({0, 0, 0}, {1, 1, 1}));
    // Twice as long in x as the folder's box, so its bytes differ and the reader has to prefer the
    // document's copy.
    const auto block = test::binary_stl(test::box_triangles({0, 0, 0}, {2, 1, 1}));
    const auto document = [](const std::string& data) {
        return R"({"app":"rivo-vivuzo","stl":{"name":"car.stl","data":")" + data + R"("}})";
    };
    struct Case {
        const char* name;
        std::string document;
        bool from_folder;  // model.stl (the cube) is opened; otherwise the document's own copy
    };
    // The folder's file is opened unless the document holds a decodable model with different
    // bytes. A copy that does not decode is no error here, because model.stl can stand in for it.
    const Case cases[] = {
        {"the document carries model.stl's bytes", document(encode_base64(cube)), true},
        {"the document carries another model", document(encode_base64(block)), false},
        {"the document carries no model", R"({"app":"rivo-vivuzo"})", true},
        {"the document's copy does not decode", document("A*"), true},
    };
    for (const Case& c : cases) {
        auto loaded = read_project_document(parsed(c.document), root / "car", root / "car", root / "unpacked");
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
        EXPECT_EQ(loaded->model_path == root / "car" / "model.stl", c.from_folder) << c.name;
        // Comparing the bytes as well as the path shows that an unpacked copy really holds the
        // document's model.
        const std::string opened = read(loaded->model_path);
        const auto& expected = c.from_folder ? cube : block;
        EXPECT_EQ(opened, std::string(expected.begin(), expected.end())) << c.name;
    }
}

TEST_F(ProjectReader, ModelErrors) {
    // The message tells how far the reader got: no "stl" member, an "stl" without text in "data",
    // or text that is not base64. The last one is an error here because the folder has no model to
    // fall back on.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"app":"rivo-vivuzo"})", "The model is not stored in this project (only STL models are supported)."},
        {R"({"app":"rivo-vivuzo","stl":{"name":"a.stl"}})", "Missing model data"},
        {R"({"app":"rivo-vivuzo","stl":{"data":5}})", "Missing model data"},
        {R"({"app":"rivo-vivuzo","stl":{"data":"A*"}})", "Invalid base64 model data"},
    };
    for (const auto& [document, error] : cases) {
        auto loaded = read_project_document(parsed(document), root / "empty", root / "empty", root / "unpacked");
        ASSERT_FALSE(loaded) << document;
        EXPECT_EQ(loaded.error(), error);
    }
    // A failed read must not leave even the base folder behind, so the model has to be decoded
    // before any folder is created.
    EXPECT_FALSE(fs::exists(root / "unpacked"));
}

}  // namespace
}  // namespace kestrum
