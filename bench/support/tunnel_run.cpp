/*
 * Turns an STL path, two axis names and a scale into run settings, a placement and a checked
 * physical setup. The default run first goes through placed_model, then takes its tunnel lengths
 * from the placement and has them validated; the first step that fails ends the work and its text
 * is returned. The empty level needs none of this and only changes the grid size of the setup it
 * is handed.
 */
#include "support/tunnel_run.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "geometry/mesh/mesh_file.hpp"
#include "geometry/mesh/placement.hpp"

namespace kestrum::bench {

std::expected<PlacedModel, std::string> placed_model(const std::string& model, const std::string& up_text,
                                                     const std::string& front_text, double unit_scale) {
    auto mesh = read_stl_file(model);
    if (!mesh) return std::unexpected(fmt::format("{}: {}", model, message(mesh.error())));
    const auto up = parse_axis(up_text);
    const auto front = parse_axis(front_text);
    if (!up || !front) return std::unexpected(std::string("bad axis"));
    // The bounds must be read here, before the mesh is moved into the shared pointer below.
    const auto placed = place_model(mesh->min, mesh->max, unit_scale, *up, *front);
    if (!placed) return std::unexpected(fmt::format("{}: the model cannot be placed", model));
    PlacedModel result{.settings = {}, .placement = *placed};
    RunSettings& s = result.settings;
    s.mesh = std::make_shared<const TriangleMesh>(std::move(*mesh));
    s.axes.unit_scale = unit_scale;
    s.axes.front_axis = front->index;
    s.axes.front_sign = front->sign;
    s.axes.up_axis = up->index;
    s.axes.up_sign = up->sign;
    return result;
}

std::expected<TunnelRun, std::string> default_tunnel_run(const TunnelRunOptions& o) {
    auto model = placed_model(o.model, o.up, o.front, o.unit_scale);
    if (!model) return std::unexpected(model.error());
    // Stays valid after the settings are moved out, since the placement is a separate member of
    // the same object.
    const Placement* placed = &model->placement;
    TunnelRun run;
    run.settings = std::move(model->settings);
    RunSettings& s = run.settings;
    TunnelSpec& t = s.tunnel;
    // The program's default tunnel: distances in model lengths.
    t.domain_front = 2.5;
    t.domain_back = 6.5;
    t.domain_side = 2.5;
    t.domain_top = 2.5;
    t.reference_length = placed->extents[0];
    t.model_extents = placed->extents;
    t.speed_kmh = o.speed_kmh;
    // An explicit cell size wins over cells_across. Otherwise an extent of 4.8 m over 24 cells
    // gives 200 mm.
    t.smallest_cell_mm = o.cell_mm.value_or(1000.0 * placed->extents[0] / o.cells_across);
    t.floor = o.floor ? FloorKind::stationary : FloorKind::none;
    t.symmetry = o.symmetry;
    t.levels = 0;
    auto setup = validate_physical_setup(t, o.mode);
    if (!setup) return std::unexpected(fmt::format("tunnel: {}", message(setup.error())));
    run.setup = *setup;
    return run;
}

std::vector<LevelGeometry> empty_tunnel_level(PhysicalSetup& setup, std::uint32_t n) {
    setup.nx = setup.ny = setup.nz = n;
    // Widening the first factor keeps the product in 64 bits: n = 2048 gives 2^33 cells, too many
    // for 32.
    const std::uint64_t cells = std::uint64_t{n} * n * n;
    LevelGeometry level;
    level.mask.assign(cells, 0u);
    level.solid.assign(cells, 0u);
    level.cell_normal.assign(cells, {0u, 0u});
    std::vector<LevelGeometry> levels;
    levels.push_back(std::move(level));
    return levels;
}

}  // namespace kestrum::bench
