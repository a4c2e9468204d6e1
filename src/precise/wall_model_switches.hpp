#pragma once
// The wall-model family of the Precise text switches: the iMEM model and its variants, the
// velocity-coupled model, the wall laws, the mixing zone, beta per wall cell, sharp-edge braking
// and resolution, and floor friction. Each group runs at its place in the text step's order.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kestrum {

// What the mixing zone reads from outside the text: the run's finest cell, its cell Reynolds
// number and the finest level's cell mask (0 fluid, 1 solid, 2 and above boundary).
struct MixingZoneInputs {
    double finest_cell_mm = 0.0;
    double cell_reynolds = 0.0;
    std::span<const std::uint32_t> finest_mask;
    std::uint32_t finest_nx = 0;
};

// `KESTRUM_IMEM_WM` as a u32; 0 when it is unset or does not read.
std::uint32_t imem_wm_setting();
// `KESTRUM_IMEM_TF` as an f32; 0 when it is unset or does not read.
float imem_tf_setting();

// `KESTRUM_WALLDIAG_IMEM`, `KESTRUM_IMEM_PSUB`, `KESTRUM_IMEM_M3`, `KESTRUM_IMEM_YS`,
// `KESTRUM_IMEM_SLIP`.
void apply_imem_probe_switches(std::string& text);

// `KESTRUM_MIX` with its strength, shape and Reynolds values.
void apply_mixing_zone(std::string& text, const MixingZoneInputs& inputs);

// `KESTRUM_IMEM_VEL` with its gain, `KESTRUM_IMEM_VEL_REV`, `KESTRUM_WALL_K`,
// `KESTRUM_IMEM_VEL_MIX`.
std::expected<void, std::string> apply_velocity_coupling(std::string& text);

// `KESTRUM_EDGE_BRAKE`, `KESTRUM_SHARP_RES`, `KESTRUM_FLOOR_K`.
std::expected<void, std::string> apply_edge_and_floor(std::string& text);

// `KESTRUM_BETA_MODE` with its seven values, `KESTRUM_IMEM_VEL_F`, `KESTRUM_IMEM_WM`.
std::expected<void, std::string> apply_beta_and_nonequilibrium(std::string& text);

// `KESTRUM_IMEM_DUPRAT`, `KESTRUM_IMEM_WLAW`, `KESTRUM_MIX_AMP`, `KESTRUM_IMEM_PATCH_CAP`,
// `KESTRUM_IMEM_PATCH`, `KESTRUM_IMEM_SHARE`, `KESTRUM_IMEM_FULL`, `KESTRUM_IMEM_TF`.
std::expected<void, std::string> apply_imem_variants(std::string& text);

}  // namespace kestrum
