// Writing a project folder: the model bytes, the document beside them, and a save that fails
// half way leaving the earlier pair in place.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/project/json.hpp"
#include "app/project/open_project.hpp"
#include "app/project/project_folder.hpp"
#include "app/project/project_reader.hpp"
#include "support/file_steps.hpp"
#include "support/stl_bytes.hpp"
#include "temp_folder.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Writes project folders below a temporary root and checks the bytes that reach the disk, first
// for good saves and then for saves that are blocked, killed, failed or run against each other.
// The file steps of a save can be replaced, which lets tests copy the folder before a step, make a
// step fail or slow the writes. A save prepares both files under temporary names, then places the
// model and last the document. The document carries its own copy of the model, so placing it is
// what turns the folder into the new project.
float f32_at(const std::string& bytes, std::size_t offset) {
    float v = 0.0f;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class ProjectFolder : public test::TempFolderTest {
protected:
    // The mesh is borrowed, not copied, and must outlive the save; null means that the model is
    // read from `model_path`.
    ProjectFolderWrite input(const TriangleMesh* mesh, std::string name = "car") {
        ProjectFolderWrite in;
        // The folder is the same whatever the project is called, so saves named "first" and
        // "second" meet in one place.
        in.folder = root / "car";
        in.project_name = std::move(name);
        in.model_path = "/models/car.stl";
        in.mesh = mesh;
        return in;
    }

    std::expected<void, std::string> save(const TriangleMesh& mesh, std::string name = "car") {
        return write_project_files(Settings{}, input(&mesh, std::move(name)));
    }

    std::string document() { return read(root / "car" / "project.wtproj"); }
    std::string model() { return read(root / "car" / "model.stl"); }

    // Both boxes have 12 triangles and so give files of 684 bytes; tests tell them apart by
    // content, not by size.
    const TriangleMesh cube = make_triangle_mesh(test::box_triangles({0, 0, 0}, {1, 1, 1}));
    const TriangleMesh block = make_triangle_mesh(test::box_triangles({0, 0, 0}, {2, 1, 1}));
};

TEST_F(ProjectFolder, EmptyModelIsTheBareHeader) {
    const TriangleMesh empty;
    ASSERT_TRUE(save(empty));
    const std::string bytes = model();
    // 80 bytes of header and a four-byte count of zero.
    ASSERT_EQ(bytes.size(), 84u);
    EXPECT_EQ(bytes.substr(0, 19), "kestrum Blender mod");
    EXPECT_EQ(bytes[18], 'd');
    // The name fills 19 bytes, and zeros fill the header up to byte 80.
    EXPECT_EQ(bytes.substr(19, 61), std::string(61, '\0'));
    EXPECT_EQ(bytes.substr(80), std::string(4, '\0'));

    const auto root_value = parse_json_document(document());
    ASSERT_TRUE(root_value);
    const std::string data = *json_object_get(*json_object_get(*root_value, "stl"), "data")->as_string();
    // 84 bytes are 28 groups of three, each four characters long: 112 without padding.
    EXPECT_EQ(data.size(), 112u);
    EXPECT_TRUE(data.starts_with("a2VzdHJ1bSBCbGVuZGVyIG1vZAAA")) << data;
}

TEST_F(ProjectFolder, TrianglesCarryTheirUnitNormal) {
    // (B − A) × (C − A) = (0, 0, 8) for the first, a zero vector for the degenerate second.
    const TriangleMesh mesh = make_triangle_mesh({Triangle{{Vertex{1, 1, 1}, Vertex{3, 1, 1}, Vertex{1, 5, 1}}},
                                                  Triangle{{Vertex{0, 0, 0}, Vertex{0, 0, 0}, Vertex{1, 2, 3}}}});
    const std::string bytes = as_text(model_stl_bytes(mesh));
    // A triangle takes 50 bytes: twelve floats, which are 48, and two attribute bytes.
    ASSERT_EQ(bytes.size(), 84u + 2 * 50u);
    // The count's low byte comes first, so a count of 2 shows in byte 80.
    EXPECT_EQ(bytes[80], 2);
    const float expected_first[12] = {0, 0, 1, 1, 1, 1, 3, 1, 1, 1, 5, 1};
    // Normal first, then the three corners. Dividing (0, 0, 8) by its length gives the unit normal
    // (0, 0, 1).
    for (int i = 0; i < 12; ++i) EXPECT_EQ(f32_at(bytes, 84 + 4 * i), expected_first[i]) << i;
    EXPECT_EQ(bytes.substr(132, 2), std::string(2, '\0'));
    // The second record starts at 84 + 50 = 134. Its normal must be zero, where dividing by the
    // zero length would give NaN.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f32_at(bytes, 134 + 4 * i), 0.0f) << i;
    EXPECT_EQ(f32_at(bytes, 134 + 4 * 11), 3.0f);
}

TEST_F(ProjectFolder, Base64) {
    // The lengths cover each remainder by three, and so both paddings. The last case reaches the
    // two special characters: fb ff fe splits into 62, 63, 63, 62, which is "+//+".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"}};
    for (const auto& [plain, encoded] : cases) {
        const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
        EXPECT_EQ(encode_base64(bytes), encoded) << plain;
    }
}

TEST_F(ProjectFolder, ModelNameIsTheSourcesFileName) {
    EXPECT_EQ(model_file_name("/models/car.stl"), "car.stl");
    // Neither an empty path nor one ending in a slash has a file name, so the fixed name stands
    // in.
    EXPECT_EQ(model_file_name(""), "model.stl");
    EXPECT_EQ(model_file_name("/models/"), "model.stl");
}

TEST_F(ProjectFolder, DocumentHoldsTheWrittenModelBytes) {
    // Other content of the folder must survive a save, so the folder cannot simply be replaced as
    // a whole.
    fs::create_directories(root / "car" / "recordings");
    write(root / "car" / "recordings" / "keep.txt", "other content");
    ASSERT_TRUE(save(cube));
    const auto root_value = parse_json_document(document());
    ASSERT_TRUE(root_value);
    const std::string model_bytes = model();
    const std::vector<std::uint8_t> raw(model_bytes.begin(), model_bytes.end());
    // The document's copy and model.stl must be the same bytes, as the model may be taken from
    // either.
    EXPECT_EQ(*json_object_get(*json_object_get(*root_value, "stl"), "data")->as_string(), encode_base64(raw));
    EXPECT_EQ(*json_object_get(*json_object_get(*root_value, "stl"), "name")->as_string(), "car.stl");
    EXPECT_EQ(*json_object_get(*root_value, "projectName")->as_string(), "car");
    EXPECT_EQ(model_bytes.size(), 84u + 12 * 50u);
    EXPECT_EQ(read(root / "car" / "recordings" / "keep.txt"), "other content");
    EXPECT_FALSE(fs::exists(root / "car" / "project.wtproj.tmp"));
    EXPECT_FALSE(fs::exists(root / "car" / "model.stl.tmp"));
}

TEST_F(ProjectFolder, SourceFileIsCopiedWhenNoTrianglesAreGiven) {
    const auto source = test::binary_stl(test::box_triangles({0, 0, 0}, {1, 1, 1}), "my own header");
    // A header that the program's own writer does not produce shows that the file is copied and
    // not rebuilt from its triangles.
    write(root / "car.stl", as_text(source));
    ProjectFolderWrite in = input(nullptr);
    in.model_path = root / "car.stl";
    // Passed as a copy, so `in` can be used again below with another source.
    ASSERT_TRUE(write_project_files(Settings{}, in));
    EXPECT_EQ(model(), as_text(source));

    // The folder's own model.stl as the source is read whole before it is replaced.
    in.model_path = root / "car" / "model.stl";
    ASSERT_TRUE(write_project_files(Settings{}, in));
    EXPECT_EQ(model(), as_text(source));
    const auto root_value = parse_json_document(document());
    ASSERT_TRUE(root_value);
    EXPECT_EQ(*json_object_get(*json_object_get(*root_value, "stl"), "name")->as_string(), "model.stl");
}

TEST_F(ProjectFolder, UnreadableSourceCreatesNothing) {
    ProjectFolderWrite in = input(nullptr);
    in.model_path = root / "missing.stl";
    const auto result = write_project_files(Settings{}, in);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no such file");
    // The source is read before the folder is made, so a missing model leaves no empty project
    // behind.
    EXPECT_FALSE(fs::exists(root / "car"));
}

TEST_F(ProjectFolder, FileWhereTheFolderMustBeFails) {
    write(root / "car", "a file");
    EXPECT_FALSE(save(cube));
    EXPECT_EQ(read(root / "car"), "a file");
}

TEST_F(ProjectFolder, FailedDocumentRenameTakesTheModelBack) {
    ASSERT_TRUE(save(cube));
    const std::string earlier_model = model();
    fs::remove(root / "car" / "project.wtproj");
    // A folder with content stands where the document must go, so the rename onto it fails. By
    // then the new model is already in place and has to be exchanged for the earlier one.
    fs::create_directories(root / "car" / "project.wtproj" / "inside");
    EXPECT_FALSE(save(block));
    EXPECT_EQ(model(), earlier_model);
    EXPECT_TRUE(fs::is_directory(root / "car" / "project.wtproj" / "inside"));
}

TEST_F(ProjectFolder, FirstSaveWithABlockedDocumentLeavesNoModel) {
    fs::create_directories(root / "car" / "project.wtproj" / "inside");
    EXPECT_FALSE(save(cube));
    // With no earlier model to put back, undoing the save means removing the new one.
    EXPECT_FALSE(fs::exists(root / "car" / "model.stl"));
}

TEST_F(ProjectFolder, WhatStandsAtAnotherWritersTemporaryNameIsLeftAlone) {
    // A save writes under names of its own: a file, folder or link at the names an earlier
    // version used (or another program writes) is neither written into, followed nor removed.
    for (const char* name : {"model.stl.tmp", "project.wtproj.tmp"}) {
        // Each round starts from a folder that holds just the foreign entries.
        fs::remove_all(root / "car");
        fs::create_directories(root / "car");
        write(root / "car" / name, std::string(100000, 'x'));
        fs::create_directories(root / "car" / "folder.tmp" / "inside");
        // The link's target does not exist; writing through the link would create it, which the
        // last check of the loop would see.
        fs::create_symlink(root / "elsewhere.stl", root / "car" / (std::string(name) + ".link.tmp"));
        ASSERT_TRUE(save(cube)) << name;
        EXPECT_TRUE(parse_json_document(document()).has_value()) << name;
        EXPECT_EQ(read(root / "car" / name), std::string(100000, 'x')) << name;
        EXPECT_TRUE(fs::is_directory(root / "car" / "folder.tmp" / "inside")) << name;
        EXPECT_FALSE(fs::exists(root / "elsewhere.stl")) << name;
    }
}

// The project a folder opens as: its name and the bytes of the model the program opens it with
// (its mesh is made of them, and its next save writes them).
struct OpenedPair {
    std::string name;
    std::string model;
};

// Gives nothing when the open fails and also when the mesh does not match the bytes. The
// comparison holds for models written by model_stl_bytes; a copied file with another header would
// fail it.
std::optional<OpenedPair> open_pair(const fs::path& folder, const fs::path& unpack) {
    auto opened = read_project_to_open(folder, unpack);
    if (!opened) return std::nullopt;
    const std::vector<std::uint8_t>& model = *opened->project.model_bytes;
    if (model_stl_bytes(opened->mesh) != model) return std::nullopt;  // a mesh of other bytes
    return OpenedPair{opened->project.project_name, {model.begin(), model.end()}};
}

// Looks at the folder's direct entries, not into its subfolders.
bool has_temporary_files(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".tmp") return true;
    return false;
}

