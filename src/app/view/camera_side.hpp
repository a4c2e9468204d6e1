#pragma once
// The side view that KESTRUM_CAMERA_SIDE holds the camera in (for pictures of the finest
// refinement box taken the same way every time): an orthographic view from the side in which
// the finest box fills a given share of the view's width, placed at given fractions of the
// width and the height.
#include <optional>
#include <string>
#include <string_view>

#include "app/view/camera.hpp"
#include "app/view/view_domain.hpp"

namespace kestrum {

// "frac[, a[, m]]": the share of the view's width the finest box fills (0 < frac ≤ 1), the
// fraction of the width from the left edge at which its centre sits (0.38 when absent or no
// number) and the fraction of the height above the bottom edge at which its bottom sits (0.04
// likewise). None when frac is not a number or out of range.
struct CameraSide {
    double fraction = 1.0;
    double across = 0.38;
    double above = 0.04;
};
std::optional<CameraSide> parse_camera_side(std::string_view text);

// Puts the camera into the side view of the domain's finest level box for a view of the given
// aspect (width ÷ height) and switches the orthographic projection on. Returns the line that
// describes it; none (and nothing changed) when the domain has no level box.
std::optional<std::string> apply_camera_side(Camera& camera, bool& orthographic, const CameraSide& side,
                                             const ViewDomain& domain, double aspect);

// Prints the line on standard output when it differs from the last one printed in this process.
void print_camera_side_once(const std::string& line);

}  // namespace kestrum
