// "Check model dimensions": the figures for the model's bounds and choices, and the modal's
// answers (the buttons, Escape, a click beside it, a changed unit dropping the typed length).
#include "app/panels/import_dialog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "app/shell/app_state.hpp"
#include "gui_frames.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;
using test::KeyInput;
using test::PointerInput;

// 2000 file units along model y (the flow with front −y), 500 up (z), 1000 across (x).
constexpr std::array<float, 3> kMin{0, 0, 0};
// With kMin at the origin each extent equals the coordinate here, and the three differ, so a
// swapped axis shows up as a wrong number in the size.
constexpr std::array<float, 3> kMax{1000, 2000, 500};

// Each row runs the same box through import_figures. The length in file units is the typed one or,
// without it, the box's extent along the front axis. The ratio is that length over the extent, and
// it scales the three sizes alike: 1000 typed over 2000 gives 0.5, so the flow size is 2000 ·
// 0.001 · 0.5 = 1.0 m.
TEST(ImportFigures, SizeInMetresLengthRatioAndWhetherTheModelCanBeImported) {
    struct Case {
        const char* what;
        const char* unit;
        const char* up;
        const char* front;
        std::optional<double> typed;
        double length;                   // D
        // The order is along the flow, up, across, not x, y, z: for front -y the first value comes
        // from model y.
        std::array<double, 3> size;      // m
        // The scale to import with, or nothing when the model cannot be imported at this length.
        std::optional<double> result;
    };
    // Front -x swaps length and width: 1000 units along x become 1.0 m and the 2000 along y the
    // width of 2.0 m. A typed -10 gives the ratio -10 / 2000 = -0.005, so the sizes are still
    // worked out, as -0.01, -0.0025 and -0.005 m, while the result stays empty.
    const Case cases[] = {
        {"millimetres as read", "0.001", "+z", "-y", std::nullopt, 2000, {2.0, 0.5, 1.0}, 1.0},
        {"a typed half length halves all three", "0.001", "+z", "-y", 1000.0, 1000, {1.0, 0.25, 0.5}, 0.5},
        {"metres", "1", "+z", "-y", std::nullopt, 2000, {2000, 500, 1000}, 1.0},
        {"a unit that does not read counts as millimetres", "mm", "+z", "-y", std::nullopt, 2000, {2.0, 0.5, 1.0}, 1.0},
        {"length along model x with front -x", "0.001", "+z", "-x", std::nullopt, 1000, {1.0, 0.5, 2.0}, 1.0},
        {"a length of 0 cannot be imported", "0.001", "+z", "-y", 0.0, 0, {0, 0, 0}, std::nullopt},
        {"nor a negative one", "0.001", "+z", "-y", -10.0, -10, {-0.01, -0.0025, -0.005}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ImportFigures f = import_figures(kMin, kMax, c.unit, c.up, c.front, c.typed);
        // A length of 0 or below leaves the error empty too; it shows only as a missing result.
        // The error text is kept for axes and for a flat model.
        ASSERT_FALSE(f.error.has_value()) << *f.error;
        EXPECT_DOUBLE_EQ(f.length, c.length);
        // The sizes are products with factors such as 0.001 that binary cannot hold exactly, hence
        // the tolerance. The ratios 1.0 and 0.5 are exact and are compared as they are.
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(f.size[a], c.size[a], 1e-9) << a;
        EXPECT_EQ(f.result, c.result);
    }
}

TEST(ImportFigures, AxesPlacementAndAFlatModelShowTheirTextInsteadOfASize) {
    struct Case {
        const char* up;
        const char* front;
        // Varies by row so that the last one can have no extent along y, its flow axis.
        std::array<float, 3> max;
        const char* text;
    };
    // Opposite signs do not make two axes different, so +y with -y is refused like +y with +y. An
    // axis must match one of the six texts exactly: a missing sign, a capital letter or a trailing
    // space is enough to refuse it.
    const Case cases[] = {
        {"+y", "+y", kMax, "up and front must use different axes"},
        {"+y", "-y", kMax, "up and front must use different axes"},
        {"z", "-y", kMax, "axis must be +x, -x, +y, -y, +z or -z"},
        {"+z", "-Y", kMax, "axis must be +x, -x, +y, -y, +z or -z"},
        {"+z", "-y ", kMax, "axis must be +x, -x, +y, -y, +z or -z"},
        {"+z", "-y", {1000, 0, 500}, "The model has no length along the flow axis."},
    };
    for (const Case& c : cases) {
        const ImportFigures f = import_figures(kMin, c.max, "0.001", c.up, c.front, std::nullopt);
        EXPECT_EQ(f.error, std::optional<std::string>(c.text)) << c.up << " " << c.front;
        // An error and a result do not come together in these rows, so a caller that looks only at
        // the result still refuses the import.
        EXPECT_FALSE(f.result.has_value());
    }
}

TEST(ImportFigures, AScaleThatLeavesNoNormalNumberCannotBeImported) {
    // g · r = 0.001 · 1e-310 / 2000 is below the smallest normal number.
    EXPECT_FALSE(import_figures(kMin, kMax, "0.001", "+z", "-y", 1e-310).result.has_value());
    // An infinite length makes the ratio infinite, which a check for values above 0 would let
    // through.
    EXPECT_FALSE(import_figures(kMin, kMax, "0.001", "+z", "-y", INFINITY).result.has_value());
    // Comparisons such as NaN <= 0 are false, so NaN has to be refused by a test of its kind, not
    // of its sign.
    EXPECT_FALSE(import_figures(kMin, kMax, "0.001", "+z", "-y", NAN).result.has_value());
}

TEST(ImportFigures, TheSizeLineHasFourDecimals) {
    // The ratio 0.5 makes 2000, 500 and 1000 millimetres into 1, 0.25 and 0.5 m; the trailing
    // zeros in the line show that the decimals are fixed.
    const ImportFigures f = import_figures(kMin, kMax, "0.001", "+z", "-y", 1000.0);
    EXPECT_EQ(import_size_line(f), "Length \u00d7 height \u00d7 width: 1.0000 \u00d7 0.2500 \u00d7 0.5000 m");
}

// Dear ImGui displays only the part before ## but uses the whole string for the window's identity,
// so the lookup needs both parts.
constexpr const char* kModal = "Check model dimensions##import";

// The modal over a waiting import of the box, answered by the frames.
class ImportModal : public ::testing::Test {
protected:
    // Puts an import in the state and draws two frames, so that the modal is open and laid out
    // before a test looks for its items.
    void SetUp() override {
        PendingImport pending;
        pending.source.path = "/models/box.stl";
        // Only the bounds are filled in; the mesh holds no triangles.
        auto mesh = std::make_shared<TriangleMesh>();
        mesh->min = kMin;
        mesh->max = kMax;
        pending.source.mesh = mesh;
        pending.unit = "0.001";
        pending.up = "+z";
        pending.front = "-y";
        state_.pending_import = pending;
        frame();
        frame();
    }
    // Collects an answer without acting on it. The pending import stays in the state after Import
    // or Cancel, so the modal goes on being drawn and one test can go through several answers.
    void draw(int escape_presses = 0) {
        const auto answer = import_dialog_modal(state_, escape_presses);
        if (answer) answers_.push_back(*answer);
    }
    // Escape reaches the modal as a count of presses in the argument, not as a key in the frame's
    // input; the keys are for the text field.
    void frame(PointerInput pointer = {}, int escape_presses = 0, const KeyInput& keys = {}) {
        gui_.frame([&] { draw(escape_presses); }, pointer, keys);
    }
    // Empty when the item is not there, so callers assert the place before they click on it.
    std::optional<ImVec2> find(const char* label) {
        return gui_.find_item([&] { draw(); }, kModal, label);
    }
    void click(ImVec2 p) { gui_.click([&] { draw(); }, p); }

    GuiFrames gui_;
    AppState state_ = default_app_state();
    // One entry for each frame that answered, in order. A test that looks for a second answer
    // clears it first.
    std::vector<ImportAnswer> answers_;
};

TEST_F(ImportModal, ImportModelAnswersImportWithTheRatio) {
    const auto button = find("Import model");
    ASSERT_TRUE(button.has_value());
    click(*button);
    // Exactly one answer must come from the whole click: answering on the press and again on the
    // release would give two. The assertion also guards the index below.
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0], (ImportAnswer{true, 1.0}));
}

