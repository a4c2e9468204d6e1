#pragma once
// The wheel search job: wheel recognition on a worker thread of its own, so that the window
// never waits for it. The job sends exactly one message and ends.
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/triangle.hpp"
#include "moving/vehicle_wheel.hpp"
#include "moving/wheel_recognition.hpp"

namespace kestrum {

// The found wheels (possibly none), or why recognition failed.
using WheelSearchMessage = std::expected<std::vector<VehicleWheel>, std::string>;

// What the job is given; it owns copies only.
struct WheelSearchInput {
    Sender<WheelSearchMessage> result;
    std::vector<Triangle> triangles;
    WheelAxisMap axes{};
};

// The body of the worker: recognises, sends the one message (dropped when nobody listens)
// and releases its inputs.
void wheel_search_thread(WheelSearchInput input);

// A running search as the window holds it: the receiving end and the worker, which is joined
// when the search is dropped (it ends by itself after its message).
struct WheelSearch {
    Receiver<WheelSearchMessage> results;
    std::jthread worker;
};

// Starts the job on its own thread.
WheelSearch start_wheel_search(std::vector<Triangle> triangles, const WheelAxisMap& axes);

}  // namespace kestrum
