/*
 * Turns the bytes of an STL file into a TriangleMesh with bounds, and gives the texts for
 * MeshError. read_stl chooses the format by length: a file exactly as long as its stored triangle
 * count requires goes to read_binary, other input to read_ascii. Both readers hand a plain
 * triangle list to finish_mesh, which rejects non-finite coordinates and computes the bounds. On
 * the ASCII path Tokens cuts the text at white space, parse_f32 turns a token into a float, and
 * read_ascii groups the vertices in threes.
 */
#include "geometry/mesh/mesh.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "core/counting_allocator.hpp"
#include "core/utf8.hpp"

namespace kestrum {

std::string_view message(MeshError error) {
    switch (error) {
        case MeshError::InvalidStl:
            return "STL must contain complete binary or ASCII triangles";
        case MeshError::NonFiniteCoordinate:
            return "STL coordinates must be finite after f32 conversion";
        case MeshError::AllocationFailed:
            return "could not allocate STL triangle storage";
        case MeshError::InvalidAxis:
            return "axis must be +x, -x, +y, -y, +z or -z";
        case MeshError::ParallelAxes:
            return "up and front must use different axes";
        case MeshError::InvalidUnit:
            return "model unit must be positive, finite and yield finite metric extents";
    }
    return "unknown mesh error";
}

std::string_view debug_name(MeshError error) {
    switch (error) {
        case MeshError::InvalidStl: return "InvalidStl";
        case MeshError::NonFiniteCoordinate: return "NonFiniteCoordinate";
        case MeshError::AllocationFailed: return "AllocationFailed";
        case MeshError::InvalidAxis: return "InvalidAxis";
        case MeshError::ParallelAxes: return "ParallelAxes";
        case MeshError::InvalidUnit: return "InvalidUnit";
    }
    return "Unknown";
}

void include_in_bounds(TriangleMesh& mesh, const Triangle& triangle) {
    for (const Vertex& v : triangle.v) {
        for (int a = 0; a < 3; ++a) {
            // Comparisons with NaN are false, so NaN leaves the bounds alone.
            if (v[a] < mesh.min[a]) mesh.min[a] = v[a];
            // A separate test, not an else: the bounds start inverted, at plus and minus infinity,
            // so the first vertex must lower min and raise max with the same coordinate.
            if (v[a] > mesh.max[a]) mesh.max[a] = v[a];
        }
    }
}

bool is_finite_triangle(const Triangle& triangle) {
    for (const Vertex& v : triangle.v) {
        for (float f : v) {
            if (!std::isfinite(f)) return false;
        }
    }
    return true;
}

// Unlike finish_mesh, this does not check the coordinates, so an infinite one enters the bounds.
// An empty list leaves the bounds inverted, with min above max.
TriangleMesh make_triangle_mesh(std::vector<Triangle> triangles) {
    TriangleMesh mesh;
    mesh.triangles = std::move(triangles);
    for (const Triangle& t : mesh.triangles) include_in_bounds(mesh, t);
    return mesh;
}

namespace {

constexpr std::size_t binary_header_size = 84;
// 12 skipped bytes, nine 4-byte coordinates and 2 more skipped bytes: 12 + 36 + 2 = 50.
constexpr std::size_t binary_record_size = 50;
constexpr std::size_t record_vertex_offset = 12;
constexpr std::size_t smallest_stl = 15;

std::uint32_t read_u32_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

Triangle read_binary_triangle(const std::uint8_t* record) {
    Triangle t;
    // Records are 50 bytes apart, so their floats may not be aligned for a direct read; memcpy
    // does not mind. This relies on Triangle holding just its nine floats, in file order.
    std::memcpy(&t, record + record_vertex_offset, sizeof t);
    if constexpr (std::endian::native == std::endian::big) {
        for (Vertex& v : t.v) {
            for (float& f : v) f = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(f)));
        }
    }
    return t;
}

// The caller must have matched count against the file length; nothing here checks that a record
// lies inside bytes.
std::expected<std::vector<Triangle>, MeshError> read_binary(std::span<const std::uint8_t> bytes,
                                                            std::size_t count) {
    if (count == 0) return std::unexpected(MeshError::InvalidStl);
    std::vector<Triangle> triangles;
    if (!try_reserve(triangles, count)) return std::unexpected(MeshError::AllocationFailed);
    const std::uint8_t* record = bytes.data() + binary_header_size;
    for (std::size_t i = 0; i < count; ++i, record += binary_record_size) {
        triangles.push_back(read_binary_triangle(record));
    }
    return triangles;
}

char ascii_lower(std::uint8_t c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
}

