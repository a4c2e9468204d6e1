// recording.json and the recording folder's names: the header's members, the frame list with
// its rounded forces, the file names and the test for a recording that holds only a video.
#include "app/record/recording_folder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../project/temp_folder.hpp"
#include "recording_test_support.hpp"

namespace kestrum {
namespace {

using test::TempFolderTest;

// Pins down the JSON text of a recording and the names around it. Header and frame list are built
// from fixed inputs, turned into a string by compact and compared with literal text, so a changed
// member order or rounding fails here. header_input gives round numbers whose results can be
// worked out by hand. The remaining tests cover the choice of a project name and, on real folders,
// the recognition of a recording that is just a video.
std::string compact(const JsonValue& value) {
    std::string text;
    write_json_value(value, text);
    return text;
}

RecordingHeaderInput header_input(std::string ground = "2") {
    RecordingHeaderInput input;
    input.project = "car";
    input.model = "car.stl";
    input.u = 0.05;
    input.speed_kmh = 36.0;
    input.reference_length_m = 0.2;
    input.ground = std::move(ground);
    // 8 bytes for each of the 24 + 128 cells of the two levels in the header test.
    input.frame_bytes = 1216;
    return input;
}

TEST(RecordingJson, HeaderMembersInTheirOrder) {
    const JsonObject header = recording_header_json(header_input(), test::recording_views());
    std::vector<std::string> keys;
    for (const JsonEntry& entry : header) keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "kind", "version", "created", "project", "model", "encoding", "u",
                                              "speedKmh", "dtSeconds", "dxMetres", "referenceLengthMetres",
                                              "cellsPerD", "symmetry", "ground", "forces", "levels", "frameBytes"}));
    const JsonValue document(header);
    const std::string text = compact(document);
    // The fragments leave out the values of created, encoding, dtSeconds and forces. The time
    // differs from run to run and dtSeconds is compared with a tolerance, so these members are
    // checked one by one further down.
    EXPECT_NE(text.find(R"({"app":"rivo-vivuzo","kind":"flow-recording","version":1,"created":")"), std::string::npos);
    EXPECT_NE(text.find(R"("project":"car","model":"car.stl","encoding":")"), std::string::npos);
    EXPECT_NE(text.find(R"("u":0.05,"speedKmh":36,"dtSeconds":)"), std::string::npos);
    EXPECT_NE(text.find(R"("dxMetres":0.02,"referenceLengthMetres":0.2,"cellsPerD":10,"symmetry":false,"ground":2,)"),
              std::string::npos);
    EXPECT_NE(text.find(R"("levels":[{"level":0,"dims":[4,3,2],"origin":[0,0,0],"scale":1,"cells":24},)"
                        R"({"level":1,"dims":[8,4,4],"origin":[1,0.5,0],"scale":2,"cells":128}],"frameBytes":1216})"),
              std::string::npos)
        << text;
    // dt = u × dx / (speed in m/s) = 0.05 × 0.02 / 10 s.
    EXPECT_NEAR(*json_object_get(document, "dtSeconds")->as_number(), 1e-4, 1e-18);
    const std::string* created = json_object_get(document, "created")->as_string();
    // 19 characters for date and time down to the seconds, then the 5 of the fixed ending.
    ASSERT_EQ(created->size(), 24u);
    EXPECT_EQ(created->substr(19), ".000Z");
    // The fixed texts, with their multi-byte characters.
    EXPECT_EQ(json_object_get(document, "encoding")->as_string()->size(), 154u);
    // size() counts bytes, not characters, so replacing a multi-byte character by an ASCII one
    // changes this number too.
    EXPECT_EQ(json_object_get(document, "forces")->as_string()->size(), 137u);
}

// The whole text has to be a number: "2x" gives 0, not the 2 it starts with.
TEST(RecordingJson, GroundIsItsCodeAsANumberAndZeroOtherwise) {
    const struct {
        const char* ground;
        double number;
    } cases[] = {{"2", 2.0}, {"0", 0.0}, {"3", 3.0}, {"x", 0.0}, {"", 0.0}, {"2x", 0.0}};
    for (const auto& c : cases) {
        const JsonValue header(recording_header_json(header_input(c.ground), test::recording_views()));
        EXPECT_EQ(*json_object_get(header, "ground")->as_number(), c.number) << c.ground;
    }
}

TEST(RecordingJson, FrameElementsWithAndWithoutForces) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<RecordingFrameEntry> entries(4);
    // Without forces the four members are left out altogether, rather than written as 0.
    entries[0] = {false, 0.0, 0.0, 0.0, 0.0, recording_frame_file_name(7), 7, 8};
    // Forces are rounded to five decimals, so 1.234567 becomes 1.23457. JSON has no NaN or
    // infinity, so both turn into null.
    entries[1] = {true, 1.234567, -0.0451, nan, -inf, recording_frame_file_name(1200), 1200, 8};
    // The step is padded to nine digits in the file name; a ten-digit step is written in full, not
    // cut.
    entries[2] = {true, 0.3, 2.0, 12.3456789, -120.0, recording_frame_file_name(1234567890), 1234567890, 8};
    // Rounding must leave a huge value finite, and its expected text comes from compact so that
    // the notation of 1e300 is not fixed here. At the small end 0.000004 goes down to 0 and
    // 0.000006 up to 0.00001.
    entries[3] = {true, 1e300, 1e-7, 0.000004, 0.000006, recording_frame_file_name(40), 40, 8};
    JsonArray frames;
    recording_frames_json(entries, frames);
    EXPECT_EQ(compact(JsonValue(frames)),
              R"([{"file":"frames/f_000000007.bin","step":7},)"
              R"({"file":"frames/f_000001200.bin","step":1200,"cd":1.23457,"cl":-0.0451,"dragN":null,"liftN":null},)"
              R"({"file":"frames/f_1234567890.bin","step":1234567890,"cd":0.3,"cl":2,"dragN":12.34568,"liftN":-120},)"
              R"({"file":"frames/f_000000040.bin","step":40,"cd":)" +
                  compact(JsonValue(1e300)) + R"(,"cl":0,"dragN":0,"liftN":0.00001}])");
}

