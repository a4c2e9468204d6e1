/*
 * Turns the model block of an add-on message into a mesh the caller owns, or into one of four
 * error texts. A reuse id that is not null settles the matter at once: the held mesh is copied,
 * and neither the counts nor the payload are looked at. Otherwise the counts, payload size, unit
 * and memory are checked in that order before any payload byte is decoded, and the decoding relies
 * on those checks for its offsets. Vertices are not stored on their own: each triangle corner
 * looks its vertex up by index and scales it afresh.
 */
#include "app/link/blender_model_message.hpp"

#include "app/link/link_json_kinds.hpp"
#include "app/shell/app_state.hpp"
#include "core/fallible_allocation.hpp"
#include "platform/private_files.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <limits>

namespace kestrum {

namespace {

constexpr std::uint64_t kRecordBytes = 12;  // one vertex or one triangle in the payload

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Puts the value together low byte first, whatever the host's byte order or the alignment of
// `offset`: 00 00 80 3f gives 0x3f800000, the float 1.0. The caller must ensure that `offset + 3`
// lies inside `bytes`.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// A member of the header, or null when the header lacks it.
const nlohmann::json& member(const nlohmann::json& header, const char* key) {
    // Static, so the reference handed out for a missing key outlives the call. Callers cannot tell
    // a missing key from one sent as null.
    static const nlohmann::json absent;
    const auto found = header.find(key);
    return found == header.end() ? absent : *found;
}

// The reservation comes first so that a shortage of memory becomes an error text; the assignment
// then fits the reserved room. The bounds are taken over, not worked out again.
std::expected<ReceivedModel, std::string> copy_held_model(const TriangleMesh& held) {
    ReceivedModel model;
    if (!try_reserve(model.mesh.triangles, held.triangles.size())) return failure(kModelMemoryText);
    model.mesh.triangles.assign(held.triangles.begin(), held.triangles.end());
    model.mesh.min = held.min;
    model.mesh.max = held.max;
    model.triangle_count = held.triangles.size();
    model.reused = true;
    return model;
}

// The model held for reuse when `reuse_id` names it; the id equal in kind as well as value.
std::expected<ReceivedModel, std::string> reuse_held_model(const AppState& app, const nlohmann::json& reuse_id) {
    // The presence tests stand first because the comparison dereferences the id and the copy
    // dereferences the mesh.
    if (!app.blender_model_id || !app.blender_model_mesh || !link_json_equal(*app.blender_model_id, reuse_id)) {
        return failure(kModelReuseUnknownText);
    }
    return copy_held_model(*app.blender_model_mesh);
}

// v + t records of 12 bytes each, or none when the sum or the product overflows.
std::optional<std::uint64_t> payload_bytes(std::uint64_t vertices, std::uint64_t triangles) {
    // Both limits are tested by subtraction or division, which cannot wrap. A wrapped product
    // could equal the size of a short payload and send later reads past its end. For 8 vertices
    // and 12 triangles the result is 20 * 12 = 240.
    if (triangles > std::numeric_limits<std::uint64_t>::max() - vertices) return std::nullopt;
    const std::uint64_t records = vertices + triangles;
    if (records > std::numeric_limits<std::uint64_t>::max() / kRecordBytes) return std::nullopt;
    return records * kRecordBytes;
}

// "unit_m" that is not a number counts as 1; a number must be positive and finite.
std::optional<double> unit_factor(const nlohmann::json& header) {
    const auto unit = link_json_number(member(header, "unit_m"));
    if (!unit) return 1.0;
    // Written as a negated comparison so that NaN is refused too.
    if (!(*unit > 0.0) || !std::isfinite(*unit)) return std::nullopt;
    return unit;
}

// Vertex `index` scaled to metres; none when a coordinate is not finite after scaling.
std::optional<Vertex> scaled_vertex(std::span<const std::uint8_t> payload, std::uint32_t index, double unit) {
    Vertex vertex;
    const std::size_t offset = std::size_t{index} * kRecordBytes;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const float model_units = std::bit_cast<float>(u32_at(payload, offset + 4 * axis));
        // Finiteness is tested after the narrowing because a finite coordinate can leave the float
        // range here: 1e38 with a unit of 1000 is 1e41.
        const float metres = static_cast<float>(static_cast<double>(model_units) * unit);
        if (!std::isfinite(metres)) return std::nullopt;
        vertex[axis] = metres;
    }
    return vertex;
}

// Whether t triangles of the mesh (36 bytes each) fit into the available memory.
bool fits_in_memory(std::uint64_t triangles, std::optional<std::uint64_t> available_bytes) {
    if (!available_bytes) return true;
    constexpr std::uint64_t kTriangleBytes = sizeof(Triangle);
    // Divides instead of multiplying, so a huge count cannot overflow: 1000 available bytes admit
    // 27 triangles of 36 bytes and refuse 28.
    return triangles <= *available_bytes / kTriangleBytes;
}

// Needs a payload of exactly (vertices + triangles) * 12 bytes. A vertex that no triangle names is
// never decoded, so a non-finite value there does not refuse the model.
std::expected<ReceivedModel, std::string> read_payload_triangles(std::span<const std::uint8_t> payload,
                                                                 std::uint64_t vertices, std::uint64_t triangles,
                                                                 double unit) {
    ReceivedModel model;
    if (triangles > std::numeric_limits<std::size_t>::max() || !try_reserve(model.mesh.triangles, triangles)) {
        return failure(kModelMemoryText);
    }
    // The indices follow the last vertex directly: with 4 vertices they start at byte 48, and
    // corner 2 of triangle 1 is read at 48 + 4 * 5 = 68.
    const std::size_t index_start = vertices * kRecordBytes;
    for (std::size_t k = 0; k < triangles; ++k) {
        Triangle triangle;
        for (std::size_t corner = 0; corner < 3; ++corner) {
            const std::uint32_t index = u32_at(payload, index_start + 4 * (3 * k + corner));
            // Must come before the vertex is read, since the lookup trusts its index.
            if (index >= vertices) return failure(kModelDamagedText);
            const auto vertex = scaled_vertex(payload, index, unit);
            if (!vertex) return failure(kModelDamagedText);
            triangle.v[corner] = *vertex;
        }
        model.mesh.triangles.push_back(triangle);
        include_in_bounds(model.mesh, triangle);
    }
    model.triangle_count = triangles;
    return model;
}

}  // namespace

