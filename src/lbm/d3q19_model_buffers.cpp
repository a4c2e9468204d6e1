/*
 * Turns a level's mask into cell lists and bit words on the CPU, and a level's data into the GPU
 * buffers of a model. Cells are numbered (z·ny + y)·nx + x throughout. In the mask 0 is plain
 * fluid, 1 is solid, and a value m of 2 or more points to boundary record m − 2. The list
 * functions start from the boundary cells, the bulk bits or the rest lists, then drop the window's
 * cells or move them to the end. create_model_buffers runs in sequence, since the readback
 * segments and the memory estimate need results of earlier steps.
 */
#include "lbm/d3q19_model_buffers.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "core/fatal_error.hpp"
#include "core/utf8.hpp"
#include "lbm/pop_f32.hpp"
#include "platform/environment.hpp"

namespace kestrum {

namespace {

template <class T>
std::span<const std::byte> bytes_of(std::span<const T> values) {
    return std::as_bytes(values);
}

// Undoes the cell numbering by division. With nx = 4 and ny = 3, cell 17 gives x = 1, y = 4 % 3 =
// 1 and z = 4 / 3 = 1, and (1·3 + 1)·4 + 1 is 17 again. Both nx and ny must be nonzero.
bool in_box(std::uint32_t nx, std::uint32_t ny, const CellBox& box, std::uint32_t cell) {
    const std::uint32_t x = cell % nx;
    const std::uint32_t y = (cell / nx) % ny;
    const std::uint32_t z = cell / nx / ny;
    return box.contains(x, y, z);
}

// Without a window the whole list is kept. Order is preserved, so an ascending list stays
// ascending.
std::vector<std::uint32_t> cells_outside(std::span<const std::uint32_t> cells, GridDims dims,
                                         const std::optional<CellBox>& window) {
    std::vector<std::uint32_t> kept;
    kept.reserve(cells.size());
    for (std::uint32_t cell : cells)
        if (!window || !in_box(dims.nx, dims.ny, *window, cell)) kept.push_back(cell);
    return kept;
}

}  // namespace

// ---- model window ----------------------------------------------------------------------------

std::vector<std::uint32_t> box_cell_indices(std::uint32_t nx, std::uint32_t ny, const CellBox& box) {
    // Both corners of the box are inclusive, so equal corners give one cell. Nothing is clipped to
    // the grid here: an x at or past nx would give the index of a cell in a later row, so the box
    // must lie inside the grid.
    std::vector<std::uint32_t> cells;
    if (box.empty()) return cells;
    for (std::int64_t z = box.lo[2]; z <= box.hi[2]; ++z)
        for (std::int64_t y = box.lo[1]; y <= box.hi[1]; ++y)
            for (std::int64_t x = box.lo[0]; x <= box.hi[0]; ++x)
                cells.push_back(static_cast<std::uint32_t>((std::uint64_t(z) * ny + std::uint64_t(y)) * nx + std::uint64_t(x)));
    return cells;
}

std::optional<WindowOrder> order_cells_by_window(std::span<const std::uint32_t> cells, std::uint32_t nx,
                                                 std::uint32_t ny, const CellBox& window,
                                                 std::span<const std::uint32_t> mask, bool sort_off) {
    if (sort_off) return std::nullopt;
    // The window part is built from the box itself and not from `cells`, so it holds every cell of
    // the box, including those the input list lacks. The outside part comes from `cells` alone.
    const std::vector<std::uint32_t> box = box_cell_indices(nx, ny, window);
    WindowOrder order;
    order.cells = cells_without(cells, box);
    // Must be taken before the window's cells are appended, while the list still holds only the
    // outside part.
    order.outside = order.cells.size();
    // A cell beyond the end of the mask counts as 0 and so lands in the second group instead of
    // being read out of range.
    const auto value = [&](std::uint32_t cell) { return cell < mask.size() ? mask[cell] : 0u; };
    // Two passes over the same box split it by mask value while keeping index order within each
    // group.
    for (std::uint32_t cell : box)
        if (value(cell) >= 2) order.cells.push_back(cell);
    for (std::uint32_t cell : box)
        if (value(cell) < 2) order.cells.push_back(cell);
    return order;
}

std::optional<WindowOrder> order_cells_by_window(std::span<const std::uint32_t> cells, std::uint32_t nx,
                                                 std::uint32_t ny, const CellBox& window,
                                                 std::span<const std::uint32_t> mask) {
    return order_cells_by_window(cells, nx, ny, window, mask, platform::env_present("KESTRUM_GV_NOSORT"));
}

std::vector<std::uint32_t> cells_without(std::span<const std::uint32_t> cells,
                                         std::span<const std::uint32_t> removed) {
    // The hash set makes the cost grow with the sum of both lengths, not their product. Repeats in
    // `removed` change nothing, while repeats in `cells` are kept.
    const std::unordered_set<std::uint32_t> gone(removed.begin(), removed.end());
    std::vector<std::uint32_t> kept;
    kept.reserve(cells.size());
    for (std::uint32_t cell : cells)
        if (!gone.contains(cell)) kept.push_back(cell);
    return kept;
}

std::vector<std::uint32_t> boundary_cell_list(std::span<const std::uint32_t> mask) {
    std::vector<std::uint32_t> cells;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i] >= 2) cells.push_back(static_cast<std::uint32_t>(i));
    return cells;
}

