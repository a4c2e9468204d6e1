#include "precise/precise_flow_handover.hpp"

#include <cstdint>
#include <vector>

#include "lbm/d3q19.hpp"
#include "lbm/soft_start.hpp"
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

}  // namespace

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
        if (fields[k].size() != base.levels[k].cell_count) return std::unexpected(std::string(kFlowDoesNotFit));
        auto packed = packed_level(fields[k]);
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
