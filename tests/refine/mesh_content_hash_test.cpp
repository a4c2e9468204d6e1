/*
 * Checks the mesh fingerprint, the memo in front of it, and the code that compares cached level
 * data with what is asked for now. Small numbered meshes are hashed and the result is compared
 * with a slow step-by-step reference, so a change of folding order or chunking shows up as a
 * different number. The later tests cover level keys, the short list of stored normals, the
 * mismatch line and the gathering of moving triangles. The gathering tests share one process-wide
 * cluster plan cache, so they set it before use and the one that installs a plan empties it again.
 */
#include "refine/ahead/mesh_content_hash.hpp"

#include <bit>
#include <cstddef>
#include <new>

#include <gtest/gtest.h>

#include "core/shared_state.hpp"
#include "geometry/mesh/mesh_identity.hpp"
#include "moving/vertex_clustering.hpp"

namespace kestrum {
namespace {

// Gives triangles that differ for different i, so swapping two of them changes the hashed words.
// For i = 2 the corners are (2, 2.25, -2), (4, 1, 0.5) and (3, 1, 9).
Triangle numbered_triangle(int i) {
    const float f = static_cast<float>(i);
    return Triangle{{{{f, f + 0.25f, -f}, {f * 2.0f, 1.0f, 0.5f}, {3.0f, f * 0.5f, f + 7.0f}}}};
}

TriangleMesh numbered_mesh(int n) {
    std::vector<Triangle> triangles;
    for (int i = 0; i < n; ++i) triangles.push_back(numbered_triangle(i));
    return make_triangle_mesh(std::move(triangles));
}

// The fingerprint written out step by step: chunk i starts from the seed XOR i.
std::uint64_t reference_hash(const TriangleMesh& mesh, std::size_t chunk) {
    // XOR, multiply, rotate: the running value is mixed before the next word enters, so the same
    // words in another order give another result.
    auto fold = [](std::uint64_t h, std::uint64_t w) { return std::rotl((h ^ w) * 0x9e3779b97f4a7c15ull, 29); };
    // Takes the raw bit pattern, not the numeric value, which is what keeps 0.0f and -0.0f apart:
    // they become 0 and 0x80000000.
    auto bits = [](float f) { return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(f)); };
    const std::size_t n = mesh.triangles.size();
    // The triangle count is the starting value, so it takes part in the result even before the
    // first chunk is folded in.
    std::uint64_t h = n;
    for (std::size_t i = 0; i * chunk < n; ++i) {
        std::uint64_t c = 0x243f6a8885a308d3ull ^ i;
        // The upper end is clamped because the last chunk may be short: 17 triangles in chunks of
        // 2 leave only triangle 16 for chunk 8.
        for (std::size_t t = i * chunk; t < std::min(n, (i + 1) * chunk); ++t) {
            for (const Vertex& v : mesh.triangles[t].v) {
                // x fills the low half and y the high half of one word, and z gets a word of its
                // own, so a triangle costs six folds.
                c = fold(c, bits(v[0]) | (bits(v[1]) << 32));
                c = fold(c, bits(v[2]));
            }
        }
        // Chunk results are folded in index order. A chunk depends only on its index and its own
        // triangles, so chunks could be hashed in any order as long as they are joined in this
        // one.
        h = fold(h, c);
    }
    for (float b : mesh.min) h = fold(h, bits(b));
    for (float b : mesh.max) h = fold(h, bits(b));
    return h;
}

TEST(MeshContentHash, EmptyMeshWithZeroBoundsHashesToZero) {
    TriangleMesh mesh;
    // The bounds are hashed even without triangles, so they are set here. The hash starts at 0,
    // and folding six zero words keeps it 0.
    mesh.min = {0.0f, 0.0f, 0.0f};
    mesh.max = {0.0f, 0.0f, 0.0f};
    EXPECT_EQ(mesh_content_hash(mesh), 0u);
}

TEST(MeshContentHash, ChunksFollowTheSixteenChunkRule) {
    EXPECT_EQ(mesh_hash_chunk_size(16), 1u);  // 16 chunks of 1
    EXPECT_EQ(mesh_hash_chunk_size(17), 2u);  // 9 chunks of 2
    // The size stays at least 1 even when there is nothing to hash.
    EXPECT_EQ(mesh_hash_chunk_size(0), 1u);
    // The counts sit around the changes of chunk size: 16 is the last with size 1, 17 the first
    // with size 2. By the same rounding up of count / 16, 33 gives 11 full chunks of 3, and 100
    // gives 15 chunks of 7 with 2 triangles in the last.
    for (int n : {1, 15, 16, 17, 33, 100}) {
        const TriangleMesh mesh = numbered_mesh(n);
        EXPECT_EQ(mesh_content_hash(mesh), reference_hash(mesh, mesh_hash_chunk_size(n))) << n;
    }
    // 17 triangles in 9 chunks of 2, not 17 of 1.
    const TriangleMesh mesh = numbered_mesh(17);
    EXPECT_NE(mesh_content_hash(mesh), reference_hash(mesh, 1));
}

TEST(MeshContentHash, OrderBoundsAndSignedZeroCount) {
    const TriangleMesh base = numbered_mesh(40);  // chunks of 3
    const std::uint64_t h = mesh_content_hash(base);
    // Triangles 0 and 1 share chunk 0, so that swap tests the order inside a chunk. Triangle 39 is
    // alone in chunk 13 (39 / 3), so the second swap tests the order across chunks.
    for (auto [i, j] : {std::pair{0, 1}, std::pair{0, 39}}) {  // same chunk, different chunks
        TriangleMesh swapped = base;
        std::swap(swapped.triangles[i], swapped.triangles[j]);
        EXPECT_NE(mesh_content_hash(swapped), h) << i << " " << j;
    }
    TriangleMesh bound = base;
    // Only the stored bound changes, not the triangles: the hash must read the bounds as they
    // stand in the mesh.
    bound.max[1] += 1.0f;
    EXPECT_NE(mesh_content_hash(bound), h);

    TriangleMesh zero = numbered_mesh(1);
    TriangleMesh negative_zero = zero;
    // The two values compare equal as floats. Both meshes keep the bounds of the same original, so
    // the sign bit of this one coordinate is the sole difference.
    zero.triangles[0].v[1][2] = 0.0f;
    negative_zero.triangles[0].v[1][2] = -0.0f;
    EXPECT_NE(mesh_content_hash(zero), mesh_content_hash(negative_zero));
    EXPECT_EQ(mesh_content_hash(base), h);
}

TEST(MeshContentHash, MemoNeverServesAMeshAtTheAddressOfAFreedOne) {
    // Two meshes with equal counts and bounds but different triangles, made one after the
    // other in the same storage.
    TriangleMesh first = numbered_mesh(5);
    TriangleMesh second = first;
    // A swap keeps the count and the bounds but changes the hash, so a memo that looked only at
    // address, count and bounds could not tell the two meshes apart.
    std::swap(second.triangles[1], second.triangles[3]);
    const std::uint64_t second_hash = mesh_content_hash(second);

    // Placement new into one buffer forces the same address; two heap allocations would reuse it
    // only by chance.
    alignas(TriangleMesh) std::byte storage[sizeof(TriangleMesh)];
    TriangleMesh* old_mesh = new (storage) TriangleMesh(first);
    // The result is dropped on purpose: the call is there to let the memo see a mesh at this
    // address.
    mesh_content_hash(*old_mesh);
    // Objects made by placement new must be destroyed by hand. This frees the triangles the mesh
    // owns and leaves the buffer ready for the next one.
    old_mesh->~TriangleMesh();
    TriangleMesh* new_mesh = new (storage) TriangleMesh(second);
    ASSERT_EQ(static_cast<void*>(new_mesh), static_cast<void*>(old_mesh));
    EXPECT_EQ(mesh_content_hash_cached(*new_mesh), second_hash);
    new_mesh->~TriangleMesh();
}

TEST(MeshContentHash, CachedAnswersFromTheMemoOfTheSameMesh) {
    const TriangleMesh mesh = numbered_mesh(20);
    const std::uint64_t h = mesh_content_hash(mesh);
    // The plain hash call above has to fill the memo, since nothing else has hashed this mesh
    // before the lookup.
    EXPECT_EQ(memoised_mesh_hash(mesh_identity(mesh)), h);
    EXPECT_EQ(mesh_content_hash_cached(mesh), h);
}

// A key with one wheel and a child box switched on, so that changes to the wheel list and to the
// box bounds can both be seen by the comparison.
LevelKey sample_key() {
    LevelKey key;
    key.wheels = {WheelPlinth{1.0, 0.0, 0.5, 0.3, 0.1}};
    key.unit_scale = 0.001;
    key.reference_length = 1.0;
    key.resolution = 50.0;
    key.origin = {10.0, 20.0, 30.0};
    key.front_axis = 0;
    key.front_sign = -1;
    key.up_axis = 1;
    key.up_sign = 1;
    key.has_child_box = 1;
    key.child_lo = {4, -1, 4};
    key.child_hi = {20, 10, 12};
    key.nx = 40;
    key.ny = 30;
    key.nz = 20;
    key.symmetry = 0;
    key.plinth = 1;
    return key;
}

TEST(LevelKeys, AnyComparedFieldMakesThemDiffer) {
    const LevelKey base = sample_key();
    EXPECT_FALSE(level_keys_differ(base, sample_key()));
    // Each entry changes one thing in a fresh key. The origin change moves 30.0 to the very next
    // double, and the resolution change flips only the sign, so a comparison with a tolerance or
    // on magnitudes would miss them.
    const std::vector<void (*)(LevelKey&)> changes = {
        [](LevelKey& k) { k.symmetry = 1; },
        [](LevelKey& k) { k.plinth = 0; },
        [](LevelKey& k) { k.ny = 31; },
        [](LevelKey& k) { k.origin[2] = 30.000000000000004; },
        [](LevelKey& k) { k.resolution = -k.resolution; },
        [](LevelKey& k) { k.front_sign = 1; },
        [](LevelKey& k) { k.up_axis = 2; },
        [](LevelKey& k) { k.wheels.push_back(k.wheels[0]); },
        [](LevelKey& k) { k.wheels[0].half_width = 0.2; },
        [](LevelKey& k) { k.child_hi[0] = 21; },
        [](LevelKey& k) { k.has_child_box = 0; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        LevelKey changed = sample_key();
        changes[i](changed);
        EXPECT_TRUE(level_keys_differ(base, changed)) << "change " << i;
    }
    // Without a box its bounds mean nothing.
    LevelKey a = sample_key(), b = sample_key();
    a.has_child_box = b.has_child_box = 0;
    // Both keys have the box switched off, so this different lower corner must be ignored.
    b.child_lo = {0, 0, 0};
    EXPECT_FALSE(level_keys_differ(a, b));
    // Bit for bit: 0.0 and -0.0 differ.
    b = sample_key();
    a = sample_key();
    a.origin[0] = 0.0;
    b.origin[0] = -0.0;
    EXPECT_TRUE(level_keys_differ(a, b));
}

// One level holding a single word with stride 1; the word serves as a label to tell which stored
// list came back.
std::shared_ptr<const std::vector<LevelNormals>> normals_of(std::uint32_t word) {
    return std::make_shared<const std::vector<LevelNormals>>(1, LevelNormals{{word}, 1});
}

TEST(NormalsList, KeepsTheTwoNewestCosines) {
    std::vector<KeyedNormals> list;
    normals_list_store(list, 0.5, normals_of(1));
    ASSERT_EQ(list.size(), 1u);
    // The list is full at two. Storing 0.9 pushes out 0.5, the oldest, and leaves 0.7 at the front
    // with word 2, which is what the pop below returns.
    normals_list_store(list, 0.7, normals_of(2));
    normals_list_store(list, 0.9, normals_of(3));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].cosine, 0.7);
    EXPECT_EQ(list[1].cosine, 0.9);
    EXPECT_EQ(normals_list_pop_front(list)->at(0).values[0], 2u);
    EXPECT_EQ(list.size(), 1u);
}

