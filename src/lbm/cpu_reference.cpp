/*
 * Advances single cells of a D3Q19 grid by one step and runs that step over the whole grid on one
 * or more workers. For a fluid cell, populations are pulled from the previous step, corrected at
 * solid links or by floor shear, overridden on faces and at the outlet, packed into a field,
 * collided, damped and stored. The order matters: later stages overwrite what earlier ones
 * produced, and the field holds the moments before the collision. The inputs are read-only and
 * hold the previous step, so cells do not depend on each other and can be computed in separate
 * chunks. Failures travel up as text, and an exception inside a worker becomes a failed chunk.
 */
#include "lbm/cpu_reference.hpp"

#include <algorithm>
#include <cmath>

#include "core/grid_dims.hpp"
#include "core/par.hpp"
#include "lbm/cpu_collision.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/wall_cell.hpp"

namespace kestrum {

namespace {

using Dirs = D3q19Directions;

constexpr std::size_t kMultiWorkerCells = 4096;
// apply_outlet writes these entries while it reads their opposites, so no entry may be the
// opposite of another, or the result would depend on the loop order.
constexpr std::array<std::size_t, 5> kOutletIncoming{2, 8, 10, 12, 14};

template <typename E>
std::string text_of(E error) {
    return std::string(message(error));
}

// Signed, so that stepping off the low side of the grid gives −1, which the mirror and range tests
// look for, instead of a huge unsigned number.
struct Coord {
    std::int64_t x = 0, y = 0, z = 0;
};

// Per-cell view of the step's inputs with the derived switches of the run.
struct CellContext {
    // Borrowed, so the context must not outlive the inputs it was made from.
    const CpuReferenceInputs& in;
    std::int64_t nx, ny, nz;
    std::uint64_t index;
    Coord c;
    bool floor_present;
    bool log_floor;
    float floor_speed;
    bool closed;
    bool symmetry;
    float tau0;
    float nu;