TEST_F(ProjectFolder, KilledSaveOpensAsOneWholePair) {
    // Over an earlier save of the cube as "first", the block is saved as "second"; a kill
    // before each step must open as one of the two pairs, never the block beside "first".
    struct KillPoint {
        const char* before;
        const char* opens_as;
    };
    // Before the last step model.stl already holds the block, yet the folder opens as the cube,
    // because the earlier document brings its own copy.
    const KillPoint table[] = {
        {"write model.stl.tmp", "first"},
        {"write project.wtproj.tmp", "first"},
        {"place model.stl", "first"},
        {"place project.wtproj", "first"},
    };
    ASSERT_TRUE(save(cube, "first"));
    const std::string first_model = model();
    // Records the name of each step and keeps a copy of the folder as it was just before, which is
    // what a kill at that point would leave.
    test::StepStop stop(root / "car", root / "kills");
    ASSERT_TRUE(write_project_files(Settings{}, input(&block, "second"), stop.steps()));
    const std::string second_model = model();
    // With equal models, the checks below could not tell a mixed pair from a whole one.
    ASSERT_NE(first_model, second_model);

    std::set<std::string> met;
    for (std::size_t k = 0; k < stop.names.size(); ++k) {
        const auto point = std::find_if(std::begin(table), std::end(table),
                                        [&](const KillPoint& p) { return stop.names[k] == p.before; });
        // A step missing from the table fails the test, so a new step in the save needs a row
        // saying what a kill before it leaves.
        ASSERT_NE(point, std::end(table)) << "unexpected step " << stop.names[k];
        met.insert(point->before);
        const auto opened = open_pair(stop.copy(k), root / "unpacked");
        ASSERT_TRUE(opened) << "killed before " << point->before;
        EXPECT_EQ(opened->name, point->opens_as) << "killed before " << point->before;
        EXPECT_EQ(opened->model, first_model) << "killed before " << point->before;
    }
    // Each row must have been reached as well; a step that occurs twice counts once.
    EXPECT_EQ(met.size(), std::size(table));
    const auto done = open_pair(root / "car", root / "unpacked");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->name, "second");
    EXPECT_EQ(done->model, second_model);
}

