#pragma once
// The model block that opens the add-on's "model" and "animation" messages: either the add-on
// names the model that the window already holds ("reuse_model_id"), or the payload carries
// the vertex and triangle arrays, which are read, checked and scaled to metres.
#include "geometry/mesh/mesh.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum {

struct AppState;

inline constexpr std::string_view kModelDamagedText = "The model data is incomplete or damaged.";
inline constexpr std::string_view kModelEmptyText = "The model is empty.";
inline constexpr std::string_view kModelMemoryText = "Not enough memory for the model.";
inline constexpr std::string_view kModelReuseUnknownText =
    "reuse_unknown: kestrum no longer has this model; it has to be sent again.";

// A model block after reading: the triangles in metres in the add-on's axes, with their
// bounding box; the mesh never shares storage with the model the window holds.
struct ReceivedModel {
    TriangleMesh mesh;
    std::uint64_t triangle_count = 0;
    bool reused = false;  // a copy of the model the window held
};

// The physical memory available now, in bytes; none when the system does not say.
std::optional<std::uint64_t> available_physical_memory();

// Reads the model block of `header` and `payload` (the payload as the session delivered it:
// v vertices of three little-endian 32-bit floats, then t triangles of three little-endian
// 32-bit vertex indices). Only `blender_model_id` and `blender_model_mesh` of the state are
// read. A failure is one of the four texts above, for the caller to answer the add-on with.
// A triangle list larger than `available_bytes` of physical memory is refused before any of
// it is reserved: under overcommit the reservation would succeed and the process be killed
// while filling it. None: the system did not say, and only a failed reservation refuses.
std::expected<ReceivedModel, std::string> read_blender_model_message(
    const AppState& app, const nlohmann::json& header, std::span<const std::uint8_t> payload,
    std::optional<std::uint64_t> available_bytes = available_physical_memory());


}  // namespace kestrum
