#pragma once
// The moving-parts view: while an animation plays, the moving parts of the model are posed
// on the GPU in the view's model vertex buffer. A base copy of their rest triangles in view
// coordinates is made once per animation; each frame one span record per part carries the
// part's matrix, and the "UI moving pose" pass rewrites those triangles, positions and
// normals, without touching the mesh on the CPU.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/view/model_pipelines.hpp"
#include "core/par.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/mesh/placement.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

// One moving part's triangles: `first` in the display buffer and in the model, `count`
// triangles, `base` its first triangle in the base positions.
struct MovingSpan {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t base = 0;

    friend bool operator==(const MovingSpan&, const MovingSpan&) = default;
};

// A part's triangles in the model: first and last (exclusive) triangle index.
struct PartTriangleRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

struct MovingView {
    gpu::Buffer base;  // "UI moving base": 9 floats a moving triangle, in span order
    gpu::BindGroupLayout layout;
    gpu::ComputePipeline pipeline;  // "UI moving pose"
    std::vector<MovingSpan> spans;
    // The view transform of the base: s × A (v − c), A the placement's signed axis rows.
    std::array<std::array<double, 3>, 3> axes{};
    std::array<double, 3> centre{};
    double scale = 1.0;
    // Metres per model unit: pose translations come in metres.
    double unit_scale = 1.0;
    std::uint32_t total = 0;
};

// An animation pose matrix: 16 numbers row by row, the linear part in elements 0–2, 4–6 and
// 8–10 and the translation in metres in 3, 7 and 11; it maps a point of the model at rest to
// its place at the position shown.
using PoseMatrix = std::array<double, 16>;

// A moving object's posed triangles in the layout of the view's model vertices (18 floats a
// triangle), to be written from triangle `first` on.
struct ViewPiece {
    std::uint64_t first = 0;
    std::vector<float> vertices;
};

// What the animation side posts for the frame's moving-parts pass: the view state made for
// the animation, the matrices of the position shown and posed pieces waiting for the view.
struct MovingPartsDisplay {
    std::optional<MovingView> view;
    std::optional<std::vector<PoseMatrix>> matrices;
    std::optional<std::vector<ViewPiece>> pieces;
};

inline constexpr std::uint32_t kMovingPoseWorkgroup = 64;
inline constexpr std::uint64_t kMovingSpanBytes = 64;
inline constexpr std::uint64_t kMovingInfoBytes = 16;

// The spans of the ranges in order, with running bases; "moving range outside the model"
// when a range ends beyond `triangle_count` or starts after its end.
std::expected<std::vector<MovingSpan>, std::string> moving_spans(std::span<const PartTriangleRange> ranges,
                                                                 std::uint64_t triangle_count);

// Base positions of the spans' triangles: s × (row j of A) · (v − c) in f64, stored as f32,
// 9 floats a triangle. Large inputs are split over up to `worker_limit` workers; a failed
// worker gives "worker panicked".
std::expected<std::vector<float>, std::string> moving_base_positions(
    const TriangleMesh& model, std::span<const MovingSpan> spans, const std::array<std::array<double, 3>, 3>& axes,
    const std::array<double, 3>& centre, double scale, std::size_t worker_limit = par_worker_limit());

// "base vertices {} MB over the binding limit" when `bytes` cannot be bound as one storage
// buffer under `binding_limit`.
std::optional<std::string> moving_base_binding_error(std::uint64_t bytes, std::uint64_t binding_limit);

// Prepares the base and the "UI moving pose" pipeline for the part ranges of an animation.
// On an error nothing is created on the GPU.
std::expected<MovingView, std::string> update_moving_parts_view(const gpu::Device& device, const gpu::Queue& queue,
                                                                const TriangleMesh& model, double unit_scale,
                                                                SignedAxis up, SignedAxis front, double view_scale,
                                                                std::span<const PartTriangleRange> ranges);

// Workgroups for `total` moving triangles, 64 a workgroup: one row while it fits in 65,535
// groups, else rows of 32,768.
std::array<std::uint32_t, 3> moving_pose_dispatch(std::uint64_t total);

// A pose matrix in view coordinates, as the three rows of a 3 × 4 matrix acting on base
// positions.
std::array<float, 12> view_pose_matrix(const MovingView& view, const PoseMatrix& pose);

// Writes a posed piece into the model vertex buffer when it fits; false otherwise.
bool write_view_piece(const ModelView& model, const ViewPiece& piece);

// The frame's moving-parts pass: writes the posted pieces that fit, then poses the parts by
// the posted matrices. When the spans do not match the model or the matrices, prints
// "Animation: moving parts not updated on screen (by matrices)" and dispatches nothing.
// Takes what was posted; the view state stays.
void update_moving_parts_display(const ModelView& model, MovingPartsDisplay& display);

}  // namespace kestrum
