#pragma once
// An add-on connected to the window's link through the loopback client: what the window sends
// to the add-on reaches it in order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/link/link_message_handling.hpp"
#include "app/link/link_service.hpp"
#include "app/shell/app_state.hpp"
#include "link/link_peer.hpp"

namespace kestrum::test {

inline constexpr std::string_view kAddOnHello =
    R"({"type":"hello","id":1,"protocol":1,"client":"blender","client_version":"4.2"})";

class AddOn {
public:
    explicit AddOn(AppState& app) : app_(app) {
        app.link_port = free_port();
        run_blender_link_service(app);
        peer_.emplace(app.link->service->port);
        EXPECT_NE(reply_to(*peer_, kAddOnHello).find(R"("type":"hello")"), std::string::npos);
        EXPECT_TRUE(eventually([&] { return link_client_text(*app.link->service->shared.client_text); }));
    }
    ~AddOn() { stop_link_service(link_side(app_)); }
    AddOn(const AddOn&) = delete;
    AddOn& operator=(const AddOn&) = delete;

    // The next frame's JSON text, or a text in parentheses that no message can equal.
    std::string next() {
        const PeerRead read = peer_->read();
        return read.outcome == PeerRead::Frame ? read.text : "(no frame)";
    }

private:
    AppState& app_;
    std::optional<Peer> peer_;
};

}  // namespace kestrum::test
