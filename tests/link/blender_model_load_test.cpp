// A model from the Blender add-on: the domain worked out or kept, the answer to a domain
// request, the scene built anew or handed to the running flow, and the status line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/link/blender_model_load.hpp"
#include "app/link/link_json.hpp"
#include "app/link/link_service.hpp"
#include "app/panels/chart.hpp"
#include "app/project/model_import.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/solver_args.hpp"
#include "app/sim/solver_handle.hpp"
#include "support/stl_bytes.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kOutside =
    "Model is outside the finest refinement level: move it back inside the level box.";

// The sample cube as the add-on sends it: 1 m, 12 triangles, metres, z up, front towards -y;
// moved by `d`.
TriangleMesh blender_cube(const Vertex& d = {0, 0, 0}) {
    // `d` is in Blender's axes, not the flow's. With z up and the front towards -y, 0.1 along
    // Blender's y comes out as a shift of 0.1 in x, and 0.1 along its z as 0.1 in y.
    return test::mesh_of(test::box_triangles({-0.5f + d[0], -0.5f + d[1], -0.5f + d[2]},
                                             {0.5f + d[0], 0.5f + d[1], 0.5f + d[2]}));
}

Json header(const std::string& text) {
    auto value = parse_link_json(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(Json());
}

// One refined level of 50 mm cells (ten coarse cells across the 1 m cube): a quick plan.
const char* const kOneLevel = R"("settings":{"levels":1,"smallest_cell_mm":50})";

// What one call gave back. `result` holds true when the running flow took the model over, false
// when it did not, and otherwise the error text; an error can still leave the model loaded, as
// with too little GPU memory.
struct Loaded {
    std::expected<bool, std::string> result;
    std::string out;
};

// Captures stdout around the call, since the lines about a kept domain or a restart are printed
// and not returned. The capture ends before a test asserts anything, as gtest allows one stdout
// capture at a time.
Loaded load(AppState& app, const std::string& header_text, const TriangleMesh& model) {
    ::testing::internal::CaptureStdout();
    auto result = load_blender_model(app, header(header_text), model, 12);
    return Loaded{std::move(result), ::testing::internal::GetCapturedStdout()};
}

// Takes the build job's messages until it has ended.
void finish_build(AppState& app, bool run_exists = false, const TriangleMesh* adopted = nullptr) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app.model_build_job && std::chrono::steady_clock::now() < limit) {
        // The job works in the background, but its end is taken over here, on the test's thread:
        // without these calls model_build_job would stay set even after the work is done.
        hand_over_model_build(app, run_exists, adopted);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // ASSERT leaves this helper, not the test that called it, so after a timeout the caller goes
    // on with the failure recorded.
    ASSERT_FALSE(app.model_build_job.has_value()) << "the build job did not end";
}

class BlenderModelLoad : public ::testing::Test {
protected:
    // Ends a job that a test has left running before app_ is destroyed. With no job the loop is
    // not entered.
    void TearDown() override { finish_build(app_); }
    AppState app_ = default_app_state();
};

// A model from Blender replaces an opened project's model: the project's saved result is not its.
TEST_F(BlenderModelLoad, ANewModelDropsTheOpenedProjectsSavedResult) {
    // Set by hand in place of opening a project. The load has to clear it, after which the forces
    // rows fall back to the text for a run that has not started.
    app_.saved_result_text = "Saved result · Cd 0.814 · Cl 0.435 · Drag 835.1 N";
    const Loaded first = load(app_, std::string(R"({"type":"model","id":7,)") + kOneLevel + "}", blender_cube());
    ASSERT_TRUE(first.result.has_value()) << first.result.error();
    EXPECT_FALSE(app_.saved_result_text);
    EXPECT_EQ(forces_status_rows(app_, 100.0).lines, std::vector<std::string>{"Forces available after start."});
}

