#pragma once
// The one entry through which a Fast or Mid run gets its GPU model: the run is checked once,
// then built as a single grid (no refinement levels) or handed to the multi-level builder.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "amr/amr_model.hpp"
#include "amr/run_settings.hpp"
#include "core/solver_mode.hpp"
#include "gpu/gpu.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/flow_handover.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

// A built Fast/Mid model; the variant's index is the kind.
struct FastMidModel {
    enum Kind : std::uint8_t { SingleGrid = 0, MultiLevel = 1 };
    std::variant<std::unique_ptr<D3q19Model>, AmrModelHandle> model;
    // Coarse steps of the ramp that a change of the wind speed starts; the solver thread
    // writes it before every advance.
    std::uint64_t speed_change_ramp = 0;

    Kind kind() const { return static_cast<Kind>(model.index()); }
    // Null for the other kind.
    D3q19Model* single_grid() const {
        const auto* held = std::get_if<std::unique_ptr<D3q19Model>>(&model);
        return held ? held->get() : nullptr;
    }
    AmrModel* multi_level() const {
        const auto* held = std::get_if<AmrModelHandle>(&model);
        return held ? held->get() : nullptr;
    }
};

// Checks the run (its error returned unchanged, nothing else done), then builds it. With
// KESTRUM_CPU_PATCH present (any value) the builders get the stored animation sweep box.
// `factors`: the process-wide margin and downstream factors with the flag false. The update
// snapshot (the running model's kernels) goes only to the multi-level builder and is
// released after a single-grid build. `floor_contact` is the run's has-floor flag.
std::expected<FastMidModel, std::string> build_model(std::optional<std::vector<LevelGeometry>> prepared_geometry,
                                                     AmrUpdateSnapshotHandle update_snapshot,
                                                     RefinementOptions factors, const gpu::Device& device,
                                                     const gpu::Queue& queue, const RunSettings& settings,
                                                     const FlowSnapshot* continued, bool floor_contact,
                                                     SolverMode mode);

}  // namespace kestrum
