/*
 * Builds the JSON tree of a saved project from the settings, a results summary, the wheel
 * candidates and the window's view state; nothing here touches the disk. The root builder takes
 * the document parts by value and hands them on to the builders for results, native settings and
 * wheels, while the view state comes from a separate call that reads the window beforehand. The
 * order of the initializers and of the appended entries is the member order of the document.
 * Missing data takes two forms: null for results or averages, and no member at all for the wheels
 * and the camera.
 */
#include "app/project/project_file.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/project/project_values.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum {
namespace {

// The least convective time per step the "hist" step numbers divide by.
constexpr double kLeastStepTime = 1e-12;

JsonValue vec3_json(const std::array<double, 3>& v) { return JsonArray{v[0], v[1], v[2]}; }

// Without an average the fields of the summary mean nothing, so null is written; saved_result_text
// then finds no object and gives no saved result line.
JsonValue averaged_json(const ProjectResults& r) {
    if (r.kind != ResultsKind::WithAverage) return nullptr;
    return JsonObject{{"cd", r.cd}, {"cl", r.cl}, {"fx", r.fx}, {"fy", r.fy}, {"overConvective", r.over_convective}};
}

JsonValue camera_json(const Camera& c) {
    // The camera keeps 32-bit values; each is written as the double it widens to.
    const auto wide = [](float v) { return JsonValue(static_cast<double>(v)); };
    return JsonObject{{"yaw", wide(c.yaw)},
                      {"pitch", wide(c.pitch)},
                      {"distance", wide(c.distance)},
                      {"target", JsonArray{wide(c.target[0]), wide(c.target[1]), wide(c.target[2])}},
                      {"size", wide(c.size)}};
}

// Apart from "modelScale" and the view entries, the keys here are read back by
// read_native_settings, which silently skips a key it does not find: a rename has to be made on
// both sides.
JsonValue native_json(const Settings& s, double model_scale, JsonObject view_state) {
    const auto& n = s.particle_nozzle;
    JsonObject native{{"modelScale", model_scale},
                      {"particleNozzle", JsonArray{n[0], n[1], n[2], n[3], n[4]}},
                      {"ptrailLen", s.ptrail_len},
                      {"orthographic", s.orthographic},
                      {"earlyPlay", s.early_play},
                      {"perfPrio", s.perf_prio},
                      {"clipRam", s.clip_ram},
                      {"clipEvery", s.clip_every},
                      {"navPreset", s.nav_preset.value()},
                      {"includeFreeze", s.freeze_save}};
    // The view entries follow the fixed ones, so their keys must not repeat any of those above.
    for (JsonEntry& entry : view_state) native.push_back(std::move(entry));
    return native;
}

// "cands" holds the whole list with "on" flags, "wheels" just the enabled ones without a flag. Two
// candidates with the second switched off give two entries in "cands" and one in "wheels".
JsonValue wheels_json(const std::vector<WheelCandidate>& candidates) {
    JsonArray cands;
    JsonArray enabled;
    for (const WheelCandidate& candidate : candidates) {
        cands.push_back(wheel_json(candidate, candidate.second));
        if (candidate.second) enabled.push_back(wheel_json(candidate, std::nullopt));
    }
    return JsonObject{{"schema", "wheels/2"}, {"cands", std::move(cands)}, {"wheels", std::move(enabled)}};
}

}  // namespace

JsonValue project_results_json(const ProjectResults& r) {
    if (r.kind == ResultsKind::None) return nullptr;
    const double steps = static_cast<double>(r.steps);
    // Without a solver the time per step is 0, and the floor keeps the division below finite. At
    // 0.01 D/U per step a sample at 1.5 D/U gets step number 150.
    const double step_time = std::max(r.convective_per_step, kLeastStepTime);
    JsonArray series;
    JsonArray hist;
    series.reserve(r.force_history.size());
    hist.reserve(r.force_history.size());
    for (const ForceSample& f : r.force_history) {
        series.push_back(JsonObject{{"t", f.time_du}, {"cd", f.cd}, {"cl", f.cl}, {"fx", f.drag_n}, {"fy", f.lift_n}});
        // std::round takes halves away from zero.
        hist.push_back(JsonObject{{"steps", std::round(f.time_du / step_time)}, {"cd", f.cd}});
    }
    return JsonObject{{"steps", steps},
                      {"convective", steps * r.convective_per_step},
                      {"stable", r.stable},
                      {"averaged", averaged_json(r)},
                      {"series", std::move(series)},
                      {"hist", std::move(hist)}};
}

JsonObject view_state_json(const AppState& app) {
    JsonObject entries;
    if (app.model_view) entries.push_back({"camera", camera_json(app.camera)});
    entries.push_back({"ui", JsonObject{{"showPanels", app.show_panels},
                                        {"leftOpen", app.left_open},
                                        {"rightOpen", app.right_open},
                                        {"wheelsOpen", app.wheels_open},
                                        {"section", app.section}}});
    entries.push_back({"chart", JsonObject{{"span", app.chart_span},
                                           {"end", app.chart_end ? JsonValue(*app.chart_end) : JsonValue(nullptr)},
                                           {"average", app.chart_average},
                                           {"show", JsonArray{app.chart_show_cd, app.chart_show_cl}}}});
    return entries;
}

JsonValue wheel_json(const WheelCandidate& candidate, std::optional<bool> enabled) {
    const VehicleWheel& w = candidate.first;
    JsonObject wheel{{"center", vec3_json(w.center)},
                     {"axis", vec3_json(w.axis)},
                     {"radius", w.radius},
                     {"width", w.width},
                     {"score", w.score}};
    if (enabled) wheel.push_back({"on", *enabled});
    return wheel;
}

// Each member of the parts is moved out at most once, so no initializer depends on another having
// run before it.
JsonValue project_document_json(const Settings& settings, ProjectDocumentParts parts) {
    JsonValue results = project_results_json(parts.results);
    // The reader compares this text with its own constant and refuses the document when they
    // differ.
    JsonObject root{{"app", "rivo-vivuzo"},
                    {"version", 2},
                    {"compactMemory", true},
                    {"solverMode", settings.solver_mode.value()},
                    {"saved", std::move(parts.saved)},
                    {"shape", 0},
                    {"values", write_project_json(settings)},
                    {"results", std::move(results)},
                    {"stl", JsonObject{{"name", std::move(parts.model_name)}, {"data", std::move(parts.model_base64)}}},
                    {"projectName", std::move(parts.project_name)},
                    {"native", native_json(settings, parts.model_scale, std::move(parts.view_state))}};
    // An empty list is still written, with two empty arrays, and reads back as an empty list; only
    // an absent one leaves the member out.
    if (parts.wheels) root.push_back({"wheels", wheels_json(*parts.wheels)});
    return root;
}

}  // namespace kestrum