// Because the count takes word 0, the cell at list position i sits at word i + 1. An empty list
// still gives one word, 0.
std::vector<std::uint32_t> counted_list(std::span<const std::uint32_t> cells) {
    std::vector<std::uint32_t> words;
    words.reserve(cells.size() + 1);
    words.push_back(static_cast<std::uint32_t>(cells.size()));
    words.insert(words.end(), cells.begin(), cells.end());
    return words;
}

// ---- the lists of the kernel families ------------------------------------------------------

RestLists fast_lean_rest_lists(GridDims dims, std::span<const std::uint32_t> mask, RestListFlags flags,
                               const std::optional<CellBox>& window) {
    // The split is made without the window and only `rest` is filtered afterwards, which is how
    // window cells stay in the border list.
    RestLists lists = split_rest_lists(dims, mask, std::nullopt, flags);
    lists.rest = cells_outside(lists.rest, dims, window);
    return lists;
}

std::vector<std::uint32_t> fast_lean_bulk_bits(GridDims dims, std::span<const std::uint32_t> mask,
                                               const std::optional<CellBox>& window) {
    std::vector<std::uint32_t> bits = bulk_bits_from_masks(mask, {});
    // The bits are first made for the whole grid, then the box is cleared, so the window's cells
    // have no bulk bit whatever their mask value.
    if (window) clear_cell_bits(bits, box_cell_indices(dims.nx, dims.ny, *window));
    return bits;
}

// Each cell of the rest list goes to exactly one of linked, floor, symmetry and edge. Cells with a
// nonzero mask value are also copied to `snapped`, so that list overlaps linked and edge. The
// border list is taken over unchanged and its cells are not added to `snapped`.
FastLeanRestSplit split_fast_lean_rest(GridDims dims, std::span<const std::uint32_t> mask, const RestLists& lists) {
    FastLeanRestSplit split;
    split.border = lists.border_rest;
    for (const std::uint32_t cell : lists.rest) {
        // The outlet is the last x column: with nx = 4, cell 7 has x = 3 and 3 + 1 == 4.
        const bool outlet = cell % dims.nx + 1 == dims.nx;
        if (mask[cell] != 0) {
            split.snapped.push_back(cell);
            (outlet ? split.edge : split.linked).push_back(cell);
            continue;
        }
        // A plain cell of the rest list lies on the floor row or on the symmetry plane (on both
        // only where the run has both).
        const bool floor_row = (cell / dims.nx) % dims.ny == 0;
        const bool symmetry_plane = cell / dims.nx / dims.ny == 0;
        // The final choice does not test for z = 0: a plain cell that is neither on the outlet nor
        // on the floor row goes to `symmetry`. This relies on the rest list holding no other plain
        // cells.
        if (outlet || (floor_row && symmetry_plane)) split.edge.push_back(cell);
        else (floor_row ? split.floor : split.symmetry).push_back(cell);
    }
    return split;
}