TEST_F(BlenderModelLoad, FirstModelWorksANewDomainOutAndBuildsANewScene) {
    const Loaded first = load(app_, std::string(R"({"type":"model","id":7,)") + kOneLevel + "}", blender_cube());
    ASSERT_TRUE(first.result.has_value()) << first.result.error();
    EXPECT_FALSE(*first.result);
    EXPECT_EQ(app_.status_message, "Model from Blender: 12 triangles · press Start");
    EXPECT_FALSE(app_.run_wanted);
    EXPECT_EQ(first.out.find("domain kept"), std::string::npos);

    EXPECT_EQ(app_.settings.unit, "1");
    EXPECT_EQ(app_.settings.up, "+z");
    EXPECT_EQ(app_.settings.front, "-y");
    EXPECT_EQ(app_.settings.cell_levels, "1");
    ASSERT_TRUE(app_.scene_source.has_value());
    EXPECT_EQ(app_.scene_source->path, "Blender model.stl");
    ASSERT_NE(app_.scene_source->shared_mesh, nullptr);
    EXPECT_EQ(app_.scene_source->shared_mesh->triangles.size(), 12u);
    // A new scene checks its model in the background; nothing continues.
    ASSERT_TRUE(app_.model_build_job.has_value());
    EXPECT_TRUE(app_.model_build_job->check_only);
    ASSERT_NE(app_.link, nullptr);
    EXPECT_EQ(app_.link->domain_model_id, Json(7));
    EXPECT_TRUE(app_.link->outbox.empty());
    // placement_key and the record's key are the same text made from the settings. A later load
    // whose settings give another text works a new domain out.
    EXPECT_EQ(app_.placement_key, placement_text(app_.settings));

    ASSERT_TRUE(app_.domain_record.has_value());
    const DomainRecord& record = *app_.domain_record;
    EXPECT_EQ(record.key, placement_text(app_.settings));
    EXPECT_NEAR(record.cell, 0.05, 1e-9);
    // The level box is in the flow's axes, where index 1 points up, although Blender's up is index
    // 2. ref_centre stays in the model's own axes, which a centre at the origin does not show.
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(record.extents[a], 1.0, 1e-9);
        EXPECT_NEAR(record.ref_centre[a], 0.0, 1e-9);
        // The finest level surrounds the model; on the ground it starts at the model's bottom.
        if (a == 1) {
            EXPECT_NEAR(record.level_lo[a], -0.5, 1e-9);
        } else {
            EXPECT_LT(record.level_lo[a], -0.5) << a;
        }
        EXPECT_GT(record.level_hi[a], 0.5) << a;
    }
    EXPECT_TRUE(record.grounded);
    EXPECT_EQ(record.ref_rotation, placement_axes(kBlenderUp, kBlenderFront));
}

// A flag of another JSON kind, such as the text "true" or the number 1, is no error: the model
// loads and is not started.
TEST_F(BlenderModelLoad, RunFlagOnlyAsABoolean) {
    const struct {
        const char* run;
        bool wanted;
        const char* status;
    } cases[] = {
        {"true", true, "Model from Blender: 12 triangles · starting"},
        {"false", false, "Model from Blender: 12 triangles · press Start"},
        {"\"true\"", false, "Model from Blender: 12 triangles · press Start"},
        {"1", false, "Model from Blender: 12 triangles · press Start"},
    };
    for (const auto& c : cases) {
        // Preset to the opposite, so that a loader which leaves run_wanted alone fails the case.
        app_.run_wanted = !c.wanted;
        const Loaded loaded =
            load(app_, std::string(R"({"type":"model","run":)") + c.run + "," + kOneLevel + "}", blender_cube());
        ASSERT_TRUE(loaded.result.has_value()) << c.run;
        EXPECT_EQ(app_.run_wanted, c.wanted) << c.run;
        EXPECT_EQ(app_.status_message, c.status) << c.run;
    }
}

