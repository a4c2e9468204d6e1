/*
 * Runs one add-on connection: reads frame after frame and answers each one or forwards it to the
 * window. The loop reads from its own socket handle, while replies go through the slot together
 * with the session number, so that a session which lost the slot does not write to its successor.
 * Hello, ping and unknown types are answered here; forwarded types get their reply from the window
 * thread. A step that returns End, a read error or the stop flag ends the loop.
 */
#include "app/link/link_session.hpp"

#include "app/link/link_frame.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace kestrum {

namespace {

// Each of these needs a branch in the window's handle_by_type; without one the message would be
// acked with nothing done.
constexpr std::array<std::string_view, 4> kForwardedTypes = {"model", "settings", "animation", "animation_start"};

enum class SessionStep : std::uint8_t { Continue, End };

// Searches only the text after each match, so replaced text is not searched again. `from` must not
// be empty: it would be found at 0 every time and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from)) {
        out.append(text.substr(0, at));
        out.append(to);
        text.remove_prefix(at + from.size());
    }
    out.append(text);
    return out;
}

// A member of another type counts as missing, so "client": 5 gives the fallback.
std::string text_or(const nlohmann::json& object, const char* key, std::string_view fallback) {
    const auto member = object.find(key);
    if (member != object.end() && member->is_string()) return member->get<std::string>();
    return std::string(fallback);
}

// The protocol version a hello names: its "protocol" when a non-negative integer, else 0.
std::uint64_t hello_protocol(const nlohmann::json& hello) {
    const auto member = hello.find("protocol");
    // The JSON parser stores non-negative integers as unsigned, so -1, 2.0 and "2" all fail this
    // test and give 0.
    if (member != hello.end() && member->is_number_unsigned()) return member->get<std::uint64_t>();
    return 0;
}

// What one session works with: its number, which the slot must hold for anything the
// session does to reach the window or the add-on, and the shared parts.
struct SessionContext {
    // The references belong to the caller of link_connection_loop, so a context must not outlive
    // that call.
    std::uint64_t session;
    const Sender<LinkMessage>& messages;
    LinkSessionSlot& slot;
    LinkClientText& client_text;
    const LinkRedraw& redraw;
};

SessionStep handle_hello(const nlohmann::json& hello, const nlohmann::json& id, const SessionContext& context) {
    LinkSessionSlot& slot = context.slot;
    const std::uint64_t protocol = hello_protocol(hello);
    // Only an exact match is accepted, older and newer versions alike being refused; the error is
    // sent before the session ends, so the add-on can show the reason.
    if (protocol != kLinkProtocolVersion) {
        link_session_send(slot, context.session, link_error_reply(id, fmt::format("Protocol version {} is not supported (kestrum "
                                                                 "speaks {}). Update the plugin or kestrum.",
                                                                 protocol, kLinkProtocolVersion)));
        return SessionStep::End;
    }
    // The text names the add-on in the slot, which is no longer this one once the window
    // dropped it.
    if (!slot.holds(context.session)) return SessionStep::End;
    // Set before the redraw, so the frame it causes already finds the name for its status line.
    context.client_text.set(link_client_name(hello));
    link_session_send(slot, context.session, link_hello_reply(id));
    context.redraw();
    return SessionStep::Continue;
}

SessionStep forward(LinkFrame frame, const SessionContext& context) {
    // Frames already received can still be read after the window dropped the connection. The
    // window answers whichever add-on holds the slot, so forwarding such a frame could send its
    // reply to another one.
    if (!context.slot.holds(context.session)) return SessionStep::End;
    if (!context.messages.send(LinkMessage{std::move(frame.payload), std::move(frame.header)}))
        return SessionStep::End;
    // The window takes messages from the channel only in its frame step, so it has to be woken for
    // this one.
    context.redraw();
    return SessionStep::Continue;
}

SessionStep handle_frame(LinkFrame frame, const SessionContext& context) {
    const auto id_member = frame.header.find("id");
    // A copy, because the frame may be moved away by the forwarding below.
    const nlohmann::json id = id_member != frame.header.end() ? *id_member : nlohmann::json(nullptr);
    // Requires a header with a "type", since at() throws without one. A type that is not a string
    // becomes empty and ends as an unknown type.
    const nlohmann::json& type_value = frame.header.at("type");
    const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();

    if (type == "hello") return handle_hello(frame.header, id, context);
    if (type == "ping") {
        link_session_send(context.slot, context.session, link_ack(id));
        return SessionStep::Continue;
    }
    if (type == "bye") return SessionStep::End;
    for (const std::string_view forwarded : kForwardedTypes) {
        if (type == forwarded) return forward(std::move(frame), context);
    }
    // Unlike a wrong protocol version, an unknown type leaves the connection open.
    link_session_send(context.slot, context.session, link_error_reply(id, fmt::format("Unknown message type: {}", type)));
    return SessionStep::Continue;
}

}  // namespace

nlohmann::json link_hello_reply(const nlohmann::json& id) {
    return nlohmann::json{{"app", kLinkAppName},
                          {"app_version", kLinkAppVersion},
                          {"features", nlohmann::json::array({"reuse_model", "video_path", "from_rest"})},
                          {"id", id},
                          {"protocol", kLinkProtocolVersion},
                          {"type", "hello"}};
}

nlohmann::json link_ack(const nlohmann::json& id) { return nlohmann::json{{"id", id}, {"type", "ack"}}; }

// `id` is null when the error answers no particular message, as for a frame that could not be read
// or an add-on turned away.
nlohmann::json link_error_reply(const nlohmann::json& id, std::string_view message) {
    return nlohmann::json{{"id", id}, {"message", message}, {"type", "error"}};
}

// A client "blender" with version "4.2" becomes "Blender 4.2". Without either member the joined
// text is "client " and the trim removes the trailing space.
std::string link_client_name(const nlohmann::json& hello) {
    const std::string joined = text_or(hello, "client", "client") + " " + text_or(hello, "client_version", "");
    return replace_all(trim_unicode_space(joined), "blender", "Blender");
}

void link_connection_loop(platform::Socket socket, std::uint64_t session, const Sender<LinkMessage>& messages,
                          LinkSessionSlot& slot, LinkClientText& client_text, const std::atomic<bool>& stop,
                          const LinkRedraw& redraw) {
    const SessionContext context{session, messages, slot, client_text, redraw};
    // The flag is seen only between frames. A read that is still waiting is ended by the accept
    // thread, which shuts the connection down through its own handle.
    while (!stop.load()) {
        auto frame = read_link_frame(socket);
        if (!frame) {
            // An ended connection has nobody left to answer. After any other read error the start
            // of the next frame is not known, so the session ends once the error is sent.
            if (frame.error() != LinkReadError::ConnectionEnded)
                link_session_send(slot, session, link_error_reply(nullptr, message(frame.error())));
            break;
        }
        if (handle_frame(std::move(*frame), context) == SessionStep::End) break;
    }
    // Closes this handle only; the slot keeps its duplicate until link_session_thread releases it.
    socket.close();
}

}  // namespace kestrum
