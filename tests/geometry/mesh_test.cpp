/*
 * Feeds read_stl with STL bytes built in memory and checks the triangles, the bounds or the exact
 * MeshError. The tests follow the reader's decisions: binary if the size fits the count, otherwise
 * text, which must be valid UTF-8 with well-formed numbers and three vertices per facet.
 * Precedence between errors is tested too, as is running out of memory, which needs a child
 * process. The last test builds meshes without the reader to check how bounds treat NaN and an
 * empty list.
 */
#include "geometry/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "support/stl_bytes.hpp"

namespace kestrum {
namespace {

using test::binary_stl;

// All nine coordinates differ and are exact in float, so a swapped or rounded value shows up in a
// plain comparison.
const Triangle sample_triangle{{{{1.5f, -2.0f, 3.0f}, {4.0f, 5.25f, -6.0f}, {7.0f, 8.0f, 9.5f}}}};

// Vertex i is (i, 2i, -i), so a test can compute any expected corner. Callers vary the keyword and
// the separator to probe the tokenizer.
std::string ascii_stl(int vertex_lines, std::string_view vertex_word = "vertex",
                      std::string_view separator = " ") {
    std::string text = "solid demo\n facet normal 0 0 1\n  outer loop\n";
    for (int i = 0; i < vertex_lines; ++i) {
        text += fmt::format("   {}{}{}{}{}{}{}\n", vertex_word, separator, i, separator, i * 2,
                            separator, -i);
        // Closes a facet after every third vertex and opens the next one at once. The text
        // therefore ends with an opened facet that has no vertices, or with the leftovers when the
        // count is not a multiple of three.
        if (i % 3 == 2) text += "  endloop\n endfacet\n facet normal 0 0 1\n  outer loop\n";
    }
    return text + "endsolid demo\n";
}

TEST(MeshError, DisplayTextsAndNames) {
    const std::pair<MeshError, std::string_view> cases[] = {
        {MeshError::InvalidStl, "STL must contain complete binary or ASCII triangles"},
        {MeshError::NonFiniteCoordinate, "STL coordinates must be finite after f32 conversion"},
        {MeshError::AllocationFailed, "could not allocate STL triangle storage"},
        {MeshError::InvalidAxis, "axis must be +x, -x, +y, -y, +z or -z"},
        {MeshError::ParallelAxes, "up and front must use different axes"},
        {MeshError::InvalidUnit,
         "model unit must be positive, finite and yield finite metric extents"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(message(error), text);
        EXPECT_EQ(fmt::format("{}", error), text);
    }
    EXPECT_EQ(debug_name(MeshError::ParallelAxes), "ParallelAxes");
    EXPECT_EQ(sizeof(MeshError), 1u);
}

// The 14 bytes contain both keywords a text model needs and are still refused. A binary file with
// count 0 is well formed but holds no triangle, which is an error and not an empty mesh.
TEST(ReadStl, TooShortOrEmptyBinaryIsInvalid) {
    const std::string fourteen = "facet vertex 1";  // 14 bytes, however promising
    ASSERT_EQ(fourteen.size(), 14u);
    EXPECT_EQ(read_stl(fourteen).error(), MeshError::InvalidStl);
    EXPECT_EQ(read_stl(binary_stl({})).error(), MeshError::InvalidStl);
    EXPECT_EQ(read_stl(std::string_view()).error(), MeshError::InvalidStl);
}

TEST(ReadStl, BinaryKeepsVerticesInFileOrderWithBounds) {
    // Chosen so that both triangles contribute to the bounds: the smallest y, -2, comes from the
    // first and the smallest z, -20, from the second.
    const Triangle second{{{{-1.0f, 0.0f, 0.0f}, {0.0f, 10.0f, 0.0f}, {0.0f, 0.0f, -20.0f}}}};
    const auto mesh = read_stl(binary_stl({sample_triangle, second}));
    ASSERT_TRUE(mesh.has_value());
    ASSERT_EQ(mesh->triangles.size(), 2u);
    EXPECT_EQ(mesh->triangles[0], sample_triangle);
    EXPECT_EQ(mesh->triangles[1], second);
    EXPECT_EQ(mesh->min, (std::array<float, 3>{-1.0f, -2.0f, -20.0f}));
    EXPECT_EQ(mesh->max, (std::array<float, 3>{7.0f, 10.0f, 9.5f}));
}

// The header reads like the start of a text file, yet the size 84 + 50 = 134 fits the count of 1,
// and the size decides.
TEST(ReadStl, BinaryWithSolidHeaderIsReadAsBinary) {
    const auto bytes = binary_stl({sample_triangle}, "solid facet vertex 1 2 3");
    const auto mesh = read_stl(bytes);
    ASSERT_TRUE(mesh.has_value());
    EXPECT_EQ(mesh->triangles.at(0), sample_triangle);
}

// 135 bytes no longer fit a count of 1, so the data falls through to the text reader, which finds
// no model in it.
TEST(ReadStl, BinaryWithOneExtraByteIsTriedAsText) {
    auto bytes = binary_stl({sample_triangle});
    bytes.push_back(0);
    EXPECT_EQ(read_stl(bytes).error(), MeshError::InvalidStl);
}

TEST(ReadStl, TextThatHappensToFitTheBinarySizeIsReadAsBinary) {
    // 134 bytes of text whose bytes 80..83 read as count 1: binary wins.
    std::string text(134, ' ');
    text.replace(0, 5, "facet");
    text[80] = 1;
    text[81] = text[82] = text[83] = 0;
    const auto mesh = read_stl(text);
    ASSERT_TRUE(mesh.has_value());
    EXPECT_EQ(mesh->triangles.size(), 1u);
}

// Seven vertices leave one over after two triangles, and zero vertices give none, so both are
// refused. With six, the last corner is i = 5, or (5, 10, -5).
TEST(ReadStl, AsciiVertexCounts) {
    EXPECT_EQ(read_stl(ascii_stl(7)).error(), MeshError::InvalidStl);
    EXPECT_EQ(read_stl(ascii_stl(0)).error(), MeshError::InvalidStl);
    const auto mesh = read_stl(ascii_stl(6));
    ASSERT_TRUE(mesh.has_value());
    ASSERT_EQ(mesh->triangles.size(), 2u);
    EXPECT_EQ(mesh->triangles[1].v[2], (Vertex{5.0f, 10.0f, -5.0f}));
    EXPECT_EQ(mesh->min, (std::array<float, 3>{0.0f, 0.0f, -5.0f}));
    EXPECT_EQ(mesh->max, (std::array<float, 3>{5.0f, 10.0f, 0.0f}));
}

TEST(ReadStl, AsciiFacetsOfOtherThanThreeVerticesAreRefused) {
    // Read as triangles, a facet's fourth vertex would start a triangle that takes the next
    // facet's first two.
    const auto facet = [](int vertices, std::string_view end) {
        std::string text = "facet normal 0 0 1\n outer loop\n";
        for (int i = 0; i < vertices; ++i) text += fmt::format("  vertex {} {} 0\n", i, i % 2);
        return text + " endloop\n " + std::string(end) + "\n";
    };
    // In every case the total is a multiple of three (6 or 9), so counting vertices over the whole
    // file would not notice. The count has to be checked at each facet end, whatever the case of
    // that word.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"four, then two", "solid x\n" + facet(4, "endfacet") + facet(2, "endfacet") + "endsolid x\n"},
        {"two, then four", "solid x\n" + facet(2, "endfacet") + facet(4, "endfacet") + "endsolid x\n"},
        {"three, then six", "solid x\n" + facet(3, "endfacet") + facet(6, "endfacet") + "endsolid x\n"},
        {"four, upper-case end", "SOLID X\n" + facet(4, "ENDFACET") + facet(2, "ENDFACET") + "ENDSOLID X\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_stl(c.text).error(), MeshError::InvalidStl) << c.name;
    const std::string two = "solid x\n" + facet(3, "endfacet") + facet(3, "EndFacet") + "endsolid x\n";
    EXPECT_EQ(read_stl(two).value().triangles.size(), 2u);
}

// The facet keyword is accepted in upper case, but "Vertex" is not taken for "vertex". Three
// complete vertices without any facet word are refused as well. The first text also shows that a
// missing facet end and solid end are tolerated.
TEST(ReadStl, AsciiKeywordCase) {
    const std::string upper_facet = "SOLID X\nFACET NORMAL 0 0 0\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n";
    EXPECT_EQ(read_stl(upper_facet).value().triangles.size(), 1u);
    EXPECT_EQ(read_stl(ascii_stl(3, "Vertex")).error(), MeshError::InvalidStl);
    const std::string no_facet = "solid x\n vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nend\n";
    EXPECT_EQ(read_stl(no_facet).error(), MeshError::InvalidStl);
}

TEST(ReadStl, AsciiSeparators) {
    // Besides tab and CRLF these are Unicode spaces in UTF-8: no-break space, ideographic space
    // and narrow no-break space. Splitting at ASCII blanks alone would join the keyword and its
    // numbers into one token.
    for (std::string_view separator : {"\t", "\r\n", "\xc2\xa0", "\xe3\x80\x80", " \xe2\x80\xaf "}) {
        const auto mesh = read_stl(ascii_stl(3, "vertex", separator));
        ASSERT_TRUE(mesh.has_value()) << separator;
        EXPECT_EQ(mesh->triangles[0].v[2], (Vertex{2.0f, 4.0f, -2.0f}));
    }
}

TEST(ReadStl, AsciiNumberForms) {
    struct Case {
        std::string_view text;
        float value;
    };
    // 1e-40 is below the normal float range and must survive as a subnormal, while 1e-60 is too
    // small even for that and becomes 0 without an error. 3.4028235e38 is the largest finite
    // float.
    const Case cases[] = {{"1.", 1.0f},     {".5", 0.5f},          {"+2e1", 20.0f},
                          {"-3E-1", -0.3f}, {"1e-40", 1e-40f},     {"1e-60", 0.0f},
                          {"0.1", 0.1f},    {"3.4028235e38", 3.4028235e38f}};
    for (const Case& c : cases) {
        const std::string text = fmt::format("facet vertex {} 0 0 vertex 0 0 0 vertex 0 0 0", c.text);
        const auto mesh = read_stl(text);
        ASSERT_TRUE(mesh.has_value()) << c.text;
        EXPECT_EQ(mesh->triangles[0].v[0][0], c.value) << c.text;
    }
    // Some of these would pass a looser parser: the C library's strtof reads hexadecimal and
    // nan(1), and stops quietly at the comma in 1,5. Here the whole token has to be a decimal
    // number.
    for (std::string_view bad : {".", "e5", "1e", "0x10", "1,5", "--1", "1e+", "nan(1)"}) {
        const std::string text = fmt::format("facet vertex {} 0 0 vertex 0 0 0 vertex 0 0 0", bad);
        EXPECT_EQ(read_stl(text).error(), MeshError::InvalidStl) << bad;
    }
}

TEST(ReadStl, NegativeZeroKeepsItsSign) {
    const auto mesh = read_stl(std::string("facet vertex -0.0 0 0 vertex 1 0 0 vertex 0 1 0"));
    ASSERT_TRUE(mesh.has_value());
    // -0.0 compares equal to 0.0, so the sign bit has to be looked at directly.
    EXPECT_TRUE(std::signbit(mesh->triangles[0].v[0][0]));
}

TEST(ReadStl, MissingNumbersAfterLastVertex) {
    const std::string text = "facet vertex 0 0 0 vertex 1 0 0 vertex 0 1";
    EXPECT_EQ(read_stl(text).error(), MeshError::InvalidStl);
}

TEST(ReadStl, NonFiniteCoordinates) {
    // 1e39 is a valid number that overflows a float, so it counts as non-finite and not as bad
    // syntax. Spelled-out NaN and infinity are treated the same way.
    for (std::string_view x : {"1e39", "nan", "NaN", "-inf", "Infinity", "-1e39"}) {
        std::string text = ascii_stl(6);
        // Vertex 4 belongs to the second triangle, so the check must go past the first one.
        const auto at = text.find("vertex 4");
        text.replace(at, 8, fmt::format("vertex {}", x));
        EXPECT_EQ(read_stl(text).error(), MeshError::NonFiniteCoordinate) << x;
    }
    Triangle bad = sample_triangle;
    bad.v[1][2] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(read_stl(binary_stl({sample_triangle, bad})).error(),
              MeshError::NonFiniteCoordinate);
}

// The NaN comes first in the text, but the malformed x in the fourth vertex wins. The reader
// therefore cannot return at the first non-finite value; it has to get through the remaining
// tokens first.
TEST(ReadStl, TokenErrorBeatsEarlierNonFiniteValue) {
    const std::string text = "facet vertex nan 0 0 vertex 1 0 0 vertex 0 1 0 vertex 1 x 0";
    EXPECT_EQ(read_stl(text).error(), MeshError::InvalidStl);
}

TEST(ReadStl, InvalidUtf8TextIsRejected) {
    // In order: a byte that UTF-8 does not use, an overlong form, a surrogate, a code point above
    // U+10FFFF and a sequence cut short. They follow the end of the model, so text behind the last
    // facet is validated too.
    for (std::string_view bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
        std::string text = ascii_stl(3);
        text += bad;
        EXPECT_EQ(read_stl(text).error(), MeshError::InvalidStl);
    }
    std::string accented = ascii_stl(3);
    accented += "caf\xc3\xa9 \xf0\x9f\x9a\x97";
    EXPECT_TRUE(read_stl(accented).has_value());
}

// Size of this process's address space in bytes.
std::size_t address_space_bytes() {
    // The first field of statm is the total virtual size in pages, counted here as 4096 bytes
    // each.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * 4096;
}

// The order matters: the input is built first, then the current size is measured, and the cap
// leaves 16 MiB above it. A million triangles of nine 4-byte floats need 36 MB, so reserving the
// list fails while small allocations still succeed.
[[noreturn]] void read_stl_with_capped_address_space() {
    const auto bytes = binary_stl(std::vector<Triangle>(1'000'000, sample_triangle));
    const rlim_t limit = address_space_bytes() + (16u << 20);
    const rlimit cap{limit, limit};
    setrlimit(RLIMIT_AS, &cap);
    const auto mesh = read_stl(bytes);
    // The parent process sees just the exit code, so the outcome is packed into it: 0 for the
    // expected error, 1 for anything else.
    std::exit(!mesh && mesh.error() == MeshError::AllocationFailed ? 0 : 1);
}

TEST(ReadStlDeathTest, TriangleStorageThatCannotBeReservedIsAnError) {
    // In a child process: build a 2,000,000-triangle file, then cap the address space
    // so that the 36 MB triangle list cannot be reserved.
    EXPECT_EXIT(read_stl_with_capped_address_space(), ::testing::ExitedWithCode(0), "");
}

// make_triangle_mesh accepts a NaN that read_stl would refuse. The x values NaN, 4 and 7 give
// bounds 4 to 7. An empty mesh has a minimum of +infinity and a maximum of -infinity, so the first
// point added replaces both.
TEST(TriangleMesh, BoundsIgnoreNaN) {
    Triangle t = sample_triangle;
    t.v[0][0] = std::numeric_limits<float>::quiet_NaN();
    const auto mesh = make_triangle_mesh({t});
    EXPECT_EQ(mesh.min[0], 4.0f);
    EXPECT_EQ(mesh.max[0], 7.0f);
    const TriangleMesh empty;
    EXPECT_TRUE(std::isinf(empty.min[0]) && empty.min[0] > 0);
    EXPECT_TRUE(std::isinf(empty.max[0]) && empty.max[0] < 0);
}

}  // namespace
}  // namespace kestrum
