// The move and scale tool: its hint line, the typed amount, the screen measure of an axis and
// one frame's move or scale of the slice plane and the smoke nozzle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/view/move_tool.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kMoveTail =
    " · X/Y/Z = lock axis · type a number · click or Enter = confirm · Esc or right-click = cancel";

// A tunnel 200 × 60 × 60 coarse cells of 0.05 m, 20 cells to the reference length.
ViewDomain tunnel(bool symmetric = false) {
    ViewDomain d;
    d.cells_per_d = 20.0;
    d.origin = {40.0, 0.0, symmetric ? 0.0 : 30.0};
    d.scale = 0.05;
    d.dims = {200, 60, 60};
    d.symmetric = symmetric;
    return d;
}

MoveTool tool_on(MoveTarget target, bool scale, const Settings& settings, std::array<double, 2> pointer = {}) {
    MoveTool tool;
    tool.target = target;
    tool.scale = scale;
    tool.start_pointer = pointer;
    tool.start_position = settings.position;
    tool.start_nozzle = settings.particle_nozzle;
    return tool;
}

// Clip space equal to view space: a view-space point (x, y) lands at pixel (x + 1, 1 − y) on a
// 2 × 2 screen.
constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

TEST(MoveToolHint, NamesTheModeTheLockedAxisAndTheTypedAmount) {
    Settings settings;
    MoveTool move = tool_on(MoveTarget::Nozzle, false, settings);
    EXPECT_EQ(move_tool_hint(move), "Move · free" + std::string(kMoveTail));
    type_into_move_tool(move, 'y');
    for (const char c : {'1', '2'}) type_into_move_tool(move, c);
    EXPECT_EQ(move_tool_hint(move), "Move · axis Y · 12 mm" + std::string(kMoveTail));
    type_into_move_tool(move, 'z');
    EXPECT_EQ(move_tool_hint(move), "Move · axis Z · 12 mm" + std::string(kMoveTail));
    type_into_move_tool(move, 'z');
    EXPECT_FALSE(move.axis.has_value()) << "locking the same axis again frees it";

    MoveTool scale = tool_on(MoveTarget::Nozzle, true, settings);
    const std::string scale_tail =
        " · Y = width, Z = height · type a factor · click or Enter = confirm · Esc or right-click = cancel";
    EXPECT_EQ(move_tool_hint(scale), "Scale · width + height" + scale_tail);
    type_into_move_tool(scale, 'z');
    EXPECT_EQ(move_tool_hint(scale), "Scale · height" + scale_tail);
    type_into_move_tool(scale, 'y');
    type_into_move_tool(scale, '2');
    EXPECT_EQ(move_tool_hint(scale), "Scale · width · ×2" + scale_tail);

    MoveTool plane = tool_on(MoveTarget::SlicePlane, false, settings);
    type_into_move_tool(plane, 'y');
    EXPECT_EQ(move_tool_hint(plane), "Move · free" + std::string(kMoveTail)) << "the plane has no axes to lock";
}

TEST(MoveToolTyping, MinusTogglesInFrontAndOnlyWholeFiniteNumbersCount) {
    MoveTool tool;
    for (const char c : {'5', '-', '.', '2', '-', '-'}) type_into_move_tool(tool, c);
    EXPECT_EQ(tool.typed, "-5.2");
    struct Case {
        std::string_view text;
        std::optional<double> value;
    };
    const std::vector<Case> cases = {{"", std::nullopt},  {"-", std::nullopt},   {".", std::nullopt},
                                     {"-.", std::nullopt}, {"1.2.3", std::nullopt}, {"12", 12.0},
                                     {"-5.2", -5.2},       {".5", 0.5}};
    for (const Case& c : cases) EXPECT_EQ(typed_amount(c.text), c.value) << "'" << c.text << "'";
}