TEST(CacheMismatch, NothingStoredGivesNoLine) {
    const TriangleMesh mesh = numbered_mesh(3);
    const std::vector<LevelKey> keys{sample_key()};
    // A default LastGeometry means nothing was stored, so there is no text at all rather than a
    // line full of differences.
    EXPECT_FALSE(describe_cache_mismatch({&mesh, keys, 0.5}, LastGeometry{}, {}));
}

TEST(CacheMismatch, DescribesEveryComparedFieldOverTheLevelsBothHold) {
    const TriangleMesh mesh = numbered_mesh(12);
    LastGeometry stored;
    stored.entries = std::vector<AnimationEntry>{{0, 4}};
    // Set by hand to differ from the 12 triangles of the mesh, which gives "tri 10 vs 12".
    stored.triangle_count = 10;
    stored.level_keys = {sample_key(), sample_key()};
    // Makes level 1 differ in symmetry; clearing its wheels in the asked keys below adds the
    // plinth difference. The second bracket of the line therefore shows symfalse and plfalse while
    // level 0 stays true throughout.
    stored.level_keys[1].symmetry = 1;
    normals_list_store(stored.normals_list, 0.5, normals_of(1));

    std::vector<LevelKey> asked{sample_key(), sample_key(), sample_key()};
    asked[1].wheels.clear();
    asked[2].nx = 99;  // a third level the cache does not hold: not compared
    const std::vector<AnimationEntry> now{{0, 4}, {4, 8}};
    const auto line = describe_cache_mismatch({&mesh, asked, 0.5}, stored, now);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              "cache tri 10 vs 12, levels false, grids true, other keys [axtrue symtrue cftrue pltrue sktrue]"
              "[axtrue symfalse cftrue plfalse sktrue], normals true, ranges 2 (cache 1), equal false");

    // Now the keys and ranges are the stored ones, but cosine 0.25 is not in the normals list, so
    // only the triangle count and the normals differ.
    const auto same = describe_cache_mismatch({&mesh, stored.level_keys, 0.25}, stored, stored.entries.value());
    EXPECT_EQ(*same,
              "cache tri 10 vs 12, levels true, grids true, other keys [axtrue symtrue cftrue pltrue sktrue]"
              "[axtrue symtrue cftrue pltrue sktrue], normals false, ranges 1 (cache 1), equal true");
}

