#pragma once
// One session of a connected Blender add-on: frames are read one after another, the
// session-level messages (hello, ping, bye) answered here, the data messages handed to the
// window thread, and every other type answered with an error.
#include "app/link/link_shared.hpp"
#include "core/channel.hpp"
#include "platform/socket.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum {

inline constexpr std::uint64_t kLinkProtocolVersion = 1;
inline constexpr std::string_view kLinkAppName = "kestrum";
inline constexpr std::string_view kLinkAppVersion = "1.0.1";

// The hello reply to a hello whose "id" was `id`.
nlohmann::json link_hello_reply(const nlohmann::json& id);
nlohmann::json link_ack(const nlohmann::json& id);
nlohmann::json link_error_reply(const nlohmann::json& id, std::string_view message);

// The connected-client text of a hello: its "client" (else "client"), a blank and its
// "client_version" (else nothing), trimmed of white space, with "blender" written "Blender".
std::string link_client_name(const nlohmann::json& hello);

// Runs the session on its own handle of the connection until bye, a frame error, an
// unsupported protocol version, the end of the connection, the loss of the window's
// receiving end, or the stop flag between frames; closes that handle before returning.
// Replies go through the session slot, never through `socket`, and only while the slot holds
// the handle of session `session`; a session whose handle is gone from the slot forwards
// nothing more and leaves the client text alone.
void link_connection_loop(platform::Socket socket, std::uint64_t session, const Sender<LinkMessage>& messages,
                          LinkSessionSlot& slot, LinkClientText& client_text, const std::atomic<bool>& stop,
                          const LinkRedraw& redraw);

}  // namespace kestrum
