#pragma once
// The window thread's side of the Blender link: starting the listener and its accept thread
// from the link settings, the status line, answering every message the session forwarded
// (each reply followed by what its handling queued), and the window's writes to the add-on.
#include "app/link/domain_message.hpp"
#include "app/link/link_listener.hpp"
#include "app/link/link_shared.hpp"
#include "core/channel.hpp"
#include "core/elapsed.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {

inline constexpr int kLinkBindAttempts = 11;
inline constexpr std::chrono::milliseconds kLinkBindPause{50};

struct AnimationSettingsWorker;

// A listening link as the window holds it: the receiving end of the forwarded messages, the
// window's share of the shared parts, and the port the listener was bound to.
struct LinkService {
    Receiver<LinkMessage> inbox;
    LinkShared shared;
    std::uint16_t port = 0;
};

// Everything the window keeps of the link between frames.
struct LinkWindowSide {
    std::optional<LinkService> service;
    bool started = false;
    // Messages queued for the add-on while a message is handled; sent right after its reply.
    std::vector<nlohmann::json> outbox;
    // The accept threads of the current and earlier links; joined once they have finished,
    // never waited for in a frame.
    std::vector<LinkAcceptThread> accept_threads;
    // The compact text of the settings the add-on last saw, and settings waiting to be sent.
    std::string last_sent_settings_text;
    std::optional<std::string> pending_settings_text;
    // The compact text of the domain the add-on last saw (empty: send it anew), and the id of
    // the model the domain messages are about (none: no Blender model is loaded).
    std::string last_sent_domain_text;
    std::optional<nlohmann::json> domain_model_id;
    // Whether an add-on was named by a hello in the previous frame, and since when the
    // waiting settings text has stayed the same.
    bool link_client_seen = false;
    MonotonicInstant pending_settings_since{};
    // The domain of the present settings around the loaded model, worked out again only when
    // its key (settings, scale, model) changes; none without a model or a plan.
    std::optional<DomainPlan> view_domain_plan;
    std::string view_domain_plan_key;
    // The worker that poses the scene at the end of an animation; released unwaited at exit.
    std::shared_ptr<AnimationSettingsWorker> settings_worker;
};

// The link settings a frame reads, and the status line and start request it writes.
struct LinkServiceFrame {
    bool listen = true;
    double port = 0.0;
    bool& relisten_requested;
    std::string& status;
    // How long a write to the add-on may wait before it counts as failed.
    std::chrono::milliseconds write_limit = kLinkWriteLimit;
};

// Handles one forwarded message and returns the reply object.
using LinkMessageHandler = std::function<nlohmann::json(const LinkMessage&)>;

// One frame of the service: start when due, status text, then every waiting message handled,
// answered and followed by the outbox, with a redraw after each.
void run_link_service(LinkWindowSide& link, LinkServiceFrame frame, const LinkMessageHandler& handle,
                      const LinkRedraw& redraw);

// The port a link setting names: NaN and values below 0 give 0, values above 65535 give
// 65535, others are truncated toward zero.
std::uint16_t link_port_number(double port);

// Writes `message` to the connected add-on, if any. A failed write (a time-out included)
// drops the connection: it is shut down both ways, closed and the slot emptied.
void link_send(LinkSessionSlot& slot, const nlohmann::json& message);

// A copy of the connected add-on's name, or none.
std::optional<std::string> link_client_text(const LinkClientText& client_text);

// Stops the listening link, if any: stop flag, the connection shut down and closed, the
// window's shares released. The accept thread ends by itself and is joined later.
void stop_link_service(LinkWindowSide& link);

}  // namespace kestrum