TEST_F(BlenderModelLoad, MovedModelKeepsTheDomainAndShiftsIntoIt) {
    ASSERT_TRUE(load(app_, std::string("{") + kOneLevel + "}", blender_cube()).result);
    const DomainRecord created = *app_.domain_record;

    // The cube goes 0.1 m along Blender's y, away from its front, which is x in the flow. The
    // settings are the same, so the domain stays and the move becomes the shift.
    const Loaded moved = load(app_, std::string("{") + kOneLevel + "}", blender_cube({0, 0.1f, 0}));
    ASSERT_TRUE(moved.result.has_value()) << moved.result.error();
    EXPECT_NE(moved.out.find("Blender model moved inside the finest level: domain kept, shift 0.1000 0.0000 0.0000 m, "
                             "clearance 0.0000 m\n"),
              std::string::npos)
        << moved.out;
    // 0.1f is not exactly 0.1 and the corners round again in float, hence the tolerance. The other
    // two axes have the same coordinates in both loads, so their shift is exactly zero.
    EXPECT_NEAR(app_.settings.shift_x, 0.1, 1e-6);
    EXPECT_EQ(app_.settings.shift_y, 0.0);
    EXPECT_EQ(app_.settings.shift_z, 0.0);
    // The record is the one worked out for the first model.
    ASSERT_TRUE(app_.domain_record.has_value());
    EXPECT_EQ(app_.domain_record->level_lo, created.level_lo);
    EXPECT_EQ(app_.domain_record->ref_centre, created.ref_centre);
    EXPECT_EQ(app_.status_message, "Model from Blender: 12 triangles · press Start");
}

// On the ground a move upwards becomes clearance: 0.2 m from the header plus the 0.1 m raise gives
// 0.3 m, though the second header still says 0.2. clearance_at_creation keeps the value the domain
// was worked out with.
TEST_F(BlenderModelLoad, KeptDomainCarriesTheNewClearanceIntoTheRecord) {
    const std::string settings = R"({"settings":{"levels":1,"smallest_cell_mm":50,"clearance_m":0.2}})";
    ASSERT_TRUE(load(app_, settings, blender_cube()).result);
    ASSERT_TRUE(app_.domain_record.has_value());
    EXPECT_NEAR(app_.domain_record->clearance, 0.2, 1e-9);

    const Loaded raised = load(app_, settings, blender_cube({0, 0, 0.1f}));
    ASSERT_TRUE(raised.result.has_value()) << raised.result.error();
    EXPECT_NE(raised.out.find("domain kept, shift 0.0000 0.1000 0.0000 m, clearance 0.3000 m"), std::string::npos)
        << raised.out;
    EXPECT_NEAR(app_.settings.clearance, 0.3, 1e-6);
    EXPECT_NEAR(app_.domain_record->clearance, 0.3, 1e-6);
    EXPECT_NEAR(app_.domain_record->clearance_at_creation, 0.2, 1e-9);
}

// With floor "0" there is no ground to measure from: the shift shows the drop of 0.1 m, and the
// clearance stays exactly the 0.25 of the header instead of following the move.
TEST_F(BlenderModelLoad, FreeFlightKeepsTheGivenClearance) {
    const std::string settings = R"({"settings":{"levels":1,"smallest_cell_mm":50,"floor":"0","clearance_m":0.25}})";
    ASSERT_TRUE(load(app_, settings, blender_cube()).result);
    ASSERT_TRUE(app_.domain_record.has_value());
    EXPECT_FALSE(app_.domain_record->grounded);

    const Loaded lowered = load(app_, settings, blender_cube({0, 0, -0.1f}));
    ASSERT_TRUE(lowered.result.has_value()) << lowered.result.error();
    EXPECT_NE(lowered.out.find("domain kept, shift 0.0000 -0.1000 0.0000 m, clearance 0.2500 m"), std::string::npos)
        << lowered.out;
    EXPECT_EQ(app_.settings.clearance, 0.25);
}

