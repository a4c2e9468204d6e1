/*
 * Describes small levels as per-cell functions and turns them into GPU buffers. The level
 * functions only fill a LevelSpec; its functions run when make_level walks the grid, gathering two
 * field words and one mask value per cell. mask_words then encodes the mask values in the chosen
 * form, and the results are uploaded. Field words and mask values share one cell order, with x
 * running fastest, then y, then z.
 */
#include "support/view_levels.hpp"

#include <algorithm>
#include <span>

#include "core/binary16.hpp"

namespace kestrum::test {

std::uint32_t pack_half2(float low, float high) {
    return std::uint32_t{float_to_half_bits(low)} | (std::uint32_t{float_to_half_bits(high)} << 16);
}

std::array<std::uint32_t, 2> packed(float ux, float uy, float uz, float rho_minus_one) {
    return {pack_half2(ux, uy), pack_half2(uz, rho_minus_one)};
}

std::vector<std::uint32_t> mask_words(MaskForm form, const std::vector<std::uint32_t>& values) {
    const std::size_t n = values.size();
    std::vector<std::uint32_t> words;
    switch (form) {
        case MaskForm::M08:
            // Eight leading words, then four cells to a word, rounded up: 512 cells take 8 + 128 =
            // 136 words.
            words.assign(8 + (n + 3) / 4, 0);
            words[0] = 0x4D303800u;
            // Cell 5 lands in word 9 at bit 8. The clamp to 255 keeps a large value from spilling
            // into the neighbouring cell's byte.
            for (std::size_t i = 0; i < n; ++i) words[8 + i / 4] |= std::min(values[i], 255u) << (8 * (i % 4));
            break;
        case MaskForm::M01:
            words.assign(2 + (n + 31) / 32, 0);
            words[0] = 0x4D303100u;
            // One bit can only say solid or not, so just the value 1 sets it; a boundary value
            // such as 7 is stored as 0.
            for (std::size_t i = 0; i < n; ++i) words[2 + i / 32] |= (values[i] == 1 ? 1u : 0u) << (i % 32);
            break;
        case MaskForm::M16:
            words.assign(2 + (n + 1) / 2, 0);
            words[0] = 0x4D313600u;
            // Values must fit in 16 bits here, since they are neither clamped nor masked: cell 3
            // goes to the upper half of word 3.
            for (std::size_t i = 0; i < n; ++i) words[2 + i / 2] |= values[i] << (16 * (i % 2));
            break;
        case MaskForm::M32:
            words.assign(2, 0);
            words[0] = 0x4D333200u;
            words.insert(words.end(), values.begin(), values.end());
            break;
        case MaskForm::Plain:
            words = values;
            break;
    }
    // Each tagged form has at least two words even with no cells, so this index is valid. Plain
    // has no header, and word 1 there would be a cell.
    if (form != MaskForm::Plain) words[1] = 1;
    return words;
}

LevelSpec uniform_level(float speed, float rho_minus_one, GridDims dims) {
    LevelSpec spec;
    spec.dims = dims;
    spec.field = [=](std::uint32_t, std::uint32_t, std::uint32_t) { return packed(speed, 0.0f, 0.0f, rho_minus_one); };
    return spec;
}

LevelSpec block_level(MaskForm form, float speed) {
    LevelSpec spec = uniform_level(speed);
    const auto solid = [](std::uint32_t i, std::uint32_t j) { return i >= 2 && i <= 4 && j >= 2 && j <= 4; };
    spec.field = [=](std::uint32_t i, std::uint32_t j, std::uint32_t) {
        return packed(solid(i, j) ? 3.0f * speed : speed, 0.0f, 0.0f, 0.0f);
    };
    spec.mask = [=](std::uint32_t i, std::uint32_t j, std::uint32_t) -> std::uint32_t {
        if (solid(i, j)) return 1;
        // The square 1..5 around the solid 2..4 leaves a ring of 25 - 9 = 16 boundary cells in
        // each z layer.
        const bool beside = i >= 1 && i <= 5 && j >= 1 && j <= 5;
        return beside && form != MaskForm::M01 ? 7 : 0;
    };
    spec.form = form;
    return spec;
}

namespace {

gpu::Buffer storage(const gpu::Device& device, const gpu::Queue& queue, const char* label,
                    std::span<const std::uint32_t> words) {
    // The size never drops below 16 bytes: a one-cell Plain mask has 4 bytes of data but still
    // gets a 16-byte buffer.
    auto buffer = device.create_buffer(
        {label, std::max<std::uint64_t>(words.size_bytes(), 16), gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC | gpu::BufferUsage::COPY_DST});
    queue.write_buffer(buffer, 0, words);
    return buffer;
}

}  // namespace

ModelLevelView make_level(const gpu::Device& device, const gpu::Queue& queue, const LevelSpec& spec,
                          const CellField& second) {
    std::vector<std::uint32_t> fields[2], masks;
    for (std::uint32_t k = 0; k < spec.dims.nz; ++k)
        for (std::uint32_t j = 0; j < spec.dims.ny; ++j)
            for (std::uint32_t i = 0; i < spec.dims.nx; ++i) {
                for (int copy = 0; copy < 2; ++copy) {
                    // An empty `second` tests false, so both copies then come from spec.field,
                    // which must be set because LevelSpec gives it no default.
                    const auto f = copy == 1 && second ? second(i, j, k) : spec.field(i, j, k);
                    fields[copy].insert(fields[copy].end(), f.begin(), f.end());
                }
                masks.push_back(spec.mask(i, j, k));
            }
    const auto mask = mask_words(spec.form, masks);
    ModelLevelView level;
    level.fields = {storage(device, queue, "field 0", fields[0]), storage(device, queue, "field 1", fields[1])};
    level.mask = storage(device, queue, "mask", mask);
    level.dims = spec.dims;
    level.origin = spec.origin;
    level.scale = spec.scale;
    return level;
}

}  // namespace kestrum::test
