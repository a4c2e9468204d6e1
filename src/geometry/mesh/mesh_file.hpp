#pragma once
// The STL intake: a model file read whole through the platform's safe reader and parsed
// by read_stl. Every caller that opens a model file goes through here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "geometry/mesh/mesh.hpp"
#include "platform/regular_file.hpp"

namespace kestrum {

// Largest model file read: 1 GiB holds some 21 million binary triangles or about 4 million
// ASCII ones, beyond any model the solver can voxelise on a desktop.
inline constexpr std::uint64_t kStlFileLimitBytes = std::uint64_t{1} << 30;

// How much of a model file is looked at before the rest is read.
inline constexpr std::size_t kStlStartBytes = 4096;

// What the start of a model file of `size` bytes already shows: a file whose size is not the
// one its binary triangle count gives must be UTF-8 text from its first byte on. None when
// only the whole file can tell.
std::optional<MeshError> stl_start_error(std::span<const std::uint8_t> start, std::uint64_t size);

struct StlFileError {
    // The file could not be read, or its bytes are no STL.
    std::variant<platform::FileReadFailure, MeshError> cause;

    bool is_read_failure() const { return std::holds_alternative<platform::FileReadFailure>(cause); }
};

// The reader's reason ("is a folder") or the MeshError's display text.
std::string message(const StlFileError& error);

// The file's bytes, once its start shows it can be an STL file; for a caller that keeps the
// very bytes the mesh is made of, where the file may change after it was read.
std::expected<std::vector<std::uint8_t>, StlFileError> read_stl_file_bytes(const std::filesystem::path& path,
                                                                          std::uint64_t max_bytes = kStlFileLimitBytes);

std::expected<TriangleMesh, StlFileError> read_stl_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes = kStlFileLimitBytes);

}  // namespace kestrum
