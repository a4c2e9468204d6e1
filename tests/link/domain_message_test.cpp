#include "app/link/domain_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/link/link_json.hpp"

namespace kestrum {
namespace {

using Json = nlohmann::json;

TriangleMesh mesh_with_box(std::array<float, 3> min, std::array<float, 3> max) {
    TriangleMesh mesh;
    mesh.min = min;
    mesh.max = max;
    return mesh;
}

// 100 × 50 × 40 coarse cells of 0.1 m, the model's centre at cells (30, 10, 20) and at
// (0, 0, 0.5) in the add-on's frame.
DomainPlan tunnel_plan(bool symmetric) {
    DomainPlan plan;
    plan.cells_per_d = 10.0;
    plan.origin = {30.0, 10.0, 20.0};
    plan.scale = 0.1;
    plan.dims = {100, 50, 40};
    plan.symmetric = symmetric;
    return plan;
}

const TriangleMesh kModel = mesh_with_box({-1.0f, -2.0f, 0.0f}, {1.0f, 2.0f, 1.0f});

void expect_point(const Json& got, std::array<double, 3> want) {
    ASSERT_TRUE(got.is_array());
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(got[a].get<double>(), want[a], 1e-12) << a;
}

TEST(BuildDomainReply, TunnelBoxTurnsIntoTheModelsAxesAroundItsCentre) {
    const Json reply = build_domain_reply(tunnel_plan(false), kModel, Json(nullptr), true);
    // Along the flow (model y) -3 … 7 m, up (model z) -1 … 4 m plus 0.5, across (model x) -2 … 2 m.
    expect_point(reply["tunnel"]["min"], {-2.0, -3.0, -0.5});
    expect_point(reply["tunnel"]["max"], {2.0, 7.0, 4.5});
    EXPECT_NEAR(reply["floor_z"].get<double>(), -0.5, 1e-12);
    EXPECT_TRUE(reply["symmetry_x"].is_null());
    EXPECT_NEAR(reply["d_m"].get<double>(), 1.0, 1e-12);
    EXPECT_EQ(reply["type"], "domain");
    EXPECT_TRUE(reply["model_id"].is_null());
    EXPECT_EQ(reply["levels"], Json::array());
    EXPECT_TRUE(reply["blocks"].is_null());

    EXPECT_TRUE(build_domain_reply(tunnel_plan(false), kModel, Json(nullptr), false)["floor_z"].is_null());
}

TEST(BuildDomainReply, SymmetricTunnelHoldsTheMirroredHalf) {
    const Json reply = build_domain_reply(tunnel_plan(true), kModel, Json(nullptr), false);
    // Lattice z from -40 to 40, less the centre's 20, times 0.1 m.
    expect_point(reply["tunnel"]["min"], {-6.0, -3.0, -0.5});
    expect_point(reply["tunnel"]["max"], {2.0, 7.0, 4.5});
    EXPECT_EQ(reply["symmetry_x"].get<double>(), 0.0);
    EXPECT_TRUE(reply["floor_z"].is_null());
}

TEST(BuildDomainReply, EchoesTheModelIdOfAnyKind) {
    for (const char* id : {R"("m7")", "7", "-7", "7.0", "null"}) {
        const Json model_id = *parse_link_json(id);
        const Json reply = build_domain_reply(tunnel_plan(false), kModel, model_id, false);
        EXPECT_EQ(reply["model_id"].type(), model_id.type()) << id;
        EXPECT_EQ(write_link_json(reply["model_id"]), write_link_json(model_id)) << id;
    }
}

TEST(BuildDomainReply, LevelsHalveTheCellAndTheFinestIsCutIntoAbout64Blocks) {
    struct Case {
        const char* what;
        std::vector<LevelBox> levels;
        bool symmetric;
        std::uint64_t level;
        std::uint64_t edge;
        std::array<std::uint64_t, 3> count;
    };
    const LevelBox wide{{10.0, 0.0, 10.0}, {40.0, 20.0, 20.0}};
    const LevelBox box_10_5_4{{20.0, 0.0, 18.0}, {10.0, 5.0, 4.0}};
    const Case cases[] = {
        // 20 × 10 × 8 finest cells: 1600 / 64 = 25, cube root 2.92 → 3; 8/3, 20/3, 10/3 round to 3, 7, 3.
        {"one level", {box_10_5_4}, false, 1, 3, {3, 7, 3}},
        // Mirrored: 20 × 10 × 16, cube root of 50 = 3.68 → 4; 16/4, 20/4, 10/4 → 4, 5, 3 (2.5 rounds up).
        {"one mirrored level", {box_10_5_4}, true, 1, 4, {4, 5, 3}},
        // Two levels: the finest box counts in quarter cells, 40 × 20 × 16: 200 → 5.85 → 6; 16/6, 40/6, 20/6.
        {"two levels", {wide, box_10_5_4}, false, 2, 6, {3, 7, 3}},
        // A box thinner than a finest cell still counts one.
        // 512 × 1 × 1 finest cells: 8 → edge 2; 1/2 rounds away from zero to 1.
        {"flat level", {LevelBox{{0.0, 0.0, 0.0}, {256.0, 0.1, 0.2}}}, false, 1, 2, {1, 256, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DomainPlan plan = tunnel_plan(c.symmetric);
        plan.levels = c.levels;
        const Json reply = build_domain_reply(plan, kModel, Json(nullptr), false);
        ASSERT_EQ(reply["levels"].size(), c.levels.size());
        for (std::size_t k = 1; k <= c.levels.size(); ++k) {
            EXPECT_EQ(reply["levels"][k - 1]["level"], Json(std::uint64_t{k}));
            EXPECT_DOUBLE_EQ(reply["levels"][k - 1]["cell_m"].get<double>(), k == 1 ? 0.05 : 0.025);
        }
        const Json blocks{{"count", Json::array({c.count[0], c.count[1], c.count[2]})},
                          {"edge_cells", c.edge},
                          {"level", c.level}};
        EXPECT_EQ(write_link_json(reply["blocks"]), write_link_json(blocks));
    }
}

// 8 × 4 × 4 coarse cells of 0.5 m, the centre of a 2 × 2 × 1 m model at cells (2, 1, 2), one
// level of 2 × 2 × 2 coarse cells from (1, 0, 1). Worked by hand: along the flow (model y)
// the tunnel spans (0 - 2) · 0.5 … (8 - 2) · 0.5, up (model z) 0.5 + (0 - 1) · 0.5 … 0.5 + (4 - 1) · 0.5,
// across (model x) (0 - 2) · 0.5 … (4 - 2) · 0.5; the level 4 × 4 × 4 finest cells, one block edge.
TEST(BuildDomainReply, CompactTextOfASmallPlan) {
    DomainPlan plan;
    plan.levels = {LevelBox{{1.0, 0.0, 1.0}, {2.0, 2.0, 2.0}}};
    plan.cells_per_d = 2.0;
    plan.origin = {2.0, 1.0, 2.0};
    plan.scale = 0.5;
    plan.dims = {8, 4, 4};
    const TriangleMesh model = mesh_with_box({-1.0f, -1.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
    EXPECT_EQ(write_link_json(build_domain_reply(plan, model, Json(3u), true)),
              R"({"blocks":{"count":[4,4,4],"edge_cells":1,"level":1},"d_m":1.0,"floor_z":0.0,)"
              R"("levels":[{"cell_m":0.25,"level":1,"max":[0.5,0.5,1.0],"min":[-0.5,-0.5,0.0]}],"model_id":3,)"
              R"("symmetry_x":null,"tunnel":{"max":[1.0,3.0,2.0],"min":[-1.0,-1.0,0.0]},"type":"domain"})");

    // Mirrored: across from (-4 - 2) · 0.5, the level from -(1 + 2) to 3 cells, 4 × 4 × 8 finest cells.
    plan.symmetric = true;
    EXPECT_EQ(write_link_json(build_domain_reply(plan, model, Json("m7"), false)),
              R"({"blocks":{"count":[8,4,4],"edge_cells":1,"level":1},"d_m":1.0,"floor_z":null,)"
              R"("levels":[{"cell_m":0.25,"level":1,"max":[0.5,0.5,1.0],"min":[-2.5,-0.5,0.0]}],"model_id":"m7",)"
              R"("symmetry_x":0.0,"tunnel":{"max":[1.0,3.0,2.0],"min":[-3.0,-1.0,0.0]},"type":"domain"})");
}

// A model without triangles has no centre: every position goes out as null, nothing fails.
TEST(BuildDomainReply, ModelWithoutABoxGivesNullPositions) {
    const Json reply = build_domain_reply(tunnel_plan(false), TriangleMesh{}, Json(nullptr), true);
    EXPECT_EQ(write_link_json(reply["tunnel"]), R"({"max":[null,null,null],"min":[null,null,null]})");
    EXPECT_EQ(write_link_json(reply["floor_z"]), "null");
    EXPECT_NEAR(reply["d_m"].get<double>(), 1.0, 1e-12);
}

}  // namespace
}  // namespace kestrum
