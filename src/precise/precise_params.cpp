/*
 * Fills the parameter block of one grid level from the run description, the level's box, the
 * refinement layout and some environment switches, and writes such a block out as bytes. Lengths
 * arrive in coarse cells or millimetres and are converted to the level's own cells, with a factor
 * of two per level. The filling order matters for the last wheel entry, which has several users:
 * the wheel table is written first, then the refinement handles, then the wall-model gain and
 * probe height. The wall-model step is the one that can fail, and its error is passed on in place
 * of a block.
 */
#include "precise/precise_params.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/console_output.hpp"
#include "core/precise_tuning.hpp"
#include "platform/environment.hpp"
#include "precise/precise_env.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {
namespace {

constexpr float kSlipFactor = 0.5f;  // slip share of wall mode 2
constexpr float kSaCoupling = 2.0f;  // `wlm` holds SA values
constexpr float kMaskGeometry = 3.0f;
constexpr float kKernelFlags = 3.0f;  // velocity gradients and smooth link fractions
constexpr std::uint32_t kRefinedFaceMode = 3;
constexpr float kDefaultImemGain = 0.02f;
constexpr float kUnreadableImemGain = 0.2f;

// Unset and unreadable text both give none, so the caller's fallback covers the two cases alike.
std::optional<float> switch_f32(const char* name) {
    const auto text = platform::env_value(name);
    if (!text) return std::nullopt;
    const auto value = parse_f64_text(*text);
    if (!value) return std::nullopt;
    return static_cast<float>(*value);
}

// A positive number of millimetres, or none when unset, unreadable or not above 0.
std::optional<double> positive_mm_switch(const char* name) {
    const auto text = platform::env_value(name);
    if (!text) return std::nullopt;
    const auto value = parse_f64_text(*text);
    // Written as a negated "> 0" so that NaN is turned away together with 0 and negative numbers.
    if (!value || !(*value > 0.0)) return std::nullopt;
    return *value;
}

// Without tunnel walls the code is 0 whatever the environment says; with them, exactly "2" selects
// code 2 and anything else code 1.
float tunnel_wall_code(bool walls) {
    if (!walls) return 0.0f;
    return platform::env_equals("KESTRUM_WALLS", "2") ? 2.0f : 1.0f;
}

// A position in coarse cells as cell-index coordinates of the level (cell centres at
// whole numbers); the coarse level's origin is the tunnel's own.
std::array<float, 3> level_position(const std::array<double, 3>& p, const PreciseLevelInput& level,
                                    std::size_t level_index, double scale) {
    std::array<float, 3> out{};
    for (int a = 0; a < 3; ++a) {
        // The half cell moves from cell edges to cell centres. A point at 10 coarse cells becomes
        // 9.5 on level 0; on level 1 with its origin at 4 and scale 2 it becomes (10 - 4) * 2 -
        // 0.5 = 11.5. The sum is done in double and narrowed last.
        const double shifted = level_index == 0 ? p[a] : (p[a] - level.origin[a]) * scale;
        out[a] = static_cast<float>(shifted - 0.5);
    }
    return out;
}

void fill_boundary_fields(PreciseParams& params, const PreciseRunDescription& run, const PreciseLevelInput& level,
                          std::size_t level_index, double scale) {
    const float u = run.lattice_inflow;
    params.dims = {level.dims.nx, level.dims.ny, level.dims.nz, level_index == 0 ? 0u : kRefinedFaceMode};
    // The distance of the relaxation time from 0.5 doubles with each level, which keeps the
    // physical viscosity equal when cell size and time step both halve: 0.6 on the coarse level
    // becomes 0.7 on level 1 and 0.9 on level 2. The reference length in cells grows by the same
    // factor.
    params.fluid = {u, static_cast<float>(scale * (run.tau - 0.5) + 0.5), 0.0f,
                    static_cast<float>(scale * static_cast<double>(run.coarse_cells_per_length))};
    const auto body = level_position(run.body_centre, level, level_index, scale);
    params.body = {body[0], body[1], body[2], kMaskGeometry};

    const bool moving_floor = run.floor == FloorKind::moving;
    float symmetry = run.symmetry ? 1.0f : 0.0f;
    float floor_code = precise_floor_code(run.floor);
    float floor_speed = moving_floor ? u : 0.0f;
    float walls = tunnel_wall_code(run.tunnel_walls);
    if (level.has_parent_box != 0) {
        // A refined level meets the tunnel's boundaries only where its box reaches them.
        if ((level.box_flags & kBoxTouchesSymmetry) == 0) symmetry = 0.0f;
        // Code and speed are cleared together, so a level away from a moving floor keeps no floor
        // speed.
        if ((level.box_flags & kBoxTouchesFloor) == 0) floor_code = floor_speed = 0.0f;
        // Tunnel walls are switched off on a level with a parent box without looking at its flags.
        walls = 0.0f;
    }
    params.test = {symmetry, floor_code, walls, floor_speed};

    const double cs = precise_tuning().smag_cs.load();
    const float wale = precise_env("KESTRUM_WALE").value_or("") == "1" ? 1.0f : 0.0f;
    // An unset Smagorinsky constant goes in as 0, because NaN would otherwise reach the kernels.
    params.model = {wale, 0.0f, std::isnan(cs) ? 0.0f : static_cast<float>(cs), kKernelFlags};
    const float wall_mode = switch_f32("KESTRUM_WALLMODE").value_or(1.0f);
    params.wall = {wall_mode, kSlipFactor, run.sa_on ? kSaCoupling : 0.0f, 0.0f};
}

void fill_wheel_table(PreciseParams& params, const PreciseRunDescription& run, const PreciseLevelInput& level,
                      std::size_t level_index, double scale) {
    // The table has room for eight wheels and the stored count is the limited one, so it never
    // points past the filled entries.
    const std::size_t count = std::min(run.wheels.size(), kPreciseWheelSlots);
    params.wh[0][0] = static_cast<float>(count);
    const double u = run.lattice_inflow;
    for (std::size_t j = 0; j < count; ++j) {
        const PreciseWheelRecord& wheel = run.wheels[j];
        const auto centre = level_position(wheel.centre, level, level_index, scale);
        // The radius is in this level's cells and must be above 0, as the angular velocity divides
        // by it. With inflow 0.05 a radius of 10 gives 0.005; one level finer it is 20 and 0.0025,
        // so the rim speed stays 0.05. This assumes an axis of length 1.
        const double radius = wheel.radius * scale;
        params.wh[1 + 2 * j] = {centre[0], centre[1], centre[2], static_cast<float>(radius)};
        // The angular velocity whose rim speed is the inflow speed.
        params.wh[2 + 2 * j] = {static_cast<float>(wheel.axis[0] * u / radius),
                                static_cast<float>(wheel.axis[1] * u / radius),
                                static_cast<float>(wheel.axis[2] * u / radius),
                                static_cast<float>(wheel.half_width * scale)};
    }
}

std::string shared_slot_taken(std::string_view switch_name) {
    return fmt::format("{}: hoogstens 7 wielen (wh[16] is bezet)", switch_name);
}

// The wall model's gain and probe height scale with the level's cell size h; the notes
// report them for the finest level.
std::expected<void, std::string> fill_wall_model_scaling(PreciseParams& params, const PreciseRunDescription& run,
                                                         std::size_t level_index, std::size_t level_count) {
    const bool finest = level_index + 1 == level_count;
    // The cell size doubles for each level above the finest: with 2 mm finest cells and three
    // levels, level 0 has 8 mm, level 1 has 4 mm and level 2 has 2 mm.
    const double h = std::ldexp(run.finest_cell_mm, static_cast<int>(level_count - 1 - level_index));
    const bool slot_taken = run.wheels.size() >= kPreciseWheelSlots;
    PreciseVec4& slot = params.wh[kPreciseSharedSlot];
    // With eight wheels the slot holds the eighth wheel's angular velocity: a gain written
    // over it would turn that wheel about another axis. The kernels then read the default
    // gain, so the run goes on without a per-level one.
    if (const auto reference = positive_mm_switch("KESTRUM_IMEM_VEL_G_REFMM"); reference && !slot_taken) {
        const std::string gain_text = precise_env("KESTRUM_IMEM_VEL_G").value_or("");
        const auto read = parse_f64_text(gain_text);
        const float gain = read ? static_cast<float>(*read) : kUnreadableImemGain;
        // The gain counts for a cell of the reference size and grows in proportion to the cell:
        // 0.02 with reference 4 mm gives 0.04 on 8 mm cells and 0.01 on 2 mm cells.
        const double level_gain = static_cast<double>(gain) * h / *reference;
        slot[2] = static_cast<float>(level_gain);
        if (finest) {
            print_text(fmt::format("wandproef: regelaar G per laag, fijnste {:.4f} (G {} x {:.3f}/{} mm)\n", level_gain,
                                   gain, h, *reference));
        }
    }
    if (const auto height = positive_mm_switch("KESTRUM_IMEM_YS_MM")) {
        // Unlike the gain, which is skipped when the slot is occupied, a requested probe height
        // stops the set-up with an error.
        if (slot_taken) return std::unexpected(shared_slot_taken("IMEM_YS_MM"));
        // The same height is a different number of cells on each level: 6 mm is 3 cells of 2 mm
        // but 0.75 of an 8 mm cell.
        slot[3] = static_cast<float>(*height / h);
        if (finest) {
            print_text(fmt::format("wandproef: meetpunt wandmodel op {} mm = {:.2f} fijnste cellen ({:.3f} mm)\n",
                                   *height, *height / h, h));
        }
    }
    return {};
}

// Shifting instead of copying memory fixes the byte order on any host: 0x01020304 is stored as 04
// 03 02 01.
void put_word(std::byte* at, std::uint32_t word) {
    for (int b = 0; b < 4; ++b) at[b] = static_cast<std::byte>(word >> (8 * b));
}

// The pointer is taken by reference and moves on 16 bytes, so consecutive calls write vectors back
// to back.
void put_vec4(std::byte*& at, const PreciseVec4& v) {
    for (float f : v) {
        put_word(at, std::bit_cast<std::uint32_t>(f));
        at += 4;
    }
}

void put_vec4(std::byte*& at, const PreciseUVec4& v) {
    for (std::uint32_t w : v) {
        put_word(at, w);
        at += 4;
    }
}

}  // namespace

