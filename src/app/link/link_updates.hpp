#pragma once
// What the window tells a connected add-on without being asked: its run settings once they
// have settled, and the domain around the loaded Blender model whenever it changes.
#include "core/elapsed.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace kestrum {

struct AppState;

// Settings that change again within this span are sent once, when they settle.
inline constexpr double kSettingsSettleSeconds = 0.5;

// Keeps the domain plan of the present settings around the loaded model for the pushes; the
// plan is made again only when the settings, the scale or the model change.
void keep_view_domain_plan(AppState& state);

// Sends a message to the add-on while the link exists; without an add-on it goes nowhere.
void send_to_add_on(AppState& state, const nlohmann::json& message);

// Sends the "settings" message and then the "domain" message when their texts differ from
// what the add-on last saw; nothing while no add-on has said hello.
void push_link_updates(AppState& state, MonotonicInstant now = std::chrono::steady_clock::now());

// A model that did not come from the add-on replaces its model: the kept domain is forgotten,
// an add-on that waits for the domain of its model is told there is none, and the next domain
// goes out anew. A new scene also drops the domain plan.
void forget_blender_domain(AppState& state, bool new_scene);

}  // namespace kestrum