TEST(ProjectAxisOffset, MeasuresThePointerAlongTheAxisOnTheScreen) {
    ToolScreen screen{kIdentity, 2.0, 2.0, {6.0, 4.0}};
    // A step of 3 along x is 3 pixels to the right: the pointer's 6 pixels stand for 6.
    EXPECT_DOUBLE_EQ(project_axis_offset(screen, {0, 0, 0}, 0, 3.0), 6.0);
    // Along y the screen runs downwards: 4 pixels down are −4.
    EXPECT_DOUBLE_EQ(project_axis_offset(screen, {0, 0, 0}, 1, 3.0), -4.0);
    // A step of 1.9 pixels is too short to follow.
    EXPECT_EQ(project_axis_offset(screen, {0, 0, 0}, 0, 1.9), 0.0);
    // z does not show on this screen at all.
    EXPECT_EQ(project_axis_offset(screen, {0, 0, 0}, 2, 3.0), 0.0);
    // A point behind the camera (clip w ≤ 0) gives nothing.
    Mat4 behind = kIdentity;
    behind[15] = -1.0f;
    screen.view_proj = behind;
    EXPECT_EQ(project_axis_offset(screen, {0, 0, 0}, 0, 3.0), 0.0);
}

TEST(MoveToolFrame, ATypedNumberMovesTheSlicePlaneInMillimetres) {
    Settings settings;
    settings.position = 2.0;
    MoveTool tool = tool_on(MoveTarget::SlicePlane, false, settings);
    for (const char c : {'5', '0', '0'}) type_into_move_tool(tool, c);
    ToolScreen screen{kIdentity, 800.0, 600.0, {}};
    apply_move_tool(settings, tool, tunnel(), Camera{}, screen, {300.0, 300.0});
    // 0.5 m at 20 cells of 0.05 m to the reference length is 0.5 D.
    EXPECT_DOUBLE_EQ(settings.position, 2.5);
}

TEST(MoveToolFrame, TheFreeNozzleFollowsThePointerInTheViewPlane) {
    Settings settings;
    MoveTool tool = tool_on(MoveTarget::Nozzle, false, settings, {400.0, 300.0});
    Camera camera;  // looking along −x: right is −z, up is +y
    camera.yaw = 0.0f;
    camera.pitch = 0.0f;
    camera.distance = 2.6f;
    ToolScreen screen{view_projection_matrix(camera, 1.0f, false), 1000.0, 1000.0, {}};
    apply_move_tool(settings, tool, tunnel(), camera, screen, {500.0, 300.0});
    // 100 pixels at 2 × 2.6 × 0.364 / 1000 view units a pixel along −z, over a z span of 59
    // cells of 0.05 m.
    const auto& start = tool.start_nozzle;
    EXPECT_NEAR(settings.particle_nozzle[2], start[2] - 0.18928 / 0.05 / 59.0, 1e-6);
    EXPECT_NEAR(settings.particle_nozzle[0], start[0], 1e-9);
    EXPECT_NEAR(settings.particle_nozzle[1], start[1], 1e-9);
    // Far enough the fraction stops at 0.
    apply_move_tool(settings, tool, tunnel(), camera, screen, {5000.0, 300.0});
    EXPECT_EQ(settings.particle_nozzle[2], 0.0);
}

TEST(MoveToolFrame, ATypedNumberMovesTheNozzleAlongTheFlowOrTheLockedAxis) {
    Settings settings;
    MoveTool tool = tool_on(MoveTarget::Nozzle, false, settings);
    for (const char c : {'1', '0', '0'}) type_into_move_tool(tool, c);
    ToolScreen screen{kIdentity, 800.0, 600.0, {}};
    apply_move_tool(settings, tool, tunnel(), Camera{}, screen, {});
    EXPECT_NEAR(settings.particle_nozzle[0], tool.start_nozzle[0] + 0.1 / 0.05 / 199.0, 1e-12);
    type_into_move_tool(tool, 'z');  // grid y, the height
    settings.particle_nozzle = tool.start_nozzle;
    apply_move_tool(settings, tool, tunnel(), Camera{}, screen, {});
    EXPECT_NEAR(settings.particle_nozzle[1], tool.start_nozzle[1] + 0.1 / 0.05 / 59.0, 1e-12);
    EXPECT_EQ(settings.particle_nozzle[0], tool.start_nozzle[0]);
}