std::array<std::byte, kPreciseParamsBytes> precise_params_bytes(const PreciseParams& p) {
    // The calls below must follow the member order of PreciseParams, with the integer vectors at
    // their own places among the float ones. Thirteen single vectors and the 17 wheel entries make
    // 30 times 16, or 480 bytes, which fills the array exactly.
    std::array<std::byte, kPreciseParamsBytes> bytes{};
    std::byte* at = bytes.data();
    put_vec4(at, p.dims);
    for (const PreciseVec4* v : {&p.fluid, &p.body, &p.test, &p.clo, &p.chi, &p.plo, &p.phi}) put_vec4(at, *v);
    put_vec4(at, p.off);
    put_vec4(at, p.model);
    put_vec4(at, p.wall);
    put_vec4(at, p.off2);
    put_vec4(at, p.live);
    for (const PreciseVec4& v : p.wh) put_vec4(at, v);
    return bytes;
}

std::expected<PreciseParams, std::string> precise_level_params(const PreciseRunDescription& run,
                                                               const PreciseLevelInput& level,
                                                               std::size_t level_index, std::size_t level_count,
                                                               std::uint32_t list_start,
                                                               const PreciseLayoutFields& layout) {
    const double scale = std::ldexp(1.0, static_cast<int>(level_index));
    PreciseParams params;
    fill_boundary_fields(params, run, level, level_index, scale);
    params.clo = layout.clo;
    params.chi = layout.chi;
    params.plo = layout.plo;
    params.phi = layout.phi;
    params.off = layout.off;
    // The layout supplies three words and the start of the cell lists takes the fourth.
    params.off2 = {layout.off2[0], layout.off2[1], layout.off2[2], list_start};
    fill_wheel_table(params, run, level, level_index, scale);
    // Only set on a locally refined pair, which never has an eighth wheel in this slot.
    for (std::size_t k = 0; k < 2; ++k) {
        // The offset is stored as its bit pattern, not converted to a float value, so the reader
        // must take the bits back as an integer. A handle of 0 is skipped, which leaves what the
        // wheel table wrote there.
        if (layout.lr_handles[k] != 0) params.wh[kPreciseSharedSlot][k] = std::bit_cast<float>(layout.lr_handles[k]);
    }
    if (auto scaled = fill_wall_model_scaling(params, run, level_index, level_count); !scaled) {
        return std::unexpected(scaled.error());
    }
    return params;
}

}  // namespace kestrum
