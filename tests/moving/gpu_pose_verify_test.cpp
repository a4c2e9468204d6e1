// The CPU check of a GPU pose: the comparison of cell classes, link bytes, wall normals and
// bulk bits on small hand-made grids, the lean mask header, and the check's own failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "geometry/mesh/pose_verify_mesh.hpp"
#include "geometry/voxel/voxel.hpp"
#include "geometry/wall/surface_links.hpp"
#include "geometry/wall/wall_normals.hpp"
#include "gpu/readback.hpp"
#include "moving/gpu_pose.hpp"
#include "support/gpu_test_device.hpp"
#include "support/stl_bytes.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// A 6 x 6 x 6 grid whose inner window box is cells 1 to 4 on every axis.
constexpr std::uint32_t kN = 6;

// Index with x fastest, then y, then z; one step in y is 6 entries and one in z is 36.
std::size_t at(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x + kN * (y + kN * std::size_t(z)); }

GpuVoxelWindow small_window() {
    GpuVoxelWindow w;
    w.grid = {kN, kN, kN};
    w.lo = {0, 0, 0};
    w.dims = {kN, kN, kN};
    w.win_lo = {1, 1, 1};
    w.win_hi = {5, 5, 5};
    return w;
}

// Packs the components as signed bytes from the low end, with the extra value in the top byte. The
// casts through 8 bits stop a negative component from spreading into its neighbours: (10, -5, 100)
// with top 1 becomes 0164fb0a.
std::uint32_t normal_word(int x, int y, int z, std::uint32_t top) {
    return std::uint32_t(std::uint8_t(std::int8_t(x))) | std::uint32_t(std::uint8_t(std::int8_t(y))) << 8 |
           std::uint32_t(std::uint8_t(std::int8_t(z))) << 16 | top << 24;
}

// Replaces one byte of a record of 7 words, 28 bytes, one per q, low byte first. Record 5 with q =
// 3 is the top byte of word 35. The old byte is cleared first, as OR alone could not lower a
// value.
void set_link_byte(std::vector<std::uint32_t>& words, std::size_t record, std::uint32_t q, std::uint32_t value) {
    std::uint32_t& w = words[7 * record + q / 4];
    w = (w & ~(0xFFu << (8 * (q % 4)))) | (value << (8 * (q % 4)));
}

// Both sides agree: walls at (1, 1, 1) and (2, 1, 1) and a solid at (3, 1, 1). The GPU numbers
// its records from 5 on (record g = value - 2), the CPU from 0; every link byte is 100.
struct Sides {
    // In a mask, 0 is fluid, 1 is solid and a value from 2 on is a wall whose record number is
    // value - 2. The two sides may number their records differently, so walls are matched by cell
    // and not by record.
    std::vector<std::uint32_t> cpu_mask, cpu_links, cpu_normals;
    std::vector<std::uint32_t> gpu_mask, gpu_links, gpu_normals;
    bool lean = false;
    std::uint32_t bulk_offset = 0;

    Sides() {
        cpu_mask.assign(kN * kN * kN, 0);
        cpu_mask[at(1, 1, 1)] = 2;
        cpu_mask[at(2, 1, 1)] = 3;
        cpu_mask[at(3, 1, 1)] = 1;
        gpu_mask = cpu_mask;
        gpu_mask[at(1, 1, 1)] = 7;
        gpu_mask[at(2, 1, 1)] = 8;
        cpu_links.assign(2 * 7, 0x64646464u);
        // Seven records, because the GPU walls use 5 and 6; no wall refers to records 0 to 4, so
        // what they hold does not matter.
        gpu_links.assign(7 * 7, 0x64646464u);
        cpu_normals = {normal_word(10, -5, 100, 1), normal_word(0, 0, 127, 0)};
        gpu_normals.assign(7, 0);
        gpu_normals[5] = cpu_normals[0];
        gpu_normals[6] = cpu_normals[1];
    }

