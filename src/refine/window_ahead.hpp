#pragma once
// The window-ahead prefetch: while the levels of an animated model are built, one thread
// prepares the static part of the coming GPU voxel window, which the GPU pose preparation
// takes later from the window-ahead slot.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/shared_state.hpp"
#include "core/shared_store.hpp"
#include "geometry/grid_placement.hpp"
#include "geometry/mesh.hpp"

namespace kestrum {

// The static part of a window, as the window-ahead body makes it.
struct StaticWindowPart;

struct WindowAheadJob {
    TriangleMesh mesh;  // a copy, with the model's bounds
    std::vector<AnimationEntry> moving_ranges;
    GridPlacement placement;
    SweepBox swept_box;
    std::array<std::uint32_t, 3> grid{};
    bool model_closed = false;
    bool mirror = false;
};

// The thread body; null when it made nothing. It should give up early once a stop is
// requested.
using WindowAheadBody = std::function<std::shared_ptr<StaticWindowPart>(const WindowAheadJob&, std::stop_token)>;

struct WindowAheadResult {
    std::shared_ptr<StaticWindowPart> part;  // null when the thread made nothing
    bool failed = false;                     // the thread ended abnormally
};

// One window-ahead thread and the cell it leaves its result in. Dropping the handle asks
// the thread to stop and waits for it.
class WindowAheadHandle {
public:
    WindowAheadHandle(std::jthread thread, std::shared_ptr<WindowAheadResult> result)
        : thread_(std::move(thread)), result_(std::move(result)) {}
    WindowAheadHandle(WindowAheadHandle&&) = default;
    WindowAheadHandle& operator=(WindowAheadHandle&&) = default;

    // Waits for the thread without a time limit and hands over its result.
    WindowAheadResult wait();
    void stop_and_join();

private:
    std::jthread thread_;
    std::shared_ptr<WindowAheadResult> result_;
};

// Starts the prefetch for the finest level unless GPU voxels are off, a heavy part moves,
// no animation box or ranges are known, a range lies outside the mesh or
// KESTRUM_WINDOW_AHEAD is "0". An earlier prefetch still running is stopped and joined
// first, so at most one runs. True when a thread was started.
bool spawn_window_ahead_prefetch(const TriangleMesh& mesh, const GridPlacement& placement,
                                 std::array<std::uint32_t, 3> grid, bool symmetry, bool closed,
                                 const WindowAheadBody& body);

// Empties the slot; the caller waits on the handle it got.
std::optional<WindowAheadHandle> take_window_ahead();

// No prefetch starts from here on; a running one is stopped and joined.
void shut_down_window_ahead();

}  // namespace kestrum
