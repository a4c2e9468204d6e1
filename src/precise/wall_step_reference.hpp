#pragma once
// The Precise wall step of one dense level on the CPU, in 32-bit floats and in the kernel's order
// of operations: the floor and wall snapshots, the streaming rule at body links, floors, tunnel
// walls and the symmetry plane, the wall corrections with the non-equilibrium link correction,
// floor friction, tunnel faces, the relaxation time with its eddy viscosity, collision, sponge,
// store, field and force entry. The GPU step kernel is checked against it.
#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <vector>

#include "core/lattice_directions.hpp"
#include "lbm/d3q19.hpp"
#include "precise/ab_storage_reference.hpp"
#include "precise/base_storage_reference.hpp"
#include "precise/d3q27_reference.hpp"
#include "precise/precise_params.hpp"

namespace kestrum {

// The wall-function constants: slip velocities of the wall modes when the iMEM model is off.
struct WallLawSwitches {
    bool imem = false;
    float y_log = 0.5f;
    float cap_u = 1.5f;
    bool no_cap = false;
    float y_fix = 0.0f;
    bool log_yc = false;
    bool ponsin = false;
    bool ponsin_own = false;
    bool yc_own = false;
    float pc = 1.0f;
    std::uint32_t wv_mode = 0;  // 0 neighbourhood mean, 1 own cell, 2 tangent-plane mean
};

// The sharp-edge constants.
struct SharpEdgeSwitches {
    float k = 1.0f;
    bool knik_on = false;
    float knik_a = 25.0f, knik_b = 90.0f, k_a = 0.35f, k_b = 0.35f;
    bool flow = false;
    float lead = -1.0f, lead_deg = 0.0f;
    bool app = false;
    float app_lo = 0.15f, app_hi = 0.45f, app_j0 = 2.0f, app_j1 = 8.0f;
    bool ramp = false;
    bool attach = false;
    float att_lo = 0.2f, att_hi = 0.6f;
    bool two = false;
    bool dir = false;
    float dir_lo = 0.5f, dir_hi = 0.9f;
    bool turb = false;
    float turb_lo = 10.0f, turb_hi = 1000.0f;
    float mix = -1.0f;
    bool res = false;
    float n0 = 40.0f, n1 = 100.0f;
    // Two normal words per wall record.
    bool two_words() const { return two || app; }
};

// The iMEM wall model's text constants and its variants (sharing, patches, blending, mixing zone),
// and the wall-diagnostic record.
struct ImemSwitches {
    bool psub = false;
    bool m3 = false;
    bool full = false;
    bool slip = false;
    float tf = 0.0f;
    float ys = 0.0f;
    bool duprat = false;
    std::uint32_t wlaw = 0;
    std::uint32_t wm = 0;
    bool vel = false;
    float vel_g = 0.2f;
    bool vel_rev = false;
    bool vel_f = false;
    float vel_mix = 0.0f;
    float wall_k = 1.0f;
    float edge_brake = 0.0f;
    bool share = false;
    bool patch = false;
    bool patch_cap = false;
    std::uint32_t beta_mode = 0;
    float beta_lo = 0.25f, beta_hi = 0.8f, beta_a = 0.5f, beta_b = 1.5f, beta_tf = 0.01f, beta_a2 = 0.2f, beta_b2 = 0.6f;
    std::uint32_t mix_mode = 0;
    float mix_front = 0.0f, mix_len = 1.0f, mix_re = 1.0f, mix_a0 = 1.0f, mix_a1 = 2.0f, mix_p0 = 0.3f, mix_p1 = 0.6f,
          mix_s = 1.0f;
    bool mix_amp = false;
    bool wdiag = false;
    bool wdiag_imem = false;
};

// The pipeline constants and text switches the wall step reads.
struct WallStepSwitches {
    bool odd = false;
    bool out = true;
    bool acc = false;
    bool tunnel2 = false;
    bool p_out = false;
    bool no_kuil = false;
    float kuil_t = 0.33333334f;
    bool no_mass = false;
    float mass_f = 0.85f;
    float coarse_cs = 0.0f;
    bool coarse_all = false;
    bool spalding = false;
    std::uint32_t coll = 0;
    bool pcum = true;
    float hrr_sigma_wall = 1.0f;
    bool hrr_bulk1 = true;
    bool hrr_coarse = false;
    bool les_flat = true;        // lesScale is 1 everywhere
    bool wale_model_floor = true;  // the WALE floor uses Cs = model.z instead of 0.1
    bool nc_cache = true;
    bool moving = false;  // moving parts: no basis cache
    // The base variant's side modes: any tunnel-wall code reflects the top face, the bottom face
    // without a floor and both z faces.
    bool base_sides = false;
    WallLawSwitches law;
    SharpEdgeSwitches sharp;
    ImemSwitches imem;
};

// One dense level as the wall step's buffers hold it.
struct WallStepLevel {
    PreciseParams params;
    std::vector<std::uint32_t> mask;      // one value per cell, x fastest
    std::vector<std::uint32_t> links;     // the packed links table
    std::vector<std::uint32_t> normals;   // normal words per wall record (one, or two with the two-word layout)
    std::vector<std::uint32_t> wlm;       // two binary16 eddy viscosities per word
    std::vector<PackedField> previous;    // the previous field
    std::vector<PackedField> field;
    std::vector<float> posts;             // wall records, then the floor records
    std::vector<std::array<float, 4>> forces;
    std::vector<std::uint32_t> nc_cache;  // 80 words per wall record of the correction basis, then 20 of wall geometry
    AbLevelReference storage;
    std::array<float, 132> moving_parts{};  // the level's moving-part table (33 vec4)
    std::vector<std::array<float, 4>> imem_state{};  // the wall model's state ("Precise imem filter")
    std::vector<std::array<float, 4>> wall_diag{};   // seven vec4 per wall record, or empty
    // The base variant's single copy; when present it replaces `storage`, and the floor records
    // hold all 27 directions.
    std::optional<BaseLevelReference> base_storage{};