    std::string report() const {
        PoseComparisonInputs in;
        in.cpu_mask = cpu_mask;
        in.cpu_links = cpu_links;
        in.cpu_normals = cpu_normals;
        in.gpu_mask = gpu_mask;
        in.gpu_links = gpu_links;
        in.gpu_normals = gpu_normals;
        in.lean = lean;
        in.bulk_offset = bulk_offset;
        return compare_pose_window(small_window(), in);
    }
};

// Builds the exact text of a report. The space before the details stays even when there are none,
// so a report of full agreement ends in a space.
std::string line(int classes, int outside, const std::string& first, int walls, int links, int normals, int bulk,
                 const std::string& details) {
    return "verify: window class differences " + std::to_string(classes) + ", outside the window " +
           std::to_string(outside) + " (first " + first + "), walls " + std::to_string(walls) +
           ", links off by >1: " + std::to_string(links) + ", normals differ " + std::to_string(normals) +
           ", bulk bits wrong " + std::to_string(bulk) + " " + details;
}

TEST(GpuPoseCheck, ComparisonOfTwoSides) {
    struct Case {
        const char* name;
        void (*edit)(Sides&);
        std::string expected;
    };
    // Link bytes may differ by 1 and normal components by 3: 13, -2 and 97 against 10, -5 and 100
    // still agree. The same components under another top byte count as a difference. Byte 0 of a
    // record is ignored. Cells outside the inner box add to their own count and to the first
    // position, but get no detail line.
    const Case cases[] = {
        {"agree", [](Sides&) {}, line(0, 0, "None", 2, 0, 0, 0, "")},
        {"link byte off by 1", [](Sides& s) { set_link_byte(s.gpu_links, 5, 3, 101); },
         line(0, 0, "None", 2, 0, 0, 0, "")},
        {"link byte off by 2", [](Sides& s) { set_link_byte(s.gpu_links, 5, 3, 98); },
         line(0, 0, "None", 2, 1, 0, 0, "link (1, 1, 1) q 3 cpu 100 gpu 98")},
        {"byte 0 is not compared", [](Sides& s) { set_link_byte(s.gpu_links, 5, 0, 0); },
         line(0, 0, "None", 2, 0, 0, 0, "")},
        {"normals within 3 under one top byte", [](Sides& s) { s.gpu_normals[5] = normal_word(13, -2, 97, 1); },
         line(0, 0, "None", 2, 0, 0, 0, "")},
        {"normals under different top bytes", [](Sides& s) { s.gpu_normals[5] = normal_word(13, -2, 97, 2); },
         line(0, 0, "None", 2, 0, 1, 0, "normal (1, 1, 1) cpu 0164fb0a gpu 0261fe0d")},
        {"normal component off by 4", [](Sides& s) { s.gpu_normals[5] = normal_word(14, -5, 100, 1); },
         line(0, 0, "None", 2, 0, 1, 0, "normal (1, 1, 1) cpu 0164fb0a gpu 0164fb0e")},
        {"a class difference in the window", [](Sides& s) { s.gpu_mask[at(3, 1, 1)] = 0; },
         line(1, 0, "Some((3, 1, 1))", 2, 0, 0, 0, "(3, 1, 1) cpu 1 gpu 0")},
        {"a difference outside the window", [](Sides& s) { s.gpu_mask[at(5, 2, 0)] = 1; },
         line(0, 1, "Some((5, 2, 0))", 2, 0, 0, 0, "")},
    };
    for (const Case& c : cases) {
        // A fresh pair of sides per case, so that no edit carries over into the next.
        Sides s;
        c.edit(s);
        EXPECT_EQ(s.report(), c.expected) << c.name;
    }
}

