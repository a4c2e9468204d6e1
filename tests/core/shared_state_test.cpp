#include "core/shared_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace kestrum {

struct StaticGeometry {
    int level_count = 0;
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

MovingPart part_with_marker(double marker) {
    MovingPart p;
    p.to_rest[0] = marker;
    p.rest_max[2] = -marker;
    return p;
}

TEST(SharedState, MovingPartCopyTakenBeforeASetterKeepsTheOldList) {
    set_moving_parts({part_with_marker(1.0)});
    auto before = moving_parts_snapshot();
    set_moving_parts({part_with_marker(2.0), part_with_marker(3.0)});
    auto after = moving_parts_snapshot();

    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].to_rest[0], 1.0);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].to_rest[0], 3.0);
    EXPECT_EQ(after[1].rest_max[2], -3.0);
    set_moving_parts({});
    EXPECT_TRUE(moving_parts_snapshot().empty());
}

TEST(SharedState, SweepBoxesAreSeparateAndNoneCopiesAsNone) {
    set_window_sweep_box(SweepBox{{0, 1, 2}, {3, 4, 5}});
    set_animation_sweep_box(std::nullopt);
    ASSERT_TRUE(window_sweep_box().has_value());
    EXPECT_EQ(window_sweep_box()->max[2], 5.0);
    EXPECT_EQ(animation_sweep_box(), std::nullopt);
    set_window_sweep_box(std::nullopt);
    EXPECT_EQ(window_sweep_box(), std::nullopt);
}

TEST(SharedState, EmptyEntryListIsEmptyNotNone) {
    set_animation_entries({{0, 10}, {10, 25}});
    EXPECT_EQ(animation_entries_snapshot().size(), 2u);
    EXPECT_EQ(animation_entries_snapshot()[1].end, 25u);
    set_animation_entries({});
    EXPECT_TRUE(animation_entries_snapshot().empty());

    set_animation_pose_lists(AnimationPoseLists{{}, {}, {}});
    ASSERT_TRUE(animation_pose_list_snapshot().has_value());
    EXPECT_TRUE(animation_pose_list_snapshot()->entries.empty());
    set_animation_pose_lists(std::nullopt);
    EXPECT_EQ(animation_pose_list_snapshot(), std::nullopt);
}

TEST(SharedState, PoseListsCopyAllThreeParts) {
    set_animation_pose_lists(AnimationPoseLists{{{4, 8}}, {2}, SweepBox{{-1, -1, -1}, {1, 1, 1}}});
    auto lists = animation_pose_list_snapshot();
    ASSERT_TRUE(lists.has_value());
    EXPECT_EQ(lists->entries[0].first, 4u);
    EXPECT_EQ(lists->groups, std::vector<std::uint32_t>{2});
    EXPECT_EQ(lists->box.min[1], -1.0);
    set_animation_pose_lists(std::nullopt);

    set_animation_u32_list({3, 1});
    EXPECT_EQ(animation_u32_list_store().snapshot(), (std::vector<std::uint32_t>{3, 1}));
}

TEST(SharedState, ModelVoxelWindowLookupByGridKeys) {
    const auto key = model_voxel_window_key_xy(64, 32);
    EXPECT_EQ(key, 64u | (32ull << 32));
    set_model_voxel_windows({
        {{1, 2, 3}, model_voxel_window_key_xy(10, 10), 10, {4, 5, 6}},
        {{7, 8, 9}, key, 16, {10, 11, 12}},
        {{0, 0, 0}, key, 16, {1, 1, 1}},
    });
    struct Case {
        std::uint64_t key_xy;
        std::uint32_t key_z;
        std::optional<std::uint64_t> lo_x;
    };
    for (const Case& c : {Case{key, 16, 7}, Case{key, 10, std::nullopt}, Case{model_voxel_window_key_xy(32, 64), 16, std::nullopt},
                          Case{model_voxel_window_key_xy(10, 10), 10, 1}}) {
        auto found = find_model_voxel_window(c.key_xy, c.key_z);
        ASSERT_EQ(found.has_value(), c.lo_x.has_value());
        if (found) {
            EXPECT_EQ(found->lo[0], *c.lo_x);
        }
    }
    EXPECT_EQ(find_model_voxel_window(key, 16)->hi, (std::array<std::uint64_t, 3>{10, 11, 12}));
    set_model_voxel_windows({});
    EXPECT_EQ(find_model_voxel_window(key, 16), std::nullopt);
}

TEST(SharedState, FrontalAreaScaleMustMatchBitwise) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    put_frontal_area_ahead({7, 1.0, 2.5});
    put_frontal_area_ahead({7, nan, 3.5});
    EXPECT_EQ(take_frontal_area_ahead(7, std::nextafter(1.0, 2.0)), std::nullopt);
    EXPECT_EQ(take_frontal_area_ahead(8, 1.0), std::nullopt);
    EXPECT_EQ(take_frontal_area_ahead(7, nan), 3.5);
    EXPECT_EQ(take_frontal_area_ahead(7, 1.0), 2.5);
    EXPECT_EQ(take_frontal_area_ahead(7, 1.0), std::nullopt);  // taken means gone
}

