/*
 * Tests the reading of a model message, a JSON header with counts and a binary payload, into a
 * triangle mesh in metres. The helpers pack vertices and indices as the sender does, so a case can
 * spoil one thing and leave the rest sound. The reader settles a reuse request first, then the
 * counts, an empty model and the payload length, and after that the unit, indices and coordinates.
 * Each refusal is a fixed text, which outcome() makes comparable. The app state supplies the held
 * id and mesh for a reuse request.
 */
#include "app/link/blender_model_message.hpp"
#include "app/link/link_json.hpp"
#include "app/shell/app_state.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kestrum {
namespace {

using Index3 = std::array<std::uint32_t, 3>;

// Shifting takes the low byte first on a host of either byte order: 0x01020304 is written as 04 03
// 02 01.
void append_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The payload as the add-on lays it out: the vertices, then the triangles, little-endian.
std::vector<std::uint8_t> payload(const std::vector<Vertex>& vertices, const std::vector<Index3>& triangles) {
    // Twelve bytes for a vertex and twelve for a triangle: kCorners with kOneTriangle give 12 · (3
    // + 1) = 48.
    std::vector<std::uint8_t> bytes;
    for (const Vertex& vertex : vertices) {
        // The bits go over unchanged, so that infinity and NaN reach the reader as they are.
        for (const float coordinate : vertex) append_u32(bytes, std::bit_cast<std::uint32_t>(coordinate));
    }
    for (const Index3& triangle : triangles) {
        for (const std::uint32_t index : triangle) append_u32(bytes, index);
    }
    return bytes;
}

// ASSERT would need a void function, so a header that does not parse is reported and read on as a
// JSON null.
nlohmann::json header(const std::string& text) {
    auto value = parse_link_json(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(nlohmann::json());
}

const std::vector<Vertex> kCorners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
const std::vector<Index3> kOneTriangle = {{0, 1, 2}};
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Turns both outcomes into one text, so a table row states its expectation in one string and a
// mismatch prints the refusal.
std::string outcome(const std::expected<ReceivedModel, std::string>& result) {
    return result ? "ok" : result.error();
}

TEST(BlenderModelMessage, ChecksRunInOrderAndEachFailureHasItsText) {
    const std::vector<std::uint8_t> one = payload(kCorners, kOneTriangle);
    // 47 bytes, and 49 below, against the 48 that the counts call for: the length has to match
    // exactly, not just suffice.
    const std::vector<std::uint8_t> short_one(one.begin(), one.end() - 1);
    std::vector<std::uint8_t> long_one = one;
    long_one.push_back(0);
    const std::string damaged(kModelDamagedText);
    const std::string empty(kModelEmptyText);
    // Counts must be unsigned JSON integers, so 3.0 and 3e0 are refused like "3". The wrap-around
    // row would pass a plain length check: 2^62 + 3 vertices and one triangle give 12 · 2^62 + 48,
    // and 12 · 2^62 is 3 · 2^64, which drops out of 64 bits. A unit that is no number counts as
    // absent, while a number must be above zero, as even 5e-324 is.
    const struct {
        std::string header;
        std::vector<std::uint8_t> payload;
        std::string expected;
    } cases[] = {
        {R"({"vertex_count":3,"triangle_count":1})", one, "ok"},
        {R"({"vertex_count":3,"triangle_count":1})", short_one, damaged},
        {R"({"vertex_count":3,"triangle_count":1})", long_one, damaged},
        {R"([3,1])", one, damaged},
        {R"("model")", one, damaged},
        {R"({"triangle_count":1})", one, damaged},
        {R"({"vertex_count":3})", one, damaged},
        {R"({"vertex_count":3.0,"triangle_count":1})", one, damaged},
        {R"({"vertex_count":3e0,"triangle_count":1})", one, damaged},
        {R"({"vertex_count":"3","triangle_count":1})", one, damaged},
        {R"({"vertex_count":-1,"triangle_count":1})", one, damaged},
        {R"({"vertex_count":null,"triangle_count":1})", one, damaged},
        {R"({"vertex_count":3,"triangle_count":1.0})", one, damaged},
        {R"({"vertex_count":3,"triangle_count":"1"})", one, damaged},
        {R"({"vertex_count":3,"triangle_count":-1})", one, damaged},
        // An empty model is named as such whatever the payload, but only once the counts read.
        {R"({"vertex_count":0,"triangle_count":0})", {}, empty},
        {R"({"vertex_count":3,"triangle_count":0})", {1, 2, 3, 4, 5}, empty},
        {R"({"vertex_count":3,"triangle_count":0,"unit_m":-1})", one, empty},
        {R"({"triangle_count":0})", {}, damaged},
        {R"({"vertex_count":3.5,"triangle_count":0})", {}, damaged},
        // v + t overflows; 12 (v + t) overflows; 12 (2^62 + 4) wraps around to exactly 48.
        {R"({"vertex_count":18446744073709551615,"triangle_count":1})", one, damaged},
        {R"({"vertex_count":4611686018427387904,"triangle_count":1})", one, damaged},
        {R"({"vertex_count":4611686018427387907,"triangle_count":1})", one, damaged},
        // A length error wins over a bad unit; a bad unit wins over a bad index.
        {R"({"vertex_count":3,"triangle_count":1,"unit_m":0})", short_one, damaged},
        {R"({"vertex_count":3,"triangle_count":1,"unit_m":0})", one, damaged},
        {R"({"vertex_count":3,"triangle_count":1,"unit_m":-1})", one, damaged},
        {R"({"vertex_count":3,"triangle_count":1,"unit_m":-0.0})", one, damaged},
        {R"({"vertex_count":3,"triangle_count":1,"unit_m":"0.001"})", one, "ok"},
        {R"({"vertex_count":3,"triangle_count":1,"unit_m":null})", one, "ok"},
        {R"({"vertex_count":3,"triangle_count":1,"unit_m":5e-324})", one, "ok"},
        {R"({"vertex_count":3,"triangle_count":1,"reuse_model_id":null})", one, "ok"},
        {R"({"vertex_count":3,"triangle_count":1})", payload(kCorners, {{0, 1, 3}}), damaged},
        {R"({"vertex_count":3,"triangle_count":1})", payload(kCorners, {{0xffffffffu, 1, 2}}), damaged},
    };
    const AppState app;
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(read_blender_model_message(app, header(c.header), c.payload)), c.expected) << c.header;
    }
}

