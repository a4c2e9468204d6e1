#include "app/link/link_message_handling.hpp"

#include "app/link/blender_settings_message.hpp"
#include "app/link/link_json.hpp"
#include "app/link/link_service.hpp"
#include "app/link/link_session.hpp"
#include "app/shell/app_state.hpp"

#include <fmt/format.h>

#include <array>

namespace kestrum {

namespace {

// The data messages whose handling is not part of this build yet; they are refused rather
// than acknowledged, so the add-on never takes them for done.
constexpr std::array<std::string_view, 3> kUnhandledTypes = {"model", "animation", "animation_start"};

// The settings object is applied to a copy, so a failing key leaves the settings whole; the
// applied settings are what the add-on has now seen, so nothing is sent back for them.
std::expected<void, std::string> apply_settings_message(AppState& state, const nlohmann::json& header) {
    Settings applied = state.settings;
    if (auto result = apply_blender_settings(applied, header); !result) return std::unexpected(result.error());
    LinkWindowSide& link = link_side(state);
    link.last_sent_settings_text = write_link_json(settings_to_blender_json(applied));
    link.pending_settings_text.reset();
    state.settings = std::move(applied);
    return {};
}

std::expected<void, std::string> handle_by_type(AppState& state, const nlohmann::json& header) {
    if (!header.is_object()) return {};
    const auto type = header.find("type");
    if (type == header.end() || !type->is_string()) return {};
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "settings") return apply_settings_message(state, header);
    for (const std::string_view unhandled : kUnhandledTypes) {
        if (name == unhandled)
            return std::unexpected(fmt::format("kestrum cannot handle \"{}\" messages from Blender yet.", name));
    }
    return {};
}

LinkRedraw window_redraw(const AppState& state) {
    if (!state.window) return {};
    return [window = state.window->redraw_requester()] { window.request(); };
}

}  // namespace

LinkWindowSide& link_side(AppState& state) {
    if (!state.link) state.link = std::make_shared<LinkWindowSide>();
    return *state.link;
}

nlohmann::json link_reply(const nlohmann::json& id, const std::expected<void, std::string>& result) {
    if (result) return link_ack(id);
    const std::string& text = result.error();
    if (text.starts_with(kReuseUnknownPrefix)) {
        return nlohmann::json{{"code", "reuse_unknown"},
                              {"id", id},
                              {"message", text.substr(kReuseUnknownPrefix.size())},
                              {"type", "error"}};
    }
    return link_error_reply(id, text);
}

nlohmann::json handle_link_message(AppState& state, const LinkMessage& message) {
    const nlohmann::json& header = message.header;
    nlohmann::json id = nullptr;
    if (header.is_object()) {
        if (const auto member = header.find("id"); member != header.end()) id = *member;
    }
    return link_reply(id, handle_by_type(state, header));
}

void run_blender_link_service(AppState& state) {
    LinkWindowSide& link = link_side(state);
    run_link_service(link, LinkServiceFrame{state.link_listen, state.link_port, state.link_restart_requested,
                                            state.link_status},
                     [&](const LinkMessage& message) { return handle_link_message(state, message); },
                     window_redraw(state));
}

}  // namespace kestrum
