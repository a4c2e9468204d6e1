/*
 * Decides whether a changed mesh can keep the tunnel domain of an earlier one. The mesh is placed
 * at scale 1 with the fixed Blender axes, the move of its box centre is turned into tunnel axes,
 * and the box at that shift is tested against the ground and the kept level box. The record is
 * only read, and a refusal still returns the shift and clearance beside its message.
 */
#include "app/project/model_placement_check.hpp"

#include <cmath>

namespace kestrum {

namespace {

constexpr double kGroundTolerance = 1e-4;  // m
constexpr double kBoxTolerance = 1e-9;     // m
constexpr double kMarginCells = 3.0;

// The new model's box in the kept level box, with `bottom` its lowest point above the ground.
bool inside_finest_level(const DomainRecord& record, const std::array<double, 3>& shift,
                         const std::array<double, 3>& extents, double bottom, bool symmetric) {
    // With a cell of 0.02 m the margin is 0.06 m, so a level box ending at x = 3.0 lets the model
    // reach 2.94.
    const double m = kMarginCells * record.cell;
    const double lo_limit_x = record.level_lo[0] + m - kBoxTolerance;
    const double hi_limit_x = record.level_hi[0] - m + kBoxTolerance;
    // Written as a negated "inside" test so that a NaN in the shift or extents counts as outside.
    if (!(lo_limit_x <= shift[0] - extents[0] / 2 && shift[0] + extents[0] / 2 <= hi_limit_x)) return false;
    if (!(shift[1] + extents[1] / 2 <= record.level_hi[1] - m + kBoxTolerance)) return false;
    if (record.grounded) {
        if (!(bottom >= -kGroundTolerance)) return false;
    } else if (!(record.level_lo[1] + m - kBoxTolerance <= shift[1] - extents[1] / 2)) {
        return false;
    }
    const double hi_limit_z = record.level_hi[2] - m + kBoxTolerance;
    // A half model reaches from the symmetry plane to half its width.
    if (symmetric) return extents[2] / 2 <= hi_limit_z;
    return record.level_lo[2] + m - kBoxTolerance <= shift[2] - extents[2] / 2 && shift[2] + extents[2] / 2 <= hi_limit_z;
}

}  // namespace

std::optional<PlacementCheck> check_model_placement(const std::optional<DomainRecord>& record,
                                                    const Settings& settings, const TriangleMesh& mesh) {
    if (!record) return std::nullopt;
    const auto placement = place_model(mesh.min, mesh.max, 1.0, kBlenderUp, kBlenderFront);
    // The level box is stored in tunnel axes, so it only fits a model turned by exactly the same
    // rotation.
    if (!placement || placement->axes != record->ref_rotation) return std::nullopt;

    std::array<double, 3> moved{};
    for (int a = 0; a < 3; ++a) {
        moved[a] = (double{mesh.min[a]} + double{mesh.max[a]}) * 0.5 - record->ref_centre[a];
    }
    std::array<double, 3> shift{};
    for (int r = 0; r < 3; ++r) {
        for (int a = 0; a < 3; ++a) shift[r] += placement->axes[r][a] * moved[a];
    }
    const bool symmetric = settings.sym.value() == "1";
    if (symmetric) shift[2] = 0.0;

    const std::array<double, 3>& extents = placement->extents;
    // The lowest point moves with the centre and drops by half of any growth in height: clearance
    // 0.15, shift 0.1 and a height going from 1.2 to 1.4 give 0.15 + 0.1 - 0.1 = 0.15.
    const double bottom = record->clearance_at_creation + shift[1] - (extents[1] - record->extents[1]) / 2;
    for (double& s : shift) {
        if (std::fabs(s) < 1e-9) s = 0.0;
    }

    PlacementCheck check;
    check.shift = shift;
    check.clearance = std::fmax(bottom, 0.0);
    const bool ground = settings.floor.value() != "0";
    if (ground && bottom < -kGroundTolerance) {
        check.message = std::string(kBelowGroundText);
    } else if (!inside_finest_level(*record, shift, extents, bottom, symmetric)) {
        check.message = std::string(kOutsideFinestLevelText);
    }
    return check;
}

}  // namespace kestrum