TEST(BlenderModelMessage, ScalesUsedCornersToMetresInPayloadOrder) {
    // Vertex 1 is unused and far away; vertex 3 is used by two corners of two triangles.
    const std::vector<Vertex> vertices = {{1000, 0, -500}, {9e6f, 9e6f, 9e6f}, {0, 2000, 0}, {-250, 500, 3000}};
    // The first triangle names its vertices out of order and the second names one twice; both must
    // come through as sent, with nothing sorted or dropped.
    const auto bytes = payload(vertices, {{2, 0, 3}, {3, 3, 0}});
    const auto result =
        read_blender_model_message(AppState{}, header(R"({"vertex_count":4,"triangle_count":2,"unit_m":0.001})"), bytes);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->reused);
    EXPECT_EQ(result->triangle_count, 2u);
    // Vertex 0 at (1000, 0, -500) times 0.001 is (1, 0, -0.5), found as the second corner of the
    // first triangle and the last of the second.
    const std::vector<Triangle> expected = {
        {{{{0.0f, 2.0f, 0.0f}, {1.0f, 0.0f, -0.5f}, {-0.25f, 0.5f, 3.0f}}}},
        {{{{-0.25f, 0.5f, 3.0f}, {-0.25f, 0.5f, 3.0f}, {1.0f, 0.0f, -0.5f}}}},
    };
    EXPECT_EQ(result->mesh.triangles, expected);
    // The box covers the used vertices only.
    EXPECT_EQ(result->mesh.min, (std::array<float, 3>{-0.25f, 0.0f, -0.5f}));
    // Had vertex 1 counted, the maximum would be 9000 on each axis.
    EXPECT_EQ(result->mesh.max, (std::array<float, 3>{1.0f, 2.0f, 3.0f}));
}