TEST(SharedState, TakingTheMiddleFrontalAreaKeepsTheOthersInOrder) {
    put_frontal_area_ahead({1, 0.001, 10.0});
    put_frontal_area_ahead({2, 0.001, 20.0});
    put_frontal_area_ahead({1, 0.001, 30.0});
    EXPECT_EQ(take_frontal_area_ahead(2, 0.001), 20.0);
    EXPECT_EQ(take_frontal_area_ahead(1, 0.001), 10.0);
    EXPECT_EQ(take_frontal_area_ahead(1, 0.001), 30.0);
}

TEST(SharedState, SixtyFifthFrontalAreaDropsTheOldest) {
    for (std::uint64_t h = 100; h < 100 + frontal_areas_ahead_limit + 1; ++h) put_frontal_area_ahead({h, 1.0, double(h)});
    EXPECT_EQ(take_frontal_area_ahead(100, 1.0), std::nullopt);
    EXPECT_EQ(take_frontal_area_ahead(101, 1.0), 101.0);
    EXPECT_EQ(take_frontal_area_ahead(100 + frontal_areas_ahead_limit, 1.0), double(100 + frontal_areas_ahead_limit));
    for (std::uint64_t h = 102; h < 100 + frontal_areas_ahead_limit; ++h) take_frontal_area_ahead(h, 1.0);
}

bool static_geometry_kept() {
    return static_geometry_store().snapshot().has_value();
}

TEST(SharedState, StaticGeometryExpiresAtTheLimitInWholeSeconds) {
    const auto now = Clock::now();
    struct Case {
        std::chrono::milliseconds age;
        std::uint64_t limit_s;
        bool kept;
    };
    for (const Case& c : {Case{19900ms, 20, true}, Case{20000ms, 20, false}, Case{20500ms, 20, false},
                          Case{0ms, 0, false}, Case{-5000ms, 0, false}, Case{-5000ms, 1, true}}) {
        keep_static_geometry(std::make_shared<StaticGeometry>(), now - c.age);
        expire_static_geometry(c.limit_s, now);
        EXPECT_EQ(static_geometry_kept(), c.kept) << c.age.count() << " ms, limit " << c.limit_s;
    }
    static_geometry_store().set(std::nullopt);
}

TEST(SharedState, ExpiringNeverWaitsForTheLock) {
    keep_static_geometry(std::make_shared<StaticGeometry>(), Clock::now() - 60s);
    {
        auto held = static_geometry_store().lock();
        std::thread window([] { expire_static_geometry(0); });
        window.join();  // returns although the lock is held
    }
    EXPECT_TRUE(static_geometry_kept());
    expire_static_geometry(0);
    EXPECT_FALSE(static_geometry_kept());
}

TEST(SharedState, ExpiryReleasesTheGeometry) {
    auto geometry = std::make_shared<StaticGeometry>();
    std::weak_ptr<StaticGeometry> watch = geometry;
    keep_static_geometry(std::move(geometry));
    expire_static_geometry(0);
    EXPECT_TRUE(watch.expired());
}

TEST(SharedState, MeshHashMemoMatchesOnlyTheSameMeshIdentity) {
    MeshIdentity mesh{41, 12, {1, 2, 3, 4, 5, 6}};
    memoise_mesh_hash(mesh, 0xabcdef);
    EXPECT_EQ(memoised_mesh_hash(mesh), 0xabcdefu);

    MeshIdentity new_mesh_same_shape = mesh;  // e.g. a new mesh in the old one's memory
    new_mesh_same_shape.generation = 42;
    MeshIdentity moved_bounds = mesh;
    moved_bounds.bound_words[4] = 99;
    MeshIdentity fewer_triangles = mesh;
    fewer_triangles.triangle_count = 11;
    for (const auto& other : {new_mesh_same_shape, moved_bounds, fewer_triangles}) {
        EXPECT_EQ(memoised_mesh_hash(other), std::nullopt);
    }
}

TEST(SharedState, MeshHashMemoIsPerThread) {
    MeshIdentity mesh{7, 1, {}};
    memoise_mesh_hash(mesh, 5);
    std::optional<std::uint64_t> seen_elsewhere = 0;
    std::thread other([&] { seen_elsewhere = memoised_mesh_hash(mesh); });
    other.join();
    EXPECT_EQ(seen_elsewhere, std::nullopt);
    EXPECT_EQ(memoised_mesh_hash(mesh), 5u);
}

}  // namespace
}  // namespace kestrum
