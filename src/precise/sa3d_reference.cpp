/*
 * Advances the Spalart-Allmaras variable by one time step and returns it with the eddy viscosity
 * derived from it. sa3d_reference_pass runs sa3d_reference_cell over the cells or storage slots; a
 * call reads only the input spans, so the order of the cells does not matter. Level finds
 * neighbours in dense and sparse storage and across the mirror plane. A wall cell takes its value
 * from a wall law alone, while a fluid cell combines neighbour differences, a length scale and the
 * value carried in from upstream.
 */
#include "precise/sa3d_reference.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/binary16.hpp"

namespace kestrum {
namespace {

constexpr float kKap = 0.41f;
constexpr float kCb1 = 0.1355f;
constexpr float kCb2 = 0.622f;
constexpr float kSig = 0.6666667f;
constexpr float kCw2 = 0.3f;
constexpr float kCv1 = 7.1f;

using V3 = std::array<float, 3>;
using I3 = std::array<std::int64_t, 3>;

float dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float norm(const V3& a) { return std::sqrt(dot(a, a)); }
float cube(float x) { return x * x * x; }
float fv1(float chi) {
    const float c3 = chi * chi * chi;
    return c3 / (c3 + kCv1 * kCv1 * kCv1);
}
float smoothstep(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Friction velocity for speed s at distance y. The linear law is tried first and kept while y+ is
// below 11; otherwise ten fixed-point rounds solve the log law. The floor of 11 inside the
// logarithm keeps the divisor at about 11.05 or more, so no round can divide by zero.
float utau(float s, float y, float nu) {
    float t = std::sqrt(nu * s / y);
    if (y * t / nu < 11.0f) return t;
    for (int k = 0; k < 10; ++k) t = s / (2.439f * std::log(std::max(y * t / nu, 11.0f)) + 5.2f);
    return t;
}

V3 velocity(const PackedField& f) {
    return {half_bits_to_float(static_cast<std::uint16_t>(f.words[0] & 0xFFFFu)),
            half_bits_to_float(static_cast<std::uint16_t>(f.words[0] >> 16)),
            half_bits_to_float(static_cast<std::uint16_t>(f.words[1] & 0xFFFFu))};
}

struct Neighbour {
    std::uint32_t index = 0;
    bool flip = false;
};

struct Level {
    const Sa3dReferenceInput& in;

    LrDims dims() const { return {in.dims.nx, in.dims.ny, in.dims.nz}; }
    // Dense example with nx = 4 and ny = 3: index 17 gives x = 1, y = 4 % 3 = 1, z = 17 / 12 = 1.
    // An empty result makes sa3d_reference_cell return zeros.
    std::optional<I3> coord(std::uint32_t i) const {
        if (in.bricks != nullptr) {
            const auto linear = lr_phys_cell(*in.bricks, dims(), i);
            if (!linear) return std::nullopt;
            return lr_cell_of(*linear, dims());
        }
        const std::uint32_t nx = in.dims.nx, ny = in.dims.ny;
        return I3{i % nx, (i / nx) % ny, i / (nx * ny)};
    }
    // A cell of a brick without storage has its index in slot 0, which holds no cell.
    std::uint32_t index(const I3& n) const {
        if (in.bricks != nullptr) {
            const auto phys = lr_phys_index(*in.bricks, dims(), lr_linear(n, dims()));
            // The lane is the position inside a 4x4x4 brick, shifted by one per axis: cell (3, 0,
            // 4) has lanes 0, 1, 1 and so index 0 + 4 + 16 = 20.
            const auto lane = [&](int a) { return static_cast<std::uint32_t>((n[a] + 1) & 3); };
            return phys.value_or(lane(0) + 4 * lane(1) + 16 * lane(2));
        }
        return static_cast<std::uint32_t>(n[0] + in.dims.nx * (n[1] + in.dims.ny * n[2]));
    }
    std::optional<Neighbour> at(I3 n) const {
        bool flip = false;
        // Reflection must come before the bounds test, which would reject a negative z. Layer -1
        // maps to 0 and -2 to 1, so the plane is the lower face of layer 0. Only the z velocity
        // changes sign there; scalars are read as they are.
        if (in.mirror && n[2] < 0) {
            n[2] = -n[2] - 1;
            flip = true;
        }
        const I3 d{in.dims.nx, in.dims.ny, in.dims.nz};
        for (int a = 0; a < 3; ++a)
            if (n[a] < 0 || n[a] >= d[a]) return std::nullopt;
        const std::uint32_t j = index(n);
        if (in.mask[j] == 1) return std::nullopt;
        return Neighbour{j, flip};
    }
    V3 vel(const Neighbour& n) const {
        V3 v = velocity(in.field[n.index]);
        if (n.flip) v[2] = -v[2];
        return v;
    }
};

// Scales the length by how strongly the strain tilts the vorticity: 0.1 up to vtm = 0.15, then
// linear, reaching 1 at 0.3. With almost no vorticity vtm stays 1, so the length is not reduced.
float sla_factor(const std::array<V3, 3>& g, const V3& w) {
    float s[3][3];
    for (int k = 0; k < 3; ++k)
        for (int m = 0; m < 3; ++m) s[k][m] = (g[k][m] + g[m][k]) * 0.5f;
    const float ww = dot(w, w);
    float vtm = 1.0f;
    if (ww > 1e-20f) {
        const float tr = s[0][0] + s[1][1] + s[2][2];
        float tr2 = 0.0f;
        for (int k = 0; k < 3; ++k) tr2 += s[k][0] * s[k][0] + s[k][1] * s[k][1] + s[k][2] * s[k][2];
        V3 sw{};
        for (int m = 0; m < 3; ++m) sw[m] = s[0][m] * w[0] + s[1][m] * w[1] + s[2][m] * w[2];
        const V3 c{sw[1] * w[2] - sw[2] * w[1], sw[2] * w[0] - sw[0] * w[2], sw[0] * w[1] - sw[1] * w[0]};
        vtm = std::sqrt(6.0f) * norm(c) / (ww * std::sqrt(std::max(3.0f * tr2 - tr * tr, 1e-30f)));
    }
    return std::clamp(0.1f + 6.0f * (vtm - 0.15f), 0.1f, 1.0f);
}

// Blends the wall distance y with the length l. At y = 0.5, fb is capped at 1, so l drops out; at
// y = 1 it is only about 0.013 and fdt decides. The caps before the powers keep the tanh arguments
// small, at most 64 for the cubes and 1024 for the tenth power.
float iddes_length(float gu, float nt, float nu, float y, float l) {
    const float q = std::max(gu, 1e-10f) * kKap * kKap * y * y;
    const float rdt = nt / q;
    const float rdl = nu / q;
    const float fdt = 1.0f - std::tanh(cube(std::min(8.0f * rdt, 4.0f)));
    const float al = 0.25f - y;
    const float fb = std::min(2.0f * std::exp(-9.0f * al * al), 1.0f);
    const float fdm = std::max(1.0f - fdt, fb);
    const float fe1 = al >= 0.0f ? 2.0f * std::exp(-11.09f * al * al) : 2.0f * std::exp(-9.0f * al * al);
    const float ft = std::tanh(cube(std::min(1.63f * 1.63f * rdt, 4.0f)));
    const float x = std::min(3.55f * 3.55f * rdl, 2.0f);
    const float x2 = x * x;
    const float fl = std::tanh(x2 * x2 * x2 * x2 * x2);
    const float fe = std::max(fe1 - 1.0f, 0.0f) * (1.0f - std::max(ft, fl));
    return std::max(fdm * (1.0f + fe) * y + (1.0f - fdm) * l, 0.25f);
}

// Traces the cell back along u and interpolates between the eight cells around that point. With c
// = 5, u = 0.3 and dt = 1 the point is 4.7, so cell 4 weighs 0.3 and cell 5 weighs 0.7. Corners
// that are solid or outside are left out and the rest renormalised; n0 stands in when almost no
// weight remains.
float departure(const Level& level, const I3& c, const V3& u, float dt, float n0) {
    V3 f{};
    I3 b{};
    for (int a = 0; a < 3; ++a) {
        const float x = static_cast<float>(c[a]) - u[a] * dt;
        const float fl = std::floor(x);
        f[a] = x - fl;
        b[a] = static_cast<std::int64_t>(fl);
    }
    float acc = 0.0f, ws = 0.0f;
    for (int dz = 0; dz < 2; ++dz)
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
                const float wx = dx ? f[0] : 1.0f - f[0];
                const float wy = dy ? f[1] : 1.0f - f[1];
                const float wz = dz ? f[2] : 1.0f - f[2];
                if (const auto n = level.at({b[0] + dx, b[1] + dy, b[2] + dz})) {
                    const float w = wx * wy * wz;
                    acc += w * level.in.nu_tilde[n->index];
                    ws += w;
                }
            }
    return ws < 1e-3f ? n0 : acc / ws;
}

}  // namespace

Sa3dCellResult sa3d_reference_cell(const Sa3dReferenceInput& in, std::uint32_t i) {
    const Level level{in};
    const std::optional<I3> place = level.coord(i);
    if (!place) return {};
    const std::uint32_t m = in.mask[i];
    if (m == 1) return {};
    const float nu = in.nu, dt = in.dt;
    // Distance bytes count tenths of a cell, and the floor of 0.5 keeps the later divisions by y
    // finite even for byte 0.
    const float y = std::max(static_cast<float>(in.distance[i]) / 10.0f, 0.5f);
    const V3 u = velocity(in.field[i]);
    if (m >= 2) {
        const float ut = utau(std::max(norm(u), 1e-9f), y, nu);
        const float nw = std::min(kKap * ut * y, in.limit);
        return {nw * fv1(nw / nu), nw};
    }
    const I3 c = *place;
    const float n0 = in.nu_tilde[i];
    std::array<V3, 3> g{};
    V3 grad{};
    float dif = 0.0f;
    // Caps the diffusivity of a face. Six faces at 0.16 / dt exchange at most 0.96 of the
    // differences in one step, so explicit diffusion cannot overshoot the neighbours' values.
    const float lim = 0.16f / dt;
    for (int k = 0; k < 3; ++k) {
        I3 plus = c, minus = c;
        ++plus[k];
        --minus[k];
        // A missing neighbour keeps the cell's own values, so its diffusive flux is zero. h counts
        // the neighbours found: two give a central difference, one a one-sided difference, none a
        // zero gradient.
        V3 up = u, um = u;
        float np = n0, nm = n0, h = 0.0f;
        if (const auto p = level.at(plus)) {
            up = level.vel(*p);
            np = in.nu_tilde[p->index];
            h += 1.0f;
        }
        if (const auto q = level.at(minus)) {
            um = level.vel(*q);
            nm = in.nu_tilde[q->index];
            h += 1.0f;
        }
        for (int a = 0; a < 3; ++a) g[k][a] = (up[a] - um[a]) / std::max(h, 1.0f);
        grad[k] = (np - nm) / std::max(h, 1.0f);
        dif += std::min((2.0f * nu + n0 + np) / (2.0f * kSig), lim) * (np - n0) +
               std::min((2.0f * nu + n0 + nm) / (2.0f * kSig), lim) * (nm - n0);
    }
    dif += (kCb2 / kSig) * dot(grad, grad);
    // The first index of g is the direction of the derivative, the second the velocity component;
    // swapping them would reverse the vorticity.
    const V3 w{g[1][2] - g[2][1], g[2][0] - g[0][2], g[0][1] - g[1][0]};
    const float om = norm(w);
    const float gu = std::sqrt(dot(g[0], g[0]) + dot(g[1], g[1]) + dot(g[2], g[2]));
    const float l = in.sla ? in.c_des * sla_factor(g, w) : in.c_des;
    const float chi = n0 / nu;
    const float f1 = fv1(chi);
    const float nt = n0 * f1;
    const float rd = (nt + nu) / (std::max(gu, 1e-10f) * kKap * kKap * y * y);
    float fd = 1.0f - std::tanh(cube(std::min(8.0f * rd, 4.0f)));
    if (in.rans_factor > 0.0f) {
        // Inside the layer fd becomes 0, which keeps d at the wall distance. A byte of 40 with
        // factor 1 gives yr = 4: fd is 0 up to y = 4 and unreduced from y = 6. With the cap of 17
        // the ramp ends by 25.5, the largest y a distance byte can give.
        const float yr = std::min(in.rans_factor * static_cast<float>(in.rans[i]) / 10.0f, 17.0f);
        if (yr > 0.0f) fd *= smoothstep(yr, 1.5f * yr, y);
    }
    float d = std::max(y - fd * std::max(0.0f, y - l), 0.25f);
    // Replaces the length above altogether, so with iddes set neither fd nor the RANS layer
    // affects the result.
    if (in.iddes) d = iddes_length(gu, nt, nu, y, l);
    const float fv2 = 1.0f - chi / (1.0f + chi * f1);
    const float sb = n0 * fv2 / (kKap * kKap * d * d);
    float st = om + sb;
    // Keeps the modified vorticity positive when sb is strongly negative. Both forms give 0.3 om
    // at sb = -0.7 om, so the switch is continuous, and the second tends to 0.1 om as sb falls
    // further.
    if (sb < -0.7f * om) st = om + om * (0.49f * om + 0.9f * sb) / ((0.9f - 1.4f) * om - sb);
    st = std::max(st, 1e-10f);
    const float r = std::min(n0 / (st * kKap * kKap * d * d), 10.0f);
    const float r2 = r * r;
    const float gg = r + kCw2 * (r2 * r2 * r2 - r);
    const float g2 = gg * gg;
    const float fw = gg * std::pow(65.0f / (g2 * g2 * g2 + 64.0f), 1.0f / 6.0f);
    const float cw1 = kCb1 / (kKap * kKap) + (1.0f + kCb2) / kSig;
    const float ns = departure(level, c, u, dt, n0);
    // Destruction sits in the denominator, taken implicitly, so a large value shrinks the result
    // towards zero instead of driving it negative.
    const float nn =
        std::clamp((ns + dt * (kCb1 * st * n0 + dif)) / (1.0f + dt * cw1 * fw * n0 / (d * d)), 0.0f, in.limit);
    return {nn * fv1(nn / nu), nn};
}

Sa3dPassResult sa3d_reference_pass(const Sa3dReferenceInput& in) {
    const std::size_t n = in.bricks != nullptr ? in.bricks->slot_brick.size() * std::size_t{kLrBrickCells}
                                               : in.dims.cells();
    Sa3dPassResult out{std::vector<float>(n), std::vector<std::uint32_t>((n + 1) / 2, 0u)};
    for (std::uint32_t i = 0; i < n; ++i) {
        const Sa3dCellResult r = sa3d_reference_cell(in, i);
        out.nu_tilde[i] = r.nu_tilde;
        // Even cells fill the low half and odd cells the high half: cell 5 goes to the upper 16
        // bits of word 2. The words must start at zero because the halves are ORed in.
        out.wlm[i / 2] |= std::uint32_t{float_to_half_bits(r.nu_t)} << (16 * (i % 2));
    }
    return out;
}

}  // namespace kestrum
