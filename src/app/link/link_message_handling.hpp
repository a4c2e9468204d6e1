#pragma once
// What the window does with each message the add-on's session forwarded, and the one reply
// it answers with; and the link service's frame step over the application state.
#include "app/link/link_service.hpp"
#include "app/link/link_shared.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace kestrum {

struct AppState;

// An error text with this start is answered with the code "reuse_unknown" and the rest.
inline constexpr std::string_view kReuseUnknownPrefix = "reuse_unknown: ";

// The link's window side in the state, made on first use.
LinkWindowSide& link_side(AppState& state);

// The reply to a message whose "id" was `id`: an ack, or an error carrying the text.
nlohmann::json link_reply(const nlohmann::json& id, const std::expected<void, std::string>& result);

// Handles one forwarded message and returns its reply. Types other than the four data
// messages succeed without doing anything.
nlohmann::json handle_link_message(AppState& state, const LinkMessage& message);

// Keeps the "id" of `named` (null when it has none) as the name under which the add-on may
// ask for the loaded model again, with a share of that model's mesh; nothing is kept while
// the loaded model has no shared mesh.
void remember_blender_model_id(AppState& state, const nlohmann::json& named);

// The link's step of a frame: start when due, status line, every waiting message answered.
void run_blender_link_service(AppState& state);

}  // namespace kestrum