// The cube moves and the levels change in one message. The domain is worked out around the moved
// cube, so its centre carries the 0.1 m and the shift is zero.
TEST_F(BlenderModelLoad, ChangedLevelsWorkANewDomainOut) {
    ASSERT_TRUE(load(app_, std::string("{") + kOneLevel + "}", blender_cube()).result);
    const std::string first_key = app_.domain_record->key;

    const Loaded other = load(app_, R"({"settings":{"levels":2,"smallest_cell_mm":25}})", blender_cube({0, 0.1f, 0}));
    ASSERT_TRUE(other.result.has_value()) << other.result.error();
    EXPECT_EQ(other.out.find("domain kept"), std::string::npos);
    EXPECT_EQ(app_.settings.shift_x, 0.0);
    ASSERT_TRUE(app_.domain_record.has_value());
    EXPECT_NE(app_.domain_record->key, first_key);
    // Index 1 is Blender's y here; the same move in a kept domain shows as shift_x.
    EXPECT_NEAR(app_.domain_record->ref_centre[1], 0.1, 1e-6);
    EXPECT_NEAR(app_.domain_record->cell, 0.025, 1e-9);
}

TEST_F(BlenderModelLoad, ModelOutsideTheKeptLevelIsRefusedAndChangesNothing) {
    ASSERT_TRUE(load(app_, std::string("{") + kOneLevel + "}", blender_cube()).result);
    // The first load's job has to be gone, or the check below could not tell that the refused load
    // started none.
    finish_build(app_);
    const std::string key = placement_text(app_.settings);
    // Remembered by pointer, so the check after the refusal asks for the same object and not just
    // for equal triangles.
    const auto mesh = app_.scene_source->shared_mesh;
    const DomainRecord record = *app_.domain_record;

    // 5 m along Blender's y takes the 1 m cube out of the level kept from the first load. The
    // settings match, so no new domain is worked out around it and the load is refused.
    const Loaded far = load(app_, std::string("{") + kOneLevel + "}", blender_cube({0, 5.0f, 0}));
    ASSERT_FALSE(far.result.has_value());
    EXPECT_EQ(far.result.error(), kOutside);
    EXPECT_EQ(app_.status_message, fmt::format("Model from Blender not loaded · {}", kOutside));
    EXPECT_EQ(placement_text(app_.settings), key);
    EXPECT_EQ(app_.settings.shift_x, 0.0);
    EXPECT_EQ(app_.scene_source->shared_mesh, mesh);
    EXPECT_FALSE(app_.model_build_job.has_value());
    EXPECT_EQ(app_.domain_record->ref_centre, record.ref_centre);
    EXPECT_EQ(app_.domain_record->clearance, record.clearance);
}

// Mode "domain" asks a question: the answer goes into the outbox under the sender's id, and the
// model, the settings and the status line stay as they were.
TEST_F(BlenderModelLoad, DomainRequestQueuesOnlyTheDomainMessage) {
    const Settings before = app_.settings;
    const std::string status = app_.status_message;
    const Loaded asked =
        load(app_, std::string(R"({"type":"model","mode":"domain","id":"cube",)") + kOneLevel + "}", blender_cube());
    ASSERT_TRUE(asked.result.has_value()) << asked.result.error();
    EXPECT_FALSE(*asked.result);
    ASSERT_NE(app_.link, nullptr);
    ASSERT_EQ(app_.link->outbox.size(), 1u);
    EXPECT_EQ(app_.link->outbox[0]["type"], "domain");
    EXPECT_EQ(app_.link->outbox[0]["model_id"], "cube");
    EXPECT_FALSE(app_.scene_source.has_value());
    EXPECT_FALSE(app_.domain_record.has_value());
    EXPECT_EQ(app_.settings.unit, before.unit);
    EXPECT_EQ(app_.status_message, status);
}

// A missing `wheels` key leaves the list alone; it does not mean a model without wheels.
TEST_F(BlenderModelLoad, AMessageWithoutWheelsKeepsTheEarlierWheels) {
    const std::string with_wheels =
        std::string(R"({"wheels":[{"center":[0.1,0,0.3],"axis":[0,2,0],"radius":0.3,"width":0.2}],)") + kOneLevel + "}";
    ASSERT_TRUE(load(app_, with_wheels, blender_cube()).result);
    ASSERT_TRUE(app_.wheel_list.has_value());
    ASSERT_EQ(app_.wheel_list->size(), 1u);
    EXPECT_TRUE((*app_.wheel_list)[0].second);
    EXPECT_NEAR((*app_.wheel_list)[0].first.radius, 0.3, 1e-9);

    ASSERT_TRUE(load(app_, std::string("{") + kOneLevel + "}", blender_cube()).result);
    ASSERT_TRUE(app_.wheel_list.has_value());
    EXPECT_EQ(app_.wheel_list->size(), 1u);
}