TEST(GatherMovingTriangles, RangesInOrderOrNothingWhenARangeIsBad) {
    const TriangleMesh mesh = numbered_mesh(10);
    // The plan cache is shared by the whole process; a plan left there could change what is
    // gathered.
    vertex_cluster_plan_cache().set(nullptr);
    // Ranges are half open and kept in the order given: {6, 8} yields triangles 6 and 7, then {1,
    // 2} yields triangle 1, three in all.
    const MovingTriangles moving = gather_moving_triangles(mesh.triangles, {{6, 8}, {1, 2}});
    ASSERT_EQ(moving.triangles.size(), 3u);
    EXPECT_EQ(moving.triangles[0], mesh.triangles[6]);
    EXPECT_EQ(moving.triangles[2], mesh.triangles[1]);
    EXPECT_EQ(moving.entries.size(), 2u);
    // The bad lists are an empty one, one that runs backwards, and one whose second range ends at
    // 11 in a mesh of 10. In the last, the good range {0, 2} is dropped too: one bad range voids
    // the whole list.
    for (const std::vector<AnimationEntry>& bad :
         {std::vector<AnimationEntry>{}, std::vector<AnimationEntry>{{3, 2}}, std::vector<AnimationEntry>{{0, 2}, {8, 11}}}) {
        const MovingTriangles none = gather_moving_triangles(mesh.triangles, bad);
        EXPECT_TRUE(none.triangles.empty());
        EXPECT_TRUE(none.entries.empty());
    }
}

TEST(GatherMovingTriangles, UsesTheClusteringPlanMadeForTheseRanges) {
    const TriangleMesh mesh = numbered_mesh(10);
    auto plan = std::make_shared<VertexClusterPlan>();
    // One triangle in the range means three entries in corner_clusters, one per corner. Corners 0
    // and 1 share cluster 0, so the triangle has no area left.
    plan->ranges = {{2, 3}};
    plan->model_triangle_count = 10;
    plan->corner_clusters = {0, 0, 1};  // one corner pair welded: the triangle collapses
    plan->cluster_count = 2;
    vertex_cluster_plan_cache().set(plan);
    EXPECT_TRUE(gather_moving_triangles(mesh.triangles, {{2, 3}}).triangles.empty());
    // Another range or another model keeps the gathered triangles.
    EXPECT_EQ(gather_moving_triangles(mesh.triangles, {{3, 4}}).triangles.size(), 1u);
    // The range matches the plan, but a model of 9 triangles does not match its count of 10, so
    // the plan is not applied.
    EXPECT_EQ(gather_moving_triangles(std::span(mesh.triangles).first(9), {{2, 3}}).triangles.size(), 1u);
    vertex_cluster_plan_cache().set(nullptr);
}

}  // namespace
}  // namespace kestrum
