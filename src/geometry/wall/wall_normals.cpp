/*
 * Turns the wall evidence around each boundary cell into one or two packed words per record, where
 * a cell with mask value m owns record m - 2. build_wall_normals converts allocation failures to
 * an error and hands over to wall_normals_of, which checks the inputs before later steps index by
 * mask value. The grid is cut into strips of layers, workers sample the strips, and merge_strips
 * puts their results back in record order. A serial pass then derives each record's normal and
 * crease and packs it. The workers share one WallStripContext that they only read, so its cell
 * lists, triangles and bins must all be in place before run_strips.
 */
#include "geometry/wall/wall_normals.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "core/fatal_error.hpp"
#include "core/grid_dims.hpp"
#include "core/par.hpp"
#include "geometry/mesh/sharp_mesh_edges.hpp"
#include "geometry/primitives.hpp"
#include "geometry/vec3.hpp"
#include "geometry/voxel/slab_raster.hpp"
#include "geometry/wall/sharp_edge_classification.hpp"
#include "geometry/wall/wall_strip_sampling.hpp"

namespace kestrum {

namespace {

constexpr double degrees_per_radian = 57.29577951308232;

// Clamps, scales to 127 and keeps the two's complement low byte, with NaN becoming 0. Halves round
// upward, so the result is not symmetric: 0.5 gives 63.5 and then 64, while -0.5 gives -63.5 and
// then -63 (0xC1).
std::uint8_t signed_byte(double c) {
    const double t = round_half_up(std::clamp(c, -1.0, 1.0) * 127.0);
    const std::int32_t i =
        std::isnan(t) ? 0 : std::int32_t(std::clamp(t, -2147483648.0, 2147483647.0));
    return std::uint8_t(std::uint32_t(i) & 0xffu);
}

// Rounds the code and moves it to the top byte, clear of the three normal bytes, so the two can be
// joined with OR; 127 becomes 0x7F000000. Negative values and NaN give 0. The shift keeps only the
// low eight bits, so a code must not exceed 255.
std::uint32_t code_bits(double code) {
    const double r = round_half_up(code);
    const double clamped = std::isnan(r) ? 0.0 : std::clamp(r, 0.0, 4294967295.0);
    return std::uint32_t(clamped) << 24;
}

bool valid_cosine(double c) { return std::isfinite(c) && std::fabs(c) <= 1.0; }

// Rejects a zero or oversized axis before multiplying, and reports a product that
// checked_cell_count refuses as InvalidGrid rather than InvalidMask.
std::expected<std::uint64_t, VoxelError> normal_grid_cell_count(
    const std::array<std::uint32_t, 3>& dims) {
    for (const std::uint32_t n : dims) {
        if (n < 1 || n > 2147483645u) return std::unexpected(VoxelErrorKind::InvalidMask);
    }
    const auto count = checked_cell_count(dims[0], dims[1], dims[2]);
    if (!count) return std::unexpected(VoxelErrorKind::InvalidGrid);
    return *count;
}

// Every value 2..B+1 must occur exactly once and nothing above it.
std::expected<void, VoxelError> check_records(std::span<const std::uint32_t> mask,
                                              std::uint32_t b) {
    std::vector<std::uint8_t> seen;
    try {
        seen.assign(std::max<std::size_t>(b, 1), 0);
    } catch (const std::bad_alloc&) {
        return std::unexpected(VoxelErrorKind::AllocationFailed);
    }
    for (const std::uint32_t v : mask) {
        // Values 0 and 1 carry no record, and skipping them also keeps v - 2 from wrapping around.
        if (v < 2) continue;
        const std::uint64_t r = v - 2;
        if (r >= b || seen[r]) return std::unexpected(VoxelErrorKind::InvalidPrefix);
        seen[r] = 1;
    }
    for (std::size_t r = 0; r < b; ++r) {
        if (!seen[r]) return std::unexpected(VoxelErrorKind::InvalidPrefix);
    }
    return {};
}

std::expected<void, VoxelError> check_inputs(const std::array<std::uint32_t, 3>& dims,
                                             const VoxelLattice& lattice,
                                             const WallNormalOptions& options) {
    const auto cells = normal_grid_cell_count(dims);
    if (!cells) return std::unexpected(cells.error());
    if (lattice.mask.size() != *cells) return std::unexpected(VoxelErrorKind::InvalidMask);
    if (!valid_cosine(options.crease_cosine) || !valid_cosine(options.edge_cosine) ||
        !std::isfinite(options.edge_radius) || !(options.edge_radius > 0.0)) {
        return std::unexpected(VoxelErrorKind::InvalidNormalOptions);
    }
    // Bounds the count by the grid size before check_records allocates one byte per record.
    if (lattice.boundary_count > *cells) return std::unexpected(VoxelErrorKind::InvalidPrefix);
    return check_records(lattice.mask, lattice.boundary_count);
}

// Lists each strip's boundary cells in increasing cell index and stores, per record, the cell's
// position in that list. Strips tile the layers without overlap, so every boundary cell lands in
// exactly one list. merge_strips relies on sample k of a strip belonging to entry k of this list.
void assign_strip_cells(WallStripContext& ctx, std::uint32_t b) {
    ctx.local_index.assign(std::max<std::size_t>(b, 1), 0);
    ctx.strip_cells.resize(ctx.strip_count);
    const std::uint64_t plane = std::uint64_t(ctx.dims[0]) * ctx.dims[1];
    for (std::uint64_t s = 0; s < ctx.strip_count; ++s) {
        const auto [z0, z1] = normal_strip_range(ctx.layer_count, ctx.strip_count, s);
        auto& cells = ctx.strip_cells[s];
        for (std::uint64_t i = plane * z0; i < plane * z1; ++i) {
            const std::uint32_t v = ctx.mask[i];
            if (v < 2) continue;
            // The size is read before the push, so it is the position the cell is about to take.
            ctx.local_index[v - 2] = std::uint32_t(cells.size());
            cells.push_back(i);
        }
    }
}

using StripResult = std::expected<StripSamples, VoxelError>;

// Each task writes only the slot of its own strip, so the workers need no lock. Errors stay in the
// slots for merge_strips to report.
std::vector<std::optional<StripResult>> run_strips(const WallStripContext& ctx,
                                                   std::size_t workers) {
    std::vector<std::optional<StripResult>> slots(ctx.strip_count);
    par_dynamic(
        ctx.strip_count, workers, [&](std::size_t s) { slots[s] = sample_wall_strip(ctx, s); },
        "wall normal worker panicked");
    return slots;
}

struct RecordEvidence {
    std::vector<Float3> stencil_directions;
    std::vector<Float3> triangle_sums;
    std::vector<std::vector<Double3>> triangle_normals;
};

// Scatters the samples from strip order to record order; since each record has one cell, no entry
// is written twice. Slots are visited by strip number, so the error returned is that of the lowest
// failing strip, whichever worker finished first. The normal lists are moved out, leaving the
// slots of no further use.
std::expected<RecordEvidence, VoxelError> merge_strips(
    const WallStripContext& ctx, std::vector<std::optional<StripResult>>& slots, std::uint32_t b) {
    RecordEvidence ev;
    try {
        const std::size_t entries = std::max<std::size_t>(b, 1);
        ev.stencil_directions.assign(entries, Float3{0.0f, 0.0f, 0.0f});
        ev.triangle_sums.assign(entries, Float3{0.0f, 0.0f, 0.0f});
        ev.triangle_normals.resize(entries);
    } catch (const std::bad_alloc&) {
        return std::unexpected(VoxelErrorKind::AllocationFailed);
    }
    for (std::size_t s = 0; s < slots.size(); ++s) {
        // Dereferences the slot without testing it, so every strip must have run by now.
        if (!slots[s]->has_value()) return std::unexpected(slots[s]->error());
        StripSamples& samples = **slots[s];
        const auto& cells = ctx.strip_cells[s];
        for (std::size_t k = 0; k < cells.size(); ++k) {
            const std::size_t r = ctx.mask[cells[k]] - 2;
            ev.stencil_directions[r] = samples.stencil_directions[k];
            ev.triangle_sums[r] = samples.triangle_sums[k];
            ev.triangle_normals[r] = std::move(samples.triangle_normals[k]);
        }
    }
    return ev;
}

struct NormalModes {
    bool sharp_mode = false;
    bool approach = false;    // P in sharp mode
    bool two_normal = false;  // T without P in sharp mode
    bool edge_weights = false;
    std::uint64_t words_per_cell = 1;
};

// Settles which layout pack_record writes. If both sharp settings are on, approach wins over
// two_normal. Edge weights need marks as well as the option, so a request for them without marks
// falls back to the other layouts. The word count must agree with what pack_record writes, because
// it is also the stride between records.
NormalModes choose_modes(const WallNormalOptions& options, bool have_marks) {
    NormalModes m;
    m.sharp_mode = options.sharp_mode;
    const bool t = m.sharp_mode && options.sharp.two_normal;
    m.approach = m.sharp_mode && options.sharp.approach;
    m.two_normal = t && !m.approach;
    m.edge_weights = have_marks && options.edge_weights == 1;
    m.words_per_cell = (m.edge_weights || t || m.approach) ? 2 : 1;
    return m;
}

// `n` is the mean normal. `second` equals it on a flat record, and on a sharp one holds the edge
// direction, or zero when no single direction stands out. `angle` is in degrees and stays 180
// unless a crease is measured.
struct RecordNormal {
    Double3 n{};
    Double3 second{};
    bool sharp = false;
    double angle = 180.0;
};

// Normalises the summed triangle normals and tests the listed ones against that mean. A zero sum,
// from no triangles or from ones that cancel, falls back to the stencil direction and can't be a
// crease. A suppressed record keeps its mean normal but is treated as flat.
RecordNormal crease_normal(const RecordEvidence& ev, std::size_t r, double crease_cosine,
                           bool suppressed) {
    RecordNormal out;
    const Double3 t = widen(ev.triangle_sums[r]);
    const double length = safe_norm3(t);
    bool crease = false;
    const auto& list = ev.triangle_normals[r];
    if (length > 0.0) {
        out.n = {t[0] / length, t[1] / length, t[2] / length};
        crease = has_crease_normal(list, out.n, crease_cosine);
    } else {
        out.n = widen(ev.stencil_directions[r]);
    }
    out.second = out.n;
    if (!crease || suppressed) return out;
    out.sharp = true;
    const CreaseFaces faces = crease_faces(list, out.n);
    // Angle between the two face normals, so perpendicular faces give 90. The clamp keeps a dot
    // product that rounding pushed past 1 inside the domain of acos.
    out.angle = std::acos(std::clamp(dot(faces.a, faces.b), -1.0, 1.0)) * degrees_per_radian;
    const Double3 e = cross(faces.a, faces.b);
    const double e_length = safe_norm3(e);
    const Double3 edge{e[0] / e_length, e[1] / e_length, e[2] / e_length};
    // For unit face normals the cross product's length is the sine of their angle, so 0.2 asks for
    // about 11.5 degrees. Each listed normal must also be at least 60 degrees off the edge line.
    // Normals x and y give edge z and pass; adding a z normal, as at a cube's corner, gives a dot
    // of 1 and fails. The length test comes first, so the quotients of a zero length are never
    // used.
    const bool clear_edge =
        e_length > 0.2 && std::all_of(list.begin(), list.end(), [&](const Double3& u) {
            return std::fabs(dot(u, edge)) <= 0.5;
        });
    out.second = clear_edge ? edge : Double3{0.0, 0.0, 0.0};
    return out;
}

// Holds references to locals of wall_normals_of, so it must not outlive that call.
struct PackInput {
    const RecordEvidence& ev;
    const std::optional<SharpEdgeMarks>& marks;
    const SharpClassification& classes;
    const NormalModes& modes;
    double crease_cosine;
    bool lead_deg_given;
};

std::expected<void, VoxelError> pack_edge_weight_words(const SharpEdgeMarks& m, std::size_t r,
                                                       const Double3& n, std::uint32_t* out) {
    double weight = 0.0;
    Double3 vector{0.0, 0.0, 0.0};
    if (m.mark[r] != 0) {
        // The weight is full up to distance 0.5 and falls to 0 at 2. A distance of 1.25 gives 0.75
        // / 1.5 = 0.5, then 63.5, which code_bits rounds to 64.
        weight = std::clamp((2.0 - double(m.nearest_distance[r])) / 1.5, 0.0, 1.0) * 127.0;
        // A marked record must have a direction even at a corner, where the vector is then left at
        // zero.
        if (!m.edge_direction[r].present) return std::unexpected(VoxelErrorKind::InvalidPrefix);
        if (!m.corner[r]) vector = m.edge_direction[r].v;
    }
    out[0] = pack_normal_word(n) | code_bits(weight);
    out[1] = pack_normal_word(vector);
    return {};
}

// Flat records get 0. In two_normal mode the ramp spans the whole code range, while the other
// layouts add it to a base of 64: a ramp value of 0.5 gives 64 in the first and 64 + 32 = 96 in
// the second. Without a ramp the code is 127, unless sharp mode has a lead angle given, when the
// crease angle sets it: 90 degrees gives 31.5, rounded to 32, and so 96.
double sharp_code(const PackInput& in, const RecordNormal& rn, std::size_t r) {
    if (!rn.sharp) return 0.0;
    const auto& ramp = in.classes.ramp;
    if (in.modes.two_normal) {
        return ramp ? round_half_up(127.0 * sharp_ramp_value(*ramp, in.classes.ramp_mm, r)) : 127.0;
    }
    double code = 127.0;
    if (ramp) {
        code = 64.0 + round_half_up(63.0 * sharp_ramp_value(*ramp, in.classes.ramp_mm, r));
    } else if (in.modes.sharp_mode && in.lead_deg_given) {
        code = 64.0 + round_half_up(std::clamp(rn.angle, 0.0, 180.0) * 63.0 / 180.0);
    }
    return std::min(code, 127.0);
}

std::expected<void, VoxelError> pack_record(const PackInput& in, std::size_t r,
                                            std::uint32_t* out) {
    RecordNormal rn = crease_normal(in.ev, r, in.crease_cosine, in.classes.suppressed[r] != 0);
    // Marks are present here, since choose_modes sets edge_weights only when they are.
    if (in.modes.edge_weights) return pack_edge_weight_words(*in.marks, r, rn.n, out);
    // Marks replace the crease result: they alone decide whether the record is sharp and what its
    // second vector is. The mean normal and the angle stay, so a marked record with no measured
    // crease keeps 180 degrees and codes as 127.
    if (in.marks) {
        const SharpEdgeMarks& m = *in.marks;
        rn.sharp = m.mark[r] != 0;
        rn.second = rn.n;
        if (rn.sharp) {
            if (!m.edge_direction[r].present) return std::unexpected(VoxelErrorKind::InvalidPrefix);
            rn.second = m.edge_direction[r].v;
        }
    }
    const std::uint32_t code = code_bits(sharp_code(in, rn, r));
    // Word 0 carries the mean normal only in two_normal mode, with the edge direction in word 1.
    // The other two layouts put `second` in word 0, which is the mean normal on flat records and
    // the edge direction on sharp ones.
    if (in.modes.two_normal) {
        out[0] = pack_normal_word(rn.n) | code;
        out[1] = pack_normal_word(rn.second);
    } else if (in.modes.approach) {
        out[0] = pack_normal_word(rn.second) | code;
        out[1] = rn.sharp ? pack_normal_word(in.classes.approach[r]) : 0u;
    } else {
        out[0] = pack_normal_word(rn.second) | code;
    }
    return {};
}

SharpClassification no_classification(std::uint32_t b) {
    SharpClassification c;
    c.suppressed.assign(std::max<std::size_t>(b, 1), 0);
    c.approach.assign(std::max<std::size_t>(b, 1), Double3{0.0, 0.0, 0.0});
    return c;
}

std::expected<WallNormals, VoxelError> wall_normals_of(
    const TriangleMesh& mesh, const std::array<std::uint32_t, 3>& dims,
    const GridPlacement& placement, std::uint8_t symmetry, const VoxelLattice& lattice,
    const WallNormalOptions& options, const std::optional<LinkSkipBox>& skip_box,
    std::uint64_t strip_request, std::optional<std::span<const Triangle>> placed,
    std::optional<std::span<const std::uint8_t>> cell_filter, const StaticBinNormals& static_bins);

}  // namespace

// Differs from std::round on negative halves: -2.5 becomes -2, not -3. NaN passes through, which
// is why signed_byte and code_bits test for it before converting to an integer.
double round_half_up(double t) {
    const double f = std::floor(t);
    return t - f >= 0.5 ? f + 1.0 : f;
}

// x takes the lowest byte, then y, then z, so {1, 0, -1} packs to 0x0081007F.
std::uint32_t pack_normal_word(const std::array<double, 3>& v) {
    return std::uint32_t(signed_byte(v[0])) | std::uint32_t(signed_byte(v[1])) << 8 |
           std::uint32_t(signed_byte(v[2])) << 16;
}

// Widens each bound before adding, so the sum can't overflow a float.
std::array<double, 3> mesh_center(const TriangleMesh& mesh) {
    return {(double(mesh.min[0]) + double(mesh.max[0])) * 0.5,
            (double(mesh.min[1]) + double(mesh.max[1])) * 0.5,
            (double(mesh.min[2]) + double(mesh.max[2])) * 0.5};
}

// Each strip ends where the next begins, and the last ends at nz. Ten layers in four strips give
// [0,2), [2,5), [5,7) and [7,10). `strips` must not be zero, and no strip is empty while it is at
// most nz.
std::pair<std::uint64_t, std::uint64_t> normal_strip_range(std::uint64_t nz, std::uint64_t strips,
                                                           std::uint64_t strip) {
    return {strip * nz / strips, (strip + 1) * nz / strips};
}

bool has_non_finite_normal(std::span<const std::array<float, 3>> triangle_sums) {
    return std::any_of(triangle_sums.begin(), triangle_sums.end(), [](const Float3& s) {
        return !std::isfinite(s[0]) || !std::isfinite(s[1]) || !std::isfinite(s[2]);
    });
}

std::expected<WallNormals, VoxelError> build_wall_normals(
    const TriangleMesh& mesh, const std::array<std::uint32_t, 3>& dims,
    const GridPlacement& placement, std::uint8_t symmetry, const VoxelLattice& lattice,
    const WallNormalOptions& options, const std::optional<LinkSkipBox>& skip_box,
    std::uint64_t strip_request, std::optional<std::span<const Triangle>> placed,
    std::optional<std::span<const std::uint8_t>> cell_filter, const StaticBinNormals& static_bins) {
    // Every allocation of the call, on this thread or a strip worker, ends in
    // AllocationFailed rather than ending the process.
    FallibleAllocationScope fallible;
    try {
        return wall_normals_of(mesh, dims, placement, symmetry, lattice, options, skip_box,
                               strip_request, placed, cell_filter, static_bins);
    } catch (const std::bad_alloc&) {
        return std::unexpected(VoxelErrorKind::AllocationFailed);
    } catch (const std::length_error&) {
        // A vector asked for more than its maximum size throws length_error rather than bad_alloc,
        // so both are folded into one error.
        return std::unexpected(VoxelErrorKind::AllocationFailed);
    }
}

namespace {

std::expected<WallNormals, VoxelError> wall_normals_of(
    const TriangleMesh& mesh, const std::array<std::uint32_t, 3>& dims,
    const GridPlacement& placement, std::uint8_t symmetry, const VoxelLattice& lattice,
    const WallNormalOptions& options, const std::optional<LinkSkipBox>& skip_box,
    std::uint64_t strip_request, std::optional<std::span<const Triangle>> placed,
    std::optional<std::span<const std::uint8_t>> cell_filter, const StaticBinNormals& static_bins) {
    if (auto ok = check_inputs(dims, lattice, options); !ok) return std::unexpected(ok.error());
    const std::uint32_t b = lattice.boundary_count;

    // Owns the placed triangles when the caller supplies none. The span, and through it the strip
    // context, points into this vector, so it must live and stay unchanged until the function
    // returns.
    std::vector<Triangle> own_triangles;
    std::span<const Triangle> triangles;
    if (placed) {
        triangles = *placed;
    } else {
        auto result = placed_triangles(mesh, placement);
        if (!result) return std::unexpected(result.error());
        own_triangles = std::move(*result);
        triangles = own_triangles;
    }
    if (triangles.size() > 4'294'967'295ull)
        return std::unexpected(VoxelErrorKind::AllocationFailed);

    WallStripContext ctx;
    ctx.layer_count = dims[2];
    // check_inputs has ensured at least one layer, so the clamp's bounds are in order and the
    // count is a valid divisor for normal_strip_range.
    ctx.strip_count = std::clamp<std::uint64_t>(strip_request, 1, dims[2]);
    ctx.dims = dims;
    ctx.symmetry = symmetry;
    ctx.mask = lattice.mask;
    ctx.triangles = triangles;
    ctx.skip_box = skip_box;
    ctx.cell_filter = cell_filter;
    ctx.static_bins = static_bins;
    try {
        assign_strip_cells(ctx, b);
    } catch (const std::bad_alloc&) {
        return std::unexpected(VoxelErrorKind::AllocationFailed);
    }
    // Uses the same strip count as assign_strip_cells, so that bin s and cell list s describe the
    // same strip.
    auto bins = bin_triangles_parallel(triangles, strip_slab_layout(dims[2], ctx.strip_count), 2.0);
    if (!bins) return std::unexpected(bins.error());
    ctx.strip_triangles = std::move(*bins);
    const std::size_t workers = std::min<std::size_t>(ctx.strip_count, par_worker_limit());
    auto slots = run_strips(ctx, workers);
    auto evidence = merge_strips(ctx, slots, b);
    if (!evidence) return std::unexpected(evidence.error());
    // Stops the build before crease_normal divides by a length taken from these sums.
    if (has_non_finite_normal(evidence->triangle_sums)) {
        return std::unexpected(VoxelErrorKind::NonFiniteNormal);
    }

    std::optional<SharpEdgeMarks> marks;
    // With no triangles the marks stay unset, which also turns off edge weights in choose_modes.
    if (options.edge_cosine != 0.0 && !triangles.empty()) {
        auto result = mark_sharp_edge_cells(dims, lattice.mask, b, options, skip_box, triangles);
        if (!result) return std::unexpected(result.error());
        marks = std::move(*result);
    }

    const NormalModes modes = choose_modes(options, marks.has_value());
    // Resolved once, so that the sharp classification and the packing use the same threshold.
    const double crease_cosine =
        options.crease_cosine == 0.0 ? kFastMidSharpCosine : options.crease_cosine;
    const SharpSettings& settings = options.sharp;
    const SharpClassification classes =
        modes.sharp_mode
            ? classify_sharp_cells(dims, lattice.mask, b, evidence->triangle_sums,
                                   evidence->triangle_normals, crease_cosine, placement, settings)
            : no_classification(b);

    WallNormals normals;
    normals.words_per_cell = modes.words_per_cell;
    normals.boundary_count = b;
    try {
        // An empty boundary still gets one zeroed record, so `words` is never empty, while
        // boundary_count stays 0.
        normals.words.assign(std::max<std::size_t>(b, 1) * modes.words_per_cell, 0u);
    } catch (const std::bad_alloc&) {
        return std::unexpected(VoxelErrorKind::AllocationFailed);
    }
    const PackInput in{*evidence, marks, classes, modes, crease_cosine, settings.lead_deg_given};
    // Record r starts at r * words_per_cell, so with two words record 3 fills words 6 and 7. One
    // failing record discards the whole result.
    for (std::size_t r = 0; r < b; ++r) {
        auto ok = pack_record(in, r, normals.words.data() + r * modes.words_per_cell);
        if (!ok) return std::unexpected(ok.error());
    }
    return normals;
}

}  // namespace

// The strip request is later cut to the layer count: 8 processors ask for 16 strips, but a grid of
// 10 layers gets 10.
std::expected<WallNormals, VoxelError> build_wall_normals_default(
    const TriangleMesh& mesh, const std::array<std::uint32_t, 3>& dims,
    const GridPlacement& placement, std::uint8_t symmetry, const VoxelLattice& lattice,
    const WallNormalOptions& options, const std::optional<LinkSkipBox>& skip_box) {
    return build_wall_normals(mesh, dims, placement, symmetry, lattice, options, skip_box,
                              2 * processor_count());
}

}  // namespace kestrum