// The entry of list position i starts at word 1 + 4·i. Bit q of the two direction words stands for
// direction q, and bit 0 stays clear because the loop starts at q = 1.
std::vector<std::uint32_t> link_rest_entries(GridDims dims, std::span<const std::uint32_t> mask,
                                             std::span<const std::uint32_t> cells, bool symmetry) {
    // Signed 64-bit coordinates let a neighbour one step below 0 show up as −1, where unsigned
    // ones would wrap to a huge value.
    const std::array<std::int64_t, 3> n{dims.nx, dims.ny, dims.nz};
    const auto inside = [&](std::array<std::int64_t, 3> s) {
        return s[0] >= 0 && s[1] >= 0 && s[2] >= 0 && s[0] < n[0] && s[1] < n[1] && s[2] < n[2];
    };
    // The range test must come first, since it guards the mask lookup. A position outside the grid
    // is therefore not solid.
    const auto solid = [&](std::array<std::int64_t, 3> s) {
        return inside(s) && mask[static_cast<std::size_t>((s[2] * n[1] + s[1]) * n[0] + s[0])] == 1;
    };
    std::vector<std::uint32_t> words{static_cast<std::uint32_t>(cells.size())};
    words.reserve(1 + 4 * cells.size());
    for (const std::uint32_t cell : cells) {
        const std::array<std::int64_t, 3> c{cell % dims.nx, (cell / dims.nx) % dims.ny, cell / dims.nx / dims.ny};
        std::uint32_t solid_source = 0, fluid_ahead = 0;
        for (std::uint32_t q = 1; q < D3q19Directions::count; ++q) {
            const auto& e = D3q19Directions::vectors[q];
            std::array<std::int64_t, 3> s{c[0] - e[0], c[1] - e[1], c[2] - e[2]};
            // Mirrors about the face below z = 0, so layer −1 reads layer 0. Only the source is
            // mirrored; the cell ahead stays outside the grid there and its bit stays clear.
            if (s[2] < 0 && symmetry) s[2] = -1 - s[2];
            if (solid(s)) solid_source |= 1u << q;
            const std::array<std::int64_t, 3> ahead{c[0] + e[0], c[1] + e[1], c[2] + e[2]};
            // Not solid includes boundary cells, so a neighbour with mask value 2 or more counts
            // as fluid ahead, just as one with 0 does.
            if (inside(ahead) && !solid(ahead)) fluid_ahead |= 1u << q;
        }
        words.insert(words.end(), {cell, mask[cell], solid_source, fluid_ahead});
    }
    return words;
}

// Cell 70 is bit 6 of word 2. Cells past the last word are skipped, and clearing a bit twice does
// no harm.
void clear_cell_bits(std::vector<std::uint32_t>& bits, std::span<const std::uint32_t> cells) {
    for (std::uint32_t cell : cells)
        if (cell / 32 < bits.size()) bits[cell / 32] &= ~(1u << (cell % 32));
}

WallList mid_base_wall_list(GridDims dims, std::span<const std::uint32_t> mask, const std::optional<CellBox>& window,
                            bool sort_off) {
    WallList list{boundary_cell_list(mask), 0};
    if (!window) return list;
    if (auto order = order_cells_by_window(list.cells, dims.nx, dims.ny, *window, mask, sort_off)) {
        list.cells = std::move(order->cells);
        // The extra 1 is the count word that counted_list puts in front. With 5 cells outside,
        // they fill words 1 to 5 and the window begins at word 6.
        list.window_start = static_cast<std::uint32_t>(order->outside + 1);
    } else {
        // Reached when the ordering is switched off: `window_start` stays 0 and the window's cells
        // leave the list.
        list.cells = cells_outside(list.cells, dims, window);
    }
    return list;
}