// An error here does not mean that nothing changed. The scene and the settings are taken all the
// same and just the start is refused: run_wanted stays false although the header asks for a run.
TEST_F(BlenderModelLoad, ARunTooLargeForTheGpuIsLoadedButNotStarted) {
    app_.settings.gpu_mem = 1e-6;
    const Loaded loaded = load(app_, std::string(R"({"run":true,)") + kOneLevel + "}", blender_cube());
    ASSERT_FALSE(loaded.result.has_value());
    EXPECT_TRUE(loaded.result.error().starts_with("Not enough GPU memory: needs ")) << loaded.result.error();
    EXPECT_EQ(app_.status_message, "Model from Blender loaded, not started · " + loaded.result.error());
    EXPECT_TRUE(app_.scene_source.has_value());
    EXPECT_EQ(app_.settings.unit, "1");
    EXPECT_FALSE(app_.run_wanted);
}

// Here the refusal leaves no scene behind, unlike the one for memory. The distance counts because
// the custom preset is in the same object, whichever of the two keys the text names first.
TEST_F(BlenderModelLoad, RefusedSettingsChangeNothing) {
    const Settings before = app_.settings;
    const Loaded refused = load(app_, R"({"settings":{"dom_front":-1,"domain_preset":"custom"}})", blender_cube());
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.result.error(), "Domain distances must be positive.");
    EXPECT_FALSE(app_.scene_source.has_value());
    EXPECT_EQ(app_.settings.unit, before.unit);
}

// A run of the solver thread as the window holds it, its command channel's far end kept by
// the test (or dropped, so that the run refuses every change).
struct FakeRun {
    Receiver<SolverCommand> commands;
};

// Puts a solver handle without a thread into the app. Call it after a first load, since the
// arguments are made from the settings of that moment.
FakeRun fake_run(AppState& app) {
    auto [tx, rx] = make_channel<SolverCommand>();
    auto handle = std::make_shared<SolverHandle>();
    handle->args = settings_to_args(kBlenderModelName, app.settings, 1.0).value();
    handle->transport.commands = std::move(tx);
    app.solver = std::move(handle);
    return FakeRun{std::move(rx)};
}

// An update in place needs a domain that can be kept and an open channel. The loader then sends a
// ModelChange, keeps the solver and returns true.
TEST_F(BlenderModelLoad, UpdateOfAKeptDomainGoesToTheRunningFlow) {
    ASSERT_TRUE(load(app_, std::string("{") + kOneLevel + "}", blender_cube()).result);
    finish_build(app_);
    FakeRun run = fake_run(app_);
    app_.run_wanted = false;

    const Loaded update =
        load(app_, std::string(R"({"mode":"update","run":true,)") + kOneLevel + "}", blender_cube({0, 0.1f, 0}));
    ASSERT_TRUE(update.result.has_value()) << update.result.error();
    EXPECT_TRUE(*update.result);
    EXPECT_EQ(app_.status_message, "Model from Blender: 12 triangles · flow continues");
    EXPECT_TRUE(app_.run_wanted);
    ASSERT_NE(app_.solver, nullptr);
    ASSERT_TRUE(app_.applied_settings.has_value());
    EXPECT_EQ(app_.applied_settings->shift_x, app_.settings.shift_x);

    // try_recv does not wait, so the command must be in the channel by the time load returns.
    auto command = run.commands.try_recv();
    ASSERT_TRUE(command.has_value());
    auto* change = std::get_if<std::unique_ptr<ModelChange>>(&*command);
    ASSERT_NE(change, nullptr);
    const auto shared = app_.scene_source->shared_mesh;
    // Shared pointers compare by address: the change carries the scene's own mesh, not a copy of
    // it.
    EXPECT_EQ((*change)->mesh, shared);
    EXPECT_NEAR((*change)->description.shift_x, 0.1, 1e-6);
    ASSERT_TRUE(app_.model_build_job.has_value());
    EXPECT_FALSE(app_.model_build_job->check_only);
}

