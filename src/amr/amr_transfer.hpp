#pragma once
// The coupling of a level with the finer box refined inside it: the 96-byte transfer
// uniform with its fifteen variants per pair, the pair's coupling buffer and the
// "AMR transfer" module whose six kernels read them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "amr/d3q19_model_amr_gpu.hpp"
#include "core/floor_kind.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

inline constexpr std::size_t kAmrConfigBytes = 96;

// Bits of the uniform's last word.
namespace AmrFlag {
inline constexpr std::uint32_t lean = 1;             // only what the fine interior reads; restrict on face cells
inline constexpr std::uint32_t device_residual = 2;  // residuals rounded by the device's own conversion
inline constexpr std::uint32_t ghost = 4;            // cells outside a grid go to its ghost buffer
inline constexpr std::uint32_t per_direction = 8;    // with lean: one restrict invocation per face cell and direction
inline constexpr std::uint32_t fields_only = 16;     // restrict writes the parent field and no populations
}  // namespace AmrFlag

// First element (in 32-bit floats) of the save, collect and gather regions.
using AmrCouplingOffsets = std::array<std::uint32_t, 3>;

std::vector<std::byte> amr_config_words(const LevelPairLayout& layout, const AmrCouplingOffsets& offsets,
                                        float floor_speed, std::uint8_t floor_mirror, std::uint8_t upcoming,
                                        std::uint8_t second, std::uint8_t without_fields, std::uint32_t flag_bits);

struct AmrFloor {
    float speed = 0.0f;  // along x, lattice units
    std::uint8_t mirror = 0;
};

// One "AMR transfer config" uniform buffer holding the words above.
gpu::Buffer amr_transfer_config(const gpu::Device& device, const gpu::Queue& queue, const LevelPairLayout& layout,
                                const AmrCouplingOffsets& offsets, AmrFloor floor, std::uint8_t upcoming,
                                std::uint8_t second, std::uint8_t without_fields, std::uint32_t flag_bits);

// 1 when the box rests on a floor that mirrors (stationary or moving), else 0.
std::uint8_t amr_floor_mirror(const LevelPairLayout& layout, FloorKind floor_kind);

// ---- kernel families and variants -------------------------------------------------------

enum class AmrKernelFamily : std::uint8_t { Fast, FastLean, Mid, MidBase };

bool family_has_collect_q(AmrKernelFamily family);
bool family_has_ghosts(AmrKernelFamily family);
// 2 with amr_collect_q, plus 4 with ghost populations.
std::uint32_t amr_family_base_bits(AmrKernelFamily family);

struct AmrConfigVariant {
    std::uint8_t upcoming = 0;
    std::uint8_t second = 0;
    std::uint8_t without_fields = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const AmrConfigVariant&, const AmrConfigVariant&) = default;
};

// The variants of one pair; index k is the parity (or the fine sub-step) that binds it.
template <class T>
struct AmrVariantSet {
    std::array<T, 2> save{};
    std::array<T, 2> restrict_with_fields{};
    std::array<T, 2> restrict_without_fields{};
    std::array<T, 2> restrict_fields_only{};
    std::array<T, 2> restrict_edge{};
    std::array<T, 2> explode{};
    std::array<T, 2> collect{};  // amr_collect and amr_collect_q
    T gather{};
};

AmrVariantSet<AmrConfigVariant> amr_transfer_variants(AmrKernelFamily family);

// The fifteen uniform buffers of a pair, created in the order save, restrict with fields,
// restrict without fields, restrict fields only, lean restrict, explode, collect (each for
// k = 0, 1), then gather; floor speed 0.
AmrVariantSet<gpu::Buffer> create_amr_transfer_configs(const gpu::Device& device, const gpu::Queue& queue,
                                                       const LevelPairLayout& layout, std::uint8_t floor_mirror,
                                                       AmrKernelFamily family);

// ---- coupling buffer and dispatch counts -------------------------------------------------

// Cells on the outer layer of a grid of the given size.
std::uint64_t amr_surface_count(const GridDims& dims);

struct AmrCouplingLayout {
    std::uint64_t shell_cells = 0;         // S: the parent cells around the box
    std::uint64_t fine_surface_cells = 0;  // F: the fine grid's outer layer
    std::uint64_t grown_box_cells = 0;     // B: the box with its shell
    AmrCouplingOffsets offsets{};
    std::uint64_t bytes = 0;
};

AmrCouplingLayout amr_coupling_layout(const LevelPairLayout& layout);

// "Fast AMR coupling", zero-filled.
gpu::Buffer create_amr_coupling_buffer(const gpu::Device& device, const AmrCouplingLayout& coupling);

// Invocations of each kernel over one pair.
struct AmrTransferCounts {
    std::uint32_t save = 0;           // S
    std::uint32_t fine_edge = 0;      // F: explode and collect
    std::uint32_t collect_q = 0;      // 5 entries per fine face cell
    std::uint32_t box = 0;            // gather and restrict
    std::uint32_t box_faces = 0;      // lean restrict
    std::uint32_t box_face_dirs = 0;  // lean restrict, one direction each
};

AmrTransferCounts amr_transfer_counts(const LevelPairLayout& layout);

// ---- the module ------------------------------------------------------------------------------

inline constexpr std::string_view kAmrTransferLabel = "AMR transfer";

namespace AmrKernel {
inline constexpr std::string_view save = "amr_save";
inline constexpr std::string_view explode = "amr_explode";
inline constexpr std::string_view collect = "amr_collect";
inline constexpr std::string_view collect_q = "amr_collect_q";
inline constexpr std::string_view gather = "amr_gather";
inline constexpr std::string_view restrict = "amr_restrict";
}  // namespace AmrKernel

// The module text as written for 16-bit storage; its first line is "enable f16;".
std::string_view amr_transfer_text();

// Compiled through the population codec, so 32-bit storage holds binary16 values.
gpu::ShaderModule create_amr_transfer_module(const gpu::Device& device);

}  // namespace kestrum
