/*
 * Turns the geometry of one level pair into what the transfer kernels need: uniform buffers, a
 * coupling buffer and invocation counts. The region offsets come from amr_coupling_layout and are
 * written into each of a pair's uniforms, so the kernels and the buffer agree on where a region
 * starts. The kernel family decides the flag bits, and parity or sub-step decides which uniform of
 * a kind is bound. A change to the word order or the region sizes has to be matched in the shader
 * text.
 */
#include "amr/amr_transfer.hpp"

#include <bit>
#include <cstring>

#include "amr/amr_transfer_wgsl.hpp"
#include "gpu/readback.hpp"
#include "lbm/pop_f32.hpp"

namespace kestrum {

namespace {

// Writes the low byte first whatever the host's byte order: 0x01020304 at index 2 fills bytes 8 to
// 11 with 04 03 02 01.
void put_word(std::vector<std::byte>& bytes, std::size_t index, std::uint32_t value) {
    for (std::size_t b = 0; b < 4; ++b) bytes[4 * index + b] = static_cast<std::byte>((value >> (8 * b)) & 0xffu);
}

// Keeps the low 32 bits, so the counts and offsets passed in must fit in them.
std::uint32_t narrow(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

// Each three-part vector starts on a multiple of four words, as WGSL aligns a vec3 to 16 bytes.
// The fourth words at 7, 11 and 15 carry scalars, while 3 and 19 stay zero from the vector's
// initialisation.
std::vector<std::byte> amr_config_words(const LevelPairLayout& layout, const AmrCouplingOffsets& offsets,
                                        float floor_speed, std::uint8_t floor_mirror, std::uint8_t upcoming,
                                        std::uint8_t second, std::uint8_t without_fields, std::uint32_t flag_bits) {
    std::vector<std::byte> bytes(kAmrConfigBytes);
    for (std::size_t a = 0; a < 3; ++a) {
        put_word(bytes, a, layout.parent_dims[a]);
        put_word(bytes, 4 + a, layout.box_lo[a]);
        put_word(bytes, 8 + a, layout.box_size[a]);
        put_word(bytes, 12 + a, layout.fine_dims[a]);
        put_word(bytes, 16 + a, offsets[a]);
    }
    // Packs two flags into one word: bit 0 for axis 1 and bit 1 for axis 2, so both set to 1 give
    // 3.
    put_word(bytes, 7, std::uint32_t{layout.face_flags[1]} + 2u * layout.face_flags[2]);
    // Stores the float's bit pattern; a numeric conversion would turn a speed of 0.5 into 0.
    put_word(bytes, 11, std::bit_cast<std::uint32_t>(floor_speed));
    put_word(bytes, 15, floor_mirror);
    put_word(bytes, 20, upcoming);
    put_word(bytes, 21, second);
    put_word(bytes, 22, without_fields);
    put_word(bytes, 23, flag_bits);
    return bytes;
}

gpu::Buffer amr_transfer_config(const gpu::Device& device, const gpu::Queue& queue, const LevelPairLayout& layout,
                                const AmrCouplingOffsets& offsets, AmrFloor floor, std::uint8_t upcoming,
                                std::uint8_t second, std::uint8_t without_fields, std::uint32_t flag_bits) {
    const std::vector<std::byte> words =
        amr_config_words(layout, offsets, floor.speed, floor.mirror, upcoming, second, without_fields, flag_bits);
    return gpu::create_buffer_with_data(device, queue, "AMR transfer config", words, gpu::BufferUsage::UNIFORM);
}

std::uint8_t amr_floor_mirror(const LevelPairLayout& layout, FloorKind floor_kind) {
    const bool mirrors = is_wall_law_floor(floor_kind);
    return layout.face_flags[1] != 0 && mirrors ? 1 : 0;
}

bool family_has_collect_q(AmrKernelFamily family) {
    return family == AmrKernelFamily::FastLean || family == AmrKernelFamily::MidBase;
}

bool family_has_ghosts(AmrKernelFamily family) { return family == AmrKernelFamily::MidBase; }

// Gives 2 for FastLean, 6 for MidBase and 0 for Fast and Mid.
std::uint32_t amr_family_base_bits(AmrKernelFamily family) {
    return (family_has_collect_q(family) ? AmrFlag::device_residual : 0u) |
           (family_has_ghosts(family) ? AmrFlag::ghost : 0u);
}

AmrVariantSet<AmrConfigVariant> amr_transfer_variants(AmrKernelFamily family) {
    const std::uint32_t base = amr_family_base_bits(family);
    const std::uint8_t lean = family_has_collect_q(family) ? 1 : 0;
    const std::uint8_t ghost = family_has_ghosts(family) ? 1 : 0;
    AmrVariantSet<AmrConfigVariant> set;
    for (std::uint8_t k = 0; k < 2; ++k) {
        set.save[k] = {k, 0, 0, base};
        set.restrict_with_fields[k] = {k, 0, 0, base};
        set.restrict_without_fields[k] = {k, 0, 1, base};
        set.restrict_fields_only[k] = {k, 0, 0, base + AmrFlag::fields_only};
        // For MidBase this gives 6 + 1 + 8 = 15 and no field writes; for FastLean it gives 2 + 1 =
        // 3 with fields. Adding works like a bitwise or here because no bit occurs twice.
        set.restrict_edge[k] = {k, 0, ghost, base + AmrFlag::lean + AmrFlag::per_direction * ghost};
        set.explode[k] = {k, k, 0, base + AmrFlag::lean * lean};
        // Collect takes the opposite parity to its sub-step: k = 0 has upcoming 1, and k = 1 has
        // upcoming 0.
        set.collect[k] = {static_cast<std::uint8_t>(1 - k), k, 0, base};
    }
    set.gather = {0, 0, 0, base};
    return set;
}

AmrVariantSet<gpu::Buffer> create_amr_transfer_configs(const gpu::Device& device, const gpu::Queue& queue,
                                                       const LevelPairLayout& layout, std::uint8_t floor_mirror,
                                                       AmrKernelFamily family) {
    const AmrCouplingOffsets offsets = amr_coupling_layout(layout).offsets;
    const AmrVariantSet<AmrConfigVariant> variants = amr_transfer_variants(family);
    const auto make = [&](const AmrConfigVariant& v) {
        return amr_transfer_config(device, queue, layout, offsets, AmrFloor{0.0f, floor_mirror}, v.upcoming,
                                   v.second, v.without_fields, v.flags);
    };
    AmrVariantSet<gpu::Buffer> set;
    // One loop per kind keeps the creation order; a merged loop would interleave the kinds.
    for (std::size_t k = 0; k < 2; ++k) set.save[k] = make(variants.save[k]);
    for (std::size_t k = 0; k < 2; ++k) set.restrict_with_fields[k] = make(variants.restrict_with_fields[k]);
    for (std::size_t k = 0; k < 2; ++k) set.restrict_without_fields[k] = make(variants.restrict_without_fields[k]);
    for (std::size_t k = 0; k < 2; ++k) set.restrict_fields_only[k] = make(variants.restrict_fields_only[k]);
    for (std::size_t k = 0; k < 2; ++k) set.restrict_edge[k] = make(variants.restrict_edge[k]);
    for (std::size_t k = 0; k < 2; ++k) set.explode[k] = make(variants.explode[k]);
    for (std::size_t k = 0; k < 2; ++k) set.collect[k] = make(variants.collect[k]);
    set.gather = make(variants.gather);
    return set;
}

// Counts the two z faces whole, then a ring for each layer between them: 4 × 4 × 4 gives 32 + 2 ×
// 12 = 56. Sizes must be at least 2, since the subtractions are unsigned.
std::uint64_t amr_surface_count(const GridDims& d) {
    const std::uint64_t x = d[0], y = d[1], z = d[2];
    return 2 * x * y + (z - 2) * (2 * x + 2 * (y - 2));
}

// Lays out three regions in a row: 19 floats per shell cell, 38 per fine surface cell, then four
// per cell of the grown box. A 2 × 2 × 2 box with a 4 × 4 × 4 fine grid has 56 shell and 56
// surface cells, so collect starts at 1064, gather at 3192, and the size is 4 × 3192 + 16 × 64 =
// 13792 bytes.
AmrCouplingLayout amr_coupling_layout(const LevelPairLayout& layout) {
    const auto& size = layout.box_size;
    AmrCouplingLayout c;
    c.shell_cells = amr_surface_count({size[0] + 2, size[1] + 2, size[2] + 2});
    c.fine_surface_cells = amr_surface_count(layout.fine_dims);
    // The first factor is widened to 64 bits so that the product is not computed in 32.
    c.grown_box_cells = std::uint64_t{size[0] + 2} * (size[1] + 2) * (size[2] + 2);
    const std::uint64_t collect = 19 * c.shell_cells;
    const std::uint64_t gather = collect + 38 * c.fine_surface_cells;
    c.offsets = {0, narrow(collect), narrow(gather)};
    c.bytes = std::max<std::uint64_t>(16, 4 * gather + 16 * c.grown_box_cells);
    return c;
}

gpu::Buffer create_amr_coupling_buffer(const gpu::Device& device, const AmrCouplingLayout& coupling) {
    // Both copy usages are needed because the flow hand-over lists this buffer and refuses one it
    // cannot copy from or into.
    return device.create_buffer({"Fast AMR coupling", coupling.bytes,
                                 gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC});
}

AmrTransferCounts amr_transfer_counts(const LevelPairLayout& layout) {
    const std::uint64_t sx = layout.box_size[0], sy = layout.box_size[1], sz = layout.box_size[2];
    const std::uint64_t fx = layout.fine_dims[0], fy = layout.fine_dims[1], fz = layout.fine_dims[2];
    const AmrCouplingLayout coupling = amr_coupling_layout(layout);
    // Counts cells per face, so an edge or corner cell appears once for each face it lies on: a 2
    // × 2 × 2 box has 8 cells but 24 face entries, and 432 with the 18 moving directions.
    const std::uint64_t faces = 2 * (sy * sz + sx * sz + sx * sy);
    AmrTransferCounts counts;
    counts.save = narrow(coupling.shell_cells);
    counts.fine_edge = narrow(coupling.fine_surface_cells);
    // Five of the D3Q19 directions cross a given face, and each axis has two faces; a 4 × 4 × 4
    // fine grid gives 10 × 48 = 480.
    counts.collect_q = narrow(5 * 2 * (fx * fy + fx * fz + fy * fz));
    counts.box = narrow(sx * sy * sz);
    counts.box_faces = narrow(faces);
    counts.box_face_dirs = narrow(18 * faces);
    return counts;
}

std::string_view amr_transfer_text() { return kAmrTransferText; }

gpu::ShaderModule create_amr_transfer_module(const gpu::Device& device) {
    return create_population_shader_module(device, {std::string(kAmrTransferLabel), std::string(amr_transfer_text())});
}

}  // namespace kestrum