// A position of a running animation that the loader hands over takes effect at its due step,
// which it uses up; without one the model applies when it is built.
TEST_F(BlenderModelLoad, AnUpdateHandedOverTakesTheAnimationsDueStep) {
    const struct {
        const char* name;
        std::optional<std::uint64_t> due;
    } cases[] = {{"a frame due at step 1010", 1010}, {"no frame due", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a state of its own. The finish_build at the end of the loop has ended
        // the job before, so none is thrown away with the old state.
        app_ = default_app_state();
        ASSERT_TRUE(load(app_, std::string("{") + kOneLevel + "}", blender_cube()).result);
        finish_build(app_);
        FakeRun run = fake_run(app_);
        app_.animation_frame_due_step = c.due;

        const Loaded update =
            load(app_, std::string(R"({"mode":"update",)") + kOneLevel + "}", blender_cube({0, 0.1f, 0}));
        ASSERT_TRUE(update.result.has_value()) << update.result.error();
        EXPECT_TRUE(*update.result);
        EXPECT_FALSE(app_.animation_frame_due_step.has_value());
        auto command = run.commands.try_recv();
        ASSERT_TRUE(command.has_value());
        auto* change = std::get_if<std::unique_ptr<ModelChange>>(&*command);
        ASSERT_NE(change, nullptr);
        EXPECT_EQ((*change)->apply_at_step, c.due);
        finish_build(app_);
    }
}

TEST_F(BlenderModelLoad, RefusedInPlaceChangeRestartsTheRunWithANewScene) {
    ASSERT_TRUE(load(app_, std::string("{") + kOneLevel + "}", blender_cube()).result);
    // The returned receiver dies at the closing brace, which closes the channel while the handle
    // stays in app_.
    finish_build(app_);
    { FakeRun closed = fake_run(app_); }

    // The domain can be kept, so the loader tries the change first. Sending fails, the reason is
    // printed, the solver is dropped and the model becomes a new scene.
    const Loaded update =
        load(app_, std::string(R"({"mode":"update",)") + kOneLevel + "}", blender_cube({0, 0.1f, 0}));
    ASSERT_TRUE(update.result.has_value()) << update.result.error();
    EXPECT_FALSE(*update.result);
    EXPECT_NE(update.out.find("Model update restarts the run: Solver connection closed.\n"), std::string::npos)
        << update.out;
    EXPECT_EQ(app_.solver, nullptr);
    ASSERT_TRUE(app_.model_build_job.has_value());
    EXPECT_TRUE(app_.model_build_job->check_only);
    EXPECT_EQ(app_.status_message, "Model from Blender: 12 triangles · press Start");
}

// New levels rule out a kept domain, so the run is not offered the change: nothing is printed
// about it and the channel stays empty.
TEST_F(BlenderModelLoad, ChangedLevelsRestartTheRunWithoutAsking) {
    ASSERT_TRUE(load(app_, std::string("{") + kOneLevel + "}", blender_cube()).result);
    finish_build(app_);
    FakeRun run = fake_run(app_);

    const Loaded update = load(app_, R"({"mode":"update","settings":{"levels":2,"smallest_cell_mm":25}})",
                               blender_cube({0, 0.1f, 0}));
    ASSERT_TRUE(update.result.has_value()) << update.result.error();
    EXPECT_FALSE(*update.result);
    EXPECT_EQ(update.out.find("Model update restarts the run"), std::string::npos);
    EXPECT_EQ(app_.solver, nullptr);
    EXPECT_FALSE(run.commands.try_recv().has_value());
}

}  // namespace
}  // namespace kestrum
