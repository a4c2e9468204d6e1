/*
 * Reads STL files from disk and separates two kinds of failure: the path could not be read, or its
 * bytes are not a model. Each file test works in a fresh temporary folder and removes it at its
 * end. The last test calls stl_start_error directly, the early check that can refuse a file from
 * its first bytes and its size.
 */
#include "geometry/mesh/mesh_file.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "shared/fixture_paths.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

TEST(ReadStlFile, ReadsAModelOrSaysWhetherTheFileOrItsBytesFailed) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kestrum-stl-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path base = pattern;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(base / "text.stl") << "solid nothing here\nendsolid\n";
    const fs::path cube = fs::path(kestrum::test::assets_dir()) / "cube.stl";

    auto mesh = read_stl_file(cube);
    ASSERT_TRUE(mesh.has_value()) << message(mesh.error());
    EXPECT_EQ(mesh->triangles.size(), 16u);

    struct Case {
        const char* name;
        fs::path path;
        std::uint64_t limit;
        bool read_failure;
        std::string message;
    };
    // The device has no end, so it must be refused for its type and not by reading it. A limit one
    // byte below the size of the cube file tests the boundary. The text file is readable, so its
    // failure is about content and is_read_failure is false.
    const Case cases[] = {
        {"folder", base, kStlFileLimitBytes, true, "is a folder"},
        {"device", "/dev/zero", kStlFileLimitBytes, true, "not a regular file"},
        {"over the limit", cube, fs::file_size(cube) - 1, true, "file too large"},
        {"no triangles", base / "text.stl", kStlFileLimitBytes, false,
         "STL must contain complete binary or ASCII triangles"},
    };
    for (const Case& c : cases) {
        const auto failed = read_stl_file(c.path, c.limit);
        ASSERT_FALSE(failed.has_value()) << c.name;
        EXPECT_EQ(failed.error().is_read_failure(), c.read_failure) << c.name;
        EXPECT_EQ(message(failed.error()), c.message) << c.name;
    }
    fs::remove_all(base);
}

TEST(ReadStlFile, TextCutMidCharacterByTheFirstLookIsStillText) {
    char pattern[] = "/tmp/kestrum-stl-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path base = pattern;
    // "é" takes bytes 4095 and 4096: the first look at the file ends between them.
    std::string text = "solid ";
    // After the 6 bytes of "solid " this pads to one byte short of kStlStartBytes, so the first
    // byte of the two-byte character becomes the last byte of the first look.
    text += std::string(kStlStartBytes - 1 - text.size(), 'a');
    text += "\xc3\xa9\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n";
    // Guards the setup: if the padding were off, the test could pass without cutting the
    // character.
    ASSERT_EQ(static_cast<unsigned char>(text[kStlStartBytes - 1]), 0xc3);
    std::ofstream(base / "cut.stl", std::ios::binary) << text;
    const auto mesh = read_stl_file(base / "cut.stl");
    ASSERT_TRUE(mesh.has_value()) << message(mesh.error());
    EXPECT_EQ(mesh->triangles.size(), 1u);
    fs::remove_all(base);
}

// A binary STL has an 80-byte header, a 4-byte little-endian count and 50 bytes per triangle, so a
// count of 2 gives 84 + 2 * 50 = 184. A start is refused when both readings fail: the size does
// not fit the count and the bytes are not UTF-8. Zero bytes are valid UTF-8, so size 185 is left
// for the full read to judge.
TEST(StlStart, BinarySizeOrText) {
    std::vector<std::uint8_t> header(84, 0);
    header[80] = 2;  // two triangles: 184 bytes
    const std::vector<std::uint8_t> not_text{0xff, 0xfe, 's'};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> start;
        std::uint64_t size;
        bool refused;
    };
    const Case cases[] = {
        {"binary of the size its count gives", header, 184, false},
        {"zeros of another size: could be text", header, 185, false},
        {"not UTF-8 and no binary size", not_text, 1000, true},
        {"not UTF-8 yet the size its count gives", [&] {
             auto h = header;
             h[0] = 0xff;
             return h;
         }(), 184, false},
    };
    for (const Case& c : cases) EXPECT_EQ(stl_start_error(c.start, c.size).has_value(), c.refused) << c.name;
}

}  // namespace
}  // namespace kestrum