TEST(BlenderModelMessage, ScalingRoundsThroughDoubleAndRefusesCoordinatesThatAreNotFinite) {
    // The float result is what must be finite: 3e38 · 10 = 3e39 and 1 · 1e300 both fit a double
    // but exceed the float maximum of about 3.4e38. An empty `expected` stands for a refusal.
    const struct {
        const char* name;
        float coordinate;
        const char* unit;
        bool used;
        std::optional<float> expected;
    } cases[] = {
        {"integer unit", 1.5f, "2", true, 3.0f},
        {"no unit", 1.5f, "1", true, 1.5f},
        // 0.1f × 10 is 1.0000000149 in doubles, which rounds to the float 1.
        {"rounded once", 0.1f, "10", true, 1.0f},
        {"3e38 times 10 overflows", 3e38f, "10", true, std::nullopt},
        {"3e38 unused", 3e38f, "10", false, 0.0f},
        {"infinite", kInf, "1", true, std::nullopt},
        {"NaN", kNaN, "1", true, std::nullopt},
        {"NaN unused", kNaN, "1", false, 0.0f},
        {"huge unit overflows", 1.0f, "1e300", true, std::nullopt},
    };
    for (const auto& c : cases) {
        // Vertex 3 holds the coordinate; the triangle uses it or not.
        const std::vector<Vertex> vertices = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, c.coordinate, 0}};
        // Vertices 0, 1 and 2 are zero, so without vertex 3 the value looked at below is 0, and a
        // NaN or overflow in the unused vertex must do no harm.
        const Index3 triangle = c.used ? Index3{0, 3, 2} : Index3{0, 1, 2};
        const auto result = read_blender_model_message(
            AppState{}, header(std::string(R"({"vertex_count":4,"triangle_count":1,"unit_m":)") + c.unit + "}"),
            payload(vertices, {triangle}));
        if (!c.expected) {
            EXPECT_EQ(outcome(result), kModelDamagedText) << c.name;
            continue;
        }
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(result->mesh.triangles[0].v[1][1], *c.expected) << c.name;
    }
}

struct HeldModel {
    const char* held_id;  // JSON text, or null for no held id
    const char* reuse_id;
    bool reused;
};

TEST(BlenderModelMessage, ReuseNeedsTheHeldIdOfTheSameKindAndValue) {
    // nlohmann's own == takes 7 and 7.0 as equal, so the reader has to compare the kind as well,
    // also inside arrays. The order of an object's keys does not count.
    const HeldModel cases[] = {
        {"7", "7", true},
        {"7", "7.0", false},
        {"7.0", "7", false},
        {"7", "\"7\"", false},
        {"7", "8", false},
        {"\"m7\"", "\"m7\"", true},
        {"\"m7\"", "\"M7\"", false},
        {"null", "\"m7\"", false},
        {"-3", "-3", true},
        {"2.5", "2.5", true},
        {R"({"a":[1,"x"],"b":true})", R"({"b":true,"a":[1,"x"]})", true},
        {R"({"a":[1,"x"]})", R"({"a":[1.0,"x"]})", false},
        {R"([1,2])", R"([1,2,3])", false},
        {"false", "false", true},
        {"false", "0", false},
        {nullptr, "7", false},
    };
    // The mesh is held in each case, even the last one without an id, so a refusal comes from the
    // id alone.
    auto held_mesh = std::make_shared<TriangleMesh>(make_triangle_mesh({{{{{1, 2, 3}, {4, 5, 6}, {-1, 0, 9}}}}}));
    for (const auto& c : cases) {
        AppState app;
        if (c.held_id) app.blender_model_id = std::make_shared<const nlohmann::json>(header(c.held_id));
        app.blender_model_mesh = held_mesh;
        // The counts and the payload are not looked at when the model is reused.
        const auto result = read_blender_model_message(
            app, header(std::string(R"({"vertex_count":"x","reuse_model_id":)") + c.reuse_id + "}"), {});
        if (!c.reused) {
            EXPECT_EQ(outcome(result), kModelReuseUnknownText) << c.held_id << " / " << c.reuse_id;
            continue;
        }
        ASSERT_TRUE(result) << c.held_id << ": " << result.error();
        EXPECT_TRUE(result->reused);
        // Counted from the held mesh: this header's own counts could not be read.
        EXPECT_EQ(result->triangle_count, 1u);
        EXPECT_EQ(result->mesh.triangles, held_mesh->triangles);
        // Smallest and, below, largest of the corners (1, 2, 3), (4, 5, 6) and (-1, 0, 9), axis by
        // axis.
        EXPECT_EQ(result->mesh.min, (std::array<float, 3>{-1, 0, 3}));
        EXPECT_EQ(result->mesh.max, (std::array<float, 3>{4, 5, 9}));
    }
}

