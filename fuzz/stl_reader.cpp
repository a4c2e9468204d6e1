// Feeds arbitrary bytes to the STL reader and checks what a returned mesh promises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "geometry/mesh/mesh.hpp"

namespace {

// Traps instead of using assert, so a broken promise also stops the run in builds with NDEBUG.
void require(bool condition) {
    if (!condition) __builtin_trap();
}

void check_mesh(const kestrum::TriangleMesh& mesh) {
    require(!mesh.triangles.empty());
    for (int a = 0; a < 3; ++a) {
        require(std::isfinite(mesh.min[a]) && std::isfinite(mesh.max[a]));
        require(mesh.min[a] <= mesh.max[a]);
    }
    // The bounds must enclose each vertex, not merely be finite and ordered.
    for (const kestrum::Triangle& t : mesh.triangles) {
        require(kestrum::is_finite_triangle(t));
        for (const kestrum::Vertex& v : t.v) {
            for (int a = 0; a < 3; ++a) require(v[a] >= mesh.min[a] && v[a] <= mesh.max[a]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto mesh = kestrum::read_stl(std::span<const std::uint8_t>(data, size));
    // A refused input is a valid outcome and ends normally; a returned mesh has to pass
    // check_mesh.
    if (mesh) check_mesh(*mesh);
    return 0;
}
