#pragma once
// Classification of crease cells for the Precise solver's sharp-edge treatment:
// which creases are sharp and which two faces meet there, an approach direction
// along one face, a ramp that grows with the distance from the model's front, and a
// suppression byte for leading edges and the cells in their shadow. The flow runs
// along +x, so "upstream" means towards smaller x.
#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geometry/voxel/grid_placement.hpp"
#include "geometry/wall/wall_strip_sampling.hpp"

namespace kestrum {

// The sharp-edge settings of the Precise solver that this classification and the wall
// normals follow; the caller reads them from the solver's tuning.
struct SharpSettings {
    bool shadow = false;
    bool lead_off = false;
    bool strict_leading = false;
    bool approach = false;  // sharpApp
    bool two_normal = false;  // sharpTwo: mean normal, then edge direction
    double ramp_mm = 0.0;
    bool lead_deg_given = false;
};

struct SharpCell {
    std::uint8_t sharp = 0;
    Double3 face_a{};
    Double3 face_b{};
};

struct SharpRamp {
    std::vector<std::uint32_t> x_of;
    std::uint32_t x_min = 4294967295u;
    double mm_per_cell = 0.0;
};

struct SharpClassification {
    std::vector<std::uint8_t> suppressed;  // one per record, at least one entry
    std::vector<Double3> approach;         // zero when none
    std::optional<SharpRamp> ramp;
    double ramp_mm = 0.0;  // the setting the ramp values divide by
};

// The listed normal least aligned with the mean (a), and the one least aligned with a
// (b); the first of equal values wins.
struct CreaseFaces {
    Double3 a{};
    Double3 b{};
};
CreaseFaces crease_faces(std::span<const Double3> normals, const Double3& mean);

// True when some listed normal has a cosine below crease_cosine with the mean.
bool has_crease_normal(std::span<const Double3> normals, const Double3& mean, double crease_cosine);

std::vector<SharpCell> find_sharp_cells(std::span<const Float3> triangle_sums,
                                        std::span<const std::vector<Double3>> triangle_normals,
                                        double crease_cosine, std::size_t first, std::size_t end);

// A direction within the face of normal p pointing away from the face of normal q.
std::optional<Double3> approach_direction(const Double3& p, const Double3& q);

SharpRamp sharp_ramp_positions(const std::array<std::uint32_t, 3>& dims,
                               std::uint32_t boundary_count, std::span<const std::uint32_t> mask,
                               double reference_length, double resolution);

// ramp(r) = clamp(max(0, x_of[r] + 0.5 - x_min) * mm_per_cell / ramp_mm, 0, 1).
double sharp_ramp_value(const SharpRamp& ramp, double ramp_mm, std::size_t record);

bool is_leading_sharp_cell(std::span<const SharpCell> cells, bool strict, std::size_t record);

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using DumpFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens the dump file for appending (created when missing), never through a shell.
std::expected<DumpFile, std::string> open_sharp_dump(const std::string& path);
std::expected<void, std::string> write_sharp_dump_line(std::FILE* file, const std::string& line);

SharpClassification classify_sharp_cells(const std::array<std::uint32_t, 3>& dims,
                                         std::span<const std::uint32_t> mask,
                                         std::uint32_t boundary_count,
                                         std::span<const Float3> triangle_sums,
                                         std::span<const std::vector<Double3>> triangle_normals,
                                         double crease_cosine, const GridPlacement& placement,
                                         const SharpSettings& settings);

}  // namespace kestrum