    // x runs fastest, then y, then z. With nx = 10 and ny = 5, (3, 2, 1) gives 3 + 10·(2 + 5·1) =
    // 73. The coordinate must already be inside the grid, since a negative sum would turn into a
    // huge index.
    std::uint64_t linear(const Coord& p) const {
        return static_cast<std::uint64_t>(p.x + nx * (p.y + ny * p.z));
    }
    bool inside(const Coord& p) const {
        return p.x >= 0 && p.y >= 0 && p.z >= 0 && p.x < nx && p.y < ny && p.z < nz;
    }
    bool solid_at(std::uint64_t i) const { return checked_at(in.geometry.solid, i) != 0; }
    float prev(std::uint64_t cell, std::size_t q) const {
        return checked_at(in.populations, cell)[q];
    }
    // The periodic neighbour of the cell for offsets of at most one cell per axis: the
    // same cell as wrapped_neighbour_index, without re-deriving the coordinates.
    std::uint64_t wrapped(std::int64_t dx, std::int64_t dy, std::int64_t dz) const {
        return linear({wrap(c.x + dx, nx), wrap(c.y + dy, ny), wrap(c.z + dz, nz)});
    }
    // One period is added or removed at most, which covers −n to 2n − 1. With n = 10, −1 gives 9
    // and 10 gives 0.
    static std::int64_t wrap(std::int64_t v, std::int64_t n) {
        if (v < 0) return v + n;
        if (v >= n) return v - n;
        return v;
    }
    std::uint32_t mask_at(std::uint64_t i) const { return checked_at(in.geometry.mask, i); }
};

Vec3f vec(std::size_t q) {
    const auto& e = Dirs::vectors[q];
    return {static_cast<float>(e[0]), static_cast<float>(e[1]), static_cast<float>(e[2])};
}

std::expected<Coord, std::string> cell_coordinates(const CpuReferenceInputs& in, std::uint64_t i) {
    // A grid without a usable cell count is treated as having 0 cells and refused here, before nx
    // or the plane size is used as a divisor.
    const std::uint64_t count = checked_cell_count(in.dims.nx, in.dims.ny, in.dims.nz).value_or(0);
    if (count == 0 || i >= count) return std::unexpected("Model coordinate");
    const std::uint64_t plane = std::uint64_t{in.dims.nx} * in.dims.ny;
    // The inverse of CellContext::linear. With nx = 10 and ny = 5, index 73 gives x = 73 % 10 = 3,
    // y = 23 / 10 = 2 and z = 73 / 50 = 1.
    return Coord{static_cast<std::int64_t>(i % in.dims.nx),
                 static_cast<std::int64_t>((i % plane) / in.dims.nx),
                 static_cast<std::int64_t>(i / plane)};
}

// A solid cell is given fluid at rest with density 1: a zero-velocity field, the lattice weights
// as populations and no impulse. The packing is dereferenced unchecked because these constants are
// finite and positive.
CpuCellResult solid_cell_result() {
    CpuCellResult r;
    r.field = *pack_macro_field(0.0f, 0.0f, 0.0f, 1.0f);
    r.populations = Dirs::weights;
    return r;
}

// The 27 link fractions of a cell's boundary record (0.5 everywhere for a cell without one).
std::array<float, 27> cell_link_fractions(const CellContext& ctx, std::uint64_t cell) {
    std::array<float, 27> out;
    out.fill(0.5f);
    const std::uint32_t m = ctx.mask_at(cell);
    if (m < 2) return out;
    // Mask values 0 and 1 name no record, so record numbering starts at 2: m = 2 reads from entry
    // 0 and m = 3 from entry 27.
    const std::size_t base = 27 * static_cast<std::size_t>(m - 2);
    // Touches the last of the 27 entries through the range check, because the copy below does no
    // checking of its own.
    checked_at(ctx.in.geometry.link_fractions, base + 26);
    std::copy_n(ctx.in.geometry.link_fractions.begin() + static_cast<std::ptrdiff_t>(base), 27,
                out.begin());
    return out;
}

// Streaming by pulling, with the floor, closed-tunnel and symmetry mirrors.
float pull_population(const CellContext& ctx, std::size_t q) {
    const auto& e = Dirs::vectors[q];
    // The population arriving along e left the cell one step behind, so the source is c − e. The
    // rest of the method decides what replaces a source beyond a boundary.
    const Coord s{ctx.c.x - e[0], ctx.c.y - e[1], ctx.c.z - e[2]};
    const bool crosses_symmetry = ctx.symmetry && ctx.c.z == 0 && e[2] == 1;
    // The floor is tested first, so a diagonal that leaves through both the floor and a side
    // follows the floor rule, and the closed-tunnel branch does not meet s.y < 0 when a floor is
    // present.
    if (ctx.floor_present && s.y < 0) {
        // A floor without a wall law bounces back: the cell's own population in the opposite
        // direction returns.
        if (!ctx.log_floor) return ctx.prev(ctx.index, Dirs::opposite[q]);
        Coord m{s.x, 0, s.z};
        if (m.z == -1 && ctx.symmetry) m.z = 0;
        // A wall-law floor reflects like a mirror, keeping the tangential momentum; the drag is
        // added later by apply_floor_shear. The reflection needs a fluid source inside the grid,
        // otherwise the plain bounce-back below is used.
        if (m.x >= 0 && m.x < ctx.nx && m.z >= 0 && m.z < ctx.nz && !ctx.solid_at(ctx.linear(m))) {
            const std::size_t mirrored = mirror(q, 1, -1, crosses_symmetry ? -1 : 1);
            return ctx.prev(ctx.linear(m), mirrored);
        }
        return ctx.prev(ctx.index, Dirs::opposite[q]);
    }
    if (ctx.closed) {
        const bool cross_y = s.y >= ctx.ny || (s.y < 0 && !ctx.floor_present);
        const bool cross_z = s.z < 0 || s.z >= ctx.nz;
        if (cross_y || cross_z) {
            const std::size_t mirrored =
                mirror(q, 1, cross_y ? -1 : 1, cross_z ? -1 : 1);
            // The offset is dropped on a crossed axis, so the source stays in the cell's own layer
            // there, while the other axes still move and wrap. For e = (0, −1, 1) in the top
            // layer, the source has the same y and z − 1, and the direction read is (0, 1, 1).
            const std::uint64_t source = ctx.wrapped(-e[0], cross_y ? 0 : -e[1], cross_z ? 0 : -e[2]);
            return ctx.prev(source, mirrored);
        }
        return ctx.prev(ctx.wrapped(-e[0], -e[1], -e[2]), q);
    }
    if (crosses_symmetry) return ctx.prev(ctx.wrapped(-e[0], -e[1], 0), Dirs::mirrored_z[q]);
    // At an outer face this wraps to the far side of the grid. On inflow faces apply_faces later
    // replaces the whole set, so the wrapped values do not survive there.
    return ctx.prev(ctx.wrapped(-e[0], -e[1], -e[2]), q);
}

// What apply_links hands to the wall correction: bit q of bits marks a link in direction q,
// distances holds its wall fraction, and impulse sums the momentum given to the body.
struct LinkState {
    std::uint32_t bits = 0;
    D3q19Populations distances{};
    Vec3f impulse{};
};

// The neighbour b = x − e_q carries a link when it is a solid cell inside the grid.
bool has_link(const CellContext& ctx, std::size_t q) {
    const auto& e = Dirs::vectors[q];
    Coord b{ctx.c.x - e[0], ctx.c.y - e[1], ctx.c.z - e[2]};
    if (ctx.closed && b.z < 0) return false;  // the closed tunnel mirrors there instead
    // Below the symmetry plane lies the mirror image of layer 0, so that layer is looked up
    // instead. Without symmetry the cell is outside the grid and carries no link.
    if (b.z == -1 && ctx.symmetry) b.z = 0;
    return ctx.inside(b) && ctx.solid_at(ctx.linear(b));
}

// Interpolated bounce-back on every link of the cell.
LinkState apply_links(const CellContext& ctx, D3q19Populations& values) {
    LinkState links;
    // Directions without a link keep 0.5.
    links.distances.fill(0.5f);
    // Loaded at most once per cell, and not at all when no link has a fluid cell on its far side.
    std::optional<std::array<float, 27>> fractions;
    for (std::size_t q = 1; q < Dirs::count; ++q) {
        if (!has_link(ctx, q)) continue;
        const auto& e = Dirs::vectors[q];
        // The cell on the side away from the wall, which supplies the second point when the wall
        // is closer than half a cell.
        Coord a{ctx.c.x + e[0], ctx.c.y + e[1], ctx.c.z + e[2]};
        std::size_t away_q = Dirs::opposite[q];
        if (a.z == -1 && ctx.symmetry) {
            // Beyond the symmetry plane the mirror cell stands in, so the direction read from it
            // must be mirrored as well.
            a.z = 0;
            away_q = Dirs::mirrored_z[away_q];
        }
        const bool away_fluid = ctx.inside(a) && !ctx.solid_at(ctx.linear(a));
        // Without a fluid cell on the far side the wall is taken as halfway, where the first
        // formula reduces to value = out and needs no other cell.
        float delta = 0.5f;
        if (away_fluid) {
            if (!fractions) fractions = cell_link_fractions(ctx, ctx.index);
            delta = std::clamp((*fractions)[q], 0.001f, 1.0f);
        }
        const float out = ctx.prev(ctx.index, Dirs::opposite[q]);
        const float local = ctx.prev(ctx.index, q);
        float value = 0.0f;
        // Both forms agree at 0.5. With delta = 0.75 the value is (0.5·local + out) / 1.5; with
        // delta = 0.25 it is half the far cell's population plus half of out. The second form can
        // be reached solely with a fluid far cell, so the index of a is valid there.
        if (delta >= 0.5f) {
            value = ((2.0f * delta - 1.0f) * local + out) / (2.0f * delta);
        } else {
            value = (1.0f - 2.0f * delta) * ctx.prev(ctx.linear(a), away_q) + 2.0f * delta * out;
        }
        values[q] = value;
        links.bits |= 1u << q;
        links.distances[q] = delta;
        // Twice the lattice weight, 2/18 on the axes and 2/36 on the diagonals. Subtracting it
        // removes the share of fluid at rest with density 1, so such fluid exerts no impulse.
        const float two_w = q <= 6 ? 1.0f / 9.0f : 1.0f / 18.0f;
        const float exchanged = out + value - two_w;
        // Direction q points from the solid into the fluid, so the body receives momentum along
        // −e, hence the minus sign.
        for (int k = 0; k < 3; ++k) links.impulse[k] -= exchanged * static_cast<float>(e[k]);
    }
    return links;
}

std::uint32_t normal_word_of(const CellContext& ctx) {
    return checked_at(ctx.in.geometry.cell_normal, ctx.index).first;
}

// Fast: the smoothed near-wall velocity projected on the cell's (unnormalised) normal.
std::expected<Vec3f, WallForceError> fast_wall_tangent(const CellContext& ctx) {
    auto t0 = cpu_filtered_velocity(ctx.in.dims, static_cast<std::uint32_t>(ctx.c.x),
                                    static_cast<std::uint32_t>(ctx.c.y),
                                    static_cast<std::uint32_t>(ctx.c.z), ctx.in.fields,
                                    ctx.in.geometry.solid, ctx.symmetry);
    if (!t0) return std::unexpected(t0.error());
    const auto d = decode_normal_word(normal_word_of(ctx));
    const Vec3f n{d[0], d[1], d[2]};
    const float nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    // A normal this short gives no usable direction, so the tangent is reported as zero.
    if (nn < 0.25f) return Vec3f{};
    const float tn = (*t0)[0] * n[0] + (*t0)[1] * n[1] + (*t0)[2] * n[2];
    // The flag in d[3] selects the part along n instead of the part across it. For a velocity (3,
    // 4, 0) and n = (0, 1, 0), the flagged form gives (0, 4, 0) and the other (3, 0, 0).
    if (d[3] > 0.5f) return Vec3f{tn * n[0], tn * n[1], tn * n[2]};
    return Vec3f{(*t0)[0] - tn * n[0], (*t0)[1] - tn * n[1], (*t0)[2] - tn * n[2]};
}

// Looks at x + e_q, while has_link looks at x − e_q. A wall on one side therefore sets the bit of
// the direction toward it here, and the opposite bit in LinkState.
std::uint32_t solid_neighbour_bits(const CellContext& ctx) {
    std::uint32_t bits = 0;
    for (std::size_t q = 1; q < Dirs::count; ++q) {
        const auto& e = Dirs::vectors[q];
        Coord p{ctx.c.x + e[0], ctx.c.y + e[1], ctx.c.z + e[2]};
        if (p.z == -1 && ctx.symmetry) p.z = 0;
        if (ctx.inside(p) && ctx.solid_at(ctx.linear(p))) bits |= 1u << q;
    }
    return bits;
}

// Mid: uses the cell's own unsmoothed velocity from the previous step and a wall distance
// projected from the link fractions, where the Fast path smooths the velocity and assumes half a
// cell.
std::expected<Vec3f, std::string> mid_wall_velocity(const CellContext& ctx) {
    auto own = unpack_macro_field(checked_at(ctx.in.fields, ctx.index));
    if (!own) return std::unexpected(text_of(own.error()));
    const std::uint32_t word = normal_word_of(ctx);
    auto t = cpu_wall_tangent({own->ux, own->uy, own->uz}, word);
    if (!t) return std::unexpected(text_of(t.error()));
    const auto fractions = cell_link_fractions(ctx, ctx.index);
    auto y_wall = cpu_projected_wall_distance(word, solid_neighbour_bits(ctx), fractions);
    if (!y_wall) return std::unexpected(text_of(y_wall.error()));
    auto v = cpu_log_wall_velocity(*t, ctx.nu, ctx.in.inflow_speed, *y_wall);
    if (!v) return std::unexpected(text_of(v.error()));
    return *v;
}

std::expected<Vec3f, std::string> body_velocity(const CellContext& ctx) {
    auto wheel = wheel_wall_velocity(static_cast<std::int32_t>(ctx.c.x),
                                     static_cast<std::int32_t>(ctx.c.y),
                                     static_cast<std::int32_t>(ctx.c.z), ctx.in.wheels,
                                     ctx.in.geometry.floor);
    if (!wheel) return std::unexpected(text_of(wheel.error()));
    // The outer result reports failure and the inner one whether a wheel covers this cell. A
    // wheel's motion takes precedence over both wall models.
    if (*wheel) {
        auto v = cpu_wheel_tangent(**wheel, normal_word_of(ctx));
        if (!v) return std::unexpected(text_of(v.error()));
        return *v;
    }
    if (ctx.in.mid) return mid_wall_velocity(ctx);
    auto t = fast_wall_tangent(ctx);
    if (!t) return std::unexpected(text_of(t.error()));
    auto v = cpu_model_wall_velocity(*t, ctx.nu, ctx.in.inflow_speed, 0.5f);
    if (!v) return std::unexpected(text_of(v.error()));
    return *v;
}

struct DensityVelocity {
    float rho = 0.0f;
    Vec3f u{};
};

// Does not test the density. A zero sum yields non-finite velocities, which pack_macro_field
// refuses when the field is built.
DensityVelocity density_velocity(const D3q19Populations& f) {
    DensityVelocity m;
    Vec3f momentum{};
    for (std::size_t q = 0; q < Dirs::count; ++q) {
        m.rho += f[q];
        const Vec3f e = vec(q);
        for (int k = 0; k < 3; ++k) momentum[k] += f[q] * e[k];
    }
    for (int k = 0; k < 3; ++k) m.u[k] = momentum[k] / m.rho;
    return m;
}

bool finite3(const Vec3f& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Log-law shear of the floor on a floor cell without links.
std::expected<void, std::string> apply_floor_shear(const CellContext& ctx, D3q19Populations& values) {
    const DensityVelocity m = density_velocity(values);
    if (!std::isfinite(m.rho) || !(m.rho > 0.0f)) return std::unexpected(text_of(WallForceError::InvalidDensity));
    // The slip relative to the floor, which moves at the inflow speed when it is a moving floor.
    // The y component is left out because shear acts along the floor.
    const Vec3f t{m.u[0] - ctx.floor_speed, 0.0f, m.u[2]};
    const float speed = std::sqrt(t[0] * t[0] + t[2] * t[2]);
    if (!finite3(m.u) || !std::isfinite(ctx.floor_speed) || !std::isfinite(ctx.nu) ||
        !std::isfinite(speed))
        return std::unexpected(text_of(WallForceError::InvalidInput));
    // With practically no slip there is no drag, and returning here keeps the divisions by speed
    // below away from zero.
    if (!(speed > 1e-9f)) return {};
    const float u_tau = wall_friction_velocity(speed, 0.5f, ctx.nu);
    // The cap limits the force to a quarter of the slip momentum, so drag cannot reverse the flow
    // in one step. With speed = 0.04, u_tau² is limited to 0.01.
    const float stress = -m.rho * std::min(u_tau * u_tau, 0.25f * speed);
    const Vec3f force{stress * t[0] / speed, 0.0f, stress * t[2] / speed};
    if (!finite3(force)) return std::unexpected(text_of(WallForceError::InvalidInput));
    for (std::size_t q = 0; q < Dirs::count; ++q) {
        const Vec3f e = vec(q);
        // Three times the lattice weight: adding 3w·(e·F) to each population changes the momentum
        // by F and leaves the mass alone. The rest direction gets the axis factor too, which has
        // no effect because its e is zero.
        const float three_w = q <= 6 ? 1.0f / 6.0f : 1.0f / 12.0f;
        values[q] += three_w * (e[0] * force[0] + e[1] * force[1] + e[2] * force[2]);
    }
    return {};
}

struct Faces {
    bool inflow = false;
    bool closed_y = false;
    bool closed_z = false;
};

Faces faces_of(const CellContext& ctx) {
    Faces f;
    const Coord& c = ctx.c;
    if (ctx.closed) {
        f.inflow = c.x == 0;
        // The inflow wins on shared edges, so a cell is not marked as inflow and closed at once.
        if (!f.inflow) {
            f.closed_y = c.y == ctx.ny - 1 || (c.y == 0 && !ctx.floor_present);
            f.closed_z = c.z == 0 || c.z == ctx.nz - 1;
        }
    } else {
        // In an open tunnel the outer faces other than the outlet are held at the inflow state,
        // except a bottom that is a floor and a z = 0 side that is the symmetry plane.
        f.inflow = c.x == 0 || c.y == ctx.ny - 1 || c.z == ctx.nz - 1 ||
                   (c.y == 0 && !ctx.floor_present) || (c.z == 0 && !ctx.symmetry);
    }
    return f;
}

void apply_faces(const CellContext& ctx, const Faces& faces, D3q19Populations& values) {
    if (faces.inflow) {
        // Discards whatever streaming and wall handling left in the cell; an impulse already
        // recorded for its links is kept.
        values = d3q19_equilibrium(1.0f, {ctx.in.inflow_speed, 0.0f, 0.0f});
        return;
    }
    if (!faces.closed_y && !faces.closed_z) return;
    DensityVelocity m = density_velocity(values);
    // A closed face keeps the density and the tangential velocity, loses the velocity through the
    // face, and restarts from equilibrium.
    if (faces.closed_y) m.u[1] = 0.0f;
    if (faces.closed_z) m.u[2] = 0.0f;
    values = d3q19_equilibrium(m.rho, m.u);
}

std::expected<void, std::string> apply_outlet(const CellContext& ctx, D3q19Populations& values) {
    auto upstream = unpack_macro_field(checked_at(ctx.in.fields, ctx.wrapped(-1, 0, 0)));
    if (!upstream) return std::unexpected(text_of(upstream.error()));
    const auto feq = d3q19_equilibrium(upstream->density, {upstream->ux, upstream->uy, upstream->uz});
    for (std::size_t q : kOutletIncoming) {
        const std::size_t o = Dirs::opposite[q];
        // Gives the incoming direction the same departure from equilibrium as its opposite. With
        // feq[q] = 0.05, feq[o] = 0.06 and values[o] = 0.062, the result is 0.052.
        values[q] = feq[q] + values[o] - feq[o];
    }
    return {};
}

std::expected<PackedField, std::string> cell_field(const CellContext& ctx, const Faces& faces,
                                                   const D3q19Populations& values) {
    // In the last column the outlet has rewritten populations after the faces were applied, so the
    // field there is taken from the populations themselves, without the face values.
    const bool before_outlet = ctx.c.x < ctx.nx - 1;
    std::expected<PackedField, MacroFieldError> packed;
    if (faces.inflow && before_outlet) {
        packed = pack_macro_field(ctx.in.inflow_speed, 0.0f, 0.0f, 1.0f);
    } else {
        DensityVelocity m = density_velocity(values);
        if (before_outlet && !faces.inflow) {
            if (faces.closed_y) m.u[1] = 0.0f;
            if (faces.closed_z) m.u[2] = 0.0f;
        }
        packed = pack_macro_field(m.u[0], m.u[1], m.u[2], m.rho);
    }
    if (!packed) return std::unexpected(text_of(packed.error()));
    return *packed;
}

bool gradient_neighbour_clear(const CellContext& ctx, std::uint64_t cell) {
    return ctx.mask_at(cell) == 0 && !flag_at(ctx.in.skip, cell);
}

std::expected<CollisionPost, std::string> fast_collision(const CellContext& ctx,
                                                         const D3q19Populations& values) {
    // Near the grid border the wrapped neighbours may belong to the opposite side, so a gradient
    // there would be meaningless.
    bool valid = ctx.mask_at(ctx.index) == 0 && !flag_at(ctx.in.skip, ctx.index) &&
                 !near_grid_border(static_cast<std::uint32_t>(ctx.c.x),
                                   static_cast<std::uint32_t>(ctx.c.y),
                                   static_cast<std::uint32_t>(ctx.c.z), ctx.in.dims.nx,
                                   ctx.in.dims.ny, ctx.in.dims.nz);
    VelocityGradient g{};
    for (int a = 0; a < 3; ++a) {
        std::array<std::int64_t, 3> step{0, 0, 0};
        step[a] = 1;
        const std::uint64_t plus = ctx.wrapped(step[0], step[1], step[2]);
        const std::uint64_t minus = ctx.wrapped(-step[0], -step[1], -step[2]);
        // Clearing valid does not stop the loop: the neighbours' fields are still unpacked, so an
        // unreadable one fails the cell even when its gradient goes unused.
        valid = valid && gradient_neighbour_clear(ctx, plus) && gradient_neighbour_clear(ctx, minus);
        auto up = unpack_macro_field(checked_at(ctx.in.fields, plus));
        if (!up) return std::unexpected(text_of(up.error()));
        auto down = unpack_macro_field(checked_at(ctx.in.fields, minus));
        if (!down) return std::unexpected(text_of(down.error()));
        // Central difference over two cells: ux of 0.12 ahead and 0.08 behind give 0.02.
        g[a] = {0.5f * (up->ux - down->ux), 0.5f * (up->uy - down->uy), 0.5f * (up->uz - down->uz)};
    }
    return cpu_fast_r2_collide(values, ctx.tau0, valid ? std::optional(g) : std::nullopt);
}

std::expected<float, std::string> mid_face_scale(const CellContext& ctx) {
    const auto& setting = ctx.in.face_scale;
    if (!setting || !setting->enabled) return 1.0f;
    constexpr std::int64_t kMaxDim = 0x7FFFFFFE;
    const auto dim_ok = [](std::int64_t n) { return n >= 1 && n <= kMaxDim; };
    if (!dim_ok(ctx.nx) || !dim_ok(ctx.ny) || !dim_ok(ctx.nz) ||
        checked_cell_count(ctx.in.dims.nx, ctx.in.dims.ny, ctx.in.dims.nz).value_or(0) == 0 ||
        !ctx.inside(ctx.c))
        return std::unexpected(message(D3q19ModelError{D3q19ModelError::Kind::InvalidGrid}));
    // The distance in cells to the nearest counted face. The y = 0 face is left out when the
    // setting has a floor, and z = 0 when it has symmetry, as these are not outer faces then.
    std::int64_t m = std::min({ctx.nx - 1 - ctx.c.x, ctx.ny - 1 - ctx.c.y, ctx.nz - 1 - ctx.c.z, ctx.c.x});
    if (!setting->floor) m = std::min(m, ctx.c.y);
    if (!setting->symmetry) m = std::min(m, ctx.c.z);
    // The scale falls from 2 at the faces to 1 inside: m ≤ 1 gives 2, m = 13 gives t = 12/24 and
    // so 1.5, and m ≥ 25 gives 1.
    const float t = std::clamp((static_cast<float>(m) - 1.0f) / 24.0f, 0.0f, 1.0f);
    return 2.0f - t;
}

std::expected<CollisionPost, std::string> mid_collision(const CellContext& ctx,
                                                        const D3q19Populations& values) {
    const Coord& c = ctx.c;
    // Third-order terms are kept for cells without a boundary record that lie off the outermost
    // layer.
    const bool third = ctx.mask_at(ctx.index) == 0 && c.x > 0 && c.x < ctx.nx - 1 && c.y > 0 &&
                       c.y < ctx.ny - 1 && c.z > 0 && c.z < ctx.nz - 1;
    auto scale = mid_face_scale(ctx);
    if (!scale) return std::unexpected(scale.error());
    const bool eddy = ctx.in.eddy.has_value();
    const float eddy_nu = eddy ? packed_half_at(*ctx.in.eddy, ctx.index) : 0.0f;
    return cpu_mid_s5e_collide(values, ctx.tau0, *scale, eddy, eddy_nu, third);
}

// Outlet sponge toward the inflow equilibrium, then the 16-bit storage round trip.
D3q19Populations sponge_and_store(const CellContext& ctx, const CollisionPost& post) {
    const float d = ctx.in.sponge_width;
    // The ramp is 0 at x = nx − d and 1 in the last column. With d = 21 and nx = 100, x = 89 gives
    // 10/20 = 0.5 and sigma = 0.02. A width of 1 turns the sponge off: the quotient is −∞ before
    // the last column and NaN in it, and std::max returns its first argument, 0, in both cases, so
    // the argument order matters.
    const float beta = std::max(0.0f, (d - static_cast<float>(ctx.nx) + static_cast<float>(ctx.c.x)) /
                                          (d - 1.0f));
    const float sigma = 0.08f * beta * beta;
    const auto target = d3q19_equilibrium(1.0f, {ctx.in.inflow_speed, 0.0f, 0.0f});
    D3q19Populations out{};
    // Covers the 19 populations; entry 19 of post is the relaxation time and is dropped here.
    for (std::size_t q = 0; q < Dirs::count; ++q) {
        const float p = (1.0f - sigma) * post[q] + sigma * target[q];
        out[q] = decode_population(q, encode_population(q, p));
    }
    return out;
}

CellContext make_context(const CpuReferenceInputs& in, std::uint64_t index, const Coord& c) {
    // Narrowed to float before nu is derived, so the viscosity is computed in 32 bits too. A tau0
    // of 0.6 gives nu ≈ 0.0333.
    const float tau0 = static_cast<float>(in.tau0);
    return CellContext{
        .in = in,
        .nx = in.dims.nx,
        .ny = in.dims.ny,
        .nz = in.dims.nz,
        .index = index,
        .c = c,
        .floor_present = has_floor(in.floor_kind),
        .log_floor = is_wall_law_floor(in.floor_kind),
        .floor_speed = in.floor_kind == FloorKind::moving ? in.inflow_speed : 0.0f,
        .closed = in.closed_tunnel == 1,
        .symmetry = in.geometry.symmetry,
        .tau0 = tau0,
        .nu = (tau0 - 0.5f) / 3.0f,
    };
}

}  // namespace

std::expected<CpuCellResult, std::string> cpu_reference_cell(const CpuReferenceInputs& inputs,
                                                             std::uint64_t cell) {
    auto coord = cell_coordinates(inputs, cell);
    if (!coord) return std::unexpected(coord.error());
    const CellContext ctx = make_context(inputs, cell, *coord);
    if (ctx.solid_at(cell)) return solid_cell_result();

    D3q19Populations values{};
    for (std::size_t q = 0; q < Dirs::count; ++q) values[q] = pull_population(ctx, q);

    CpuCellResult result;
    const LinkState links = apply_links(ctx, values);
    result.impulse = links.impulse;
    // A cell with links gets the wall correction in place of the floor shear, even when it also
    // lies on the floor. The correction adds its own impulse to that of the bounce-back.
    if (links.bits != 0) {
        auto v = body_velocity(ctx);
        if (!v) return std::unexpected(v.error());
        auto wall = cpu_d3q19_wall(values, links.distances, links.bits, *v, inputs.mid);
        if (!wall) return std::unexpected(wall.error());
        values = wall->populations;
        for (int k = 0; k < 3; ++k) result.impulse[k] += wall->impulse[k];
    } else if (ctx.log_floor && ctx.c.y == 0 && ctx.c.x > 0) {
        if (auto shear = apply_floor_shear(ctx, values); !shear) return std::unexpected(shear.error());
    }

    const Faces faces = faces_of(ctx);
    apply_faces(ctx, faces, values);
    if (ctx.c.x == ctx.nx - 1) {
        if (auto outlet = apply_outlet(ctx, values); !outlet) return std::unexpected(outlet.error());
    }
    // Taken before the collision and after all boundary handling, so the field describes the same
    // populations that the collision receives.
    auto field = cell_field(ctx, faces, values);
    if (!field) return std::unexpected(field.error());
    result.field = *field;

    auto post = inputs.mid ? mid_collision(ctx, values) : fast_collision(ctx, values);
    if (!post) return std::unexpected(post.error());
    result.populations = sponge_and_store(ctx, *post);
    return result;
}

std::expected<std::vector<CpuCellResult>, std::string> cpu_reference_chunk(
    const CpuReferenceInputs& inputs, std::size_t first, std::size_t length) {
    // The last chunk may be shorter, and a start beyond the grid gives an empty result; the
    // reserve below tests for this because the unsigned difference would wrap.
    const std::size_t end = std::min(first + length, inputs.populations.size());
    std::vector<CpuCellResult> results;
    results.reserve(end > first ? end - first : 0);
    for (std::size_t i = first; i < end; ++i) {
        auto r = cpu_reference_cell(inputs, i);
        if (!r) return std::unexpected(r.error());
        results.push_back(*r);
    }
    return results;
}

std::expected<CpuReferenceOutputs, std::string> run_cpu_reference_workers(
    const CpuReferenceInputs& inputs, std::size_t workers) {
    const std::size_t n = inputs.populations.size();
    CpuReferenceOutputs out;
    if (n == 0) return out;
    workers = std::max<std::size_t>(workers, 1);
    // Rounded up, so no cell is left over. Ten cells on four workers give chunks of 3, 3, 3 and 1;
    // five cells give 2, 2 and 1, fewer chunks than workers.
    const std::size_t chunk = std::max<std::size_t>(1, (n + workers - 1) / workers);
    const std::size_t chunks = (n + chunk - 1) / chunk;
    // The slots start out as failures, so a chunk that stores no result is not mistaken for a
    // finished one. Each job writes its own slot, which makes a lock unnecessary.
    std::vector<std::expected<std::vector<CpuCellResult>, std::string>> results(
        chunks, std::unexpected(std::string(kCpuReferencePanic)));
    par_dynamic(
        chunks, workers,
        [&inputs, &results, chunk](std::size_t j) {
            // Any exception is a broken invariant of this chunk's inputs: the chunk
            // fails, the other workers finish, the step reports it.
            try {
                results[j] = cpu_reference_chunk(inputs, j * chunk, chunk);
            } catch (...) {
                results[j] = std::unexpected(std::string(kCpuReferencePanic));
            }
        },
        kCpuReferencePanic.data());
    // Scanned in chunk order, so the reported error is that of the lowest failed chunk, whichever
    // worker finished first.
    for (const auto& r : results)
        if (!r) return std::unexpected(r.error());
    out.populations.reserve(n);
    out.fields.reserve(n);
    out.impulses.reserve(n);
    // Joining the chunks in order restores the cell order of the inputs.
    for (const auto& r : results) {
        for (const CpuCellResult& cell : *r) {
            out.populations.push_back(cell.populations);
            out.fields.push_back(cell.field);
            out.impulses.push_back(cell.impulse);
        }
    }
    return out;
}

std::expected<CpuReferenceOutputs, std::string> run_cpu_reference_threads(
    const CpuReferenceInputs& inputs) {
    std::size_t workers = 1;
    if (inputs.populations.size() >= kMultiWorkerCells)
        workers = par_worker_limit();
    return run_cpu_reference_workers(inputs, workers);
}

}  // namespace kestrum