BulkBitsAndFaces mid_base_bulk_bits_and_faces(GridDims dims, std::span<const std::uint32_t> mask,
                                              OpenFaceFlags flags) {
    BulkBitsAndFaces result;
    result.words = bulk_bits_from_masks(mask, {});
    FaceCellsByKind faces = domain_face_cells_by_kind(dims, mask, flags);
    // The first word of each list is its count, so front() needs no recount and reads 0 for a face
    // kind without cells.
    result.face_cells = faces.pulled.front();
    result.open_face_cells = faces.open.front();
    result.outlet_face_cells = faces.outlet.front();
    result.floor_face_cells = faces.floor.front();
    result.plane_face_cells = faces.plane.front();
    // Each list is appended whole, count word included, so the next one starts 1 + count words
    // further on. The order given by in_order() is part of the buffer's layout.
    for (const std::vector<std::uint32_t>* list : faces.in_order())
        result.words.insert(result.words.end(), list->begin(), list->end());
    return result;
}

std::vector<std::uint32_t> batch_check_link_cells(GridDims dims, std::span<const std::uint32_t> mask,
                                                  const std::optional<CellBox>& window, bool gather_window) {
    std::vector<std::uint32_t> cells = cells_outside(boundary_cell_list(mask), dims, window);
    if (!window || !gather_window) return cells;
    // The window's cells are disjoint from the ones kept above, so the union has no repeats.
    const std::vector<std::uint32_t> box = box_cell_indices(dims.nx, dims.ny, *window);
    cells.insert(cells.end(), box.begin(), box.end());
    // The box was appended after the outside cells, so the joined list is ascending only after
    // this sort.
    std::ranges::sort(cells);
    return cells;
}

// ---- buffer choices ----------------------------------------------------------------------------

bool env_text_present(const char* name) {
    const std::optional<std::string> value_env = platform::env_value(name);
    // The pointer refers to the string inside `value_env`, which must stay alive until the check
    // below is done.
    const char* value = value_env ? value_env->c_str() : nullptr;
    return value != nullptr && is_valid_utf8(value);
}

bool use_mask32(bool verification, bool gpu_voxel_pose, bool mask32_present) {
    return verification || gpu_voxel_pose || mask32_present;
}

// Verification is tested first and wins over all else; the grid shape and the two switches matter
// for Mid only. A Mid run with nx = 200 and ny = 100 gets one field buffer if both switches are
// off, and one with ny = 201 gets two.
bool one_field_mode(bool verification, bool mid, GridDims dims, bool mid_hrr_on, bool mid2f_present) {
    if (verification) return false;
    if (!mid) return true;
    return dims.ny <= dims.nx && !mid_hrr_on && !mid2f_present;
}

bool read_use_mask32(bool verification, bool gpu_voxel_pose) {
    return use_mask32(verification, gpu_voxel_pose, env_text_present("KESTRUM_MASK32"));
}

bool read_one_field_mode(bool verification, bool mid, GridDims dims) {
    // Both switches are read as arguments, even when verification or Fast already settles the
    // answer.
    return one_field_mode(verification, mid, dims, read_mid_hrr_sigma().enabled, env_text_present("KESTRUM_MID2F"));
}

std::uint64_t model_memory_estimate(std::uint64_t cells, std::uint64_t boundary_list_length,
                                    std::uint32_t population_bytes, bool one_field, std::uint64_t mask_bytes) {
    // The population term counts the stride and not the bare cell number. For 1000 cells, 10
    // boundary cells, 2-byte populations, one field buffer and a 1000-byte mask, the sum is 44000
    // + 960 + 38·s − 8000 − 3000 = 33960 + 38·s.
    const std::uint64_t stride = population_stride(cells);
    std::uint64_t bytes = 44 * cells + 96 * boundary_list_length + 19 * std::uint64_t{population_bytes} * stride;
    if (one_field) bytes -= 8 * cells;
    // At most 4 bytes a cell come off here and 8 above, out of the 44 counted, so the unsigned sum
    // cannot go below zero.
    if (mask_bytes < 4 * cells) bytes -= 4 * cells - mask_bytes;
    return bytes;
}

