/*
 * Compares what the add-on was last sent with what the window holds now, and sends only
 * differences. Both messages are compared as written JSON text, kept in the window's link state
 * beside the pending settings and the domain plan. The plan is refreshed by its own call, and the
 * push sends whatever plan is kept, so the refresh has to come first for a push to reflect new
 * settings.
 */
#include "app/link/link_updates.hpp"

#include "app/link/blender_settings_message.hpp"
#include "app/link/domain_message.hpp"
#include "app/link/link_json.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/link/link_service.hpp"
#include "app/shell/app_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrum {

namespace {

// km/h in one unit of `unit`.
double kmh_per_unit(std::string_view unit) {
    if (unit == "mph") return 1.609344;
    if (unit == "ms") return 3.6;
    return 1.0;
}

// The settings as the add-on should see them: the wind the running flow was last handed,
// in the settings' own unit; a speed of 0 or below (or NaN) stays as it is.
Settings settings_to_push(const AppState& state) {
    Settings s = state.settings;
    if (!state.run_speed_kmh) return s;
    // The quotient is 1 for ordinary positive speeds, so d is just km/h per unit: a run at 36 km/h
    // with unit "ms" gives 36 / 3.6 = 10. A speed of 0 makes d 0, a negative one makes it negative
    // and NaN stays NaN, so the test below leaves those speeds alone.
    const double d = kmh_per_unit(s.speed_unit.value()) * s.speed / std::max(s.speed, 1e-9);
    if (std::isfinite(d) && d > 0.0) s.speed = *state.run_speed_kmh / d;
    return s;
}

void send_to_add_on(LinkWindowSide& link, const nlohmann::json& message) {
    if (link.service) link_send(*link.service->shared.slot, message);
}

// A changed text goes out at once to a newly named add-on, otherwise once it has stayed the
// same for the settle span.
void push_settings(LinkWindowSide& link, const Settings& s, bool was_seen, MonotonicInstant now) {
    const nlohmann::json object = settings_to_blender_json(s);
    const std::string text = write_link_json(object);
    if (text == link.last_sent_settings_text) {
        // A change that was undone before it settled is forgotten, so it is never sent.
        link.pending_settings_text.reset();
        return;
    }
    const bool due = !was_seen || link.last_sent_settings_text.empty() ||
                     (link.pending_settings_text == text &&
                      seconds_since(link.pending_settings_since, now) >= kSettingsSettleSeconds);
    if (due) {
        send_to_add_on(link, object);
        link.last_sent_settings_text = text;
        link.pending_settings_text.reset();
        return;
    }
    // The same text keeps its first time stamp; restarting the clock on each call would keep it
    // from ever settling. A different text restarts it: changes at 0.0 s and 0.3 s go out as one
    // message on the first call from 0.8 s on.
    if (link.pending_settings_text == text) return;
    link.pending_settings_text = text;
    link.pending_settings_since = now;
}

void push_domain(LinkWindowSide& link, const AppState& state, const Settings& s) {
    if (!link.domain_model_id || !link.view_domain_plan || !state.scene_source || !state.scene_source->shared_mesh)
        return;
    const nlohmann::json domain = build_domain_reply(*link.view_domain_plan, *state.scene_source->shared_mesh,
                                                     *link.domain_model_id, s.floor.value() != "0");
    std::string text = write_link_json(domain);
    // There is no settle span here: a differing domain goes out on the same call.
    if (text == link.last_sent_domain_text) return;
    send_to_add_on(link, domain);
    link.last_sent_domain_text = std::move(text);
}

}  // namespace

void keep_view_domain_plan(AppState& state) {
    LinkWindowSide& link = link_side(state);
    if (!state.scene_source || !state.scene_source->mesh) {
        link.view_domain_plan.reset();
        link.view_domain_plan_key.clear();
        return;
    }
    const double scale = state.scene_source->scale;
    std::string key = fmt::format("{}|{}|{}", settings_text(state.settings), scale,
                                  state.scene_source->mesh->generation.value());
    if (key == link.view_domain_plan_key) return;
    auto plan = plan_domain_levels(state.settings, *state.scene_source->mesh, scale);
    // A failed plan is stored as none under its key too, so a failure is not computed again until
    // the key changes.
    link.view_domain_plan = plan ? std::optional<DomainPlan>(std::move(*plan)) : std::nullopt;
    link.view_domain_plan_key = std::move(key);
}

void forget_blender_domain(AppState& state, bool new_scene) {
    state.domain_record.reset();
    LinkWindowSide& link = link_side(state);
    // The exchange clears the id as it tests it, so the null reply goes out once per model and a
    // repeated call sends nothing.
    if (std::exchange(link.domain_model_id, std::nullopt)) {
        send_to_add_on(link, nlohmann::json{{"model_id", nullptr}, {"type", "domain"}});
    }
    link.last_sent_domain_text.clear();
    if (new_scene) {
        link.view_domain_plan.reset();
        link.view_domain_plan_key.clear();
    }
}

void push_link_updates(AppState& state, MonotonicInstant now) {
    LinkWindowSide& link = link_side(state);
    if (!link.service || !link_client_text(*link.service->shared.client_text)) {
        // Clearing the mark while no client text is set makes the next hello count as new, which
        // empties both remembered texts below and so sends the settings again even if unchanged.
        link.link_client_seen = false;
        return;
    }
    const bool was_seen = std::exchange(link.link_client_seen, true);
    if (!was_seen) {
        link.last_sent_settings_text.clear();
        link.last_sent_domain_text.clear();
    }
    const Settings s = settings_to_push(state);
    push_settings(link, s, was_seen, now);
    push_domain(link, state, s);
}

void send_to_add_on(AppState& state, const nlohmann::json& message) {
    if (state.link) send_to_add_on(*state.link, message);
}

}  // namespace kestrum