TEST(MoveToolFrame, TheSymmetricTunnelSpansBothHalvesAcross) {
    const NozzleSpans plain = nozzle_spans(tunnel(false));
    EXPECT_EQ(plain.span, (std::array{199.0, 59.0, 59.0}));
    EXPECT_EQ(plain.z_low, 0.5);
    const NozzleSpans mirrored = nozzle_spans(tunnel(true));
    EXPECT_EQ(mirrored.span[2], 119.0);
    EXPECT_EQ(mirrored.z_low, -59.5);
    ViewDomain flat = tunnel();
    flat.dims[1] = 1;
    EXPECT_EQ(nozzle_spans(flat).span[1], 1e-9);
}

TEST(MoveToolFrame, ScaleTakesAPositiveTypedFactorElseThePointer) {
    struct Case {
        const char* name;
        std::string typed;
        char lock;
        std::array<double, 2> pointer;
        double width;
        double height;
    };
    // The nozzle's centre sits in the middle of an 800 × 600 screen; the tool started 100
    // pixels right of it.
    const std::vector<Case> cases = {
        {"typed factor", "2", 0, {500, 300}, 0.4, 0.3},
        {"factor 0 ignored", "0", 0, {600, 300}, 0.4, 0.3},
        {"negative ignored", "-3", 0, {450, 300}, 0.1, 0.075},
        {"minus alone ignored", "-", 0, {500, 300}, 0.2, 0.15},
        {"height only (Z)", "2", 'z', {500, 300}, 0.2, 0.3},
        {"width only (Y)", "2", 'y', {500, 300}, 0.4, 0.15},
        {"both under X", "2", 'x', {500, 300}, 0.4, 0.3},
        {"kept within 1", "100", 0, {500, 300}, 1.0, 1.0},
        {"kept above 1e-4", "0.0001", 0, {500, 300}, 1e-4, 1e-4},
    };
    const ViewDomain domain = tunnel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.particle_nozzle = {0.5, 0.5, 0.5, 0.2, 0.15};
        MoveTool tool = tool_on(MoveTarget::Nozzle, true, settings, {500.0, 300.0});
        for (const char t : c.typed) type_into_move_tool(tool, t);
        if (c.lock) type_into_move_tool(tool, c.lock);
        // A camera looking down −x at the nozzle's centre.
        Camera camera;
        camera.yaw = 0.0f;
        camera.pitch = 0.0f;
        const auto& o = domain.origin;
        const NozzleSpans spans = nozzle_spans(domain);
        camera.target = {float((0.5 + 0.5 * spans.span[0] - o[0]) * domain.scale),
                         float((0.5 + 0.5 * spans.span[1] - o[1]) * domain.scale),
                         float((spans.z_low + 0.5 * spans.span[2] - o[2]) * domain.scale)};
        ToolScreen screen{view_projection_matrix(camera, 800.0f / 600.0f, false), 800.0, 600.0, {}};
        apply_move_tool(settings, tool, domain, camera, screen, c.pointer);
        EXPECT_NEAR(settings.particle_nozzle[3], c.width, 1e-5);
        EXPECT_NEAR(settings.particle_nozzle[4], c.height, 1e-5);
    }
}

TEST(MoveToolStart, TheToolNeedsATargetAndThePointer) {
    Settings settings;
    settings.view_mode.set("slice");
    EXPECT_FALSE(start_move_tool(settings, false, std::array{1.0, 2.0}, false).has_value()) << "no domain";
    EXPECT_FALSE(start_move_tool(settings, true, std::nullopt, false).has_value()) << "pointer unknown";
    EXPECT_FALSE(start_move_tool(settings, true, std::array{1.0, 2.0}, true).has_value()) << "no scaling the plane";
    settings.position = 4.25;
    const auto tool = start_move_tool(settings, true, std::array{1.0, 2.0}, false);
    ASSERT_TRUE(tool.has_value());
    EXPECT_EQ(tool->start_position, 4.25);
    EXPECT_FALSE(tool->axis.has_value());
    EXPECT_TRUE(tool->typed.empty());
}

}  // namespace
}  // namespace kestrum