std::vector<std::uint32_t> boundary_normal_words(std::span<const std::uint32_t> mask,
                                                 std::span<const std::uint32_t> first_normal_words,
                                                 std::uint64_t boundary_records) {
    // Records that no cell points to keep 0. With the mask {0, 2, 1, 3} and two records, word 0
    // comes from cell 1 and word 1 from cell 3.
    std::vector<std::uint32_t> words(boundary_records, 0u);
    for (std::size_t cell = 0; cell < mask.size(); ++cell) {
        if (mask[cell] < 2) continue;
        const std::uint64_t record = mask[cell] - 2u;
        // Both indices are checked before use, so a mask that does not match the records or
        // normals throws instead of reading or writing out of range.
        if (record >= boundary_records || cell >= first_normal_words.size())
            throw FatalError("boundary normals: mask value or cell outside the level's normals");
        words[record] = first_normal_words[cell];
    }
    return words;
}

std::uint64_t ghost_cell_count(GridDims dims) {
    // Each extent is widened before the 2 is added, so neither sum nor product is done in 32 bits.
    // A 4 × 3 × 2 grid gives 6·5·4 − 24 = 96.
    const std::uint64_t outer =
        (std::uint64_t{dims.nx} + 2) * (std::uint64_t{dims.ny} + 2) * (std::uint64_t{dims.nz} + 2);
    return outer - grid_cell_count(dims);
}

// ---- the buffers ---------------------------------------------------------------------------------

gpu::Buffer create_words_buffer(const gpu::Device& device, const gpu::Queue& queue, std::string_view label,
                                std::span<const std::uint32_t> words, std::uint32_t usage) {
    return gpu::create_buffer_with_data(device, queue, label, std::as_bytes(words), usage);
}

gpu::Buffer create_sized_buffer(const gpu::Device& device, std::string_view label, std::uint64_t bytes,
                                std::uint32_t usage) {
    return device.create_buffer({std::string(label), gpu::padded_buffer_size(bytes), usage});
}

