#pragma once
// Whether a changed model from the Blender add-on can stay in the tunnel domain worked out for
// an earlier model: the model is placed with Blender's fixed axes, its centre's move against
// that model becomes a shift, and it must stay above the ground and inside the finest
// refinement level with a margin of three finest cells.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/settings.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/mesh/placement.hpp"

namespace kestrum {

// The add-on's fixed placement: coordinates in metres, up +z, front towards -y.
inline constexpr SignedAxis kBlenderUp{2, 1};
inline constexpr SignedAxis kBlenderFront{1, -1};

inline constexpr std::string_view kBelowGroundText = "Model is below the ground: move it up.";
inline constexpr std::string_view kOutsideFinestLevelText =
    "Model is outside the finest refinement level: move it back inside the level box.";

// The domain worked out for the last Blender model: the text of the settings that fix it, the
// finest level's box around that model, and what the next model is measured against.
struct DomainRecord {
    std::string key;                   // placement_text of the settings it was worked out for
    std::array<double, 3> level_lo{};  // finest level box, m, tunnel axes, from the model's centre
    std::array<double, 3> level_hi{};
    bool grounded = false;  // the ground is on and the finest level starts at the grid's bottom
    double cell = 0.0;      // finest cell, m
    std::array<double, 3> extents{};     // the model's placed extents, m
    std::array<double, 3> ref_centre{};  // the model's bounding-box centre, its own axes
    double clearance_at_creation = 0.0;  // m
    double clearance = 0.0;              // m, of the latest model that kept the domain
    std::array<double, 4> distances{};   // dom_front, dom_back, dom_side, dom_top
    AxisRows ref_rotation{};
};

struct PlacementCheck {
    std::array<double, 3> shift{};  // m, tunnel axes
    double clearance = 0.0;         // m, at least 0
    std::optional<std::string> message;
};

// None when there is no record, the mesh does not place, or it places with another rotation;
// the caller then works a new domain out. `settings` gives `floor` and `sym`.
std::optional<PlacementCheck> check_model_placement(const std::optional<DomainRecord>& record,
                                                    const Settings& settings, const TriangleMesh& mesh);

}  // namespace kestrum