TEST(BlenderModelMessage, ReusedModelIsAFreshCopyAndAHeldIdWithoutMeshIsUnknown) {
    AppState app;
    app.blender_model_id = std::make_shared<const nlohmann::json>(header("7"));
    app.blender_model_mesh = std::make_shared<TriangleMesh>(make_triangle_mesh({{{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}}}}));
    auto result = read_blender_model_message(app, header(R"({"reuse_model_id":7})"), {});
    ASSERT_TRUE(result);
    // The caller may change the mesh it gets, so it needs triangles of its own and a generation
    // that tells it from the held one.
    EXPECT_NE(result->mesh.triangles.data(), app.blender_model_mesh->triangles.data());
    EXPECT_NE(result->mesh.generation.value(), app.blender_model_mesh->generation.value());
    result->mesh.triangles[0].v[0][0] = -100;
    EXPECT_EQ(app.blender_model_mesh->triangles[0].v[0][0], 1.0f);

    // The id still matches, but there is nothing left to copy, which is refused like an unknown
    // id.
    app.blender_model_mesh.reset();
    EXPECT_EQ(outcome(read_blender_model_message(app, header(R"({"reuse_model_id":7})"), {})), kModelReuseUnknownText);
}

TEST(BlenderModelMessage, TriangleListThatCannotBeReservedIsNotEnoughMemory) {
    // 2^42 triangles need 144 TiB, beyond any address space, while their payload of 48 TiB is
    // only reserved address room that is never touched: the reservation fails before a read.
    constexpr std::uint64_t triangles = std::uint64_t{1} << 42;
    // 12 · (0 + 2^42) bytes, exactly what the header's counts call for; otherwise the length check
    // would refuse the message before the triangle list is reserved.
    const std::size_t length = triangles * 12;
    // PROT_NONE makes a read of this range crash the test, so a pass also shows that the payload
    // was not touched.
    void* room = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(room, MAP_FAILED) << "no room for the pretended payload";
    const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(room), length);
    const auto result = read_blender_model_message(
        AppState{}, header(R"({"vertex_count":0,"triangle_count":4398046511104})"), huge);
    // The result owns its text and does not point into the range, so the range can be unmapped
    // first.
    munmap(room, length);
    EXPECT_EQ(outcome(result), kModelMemoryText);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

TEST(BlenderModelMessage, TrianglesBeyondTheAvailableMemoryAreRefusedBeforeReserving) {
    // 36 bytes a triangle: 27 triangles fit into 1000 bytes, 28 do not.
    struct Case {
        std::uint32_t triangles;
        std::uint64_t available;
        bool read;
    };
    // 27 · 36 = 972 fits into 1000 and 28 · 36 = 1008 does not, while 1008 available is just
    // enough: the limit itself is allowed. The vertices and the payload are not part of the sum.
    const Case cases[] = {{27, 1000, true}, {28, 1000, false}, {28, 1008, true}, {1, 35, false}};
    for (const Case& c : cases) {
        const std::vector<Index3> triangles(c.triangles, Index3{0, 1, 2});
        const auto bytes = payload({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, triangles);
        const auto result = read_blender_model_message(
            AppState{},
            header(R"({"vertex_count":3,"triangle_count":)" + std::to_string(c.triangles) + "}"), bytes,
            c.available);
        if (c.read) {
            ASSERT_TRUE(result.has_value()) << c.triangles << " in " << c.available;
            EXPECT_EQ(result->triangle_count, c.triangles);
        } else {
            EXPECT_EQ(outcome(result), kModelMemoryText) << c.triangles << " in " << c.available;
        }
    }
}

}  // namespace
}  // namespace kestrum