TEST_F(ImportModal, ImportModelIsGreyedWithoutAResult) {
    // The same axis for up and front leaves the figures without a result. Changing the pending
    // import directly stands for the choice in the boxes.
    state_.pending_import->up = "+y";
    state_.pending_import->front = "+y";
    const auto button = find("Import model");
    // The greyed button is still drawn and found, so the empty answers below come from its being
    // disabled, not from a click that missed.
    ASSERT_TRUE(button.has_value());
    click(*button);
    EXPECT_TRUE(answers_.empty());
    // Cancel has to work in the same state, or bad axes would leave no button to get out with.
    const auto cancel = find("Cancel");
    ASSERT_TRUE(cancel.has_value());
    click(*cancel);
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_FALSE(answers_[0].import);
}

TEST_F(ImportModal, EscapeOrAClickBesideItCancels) {
    frame({}, 1);
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_FALSE(answers_[0].import);
    answers_.clear();
    // The pointer first moves to the spot with its button up, so that the next frame is a fresh
    // press outside the modal. That press alone gives the answer, without a release.
    frame({{5, 940}, false});
    frame({{5, 940}, true});
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_FALSE(answers_[0].import);
}

// The length typed into the field (a double-click turns it into text) halves the model; a
// changed unit then drops it again.
TEST_F(ImportModal, ATypedLengthScalesTheImportAndAChangedUnitDropsIt) {
    const auto field = find("##import length");
    ASSERT_TRUE(field.has_value());
    // One frame to hover, then press, release, press, release: the double-click is made of single
    // frames, since a press only counts when the frame before had the button up.
    frame({*field, false});
    frame({*field, true});
    frame({*field, false});
    frame({*field, true});
    frame({*field, false});
    // The text and Enter go in separate frames, so the digits are in the field before Enter
    // commits them.
    frame({}, 0, {"1000", {}});
    frame({}, 0, {"", {ImGuiKey_Enter}});
    frame();
    EXPECT_EQ(state_.pending_import->length_override, 1000.0);
    const auto button = find("Import model");
    ASSERT_TRUE(button.has_value());
    click(*button);
    ASSERT_EQ(answers_.size(), 1u);
    // 1000 typed over the 2000 units of the box along y.
    EXPECT_EQ(answers_[0], (ImportAnswer{true, 0.5}));

    // "File units" → "meter": the third entry of the list the box opens.
    const auto unit_box = find("##import_unit");
    ASSERT_TRUE(unit_box.has_value());
    click(*unit_box);
    // Gives the opened list frames to be laid out in before its rectangle is read.
    frame();
    frame();
    // The list is a popup one level above the modal.
    const ImRect list = GuiFrames::rect_of("##Combo_01");
    // A list that is not laid out yet would make the click below land anywhere, so the test stops
    // here and prints the rectangle.
    ASSERT_GT(list.GetHeight(), 40.0f) << list.Min.x << "," << list.Min.y << " " << list.Max.x << "," << list.Max.y;
    // The middle of the third of four equal rows: in a list 100 points high this is 62.5, and the
    // row spans 50 to 75.
    click(ImVec2(list.Min.x + 20, list.Min.y + list.GetHeight() * 2.5f / 4.0f));
    EXPECT_EQ(state_.pending_import->unit, "1");
    // The typed length was a number of file units, so it would mean another size in metres under
    // the new unit.
    EXPECT_FALSE(state_.pending_import->length_override.has_value());
}

}  // namespace
}  // namespace kestrum