std::expected<ModelBuffers, std::string> create_model_buffers(const gpu::Device& device, const gpu::Queue& queue,
                                                              const ModelBufferInputs& in) {
    using namespace gpu::BufferUsage;
    const std::uint64_t n = grid_cell_count(in.dims);
    const std::span<const PackedField> fields = in.fields;
    ModelBuffers out;
    out.one_field = in.one_field;

    out.populations = upload_populations(device, queue, "D3Q19 model populations", in.population_codes, n);
    out.fields = gpu::create_buffer_with_data(device, queue, "D3Q19 model fields", bytes_of(fields),
                                              STORAGE | COPY_SRC);
    out.config = create_sized_buffer(device, "D3Q19 model config", sizeof(FlowConfig), UNIFORM | COPY_DST);

    // Built in every run because the boundary list comes from it, though the per-cell classes are
    // uploaded only for verification.
    const CellClasses classes = build_cell_classes(in.dims, in.mask);
    out.boundary_list_length = classes.boundary_list.size();
    const gpu::Limits limits = device.limits();
    // The limits are checked before the buffers that grow with the boundary list are made, so too
    // long a list comes back as an error string.
    const BufferNeed boundary_need = boundary_cell_buffer_need(out.boundary_list_length);
    if (auto fits = check_buffer_limits(limits.max_storage_buffer_binding_size, limits.max_buffer_size,
                                        std::span<const BufferNeed>(&boundary_need, 1));
        !fits)
        return std::unexpected(fits.error());

    // Outside verification a single zero word takes the place of the per-cell classes, so the
    // buffer still exists.
    out.cell_classes = create_words_buffer(device, queue, "D3Q19 model cell classes",
                                           in.verification ? classes.classes : std::vector<std::uint32_t>{0u}, STORAGE);
    out.boundary_list = create_words_buffer(device, queue, "D3Q19 model boundary list",
                                            counted_list(classes.boundary_list), STORAGE);
    // At least one row is reserved, so a model without boundary cells still asks for 16 and 80
    // bytes below and not for 0.
    const std::uint64_t list_rows = std::max<std::uint64_t>(1, out.boundary_list_length);
    out.incoming_moments = create_sized_buffer(device, "D3Q19 model incoming moments", 16 * list_rows, STORAGE);
    out.no_skip = create_words_buffer(device, queue, "D3Q19 model no skip", std::array<std::uint32_t, 1>{0u}, STORAGE);
    out.collided = create_sized_buffer(device, "D3Q19 model collided", 80 * list_rows, STORAGE);
    // With two buffers, both start from the same initial fields.
    out.next_fields = in.one_field ? out.fields
                                   : gpu::create_buffer_with_data(device, queue, "D3Q19 model next fields",
                                                                  bytes_of(fields), STORAGE | COPY_SRC);

    const std::vector<std::uint32_t> mask_words =
        in.mask32 ? std::vector<std::uint32_t>(in.mask.begin(), in.mask.end()) : pack_model_mask(in.mask);
    // Taken from the words as built, so it follows the chosen mask form; the estimate at the end
    // depends on it.
    out.mask_bytes = 4 * mask_words.size();
    out.mask = create_words_buffer(device, queue, "D3Q19 model mask", mask_words, STORAGE | COPY_SRC);
    out.links = gpu::create_buffer_with_data(device, queue, "D3Q19 model links", bytes_of(in.link_words),
                                             STORAGE | COPY_SRC);
    // A mismatch between mask and records throws FatalError from here and does not come back
    // through the std::expected result.
    out.normals = create_words_buffer(device, queue, "D3Q19 model normals",
                                      boundary_normal_words(in.mask, in.first_normal_words, in.boundary_records),
                                      STORAGE | COPY_SRC);
    out.wheels = create_sized_buffer(device, "D3Q19 model wheels", 32 * std::max<std::uint64_t>(1, in.wheel_count),
                                     STORAGE | COPY_DST);
    out.mid_base_wheels = create_sized_buffer(device, "Mid base wheels", 272, UNIFORM | COPY_DST);
    // Verification needs 16 bytes for each cell of the grid, other runs 16 for each boundary
    // record, with room for at least one.
    const std::uint64_t force_bytes =
        in.verification ? 16 * n : 16 * std::max<std::uint64_t>(1, in.boundary_records);
    out.force = create_sized_buffer(device, "D3Q19 model force", force_bytes, STORAGE | COPY_DST | COPY_SRC);
    // The segments are laid out from the sizes of the populations, fields and force buffers, so
    // all three must exist by now.
    out.readback = create_model_readback_segments(device, out.populations, out.fields.size(), out.force.size(),
                                                  in.verification ? 1 : 0);

    out.memory_estimate = model_memory_estimate(n, out.boundary_list_length,
                                                population_bytes_for_device(device), in.one_field,
                                                out.mask_bytes);
    return out;
}

gpu::Buffer create_no_eddy_buffer(const gpu::Device& device, const gpu::Queue& queue) {
    const float zero = 0.0f;
    return gpu::create_buffer_with_data(device, queue, "Mid no eddy", bytes_of(std::span<const float>(&zero, 1)),
                                        gpu::BufferUsage::STORAGE);
}

gpu::Buffer create_ghost_populations(const gpu::Device& device, GridDims dims) {
    using namespace gpu::BufferUsage;
    // The width depends on the device. At 2 bytes a population, the 96 ghost cells of a 4 × 3 × 2
    // grid take 19·2·96 = 3648 bytes.
    const std::uint64_t bytes = 19 * std::uint64_t{population_bytes_for_device(device)} * ghost_cell_count(dims);
    return create_sized_buffer(device, "D3Q19 ghost populations", bytes, STORAGE | COPY_DST | COPY_SRC);
}

}  // namespace kestrum