TEST_F(ProjectFolder, TwoProgramsSavingIntoOneFolderLeaveOneWholePair) {
    // Two processes save different projects into one folder again and again, their writes
    // slowed as a slow disk's forced writes are; after every save either reports, and at the
    // end, the folder opens as one of the two pairs, never one's document with the other's tail.
    const auto model_of = [](const TriangleMesh& mesh) { return as_text(model_stl_bytes(mesh)); };
    const std::string models[2] = {model_of(cube), model_of(block)};
    platform::FileSteps slow;
    // The pause after each write gives the other process time to step in between the files of one
    // save.
    slow.write_synced = [](const fs::path& path, std::span<const std::uint8_t> bytes) {
        auto done = platform::write_whole_file_synced(path, bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        return done;
    };
    // A name with the other project's model counts as broken, just as a folder that does not open
    // does.
    const auto whole = [&](const fs::path& unpack) {
        const auto opened = open_pair(root / "car", unpack);
        if (!opened) return false;
        return (opened->name == "first" && opened->model == models[0]) ||
               (opened->name == "second" && opened->model == models[1]);
    };
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        children[k] = ::fork();
        ASSERT_GE(children[k], 0);
        // The parent goes on to start the next child; everything below in this loop runs in a
        // child.
        if (children[k] != 0) continue;
        int faults = 0;
        // Each process unpacks into a folder of its own, so they do not disturb each other outside
        // the shared project.
        const fs::path unpack = root / ("unpacked" + std::to_string(k));
        for (int round = 0; round < 12; ++round) {
            const auto saved = write_project_files(Settings{}, input(k == 0 ? &cube : &block, k == 0 ? "first" : "second"), slow);
            // A save that reports failure is no fault here; one that reports success must leave a
            // folder that opens whole, even if the other process has saved since.
            if (saved && !whole(unpack)) ++faults;
        }
        // Leaves at once with the number of faults, so the child runs neither the fixture's
        // clean-up nor the remaining tests. At most 12 faults fit into an exit status.
        std::_Exit(faults);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "saves reported done that did not open whole";
    }
    EXPECT_TRUE(whole(root / "unpacked"));
    EXPECT_FALSE(has_temporary_files(root / "car"));
}

