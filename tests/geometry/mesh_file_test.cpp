#include "geometry/mesh/mesh_file.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

namespace fs = std::filesystem;

TEST(ReadStlFile, ReadsAModelOrSaysWhetherTheFileOrItsBytesFailed) {
    char pattern[] = "/tmp/kestrum-stl-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path base = pattern;
    std::ofstream(base / "text.stl") << "solid nothing here\nendsolid\n";
    const fs::path cube = fs::path(KESTRUM_ASSETS) / "cube.stl";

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

}  // namespace
}  // namespace kestrum
