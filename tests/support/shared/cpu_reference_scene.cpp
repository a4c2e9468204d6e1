/*
 * Builds small grids for a reference step and carries their state from one step to the next.
 * make_scene marks the solid cells, numbers the fluid cells that touch them and leaves the air at
 * rest; set_flow can then replace that rest state. Most arrays are indexed by cell, with x running
 * fastest, while fractions holds 27 values for each boundary record.
 */
#include "shared/cpu_reference_scene.hpp"

#include <algorithm>
#include <cmath>

namespace kestrum::test {

CpuReferenceInputs Scene::inputs() const {
    CpuReferenceInputs in;
    in.dims = dims;
    in.geometry = {mask, solid, fractions, normals, symmetry, floor};
    in.populations = populations;
    in.fields = fields;
    return in;
}

// Only the flow state moves on; the geometry stays as make_scene built it.
void Scene::advance(const CpuReferenceOutputs& out) {
    populations = out.populations;
    fields = out.fields;
}

Scene make_scene(GridDims dims, const Predicate& is_solid) {
    Scene s;
    s.dims = dims;
    const std::size_t n = std::size_t{dims.nx} * dims.ny * dims.nz;
    s.mask.assign(n, 0);
    s.solid.assign(n, 0);
    s.normals.assign(n, {0, 0});
    for (int z = 0; z < static_cast<int>(dims.nz); ++z)
        for (int y = 0; y < static_cast<int>(dims.ny); ++y)
            for (int x = 0; x < static_cast<int>(dims.nx); ++x)
                if (is_solid(x, y, z)) {
                    s.mask[s.index(x, y, z)] = 1;
                    s.solid[s.index(x, y, z)] = 1;
                }
    // This needs a pass of its own, because a cell's neighbours include cells that come later in
    // the order.
    std::uint32_t records = 0;
    for (int z = 0; z < static_cast<int>(dims.nz); ++z)
        for (int y = 0; y < static_cast<int>(dims.ny); ++y)
            for (int x = 0; x < static_cast<int>(dims.nx); ++x) {
                const std::size_t i = s.index(x, y, z);
                if (s.solid[i]) continue;
                int sx = 0, sy = 0, sz = 0;
                bool near_solid = false;
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int px = x + dx, py = y + dy, pz = z + dz;
                            // Places beyond the grid are skipped, so its outer faces do not count
                            // as solid.
                            if (px < 0 || py < 0 || pz < 0 || px >= static_cast<int>(dims.nx) ||
                                py >= static_cast<int>(dims.ny) || pz >= static_cast<int>(dims.nz))
                                continue;
                            if (!s.solid[s.index(px, py, pz)]) continue;
                            near_solid = true;
                            sx -= dx, sy -= dy, sz -= dz;
                        }
                if (!near_solid) continue;
                // 0 is plain fluid and 1 is solid, so records start at 2: mask value 5 is record
                // 3, with its fractions from 3 * 27 = 81.
                s.mask[i] = 2 + records;
                // The fractions are repeatable and lie between 0.05 and 0.95: record 0 with q = 1
                // gives 0.05 + 0.9 * 13 / 16 = 0.78125.
                for (int q = 0; q < 27; ++q)
                    s.fractions.push_back(0.05f + 0.9f * static_cast<float>((records * 7 + q * 13) % 17) / 16.0f);
                // Solids on opposite sides can cancel to a zero sum; the lower bound of 1 then
                // avoids dividing by zero.
                const float len = std::max(1.0f, std::sqrt(float(sx * sx + sy * sy + sz * sz)));
                // Each component becomes a signed byte. The step through uint8_t keeps a negative
                // one from spilling into the bytes above: -127 becomes 0x81.
                const auto b = [&](int v) {
                    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(
                        static_cast<std::int8_t>(std::lround(127.0f * static_cast<float>(v) / len))));
                };
                s.normals[i] = {b(sx) | (b(sy) << 8) | (b(sz) << 16), 0};
                ++records;
            }
    s.populations.assign(n, D3q19Directions::weights);
    s.fields.assign(n, *pack_macro_field(0, 0, 0, 1));
    return s;
}

void set_flow(Scene& s, const std::function<Vec3f(int, int, int)>& velocity) {
    for (int z = 0; z < static_cast<int>(s.dims.nz); ++z)
        for (int y = 0; y < static_cast<int>(s.dims.ny); ++y)
            for (int x = 0; x < static_cast<int>(s.dims.nx); ++x) {
                const std::size_t i = s.index(x, y, z);
                // Solid cells keep the values they had.
                if (s.solid[i]) continue;
                const Vec3f u = velocity(x, y, z);
                s.populations[i] = d3q19_equilibrium(1.0f, u);
                s.fields[i] = *pack_macro_field(u[0], u[1], u[2], 1.0f);
            }
}

}  // namespace kestrum::test