    PopulationStorageReference& pops();
    const PopulationStorageReference& pops() const;
    Cell3 dims() const;
    std::uint32_t index(const Cell3& c) const;
    Cell3 cell(std::uint32_t i) const;
    bool inside(const Cell3& c) const;
    bool solid(const Cell3& c) const;  // inside and solid
};

// The level's lattice viscosity (τm − 0.5)/3, at least 1e-12.
float precise_level_nu(const PreciseParams& params);
// The reflections of a pull from `prev` at the tunnel walls (-1 on a reflected axis); the
// symmetry plane is no tunnel wall.
Cell3 precise_tunnel_flip(const PreciseParams& p, const Cell3& prev, bool base_sides = false);
// What a cell of the bottom row pulls from below in direction q: specular reflection from the
// floor records (`floor_posts`, 27 per column x + n_x z) on a slip floor, bounce-back at its edge or
// above a solid column, and bounce-back carrying the floor's motion on a no-slip floor.
float precise_floor_pull(const PreciseParams& p, const PopulationStorageReference& pops, int parity,
                         std::span<const std::uint32_t> mask, std::span<const float> floor_posts, int q, const Cell3& c);
// A pull from `prev` reflected on the axes that f flips: the mirrored direction, taken from the
// cell itself along those axes.
float precise_flip_pull(const PopulationStorageReference& pops, int parity, int q, const Cell3& c, const Cell3& prev,
                        const Cell3& f);
// Friction velocity for tangential speed s at height y: Spalding's law, or the two-layer law.
float precise_utau(float s, float y, float nu, bool spalding);
float precise_utau_spalding(float s, float y, float nu);

// The LES length factor of a cell (1 everywhere when flat).
float precise_les_scale(const PreciseParams& params, const Cell3& c, bool flat);
// The WALE eddy viscosity of gradient G (G[k][m] = ∂u_m/∂x_k) with constant cw.
float precise_wale_nu(const Gradient3& g, float cw);
// The velocity gradient of a previous field by central differences, clamped at the faces and
// mirrored at the symmetry plane (G[k][m] = ∂u_m/∂x_k).
Gradient3 previous_field_gradient(std::span<const PackedField> previous, const Cell3& dims, const Cell3& c,
                                  bool symmetry);
Gradient3 precise_velocity_gradient(const WallStepLevel& level, const Cell3& c);

// Inputs of the relaxation-time block of one cell.
struct TauInputs {
    Cell3 cell{};
    std::uint32_t index = 0;
    float rho = 1.0f;
    StressMoments moments;
    Gradient3 gradient{};
    float cs_damp = 1.0f;  // factor on the Smagorinsky constant (wall mode 3)
};
// The pipeline constants and text switches of the relaxation-time block.
struct TauBlockConstants {
    float coarse_cs = 0.0f;
    bool coarse_all = false;
    bool les_flat = true;          // lesScale is 1 everywhere
    float wale_floor_cs2 = 0.01f;  // Cf² of WALE's Smagorinsky floor as the text holds it
};
// The relaxation time of one cell, shared by the wall, bulk and face kernels: Smagorinsky on the
// non-equilibrium stress, or WALE with a Smagorinsky floor, never below τm + 3 ν_t of the SA
// viscosities in `wlm` (two binary16 per word). The WALE model sees `in.gradient` only when bit 0
// of model.w asks for the gradient.
float precise_tau_block(const PreciseParams& p, std::span<const std::uint32_t> wlm, const TauInputs& in,
                        const TauBlockConstants& k);
float precise_wall_tau(const WallStepLevel& level, const WallStepSwitches& sw, const TauInputs& in);

// Rotating wheels and moving parts, from the wheel table of the level's uniform block and its
// moving-part table; velocities in lattice units with w = 1, or all zero.
// The rotation velocity at a wall cell near a turning wheel (none within three rows of a floor).
std::array<float, 4> precise_wheel_velocity(const PreciseParams& p, const Vec3f& c);
// The wheel whose tyre zone holds the cell, or -1.
int precise_wheel_at(const PreciseParams& p, const Vec3f& s);
// The velocity of the first of at most four parts whose box holds the cell.
std::array<float, 4> precise_part_velocity(std::span<const float> table, const Vec3f& c);
// The wall cell's wheel velocity (zero when it also touches a solid cell outside every tyre
// zone) and, with moving parts on, its part velocity.
struct MovingWallCell {
    std::array<float, 4> wheel{};
    std::array<float, 4> part{};
};
MovingWallCell precise_moving_wall_cell(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c);

// The gathered state of one wall cell before its corrections.
struct WallCellState {
    MovingWallCell moving;
    Populations27 f{};
    float rho = 0.0f;
    Vec3f j{};
    Vec3f force{};
    bool touch = false;
    std::uint32_t links = 0;
    float wsum = 0.0f;
    float inj = 0.0f;
    float kq = 0.0f;
    Populations27 delta{};
    Vec3f av{};             // Σ 2 w_q e_q over the link mask
    Populations27 coef{};   // a_q: the velocity term per unit velocity under the iMEM model
    float mix_w = 0.0f;     // the mixing-zone weight and the wall velocity it injected
    Vec3f mix_uw{};
};

// The 27 populations a wall cell gathers, with its link accumulators.
WallCellState precise_wall_gather(const WallStepLevel& level, const WallStepSwitches& sw, const Cell3& c);

// The dimple limit: when the cell's links move and its stiffness kq exceeds KUIL_T, every link of
// the link mask gives back sc·Δ_q of the velocity term it received, sc = 1 − KUIL_T/kq. Under the
// iMEM model too it takes back the link velocity terms only (wheels, moving parts, mixing zone),
// never the model's own injection.
void precise_dimple_limit(const PreciseParams& p, const WallStepSwitches& sw, WallCellState& s);

// The non-equilibrium link correction on a gathered cell; returns its status (1 applied, 2 rank
// below 3, 3 projection not clean, 4 sharp edge, 5 no normal). Uses and fills the basis cache
// when `use_cache`.
std::uint32_t precise_nc_correct(WallStepLevel& level, const WallStepSwitches& sw, std::uint32_t i, std::uint32_t m,
                                 WallCellState& s, bool use_cache);

// Whether a coarse-level cell takes the inflow equilibrium: the inflow face (not with TUNNEL2 in a
// closed tunnel), open side faces, an open top and an open bottom. `base_sides`: the base variant's
// side modes, where any tunnel-wall code closes the top and bottom faces too.
bool precise_inflow_face(const PreciseParams& p, const Cell3& c, bool tunnel2, bool base_sides = false);
// The wall-law shear force of a slip floor on a cell of its bottom row with density rho and
// velocity u; zero when the cell barely moves relative to the floor.
Vec3f precise_floor_shear(const PreciseParams& p, float rho, const Vec3f& u, bool spalding);
// The tunnel faces of the coarse level on a cell's populations f, density rho and momentum j,
// reading the previous field for the TUNNEL2 inflow and the outlet; returns the velocity after
// them (u when no face rule applies).
Vec3f precise_tunnel_faces_on(const PreciseParams& p, std::span<const PackedField> previous, bool tunnel2, bool p_out,
                              const Cell3& c, Populations27& f, float& rho, Vec3f& j, Vec3f u,
                              bool base_sides = false);
// Floor friction of a slip floor on a corrected cell, and the tunnel faces of the coarse level;
// each returns the cell's velocity after it.
Vec3f precise_floor_friction(const WallStepLevel& level, const WallStepSwitches& sw, WallCellState& s, const Cell3& c,
                             Vec3f u);
Vec3f precise_tunnel_faces(const WallStepLevel& level, const WallStepSwitches& sw, WallCellState& s, const Cell3& c,
                           Vec3f u);
// The outlet sponge's weight at column x: 0.08 at the outlet cell, 0 from x = nx - L down, and 0
// on every level but the coarse one.
float precise_sponge_weight(const PreciseParams& params, int x);

// The snapshot passes and one wall step over the wall list, as the GPU passes of that parity.
void precise_snap_wall(WallStepLevel& level, int parity);
void precise_snap_floor(WallStepLevel& level, int parity);
void precise_wall_step(WallStepLevel& level, const WallStepSwitches& sw);

}  // namespace kestrum
