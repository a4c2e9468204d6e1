#include "support/tunnel_run.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "geometry/mesh/mesh_file.hpp"
#include "geometry/mesh/placement.hpp"

namespace kestrum::bench {

std::expected<TunnelRun, std::string> default_tunnel_run(const TunnelRunOptions& o) {
    auto mesh = read_stl_file(o.model);
    if (!mesh) return std::unexpected(fmt::format("{}: {}", o.model, message(mesh.error())));
    const auto up = parse_axis(o.up);
    const auto front = parse_axis(o.front);
    if (!up || !front) return std::unexpected(std::string("bad axis"));
    const auto placed = place_model(mesh->min, mesh->max, 1.0, *up, *front);
    if (!placed) return std::unexpected(fmt::format("{}: the model cannot be placed", o.model));
    TunnelRun run;
    RunSettings& s = run.settings;
    s.mesh = std::make_shared<const TriangleMesh>(std::move(*mesh));
    s.axes.unit_scale = 1.0;
    s.axes.front_axis = front->index;
    s.axes.front_sign = front->sign;
    s.axes.up_axis = up->index;
    s.axes.up_sign = up->sign;
    TunnelSpec& t = s.tunnel;
    // The program's default tunnel: distances in model lengths.
    t.domain_front = 2.5;
    t.domain_back = 6.5;
    t.domain_side = 2.5;
    t.domain_top = 2.5;
    t.reference_length = placed->extents[0];
    t.model_extents = placed->extents;
    t.speed_kmh = o.speed_kmh;
    t.smallest_cell_mm = o.cell_mm.value_or(1000.0 * placed->extents[0] / o.cells_across);
    t.floor = o.floor ? FloorKind::stationary : FloorKind::none;
    t.levels = 0;
    auto setup = validate_physical_setup(t, o.mode);
    if (!setup) return std::unexpected(fmt::format("tunnel: {}", message(setup.error())));
    run.setup = *setup;
    return run;
}

}  // namespace kestrum::bench