TEST(RecordingJson, ProjectNameFallsBackToTheModelThenRecording) {
    const struct {
        const char* project;
        const char* model;
        const char* name;
    } cases[] = {
        {"Wing", "car.stl", "Wing"},      {"", "car.stl", "car"},         {"", "dir/body.v2.stl", "body.v2"},
        {"", ".hidden", ".hidden"},       {"", "", "recording"},          {"", "models/", "recording"},
        {"", "plain", "plain"},
    };
    // The model gives its file name without folder and last extension: "dir/body.v2.stl" becomes
    // "body.v2". The dot of ".hidden" starts the name and is no extension, while "models/" has no
    // file name at all and ends at "recording".
    for (const auto& c : cases) EXPECT_EQ(recording_project_name(c.project, c.model), c.name) << c.model;
}

class RecordingFolder : public TempFolderTest {};

// Both names count only as regular files: a folder called video.mp4 is no video, and a folder
// called recording.json does not stand in for the description.
TEST_F(RecordingFolder, VideoOnlyWhenAVideoFileHasNoDescriptionBeside) {
    const struct {
        bool video_file;
        bool video_folder;
        bool json_file;
        bool json_folder;
        bool video_only;
    } cases[] = {
        {true, false, false, false, true},  {true, false, true, false, false}, {true, false, false, true, true},
        {false, true, false, false, false}, {false, false, false, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A folder of its own for each case keeps the files of earlier cases out; n has moved on
        // by the time of the check, hence n - 1 in its message.
        const auto folder = root / std::to_string(n++);
        std::filesystem::create_directories(folder);
        if (c.video_file) write(folder / "video.mp4", "mp4");
        if (c.video_folder) std::filesystem::create_directories(folder / "video.mp4");
        if (c.json_file) write(folder / "recording.json", "{}");
        if (c.json_folder) std::filesystem::create_directories(folder / "recording.json");
        EXPECT_EQ(is_video_only_recording(folder), c.video_only) << n - 1;
    }
}

}  // namespace
}  // namespace kestrum
