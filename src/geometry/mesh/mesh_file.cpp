#include "geometry/mesh/mesh_file.hpp"

#include <span>

#include "core/counting_allocator.hpp"

namespace kestrum {

std::string message(const StlFileError& error) {
    if (const auto* read = std::get_if<platform::FileReadFailure>(&error.cause)) return platform::message(*read);
    return std::string(message(std::get<MeshError>(error.cause)));
}

std::expected<TriangleMesh, StlFileError> read_stl_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    std::expected<std::vector<std::uint8_t>, platform::FileReadFailure> bytes;
    {
        // A file the allocator cannot hold is an error value, not the end of the process.
        FallibleAllocationScope fallible;
        bytes = platform::read_regular_file(path, max_bytes);
    }
    if (!bytes) return std::unexpected(StlFileError{bytes.error()});
    auto mesh = read_stl(std::span<const std::uint8_t>(*bytes));
    if (!mesh) return std::unexpected(StlFileError{mesh.error()});
    return std::move(*mesh);
}

}  // namespace kestrum
