#include "app/shell/menu_actions.hpp"

#include <algorithm>
#include <cmath>

#include "app/shell/window_setup.hpp"

namespace kestrum {

namespace {

constexpr double kHalfWidth = 0.364;  // tangent of the horizontal half-angle of the view
constexpr float kResetYaw = 1.1868238f;     // 68°
constexpr float kResetPitch = 0.31415927f;  // 18°

double low_z(const ViewDomain& d) { return d.symmetric ? -static_cast<double>(d.dims[2]) : 0.0; }

}  // namespace

std::array<float, 3> tunnel_centre(const ViewDomain& d) {
    const double s = d.scale;
    return {static_cast<float>(s * (d.dims[0] / 2.0 - d.origin[0])),
            static_cast<float>(s * (d.dims[1] / 2.0 - d.origin[1])),
            static_cast<float>(s * ((d.dims[2] + low_z(d)) / 2.0 - d.origin[2]))};
}

Camera fitted_camera(const Camera& camera, const ViewDomain& d, float aspect) {
    const double s = d.scale;
    const double hx = s * d.dims[0] / 2.0, hy = s * d.dims[1] / 2.0, hz = s * (d.dims[2] - low_z(d)) / 2.0;
    const double r = std::sqrt(hx * hx + hy * hy + hz * hz);
    Camera fitted = camera;
    fitted.target = tunnel_centre(d);
    fitted.distance = static_cast<float>(r * (1.55 / (std::min(static_cast<double>(aspect), 1.0) * kHalfWidth) + 1.0));
    return fitted;
}

Camera reset_camera(const Camera& camera, const ViewDomain& d) {
    const double s = d.scale;
    const double span = std::max({s * d.dims[1] / 6.0, s * d.dims[0] / 10.0, s * (d.dims[2] - low_z(d)) / 6.0});
    Camera reset = camera;
    reset.target = tunnel_centre(d);
    reset.yaw = kResetYaw;
    reset.pitch = kResetPitch;
    reset.distance = static_cast<float>(span * 6.6 * 1.15 / kHalfWidth);
    return reset;
}

void take_close_request(AppState& state) {
    if (!std::exchange(state.close_request, false)) return;
    // Unsaved work is asked about by the project service's close check once it exists;
    // until then nothing can be lost and the window closes.
    state.exit_requested = true;
}

void fit_view_to_tunnel(AppState& state, const std::optional<ViewDomain>& domain) {
    const bool asked = state.settings.fit_domain || state.fit_camera_requested;
    if (!asked || !state.graphics || !domain) return;
    state.settings.fit_domain = false;
    state.fit_camera_requested = false;
    const gpu::SurfaceConfiguration& c = state.graphics->surface_config;
    state.camera = fitted_camera(state.camera, *domain, window_aspect(c.width, c.height));
}

void reset_view(AppState& state, const std::optional<ViewDomain>& domain) {
    if (std::exchange(state.default_camera_request, false)) state.reset_view_pending = true;
    if (!state.reset_view_pending || !state.graphics || !domain) return;
    state.camera = reset_camera(state.camera, *domain);
    state.reset_view_pending = false;
}

}  // namespace kestrum
