#include "precise/precise_flow_handover.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "lbm/d3q19.hpp"
#include "lbm/soft_start.hpp"
#include "precise/precise_brick_flow.hpp"
#include "precise/precise_lr_layout.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_uniforms.hpp"

namespace kestrum {
namespace {

// Positions in `PreciseLevel::buffers`.
constexpr std::size_t kImemFilter = 5;
constexpr std::size_t kFirstPopulation = 6;
constexpr std::size_t kDeadNeighbours = 8;  // A/B layout
constexpr std::size_t kBasisCache = 9;      // A/B layout
constexpr std::uint32_t kEmptyBasis = 0xFFFFFFFFu;

bool runs_sa_transport(const PreciseBase& base) { return base.sa.has_value(); }

std::expected<std::vector<PackedField>, std::string> packed_level(std::span<const FlowRecord> records) {
    std::vector<PackedField> packed;
    packed.reserve(records.size());
    for (const FlowRecord& r : records) {
        auto field = pack_macro_field(r[0], r[1], r[2], r[3]);
        if (!field) return std::unexpected(std::string(message(field.error())));
        packed.push_back(*field);
    }
    return packed;
}

void restore_dead_neighbours_and_basis_cache(const PreciseBase& base) {
    if (!base.ab) return;
    for (const PreciseLevel& level : base.levels) {
        const gpu::Buffer& dead = level.buffers.at(kDeadNeighbours);
        std::vector<std::uint32_t> words(dead.size() / 4, 0u);
        std::copy(level.dead_neighbour_words.begin(), level.dead_neighbour_words.end(), words.begin());
        base.queue.write_buffer(dead, 0, std::as_bytes(std::span(words)));
        const gpu::Buffer& basis = level.buffers.at(kBasisCache);
        const std::vector<std::uint32_t> empty(basis.size() / 4, kEmptyBasis);
        base.queue.write_buffer(basis, 0, std::as_bytes(std::span(empty)));
    }
}

// The image's header and its tables after the saved shell populations and ghost slots follow
// from the geometry; those two regions hold populations passed between the levels and stay as
// carried.
void restore_local_refinement_image(const PreciseBase& base) {
    if (base.lr_image.empty()) return;
    const std::span<const std::uint32_t> image(base.lr_image);
    const std::uint64_t flow_begin = 4 * std::uint64_t{image[kLrSavedShell]} - base.lr_image_word;
    const std::uint64_t flow_end = std::uint64_t{image[kLrShellCodes]} - base.lr_image_word;
    base.queue.write_buffer(base.mom, 4 * base.lr_image_word, std::as_bytes(image.first(flow_begin)));
    base.queue.write_buffer(base.mom, 4 * (base.lr_image_word + flow_end), std::as_bytes(image.subspan(flow_end)));
}

// Behind the two halves of the transport variable lie the wall distance, the RANS layer and
// the sparse tables, all from the geometry.
void restore_sa_geometry_words(const gpu::Queue& queue, const PreciseSa& sa) {
    if (sa.geometry_words.empty()) return;
    queue.write_buffer(sa.state, 4 * (2 * std::uint64_t{sa.half_words}), std::as_bytes(std::span(sa.geometry_words)));
}

// A level stored in bricks is continued in physical order; the rebuild hands every level
// over its dense grid.
std::vector<FlowRecord> records_in_storage_order(const PreciseBase& base, const PreciseLevel& level,
                                                 std::span<const FlowRecord> records, double inflow_speed) {
    if (!level.sparse || !base.lr_bricks || records.size() != level.dims.cells()) {
        return {records.begin(), records.end()};
    }
    const FlowRecord fill{static_cast<float>(inflow_speed), 0.0f, 0.0f, 1.0f};
    return brick_physical_records(*base.lr_bricks, level.dims, records, fill);
}

// The finest level when the run stores it in bricks, with its parent just before it.
std::optional<std::size_t> brick_level_index(const PreciseBase& base) {
    if (!base.lr_bricks || base.levels.size() < 2 || !base.levels.back().sparse) return std::nullopt;
    if (!base.levels[base.levels.size() - 2].child_box) return std::nullopt;
    return base.levels.size() - 1;
}

// The level's current field and its mask in physical order, as one flat level: its own step
// count picks the field copy its last step wrote.
std::expected<BrickLevelReadBack, std::string> read_brick_cells(const PreciseBase& base, const PreciseLevel& level,
                                                                double inflow_speed) {
    ModelLevelView view;
    view.fields = {level.field, level.previous_field};
    view.field_bytes = {level.field.size(), level.previous_field.size()};
    view.mask = level.mask;
    view.mask_bytes = level.mask.size();
    view.dims = GridDims{level.cell_count, 1, 1};
    auto flat = read_back_flow(base.device, base.queue, std::span(&view, 1), level.step_count, inflow_speed);
    if (!flat) return std::unexpected(flat.error());
    return BrickLevelReadBack{std::move(flat->fields[0]), std::move(flat->solid[0])};
}

}  // namespace

std::expected<void, std::string> precise_read_back_brick_level(const PreciseBase& base, VelocityDensity& flow) {
    const std::optional<std::size_t> index = brick_level_index(base);
    if (!index || flow.fields.size() != *index) return {};
    const PreciseLevel& level = base.levels[*index];
    const PreciseLevel& parent = base.levels[*index - 1];
    auto cells = read_brick_cells(base, level, flow.inflow_speed);
    if (!cells) return std::unexpected(cells.error());
    const BrickLevelPlace place{*base.lr_bricks, level.dims, parent.dims, parent.child_box->lo, parent.child_box->touch};
    add_brick_level(flow, *index - 1, place, *cells);
    return {};
}

std::vector<gpu::Buffer> precise_state_buffers(const PreciseBase& base) {
    std::vector<gpu::Buffer> list;
    for (const PreciseLevel& level : base.levels) {
        list.push_back(level.buffers.at(kImemFilter));
        for (std::size_t k = 0; k < 4; ++k) list.push_back(level.buffers.at(kFirstPopulation + k));
        list.push_back(level.field);
        list.push_back(level.previous_field);
        list.push_back(level.wlm);
    }
    list.push_back(base.mom);
    if (runs_sa_transport(base)) list.push_back(base.sa->state);
    return list;
}

std::expected<void, std::string> precise_continue_flow(PreciseBase& base,
                                                       std::span<const std::vector<FlowRecord>> fields,
                                                       double inflow_speed) {
    if (fields.size() != base.levels.size()) return std::unexpected(std::string(kFlowDoesNotFit));
    for (std::size_t k = 0; k < base.levels.size(); ++k) {
        const std::vector<FlowRecord> records = records_in_storage_order(base, base.levels[k], fields[k], inflow_speed);
        if (records.size() != base.levels[k].cell_count) return std::unexpected(std::string(kFlowDoesNotFit));
        auto packed = packed_level(records);
        if (!packed) return std::unexpected(packed.error());
        base.queue.write_buffer(base.levels[k].field, 0, std::as_bytes(std::span(*packed)));
    }
    // Parity 0 first: it reads the old previous field, then parity 1 reads the new field, so
    // the populations left in both copies are those of the continued flow.
    for (std::size_t k = 0; k < base.levels.size(); ++k) {
        PreciseLevel& level = base.levels[k];
        for (std::uint64_t parity = 0; parity < 2; ++parity) {
            level.parity = parity;
            precise_dispatch_named(base, "initFlow", k, level.cell_count);
        }
        level.parity = 1;
    }
    precise_submit(base);
    base.ramp = soft_start_continued(inflow_speed);
    precise_write_uniforms(base);
    // The uniform write counts a one-step ramp at step 0 as still running; this one starts
    // finished, so the run loop never cuts its batches for it.
    base.ramp.done = true;
    return {};
}

std::expected<void, std::string> precise_carry_state(PreciseBase& base, const FullFlowState& state) {
    precise_submit(base);
    if (state.level_steps.size() != base.levels.size() ||
        state.sa_buffer_index.has_value() != runs_sa_transport(base)) {
        return std::unexpected(std::string(kFullStateDoesNotFitGrid));
    }
    const std::vector<gpu::Buffer> buffers = precise_state_buffers(base);
    if (auto written = write_flow_state_chunks(base.queue, buffers, state.buffer_images); !written) {
        return std::unexpected(written.error());
    }
    precise_restore_geometry_buffers(base);
    for (std::size_t k = 0; k < base.levels.size(); ++k) {
        PreciseLevel& level = base.levels[k];
        level.step_count = state.level_steps[k][0];
        level.parity = state.level_steps[k][1];
        level.wall_snap_pending = true;
    }
    if (base.sa) base.sa->k = state.sa_parity & 1u;
    return {};
}

void precise_restore_geometry_buffers(PreciseBase& base) {
    restore_dead_neighbours_and_basis_cache(base);
    restore_local_refinement_image(base);
    if (base.sa) restore_sa_geometry_words(base.queue, *base.sa);
}

}  // namespace kestrum
