#pragma once
// An animation position that goes by the full model route: handed to the running flow in
// place when the loaded model's domain is kept and the run can follow, else given back as a
// private copy for the caller to load as a new model.
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/shell/settings.hpp"
#include "geometry/mesh/mesh.hpp"

namespace kestrum {

struct AppState;

// The running flow took the posed model.
struct FrameInPlace {};

// In place, or the copy of the posed model to load by the full route.
using FrameModelRoute = std::variant<FrameInPlace, TriangleMesh>;

// `header` is the job's frame header with this position's "wheels"; the header's wheels are
// placed before the route is decided and stay when the full route follows.
FrameModelRoute apply_animation_frame_model(AppState& app, const nlohmann::json& header,
                                            std::shared_ptr<const TriangleMesh> posed,
                                            std::optional<Settings> frame_settings, std::uint64_t triangle_count);

// A new model with a copy of the triangles and the same bounding box.
TriangleMesh clone_triangle_model(const TriangleMesh& model);

}  // namespace kestrum