TEST_F(ProjectFolder, FailedStepKeepsTheEarlierPairAndNoTemporaryFiles) {
    ASSERT_TRUE(save(cube, "first"));
    // This run neither copies nor fails anything; it finds out how many steps a save takes.
    test::StepStop count(root / "car");
    ASSERT_TRUE(write_project_files(Settings{}, input(&block, "second"), count.steps()));
    const std::size_t steps = count.names.size();
    // Two writes and two placements are the least a save needs, so the loop below cannot pass by
    // having nothing to do.
    ASSERT_GE(steps, 4u);
    for (std::size_t k = 0; k < steps; ++k) {
        fs::remove_all(root / "car");
        ASSERT_TRUE(save(cube, "first"));
        const std::string first_model = model();
        const std::string first_document = document();  // its "saved" time is this save's
        // No copies are kept, and step `k` is the one that fails; starting from a fresh save each
        // round keeps the rounds independent.
        test::StepStop stop(root / "car", std::nullopt, k);
        const auto saved = write_project_files(Settings{}, input(&block, "second"), stop.steps());
        ASSERT_FALSE(saved) << "failing " << stop.names[k];
        EXPECT_EQ(model(), first_model) << "failing " << stop.names[k];
        EXPECT_EQ(document(), first_document) << "failing " << stop.names[k];
        // A failed save is still running and must tidy up after itself, which a killed one cannot
        // do.
        EXPECT_FALSE(has_temporary_files(root / "car")) << "failing " << stop.names[k];
    }
}

