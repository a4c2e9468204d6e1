#pragma once
// The STL intake: a model file read whole through the platform's safe reader and parsed
// by read_stl. Every caller that opens a model file goes through here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "geometry/mesh/mesh.hpp"
#include "platform/regular_file.hpp"

namespace kestrum {

// Largest model file read: 4 GiB holds some 86 million binary triangles, far beyond any
// model the solver can voxelise on a desktop.
inline constexpr std::uint64_t kStlFileLimitBytes = std::uint64_t{4} << 30;

struct StlFileError {
    // The file could not be read, or its bytes are no STL.
    std::variant<platform::FileReadFailure, MeshError> cause;

    bool is_read_failure() const { return std::holds_alternative<platform::FileReadFailure>(cause); }
};

// The reader's reason ("is a folder") or the MeshError's display text.
std::string message(const StlFileError& error);

std::expected<TriangleMesh, StlFileError> read_stl_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes = kStlFileLimitBytes);

}  // namespace kestrum
