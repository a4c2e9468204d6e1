#pragma once
// The Spalart-Allmaras transport of a Precise run's finest level: its state buffer (the SA
// variable in two halves, the wall distance and the optional RANS-layer table), the two
// uniforms, the shared pipeline and the four bind groups, built once with the run. The run
// loop records its passes after every coarse step; the collisions read the eddy viscosity
// those passes leave in the finest level's `wlm`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/grid_dims.hpp"
#include "gpu/gpu.hpp"
#include "precise/precise_lr_tables.hpp"

namespace kestrum {

// The kernel's uniform block. `b[3]` carries the word offset of the sparse header as u32 bits,
// `o[3]` minus the RANS-layer factor as f32 bits.
struct PreciseSaUniform {
    std::array<std::uint32_t, 4> dims{};  // nx, ny, nz, 1 with the mirror at z = 0
    std::array<float, 4> a{};             // dt, ν, C_DES, upper limit of ν̃
    std::array<float, 4> b{};             // 0, 3ν, 1 for IDDES, sparse header offset bits
    std::array<std::uint32_t, 4> o{};     // half read, half written, distance table, RANS bits
};
static_assert(sizeof(PreciseSaUniform) == 64);

struct SaSubSteps {
    std::uint32_t n_sub = 1;  // passes after each coarse step
    double dt = 1.0;          // finest steps covered by one pass
};

// The passes cover one coarse step, 2^(levels-1) finest steps, at most 4 per pass.
SaSubSteps sa_sub_steps(std::size_t level_count);

// The finest level's viscosity from the coarse relaxation time.
double sa_finest_viscosity(std::size_t level_count, double tau0);

// The dense grid's distance table (tenths of a cell less half a cell, solid cells 0).
std::expected<std::vector<std::uint32_t>, std::string> sa_wall_distance_bytes(std::span<const std::uint32_t> mask,
                                                                             GridDims dims, bool mirror);

// A dense cell without a slot in `sa_slot_order_distance`.
inline constexpr std::uint32_t kNoSlotCell = kLrNoSlot;

// The dense table moved into the slot order of a sparse level: each slotted cell's byte at its
// physical index (64 · slot + place in the brick), 0 elsewhere. `physical` holds one entry per
// dense cell; entries at or past 64 · slot_count are an error.
std::expected<std::vector<std::uint32_t>, std::string> sa_slot_order_distance(
    std::span<const std::uint32_t> dense_words, std::span<const std::uint32_t> physical, std::uint32_t slot_count);

// The boundary-layer thickness at each cell's x from the model's front, or none without a
// solid cell.
std::optional<std::vector<std::uint32_t>> rans_layer_table(std::span<const std::uint32_t> mask, std::uint32_t nx,
                                                           double re_per_cell);

// Words of one half of the SA variable for `cells` cells.
std::uint64_t sa_half_words(std::uint64_t cells, bool state32);

// Both halves at the initial ν̃ = 3ν.
std::vector<std::uint32_t> sa_initial_state(std::uint64_t cells, bool state32, double nu);

struct SaUniformInputs {
    GridDims dims;
    bool mirror = false;
    double dt = 1.0;
    double nu = 0.0;
    double c_des = 0.65;
    bool iddes = false;
    std::uint32_t half_words = 0;
    std::uint32_t sparse_header = 0;
    float rans_bits = 0.0f;  // `o.w`
};

// Uniform A (reads half 0) and uniform B (reads half 1).
std::array<PreciseSaUniform, 2> sa_uniforms(const SaUniformInputs& in);

// "Precise SA RANS layer: …" with the collision suffix. `table_built`: a RANS table exists.
std::string sa_summary_line(double factor, double mass_f, double re_per_cell, bool table_built,
                            std::string_view suffix);

// The SA3D text with `KESTRUM_SADEF` applied (printing a note for each item).
std::expected<std::string, std::string> sa3d_text();

// Drops the SA3D pipeline kept for the next build.
void release_stored_sa3d_pipeline();

struct PreciseSa {
    gpu::Buffer state;
    gpu::Buffer uniform_a;
    gpu::Buffer uniform_b;
    gpu::ComputePipeline pipeline;
    std::array<std::array<gpu::BindGroup, 2>, 2> groups;  // [finest parity][ping-pong column]
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint64_t k = 0;
    std::uint32_t n_sub = 1;
    std::uint32_t half_words = 0;
    bool state32 = false;
    // The state's words after its two halves as the geometry gave them (wall distance, RANS
    // layer, sparse tables): a carried flow state brings the old geometry's, which must be put
    // back.
    std::vector<std::uint32_t> geometry_words;
};

struct PreciseSaInputs {
    std::size_t level_count = 1;
    double tau0 = 0.0;
    double re_per_cell = 0.0;
    bool mirror = false;
    GridDims dims;
    bool sparse = false;
    std::span<const std::uint32_t> mask_values;  // one per dense cell
    const gpu::Buffer* field_parity0 = nullptr;  // the buffer a parity-0 step writes
    const gpu::Buffer* field_parity1 = nullptr;
    const gpu::Buffer* mask = nullptr;           // the compact mask
    const gpu::Buffer* wlm = nullptr;
    const LrBricks* bricks = nullptr;            // the brick tables of a sparse finest level
};

// The sparse header and tables a sparse level's kernel addresses its cells with, for a header
// at word `at` of the state buffer: the word offsets of the brick table and the slot list, the
// slot count less 1, then the two tables.
std::vector<std::uint32_t> sa_sparse_tables(const LrBricks& bricks, std::uint32_t at);

// Everything of the SA step, printing the summary line. Fails with "Precise base SA3D: …"
// (a GPU error, or a sparse finest level without its brick tables) or the `KESTRUM_SADEF`
// message. On a sparse level every table is in slot order, 64 cells per slot.
std::expected<PreciseSa, std::string> precise_sa_new(const gpu::Device& device, const gpu::Queue& queue,
                                                     const PreciseSaInputs& in);

// Words of the state buffer's read and written halves of the next pass.
inline std::uint32_t sa_read_half(const PreciseSa& sa) { return sa.k == 0 ? 0 : sa.half_words; }

}  // namespace kestrum