// Where the file system cannot lock the folder, the save is written as it would be with the
// lock, and the console says that the folder was not locked.
TEST_F(ProjectFolder, AFolderThatCannotBeLockedIsSavedAndTheConsoleSaysSo) {
    platform::FileSteps no_locks;
    // Reports the error a file system without lock support gives, without needing such a file
    // system.
    no_locks.try_lock = [](int) { return ENOLCK; };
    ProjectFolderWrite in = input(&cube);
    // The steps are held by reference, so `no_locks` has to outlive the save.
    in.lock = [&no_locks](const fs::path& folder) { return lock_folder_for_writing(folder, no_locks); };
    testing::internal::CaptureStderr();
    const auto saved = write_project_files(Settings{}, std::move(in));
    // The capture ends before the first ASSERT, so a failing check cannot leave the console
    // redirected.
    const std::string console = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(model(), as_text(model_stl_bytes(cube)));
    EXPECT_NE(document().find(R"("projectName":"car")"), std::string::npos);
    // Compared whole, so that a second or different message would also fail.
    EXPECT_EQ(console, "kestrum: " + (root / "car").string() + " not locked (" + std::strerror(ENOLCK) + " (os error " +
                           std::to_string(ENOLCK) + ")); written without the folder's lock\n");
}

TEST(UtcTimeStamp, CivilTimeOfTheClock) {
    using namespace std::chrono;
    const auto at = [](std::int64_t s) { return system_clock::time_point(duration_cast<system_clock::duration>(seconds(s))); };
    EXPECT_EQ(utc_time_stamp_at(at(0)), "1970-01-01T00:00:00.000Z");
    // Times before 1970 are held at zero instead of giving a date in 1969.
    EXPECT_EQ(utc_time_stamp_at(at(-1)), "1970-01-01T00:00:00.000Z");
    // 11016 days after the start of 1970, a leap day in a year that divides by 400.
    EXPECT_EQ(utc_time_stamp_at(at(951782400)), "2000-02-29T00:00:00.000Z");
    // Parts of a second are cut off, not rounded: 999 ms still give second 02, and the three
    // decimals are zeros.
    EXPECT_EQ(utc_time_stamp_at(at(1709629622) + milliseconds(999)), "2024-03-05T09:07:02.000Z");
    EXPECT_EQ(utc_time_stamp_at(system_clock::time_point(milliseconds(-500))), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace kestrum