std::optional<std::uint64_t> available_physical_memory() {
    const auto memory = platform::physical_memory_status();
    if (!memory) return std::nullopt;
    return memory->available_bytes;
}

std::expected<ReceivedModel, std::string> read_blender_model_message(const AppState& app,
                                                                     const nlohmann::json& header,
                                                                     std::span<const std::uint8_t> payload,
                                                                     std::optional<std::uint64_t> available_bytes) {
    if (!header.is_object()) return failure(kModelDamagedText);
    const nlohmann::json& reuse_id = member(header, "reuse_model_id");
    if (!reuse_id.is_null()) return reuse_held_model(app, reuse_id);

    const auto vertices = link_json_unsigned(member(header, "vertex_count"));
    if (!vertices) return failure(kModelDamagedText);
    const auto triangles = link_json_unsigned(member(header, "triangle_count"));
    if (!triangles) return failure(kModelDamagedText);
    // An empty model is named as such whatever the rest of the message holds.
    if (*triangles == 0) return failure(kModelEmptyText);
    const auto expected_bytes = payload_bytes(*vertices, *triangles);
    // The size must match exactly, so surplus bytes are refused just like missing ones.
    if (!expected_bytes || *expected_bytes != payload.size()) return failure(kModelDamagedText);
    const auto unit = unit_factor(header);
    if (!unit) return failure(kModelDamagedText);
    if (!fits_in_memory(*triangles, available_bytes)) return failure(kModelMemoryText);
    return read_payload_triangles(payload, *vertices, *triangles, *unit);
}

}  // namespace kestrum
