// The import dialog's answer as the frame carries it out: Cancel drops the waiting model,
// Import takes the dialog's choices into the settings and builds the model at its ratio.
#include <gtest/gtest.h>

#include <memory>

#include "app/shell/menu_actions.hpp"
#include "support/stl_bytes.hpp"

namespace kestrum {
namespace {

// Each choice differs from the default settings, for instance unit 0.01 against 0.001, so a test
// can tell whether the choices were written or left alone.
AppState with_pending_import() {
    AppState state = default_app_state();
    PendingImport pending;
    pending.source.path = "/models/box.stl";
    pending.source.mesh =
        std::make_shared<TriangleMesh>(make_triangle_mesh(test::box_triangles({0, 0, 0}, {2000, 1000, 500})));
    pending.unit = "0.01";
    pending.up = "+y";
    pending.front = "-x";
    pending.length_override = 100.0;
    state.pending_import = std::move(pending);
    return state;
}

TEST(ImportAnswer, CancelDropsTheWaitingModelAndKeepsTheSettings) {
    AppState state = with_pending_import();
    // The first field is false for Cancel and true for Import; the second is the ratio.
    take_import_answer(state, ImportAnswer{false, 1.0});
    EXPECT_FALSE(state.pending_import.has_value());
    EXPECT_FALSE(state.scene_source.has_value());
    EXPECT_EQ(state.settings.unit.value(), "0.001");
    EXPECT_EQ(state.settings.up.value(), "+z");
    EXPECT_EQ(state.settings.front.value(), "-y");
}

TEST(ImportAnswer, ImportWritesTheChoicesThenBuildsTheModelAtItsRatio) {
    AppState state = with_pending_import();
    // Keeps what the import prints out of the test's output; the captured text is dropped.
    testing::internal::CaptureStdout();
    take_import_answer(state, ImportAnswer{true, 0.05});
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(state.pending_import.has_value());
    EXPECT_EQ(state.settings.unit.value(), "0.01");
    EXPECT_EQ(state.settings.up.value(), "+y");
    EXPECT_EQ(state.settings.front.value(), "-x");
    ASSERT_TRUE(state.scene_source.has_value());
    EXPECT_EQ(state.scene_source->path, "/models/box.stl");
    // The scale is the ratio of the answer, neither the unit 0.01 nor anything worked out from the
    // length override of 100.
    EXPECT_DOUBLE_EQ(state.scene_source->scale, 0.05);
    ASSERT_TRUE(state.model_summary.has_value());
    EXPECT_EQ(state.model_summary->name, "box.stl");
}

TEST(ImportAnswer, NoAnswerOrNoWaitingModelChangesNothing) {
    AppState state = with_pending_import();
    take_import_answer(state, std::nullopt);
    // No answer is not a Cancel: the model goes on waiting for a later frame.
    EXPECT_TRUE(state.pending_import.has_value());
    AppState empty = default_app_state();
    // An Import with no waiting model must be ignored rather than read an empty pending_import.
    take_import_answer(empty, ImportAnswer{true, 1.0});
    EXPECT_FALSE(empty.scene_source.has_value());
}

}  // namespace
}  // namespace kestrum
