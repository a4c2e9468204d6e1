#include "app/sim/wheel_search.hpp"

#include <system_error>
#include <utility>

namespace kestrum {

void wheel_search_thread(WheelSearchInput input) {
    auto found = recognise_wheels(input.triangles, input.axes);
    WheelSearchMessage text_result =
        found ? WheelSearchMessage(std::move(*found)) : std::unexpected(std::string(message(found.error())));
    // Nobody listening any more (the model was replaced): the result is not needed.
    (void)input.result.send(std::move(text_result));
    std::vector<Triangle>().swap(input.triangles);
}

WheelSearch start_wheel_search(std::vector<Triangle> triangles, const WheelAxisMap& axes) {
    auto [sender, receiver] = make_channel<WheelSearchMessage>();
    WheelSearchInput input{std::move(sender), std::move(triangles), axes};
    WheelSearch search{std::move(receiver), {}};
    try {
        search.worker = std::jthread([input = std::move(input)]() mutable { wheel_search_thread(std::move(input)); });
    } catch (const std::system_error&) {
        // The sender went with the thread that never started: the window hears "Wheel search failed".
    }
    return search;
}

}  // namespace kestrum
