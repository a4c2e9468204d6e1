/*
 * Builds the inputs of Freeze GPU tests and reads their results back as 32-bit words. Cell
 * functions go into a LevelSpec through spec_of, finished level views into a ModelViews through
 * views_of, and build_loop turns those views into a loop. display_fields then reads field 0 of
 * each level through read_range, two words a cell, the amount field_words produces for the same
 * cells.
 */
#include "freeze_fixture.hpp"

#include <utility>

#include "gpu/gpu_test_helpers.hpp"

namespace kestrum::test {

std::array<std::uint32_t, 2> varied(std::uint32_t i, std::uint32_t j, std::uint32_t k, float shift) {
    return packed(0.011f * i + 0.003f * j + shift, -0.017f * k + 0.002f * i * j, 0.005f * (i + j + k) - shift,
                  0.0013f * (float(i) - float(k)) + 0.5f * shift);
}

Words field_words(GridDims dims, const CellField& field) {
    Words words;
    // i runs fastest, then j, then k, so cell (i, j, k) starts at word 2 * (i + nx * (j + ny *
    // k)).
    for (std::uint32_t k = 0; k < dims.nz; ++k)
        for (std::uint32_t j = 0; j < dims.ny; ++j)
            for (std::uint32_t i = 0; i < dims.nx; ++i) {
                const auto cell = field(i, j, k);
                words.insert(words.end(), cell.begin(), cell.end());
            }
    return words;
}

LevelSpec spec_of(GridDims dims, CellField field) {
    LevelSpec spec;
    spec.dims = dims;
    spec.field = std::move(field);
    return spec;
}

ModelViews views_of(std::vector<ModelLevelView> levels) {
    ModelViews views;
    views.levels = std::move(levels);
    views.lattice_inflow_velocity = 0.05;
    views.cells_per_reference_length = 10.0;
    views.cell_size = 0.1;
    return views;
}

FreezeLoop build_loop(const TestGpu& gpu, const ModelViews& views, const char* resolution, double ram_gb,
                      double every) {
    FreezeSettings settings;
    settings.resolution = resolution;
    settings.ram_gb = ram_gb;
    settings.every = every;
    auto loop = build_freeze_pipelines(gpu.device, 7, views, 0, settings);
    // EXPECT_TRUE does not leave the function, so a failed build still reaches the return below.
    EXPECT_TRUE(loop.has_value()) << loop.error();
    return loop ? std::move(*loop) : FreezeLoop{};
}

Words read_range(const TestGpu& gpu, const gpu::Buffer& buffer, std::uint64_t offset, std::uint64_t bytes) {
    const auto words = read_words(gpu.device, buffer);
    // offset and bytes count bytes while the vector holds 4-byte words, so both must be multiples
    // of 4.
    return Words(words.begin() + offset / 4, words.begin() + (offset + bytes) / 4);
}

std::vector<Words> display_fields(const TestGpu& gpu, const FreezeLoop& loop) {
    std::vector<Words> display;
    for (std::size_t l = 0; l < loop.levels.size(); ++l) {
        const auto& dims = loop.levels[l].fine_dims;
        display.push_back(read_range(gpu, loop.views.levels[l].fields[0], 0, 8ull * dims[0] * dims[1] * dims[2]));
    }
    return display;
}

}  // namespace kestrum::test