bool contains_facet(std::string_view text) {
    constexpr std::string_view word = "facet";
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < word.size() && ascii_lower(static_cast<std::uint8_t>(text[i + k])) == word[k]) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// Byte length of the Unicode White_Space character at text[i], or 0.
std::size_t white_space_length(std::string_view text, std::size_t i) {
    // Reads past the end give 0, which matches none of the patterns, so a sequence cut off by the
    // end of the text does not count as white space.
    const auto byte = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<std::uint8_t>(text[i + k]) : std::uint8_t{0};
    };
    const std::uint8_t b0 = byte(0);
    if ((b0 >= 0x09 && b0 <= 0x0d) || b0 == 0x20) return 1;
    if (b0 == 0xc2) return (byte(1) == 0x85 || byte(1) == 0xa0) ? 2 : 0;
    if (b0 == 0xe1) return (byte(1) == 0x9a && byte(2) == 0x80) ? 3 : 0;
    if (b0 == 0xe3) return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;
    if (b0 == 0xe2) {
        const std::uint8_t b1 = byte(1);
        const std::uint8_t b2 = byte(2);
        if (b1 == 0x80) {
            const bool spaces = b2 >= 0x80 && b2 <= 0x8a;
            const bool separators = b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf;
            return (spaces || separators) ? 3 : 0;
        }
        if (b1 == 0x81) return b2 == 0x9f ? 3 : 0;
    }
    return 0;
}

// Splits text at white space, one token at a time.
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {}

    // The token is a view into the text and lives only as long as the text does. The scan moves
    // byte by byte even through multi-byte characters: in valid UTF-8 a continuation byte (0x80 to
    // 0xbf) never equals a lead byte tested in white_space_length, so no match can start inside a
    // character.
    std::optional<std::string_view> next() {
        skip_white_space();
        if (pos_ >= text_.size()) return std::nullopt;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && white_space_length(text_, pos_) == 0) ++pos_;
        return text_.substr(start, pos_ - start);
    }

