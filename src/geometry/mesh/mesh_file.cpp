/*
 * Reads a model file in two passes, so that a wrong kind of file is turned away cheaply.
 * read_stl_file_bytes fetches the start and the file size, checks the size limit, lets
 * stl_start_error judge the start, and only then reads the whole file. read_stl_file parses those
 * bytes into a mesh. Failures of reading and of parsing both travel as StlFileError, which message
 * turns into text.
 */
#include "geometry/mesh/mesh_file.hpp"

#include <span>

#include "core/counting_allocator.hpp"
#include "core/utf8.hpp"

namespace kestrum {

std::string message(const StlFileError& error) {
    if (const auto* read = std::get_if<platform::FileReadFailure>(&error.cause)) return platform::message(*read);
    return std::string(message(std::get<MeshError>(error.cause)));
}

namespace {

constexpr std::size_t kBinaryHeaderBytes = 84;
constexpr std::uint64_t kBinaryTriangleBytes = 50;
constexpr std::size_t kLongestUtf8Sequence = 4;

// The triangle count is little-endian in bytes 80 to 83 and must account for the file size
// exactly: a count of 12 needs 84 + 50 * 12 = 684 bytes. The bytes are widened to 64 bits first,
// so even the largest count cannot overflow the product.
bool is_binary_size(std::span<const std::uint8_t> start, std::uint64_t size) {
    if (start.size() < kBinaryHeaderBytes) return false;
    const std::uint64_t count = std::uint64_t{start[80]} | std::uint64_t{start[81]} << 8 |
                                std::uint64_t{start[82]} << 16 | std::uint64_t{start[83]} << 24;
    return size == kBinaryHeaderBytes + kBinaryTriangleBytes * count;
}

// UTF-8 up to its end, which may cut the last character short when more of the file follows.
bool starts_as_utf8(std::span<const std::uint8_t> start, bool cut) {
    const std::string_view text(reinterpret_cast<const char*>(start.data()), start.size());
    if (is_valid_utf8(text)) return true;
    // A cut can leave one to three bytes of a four-byte character, so up to three bytes are
    // dropped. A file seen whole gets no such allowance.
    for (std::size_t drop = 1; cut && drop < kLongestUtf8Sequence && drop < text.size(); ++drop)
        if (is_valid_utf8(text.substr(0, text.size() - drop))) return true;
    return false;
}

}  // namespace

std::optional<MeshError> stl_start_error(std::span<const std::uint8_t> start, std::uint64_t size) {
    // The binary test comes first because a binary file need not be valid UTF-8.
    if (is_binary_size(start, size)) return std::nullopt;
    if (!starts_as_utf8(start, start.size() < size)) return MeshError::InvalidStl;
    return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, StlFileError> read_stl_file_bytes(const std::filesystem::path& path,
                                                                          std::uint64_t max_bytes) {
    // Judged on its first bytes first, so that a large file of the wrong kind is never read whole.
    auto start = platform::read_regular_file_start(path, kStlStartBytes);
    if (!start) return std::unexpected(StlFileError{start.error()});
    // The limit is tested before the content, so an oversized file reports TooLarge whatever its
    // kind.
    if (start->size > max_bytes)
        return std::unexpected(StlFileError{platform::FileReadFailure{platform::FileReadError::TooLarge}});
    if (auto wrong = stl_start_error(start->bytes, start->size)) return std::unexpected(StlFileError{*wrong});
    std::expected<std::vector<std::uint8_t>, platform::FileReadFailure> bytes;
    {
        // A file the allocator cannot hold is an error value, not the end of the process.
        FallibleAllocationScope fallible;
        // The file may have grown since its start was read, so the limit is passed again.
        bytes = platform::read_regular_file(path, max_bytes);
    }
    if (!bytes) return std::unexpected(StlFileError{bytes.error()});
    return std::move(*bytes);
}

std::expected<TriangleMesh, StlFileError> read_stl_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto bytes = read_stl_file_bytes(path, max_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto mesh = read_stl(std::span<const std::uint8_t>(*bytes));
    if (!mesh) return std::unexpected(StlFileError{mesh.error()});
    return std::move(*mesh);
}

}  // namespace kestrum
