#pragma once
// The frame's "UI 3D view" pass as far as the model view draws it: the multisampled depth and
// colour targets of the window's size, the frame's ViewUniform, and the pass that draws the
// model and the floor and resolves into the frame's target.
#include <array>
#include <cstdint>
#include <optional>

#include "app/view/camera.hpp"
#include "app/view/model_pipelines.hpp"
#include "app/view/view_domain.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

struct ViewTargets {
    gpu::Texture depth;   // "UI depth"
    gpu::Texture colour;  // "UI colour (MSAA)"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    gpu::TextureFormat format = gpu::TextureFormat::Undefined;
};

// (Re)creates the targets when missing or made for another size or colour format.
void ensure_view_targets(ViewTargets& targets, const gpu::Device& device, std::uint32_t width, std::uint32_t height,
                         gpu::TextureFormat format);

// The floor under the model from the tunnel domain: origin (cx, cy, cz) in coarse cells,
// world units per cell, tunnel length and width in coarse cells, mirrored half model, grid
// spacing in cells.
struct FloorGrid {
    std::array<double, 3> origin{};
    double units_per_cell = 0.0;
    double length_cells = 0.0;
    double width_cells = 0.0;
    bool mirrored = false;
    double spacing_cells = 1.0;
};

// The grid lines of the model-view floor, in coarse cells.
inline constexpr double kFloorGridSpacing = 10.0;

// The floor of a tunnel domain; none without a domain.
std::optional<FloorGrid> floor_grid_of(const std::optional<ViewDomain>& domain);

// The model colour of the view.
inline constexpr std::array<float, 4> kModelColour{0.78f, 0.81f, 0.86f, 1.0f};

// The uniform of one frame: the camera's matrix, a light from the target towards the eye,
// the model colour, the section (all zero when off) and the floor (all zero without one).
ViewUniform frame_view_uniform(const Camera& camera, float aspect, bool orthographic,
                               const std::array<float, 4>& section, const std::optional<FloorGrid>& floor);

struct ViewRenderer;

// Records the "UI 3D view" pass: cleared to the background, the model (when drawn and
// present; by surface pressure when the flow renderer is in that mode), the floor (when a
// floor is known) and the flow renderer's draws (when it exists), resolved into
// `frame_target`.
void record_view_pass(gpu::CommandEncoder& encoder, const ViewTargets& targets, const gpu::TextureView& frame_target,
                      const ModelView& view, bool draw_model, bool draw_floor, const ViewRenderer* flow = nullptr);

}  // namespace kestrum
