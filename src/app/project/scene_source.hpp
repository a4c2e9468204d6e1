#pragma once
// The current model of the window: where it came from, what the window shows about it, an
// import that waits for its dimensions to be confirmed, and the placed copy the view draws.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geometry/mesh/mesh.hpp"

namespace kestrum {

struct SceneSource {
    std::string path;  // the file the model came from
    bool flag = false;
    std::shared_ptr<TriangleMesh> mesh;  // triangles in file units
    // The unit, up and front settings the window model was last built with; empty: not built.
    std::string applied_unit;
    std::string applied_up;
    std::string applied_front;
    double scale = 1.0;  // extra scale factor from the model dimensions dialog
    // The mesh the background threads and the solver read, for models from the Blender link;
    // none for files and projects, whose check runs on `mesh` in place.
    std::shared_ptr<const TriangleMesh> shared_mesh{};
    // The bytes `mesh` was read from, for a model whose file another program may replace while
    // the scene shows it (a project folder's model.stl): a save writes these, not the file.
    std::shared_ptr<const std::vector<std::uint8_t>> file_bytes{};
};

struct ModelSummary {
    bool symmetry_tested = false;
    double asymmetry = 0.0;  // asymmetric fraction, 0..1; meaningful when symmetry_tested
    std::string name;        // last path component; "model" when the path has none
    std::optional<std::string> warning;
    std::uint64_t triangle_count = 0;
    std::array<double, 3> extents{};  // placed size in metres along x, y, z; 0 until placed
};

// A model read by File > Import… waiting for the "Check model dimensions" dialog, with the
// dialog's working copies of the unit, up and front settings and the length along the flow
// the user typed (in the file's unit; none until typed, and dropped when a choice changes).
struct PendingImport {
    SceneSource source;
    std::string unit;
    std::string up;
    std::string front;
    std::optional<double> length_override{};
};

// The window model: the placed triangles the 3D view draws.
struct PlacedModel {
    // Per vertex position then normal (6 × f32), three vertices a triangle: 72 bytes a
    // triangle, in tunnel axes and metres, centred on the mesh's bounding-box centre.
    std::vector<float> vertices;
    std::array<double, 3> extents{};  // placed size in metres along x, y, z
    std::uint32_t vertex_count = 0;
    float size = 1e-6f;  // the largest extent, at least 1e-6
};

}  // namespace kestrum