TEST(GpuPoseCheck, SixClassLinesThenNormalLinesUpToEight) {
    Sides s;
    // Ten fluid cells of the window's first row of z = 1 turned solid on the GPU...
    for (std::uint32_t k = 0; k < 10; ++k) s.gpu_mask[at(1 + k % 4, 2 + k / 4, 1)] = 1;
    // ...and three later walls whose normals differ.
    for (std::uint32_t k = 0; k < 3; ++k) {
        // Values 4 to 6 name records 2 to 4 on both sides. The GPU had these records spare, while
        // the CPU lists have to grow from two records to five below.
        s.cpu_mask[at(1 + k, 4, 4)] = 4 + k;
        s.gpu_mask[at(1 + k, 4, 4)] = 4 + k;
    }
    s.cpu_links.resize(7 * 5, 0x64646464u);
    s.cpu_normals.resize(5, normal_word(0, 100, 0, 0));
    s.gpu_normals[2] = s.gpu_normals[3] = s.gpu_normals[4] = normal_word(100, 0, 0, 0);
    const std::string report = s.report();
    EXPECT_NE(report.find("verify: window class differences 10, outside the window 0 (first Some((1, 2, 1))), walls 5, "
                          "links off by >1: 0, normals differ 3, bulk bits wrong 0 "),
              std::string::npos)
        << report;
    // Skips the 18 characters of the label, its digit and the space after it, leaving the details,
    // which are joined by " | ".
    const std::string details = report.substr(report.find("bulk bits wrong 0 ") + 18);
    std::vector<std::string> lines;
    for (std::size_t from = 0;;) {
        const std::size_t bar = details.find(" | ", from);
        lines.push_back(details.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
        if (bar == std::string::npos) break;
        from = bar + 3;
    }
    // The details stop at eight lines, six of them at most for classes, so two of the three
    // differing normals are listed while the count in the head still says 3.
    ASSERT_EQ(lines.size(), 8u) << details;
    EXPECT_EQ(lines[0], "(1, 2, 1) cpu 0 gpu 1");
    // The sixth cell turned solid is k = 5, at x = 1 + 5 % 4 = 2 and y = 2 + 5 / 4 = 3.
    EXPECT_EQ(lines[5], "(2, 3, 1) cpu 0 gpu 1");
    EXPECT_EQ(lines[6], "normal (1, 4, 4) cpu 00006400 gpu 00000064");
    EXPECT_EQ(lines[7], "normal (2, 4, 4) cpu 00006400 gpu 00000064");
}

// With the lean layout the bulk bits follow the records in the link buffer.
TEST(GpuPoseCheck, BulkBitsSetExactlyForGpuFluid) {
    Sides s;
    s.lean = true;
    // The offset counts words, not bytes: the bits start right after the 49 record words.
    s.bulk_offset = std::uint32_t(s.gpu_links.size());
    // One bit per cell of the whole grid, 216 bits rounded up to 7 words, numbered like the mask:
    // cell (1, 1, 1) has index 43 and so is bit 11 of word 1.
    std::vector<std::uint32_t> bits((kN * kN * kN + 31) / 32, 0);
    for (std::size_t i = 0; i < s.gpu_mask.size(); ++i)
        if (s.gpu_mask[i] == 0) bits[i / 32] |= 1u << (i % 32);
    // Works on a copy, so the bits are appended to the same unchanged records each time.
    const auto with_bits = [&](std::vector<std::uint32_t> b) {
        Sides t = s;
        t.gpu_links.insert(t.gpu_links.end(), b.begin(), b.end());
        return t.report();
    };
    EXPECT_EQ(with_bits(bits), line(0, 0, "None", 2, 0, 0, 0, ""));
    std::vector<std::uint32_t> wrong = bits;
    wrong[at(1, 1, 1) / 32] |= 1u << (at(1, 1, 1) % 32);    // set on a wall
    wrong[at(2, 2, 2) / 32] &= ~(1u << (at(2, 2, 2) % 32));  // clear on fluid
    wrong[at(0, 0, 0) / 32] &= ~(1u << (at(0, 0, 0) % 32));  // outside the window: not checked
    EXPECT_EQ(with_bits(wrong), line(0, 0, "None", 2, 0, 0, 2, ""));
    Sides no_offset = s;
    // An offset of 0 switches the bulk check off even with the lean layout, instead of reading the
    // link records as bits.
    no_offset.bulk_offset = 0;  // no bits to check
    EXPECT_EQ(no_offset.report(), line(0, 0, "None", 2, 0, 0, 0, ""));
}

TEST(GpuPoseCheck, LeanMaskHeader) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> words;
        std::vector<std::uint32_t> values;
    };
    // Word 0 is the header, word 1 the count and the values follow. Under the first header a word
    // holds two values, so a count of 3 drops the unused upper half of the last word; other
    // headers mean one value per word. A count larger than the buffer is cut to what is there, and
    // a buffer too short for the count gives no values.
    const Case cases[] = {
        {"16-bit, lower half first", {0x4D313600u, 3, 0x00050002u, 0x00000007u}, {2, 5, 7}},
        {"32-bit under another header", {0x4D313601u, 2, 0x00050002u, 9, 10}, {0x00050002u, 9}},
        {"16-bit count past the buffer", {0x4D313600u, 100, 0x00010002u}, {2, 1}},
        {"32-bit count past the buffer", {0, 100, 4}, {4}},
        {"no header", {0x4D313600u}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(unpack_lean_mask(c.words), c.values) << c.name;
}

// A GPU output that names records, normals or cells past what was read back counts those as
// differences and reads nothing outside the lists.
TEST(GpuPoseCheck, GpuIndicesPastTheReadBackCountAsDifferences) {
    Sides past_records;
    // This names record 998, far past the seven that exist. The wall still counts as a wall in the
    // class comparison, and its missing record adds one link and one normal difference, not one
    // per byte.
    past_records.gpu_mask[at(1, 1, 1)] = 1000;
    EXPECT_EQ(past_records.report(), line(0, 0, "None", 2, 1, 1, 0,
                                          "link (1, 1, 1) q 1 cpu 100 gpu none | normal (1, 1, 1) cpu 0164fb0a gpu none"));

    Sides short_mask;  // a lean count larger than the buffer leaves the mask short
    // Cuts the mask to 156 entries. Window cells past the end count as class differences, yet
    // neither they nor the missing cells outside the window set the first position.
    short_mask.gpu_mask.resize(at(0, 2, 4));
    const std::string report = short_mask.report();
    // Window cells from (1, 2, 4) on have no GPU value: 4 x 3 of them in the last window plane.
    EXPECT_EQ(report.rfind("verify: window class differences 12, outside the window 0 (first None), walls 2, "
                           "links off by >1: 0, normals differ 0, bulk bits wrong 0 (1, 2, 4) cpu 0 gpu none | ",
                           0),
              0u)
        << report;

    Sides short_bits;
    short_bits.lean = true;
    // No bit can be read from here, so all 4 x 4 x 4 = 64 window cells count as wrong, the walls
    // and the solid cell included.
    short_bits.bulk_offset = std::uint32_t(short_bits.gpu_links.size()) + 3;  // past the buffer
    EXPECT_EQ(short_bits.report(), line(0, 0, "None", 2, 0, 0, 64, ""));
}

// The whole check on a closed box, with GPU buffers the test writes from the CPU's own
// voxelisation of the same grid.
class GpuPoseCheckOnABox : public test::GpuTest {
protected:
    static constexpr std::array<std::uint32_t, 3> kGrid{16, 16, 16};

    GpuPoseState box_state() const {
        GpuPoseState state;
        state.window.grid = kGrid;
        state.window.lo = {2, 2, 2};
        state.window.dims = {13, 13, 13};
        state.window.win_lo = {1, 1, 1};
        state.window.win_hi = {12, 12, 12};
        // The centre of the box lands on this point at one cell per unit, so its x faces lie at
        // 6.37 and 10.37. The odd fractions keep the faces away from cell faces and cell centres,
        // where a tie would decide the class.
        state.placement = test::identity_axes_placement({8.37, 8.29, 8.13});
        const TriangleMesh mesh = test::mesh_of(triangles);
        // The bounds are those of the unshifted box; the check places whatever mesh it is given by
        // them, which the stored-mesh test relies on.
        state.mesh_min = mesh.min;
        state.mesh_max = mesh.max;
        state.sharp_cosine = 0.766;
        return state;
    }

    // Runs the CPU steps in their needed order, the lattice first because links and normals are
    // built from it, and uploads the results as if the GPU had produced them. It also sets walls,
    // so a test has to call it before it builds the expected line.
    GpuPoseOutputs outputs_of_cpu(const GpuPoseState& state) {
        const TriangleMesh mesh = test::mesh_of(triangles);
        const GridSize grid{16, 16, 16};
        auto lattice = voxelize_into_lattice(mesh, grid, state.placement, false, {}, kFillAutomatic);
        EXPECT_TRUE(lattice.has_value());
        auto links = build_surface_links(mesh, grid, state.placement, false, *lattice, LinkSkipBox{});
        EXPECT_TRUE(links.has_value());
        WallNormalOptions options;
        // Uses the cosine held in the state, so that both sides treat creases alike and the
        // normals can agree.
        options.crease_cosine = state.sharp_cosine;
        options.edge_radius = 1.5;
        auto normals = build_wall_normals(mesh, kGrid, state.placement, 0, *lattice, options, std::nullopt, 4);
        EXPECT_TRUE(normals.has_value());
        // Kept for the expected report, which names the number of walls in the window.
        walls = links->boundary_count;
        const auto storage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC;
        const auto upload = [&](const char* label, const std::vector<std::uint32_t>& words) {
            return gpu::create_buffer_with_data(gpu.device, gpu.queue, label, std::as_bytes(std::span(words)), storage);
        };
        return {upload("mask", lattice->mask), upload("links", links->words), upload("normals", normals->words)};
    }

    std::vector<Triangle> triangles = test::box_triangles({0, 0, 0}, {4, 4, 4});
    std::uint64_t walls = 0;
};

TEST_F(GpuPoseCheckOnABox, AStoredMeshServesOneCheck) {
    const GpuPoseState state = box_state();
    const GpuPoseOutputs outputs = outputs_of_cpu(state);
    // Reads walls, which outputs_of_cpu has just set.
    const std::string agree = line(0, 0, "None", int(walls), 0, 0, 0, "");
    EXPECT_EQ(verify_gpu_pose_window(state, outputs, gpu.device, gpu.queue, triangles), agree);

    // The stored mesh is the box shifted one unit along x, placed with the build's bounds.
    set_pose_verify_mesh(test::mesh_of(test::box_triangles({1, 0, 0}, {5, 4, 4})));
    const std::string shifted = verify_gpu_pose_window(state, outputs, gpu.device, gpu.queue, triangles);
    EXPECT_EQ(shifted.find("verify: window class differences 0,"), std::string::npos) << shifted;
    // The stored mesh was used up by the check before, so this one falls back to the triangles
    // passed in and agrees again.
    EXPECT_EQ(verify_gpu_pose_window(state, outputs, gpu.device, gpu.queue, triangles), agree);
}

TEST_F(GpuPoseCheckOnABox, CpuRefusalAndLostDevice) {
    GpuPoseState state = box_state();
    const GpuPoseOutputs outputs = outputs_of_cpu(state);
    GpuPoseState unplaceable = state;
    // A resolution of 0 makes the CPU voxelisation refuse the placement. The refusal comes back as
    // report text, not as an exception.
    unplaceable.placement.resolution = 0.0;
    EXPECT_EQ(verify_gpu_pose_window(unplaceable, outputs, gpu.device, gpu.queue, triangles),
              "verify: CPU voxels failed: voxel placement must be finite with positive reference length and "
              "resolution");

    // Destroying the device comes last, since nothing can be read back afterwards.
    gpu.device.destroy();
    const std::string lost = verify_gpu_pose_window(state, outputs, gpu.device, gpu.queue, triangles);
    const std::string head = "verify: GPU read-back failed: ";
    // The text after the head comes from the failed read-back, so the test fixes only the head and
    // requires that some reason follows it.
    ASSERT_EQ(lost.rfind(head, 0), 0u) << lost;
    EXPECT_GT(lost.size(), head.size());
}

}  // namespace
}  // namespace kestrum