private:
    void skip_white_space() {
        while (pos_ < text_.size()) {
            const std::size_t length = white_space_length(text_, pos_);
            if (length == 0) return;
            pos_ += length;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(static_cast<std::uint8_t>(text[i])) != lower_word[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the decimal grammar: digits with an optional point (at least one digit),
// then an optional exponent of 'e' or 'E', an optional sign and digits. Returns the
// approximate decimal magnitude (position of the leading nonzero digit plus the
// exponent) through `magnitude`, which tells overflow from underflow.
bool is_decimal(std::string_view text, long long& magnitude) {
    std::size_t i = 0;
    long long position = 0;  // digits seen so far, over both parts
    long long leading = -1;  // position of the first nonzero digit
    const auto scan_digits = [&] {
        const std::size_t start = i;
        for (; i < text.size() && is_digit(text[i]); ++i, ++position) {
            if (text[i] != '0' && leading < 0) leading = position;
        }
        return i - start;
    };
    const std::size_t integer_digits = scan_digits();
    const long long point = static_cast<long long>(integer_digits);
    std::size_t fraction_digits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        fraction_digits = scan_digits();
    }
    if (integer_digits + fraction_digits == 0) return false;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        if (i == text.size()) return false;
        while (i < text.size() && is_digit(text[i])) {
            // Further exponent digits are read but no longer added, which keeps the value below
            // 10^10 and far from overflow.
            if (exponent < 1000000000LL) exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (negative) exponent = -exponent;
    }
    if (i != text.size()) return false;
    // For 123e5 the point is 3 and the leading digit 0, giving 5 + 3 = 8; for 0.001 the point is 1
    // and the leading digit 3, giving -2. A number made only of zeros has no leading digit and
    // gets 0.
    magnitude = leading >= 0 ? exponent + (point - leading) : 0;
    return true;
}

// Parses a decimal 32-bit float, correctly rounded; the words inf, infinity and
// nan in any case are accepted (the caller rejects non-finite values later).
std::optional<float> parse_f32(std::string_view token) {
    // from_chars takes no leading plus, so the sign is cut off here and applied at the end, which
    // also lets -0 come out as negative zero.
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        token.remove_prefix(1);
    }
    const float sign = negative ? -1.0f : 1.0f;
    if (equals_ignoring_ascii_case(token, "inf") || equals_ignoring_ascii_case(token, "infinity")) {
        return sign * std::numeric_limits<float>::infinity();
    }
    if (equals_ignoring_ascii_case(token, "nan")) return std::numeric_limits<float>::quiet_NaN();
    long long magnitude = 0;
    // from_chars alone would accept a second sign, as in "+-1", and would stop quietly at the
    // first character it cannot use. The grammar check rejects such tokens first and supplies the
    // magnitude needed below.
    if (!is_decimal(token, magnitude)) return std::nullopt;
    float value = 0.0f;
    const auto [end, status] = std::from_chars(token.data(), token.data() + token.size(), value,
                                               std::chars_format::general);
    // from_chars leaves value untouched on a range error and does not say which end was passed.
    // 1e39 has magnitude 40 and becomes infinity, which finish_mesh later rejects; 1e-50 has
    // magnitude -49 and becomes zero, which is kept.
    if (status == std::errc::result_out_of_range) {
        // Beyond the float range the correctly rounded value is infinity or zero.
        value = magnitude > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (status != std::errc{} || end != token.data() + token.size()) {
        return std::nullopt;
    }
    return sign * value;
}

// The word, in any letter case.
bool is_keyword(std::string_view token, std::string_view word) {
    return token.size() == word.size() && std::equal(token.begin(), token.end(), word.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

std::expected<std::vector<Triangle>, MeshError> read_ascii(std::span<const std::uint8_t> bytes) {
    // Tokens relies on valid UTF-8, so this test has to come before any splitting.
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        return std::unexpected(MeshError::InvalidStl);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!contains_facet(text)) return std::unexpected(MeshError::InvalidStl);

    std::vector<Triangle> triangles;
    Triangle pending;
    // Counts the corners of the triangle being filled and wraps at three, while facet_vertices
    // keeps counting, so that a fourth vertex shows up at endfacet.
    int pending_vertices = 0;
    int facet_vertices = 0;  // of the facet being read
    Tokens tokens(text);
    while (const auto token = tokens.next()) {
        // A facet of two or four vertices would join vertices of neighbouring facets.
        if (is_keyword(*token, "facet")) facet_vertices = 0;
        if (is_keyword(*token, "endfacet") && std::exchange(facet_vertices, 0) != 3)
            return std::unexpected(MeshError::InvalidStl);
        // Other words are passed over, so a facet's normal and its numbers are neither checked nor
        // stored.
        if (*token != "vertex") continue;
        ++facet_vertices;
        Vertex& vertex = pending.v[pending_vertices];
        for (float& coordinate : vertex) {
            const auto number = tokens.next();
            if (!number) return std::unexpected(MeshError::InvalidStl);
            const auto value = parse_f32(*number);
            if (!value) return std::unexpected(MeshError::InvalidStl);
            coordinate = *value;
        }
        if (++pending_vertices < 3) continue;
        pending_vertices = 0;
        // Growing by hand lets a failed allocation come back as an error; push_back then finds
        // room. Doubling keeps the number of reallocations small.
        if (triangles.size() == triangles.capacity() &&
            !try_reserve(triangles, std::max<std::size_t>(8, triangles.size() * 2))) {
            return std::unexpected(MeshError::AllocationFailed);
        }
        triangles.push_back(pending);
    }
    if (pending_vertices != 0 || triangles.empty()) return std::unexpected(MeshError::InvalidStl);
    return triangles;
}

std::expected<TriangleMesh, MeshError> finish_mesh(std::vector<Triangle> triangles) {
    TriangleMesh mesh;
    for (const Triangle& t : triangles) {
        if (!is_finite_triangle(t)) return std::unexpected(MeshError::NonFiniteCoordinate);
        include_in_bounds(mesh, t);
    }
    mesh.triangles = std::move(triangles);
    return mesh;
}

}  // namespace

std::expected<TriangleMesh, MeshError> read_stl(std::span<const std::uint8_t> bytes) {
    const std::size_t length = bytes.size();
    if (length < smallest_stl) return std::unexpected(MeshError::InvalidStl);
    if (length >= binary_header_size) {
        const std::size_t count = read_u32_le(bytes.data() + 80);
        // The exact length decides, whatever text the first 80 bytes hold. With a count of 2 the
        // file must have 84 + 50 * 2 = 184 bytes; at any other length the bytes are tried as
        // ASCII.
        if (length == binary_header_size + binary_record_size * count) {
            // A matching length is final: an error here, such as a count of 0 in a file of 84
            // bytes, is returned without trying the ASCII reader.
            auto triangles = read_binary(bytes, count);
            if (!triangles) return std::unexpected(triangles.error());
            return finish_mesh(std::move(*triangles));
        }
    }
    auto triangles = read_ascii(bytes);
    if (!triangles) return std::unexpected(triangles.error());
    return finish_mesh(std::move(*triangles));
}

std::expected<TriangleMesh, MeshError> read_stl(std::string_view bytes) {
    return read_stl(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kestrum
