#pragma once
// The window-ahead static part: while the levels of an animated model are built, one
// thread makes the static part of the coming GPU voxel window, and the window check takes
// it from the window-ahead slot instead of making it again. A key over everything the part
// depends on guards the hand-over, so a part made for another window or model is dropped.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "moving/static_window_part.hpp"

namespace kestrum {

struct WindowAheadJob {
    TriangleMesh mesh;  // a copy, with the model's bounds
    std::vector<AnimationEntry> moving_ranges;
    GridPlacement placement;
    SweepBox swept_box;  // model space, over the coming animation window
    std::array<std::uint32_t, 3> grid{};
    bool model_closed = false;
    bool mirror = false;
};

// The thread body: the static part with its key, or none. Gives up between its stages once
// a stop is requested.
std::optional<StaticWindowPart> lattice_worker(const WindowAheadJob& job, std::stop_token stop = {});

// 64-bit identity of a static part's inputs; in-process only, never stored.
std::uint64_t gpu_voxel_key(std::span<const Triangle> static_triangles, std::array<std::uint32_t, 3> grid,
                            bool mirror, const VoxelWindowBoxes& boxes);

using WindowAheadBody = std::function<std::optional<StaticWindowPart>(const WindowAheadJob&, std::stop_token)>;

struct WindowAheadResult {
    std::optional<StaticWindowPart> part;  // none when the thread made nothing
    bool failed = false;                   // the thread ended abnormally
};

// One window-ahead thread and the cell it leaves its result in. Dropping the handle asks the
// thread to stop and waits for it.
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

// Starts a thread on the job and leaves its handle in the window-ahead slot. At most one
// runs: an earlier one still there is stopped and joined. Nothing starts after shutdown or
// while the slot is poisoned (false); a thread that cannot be created gives its error text.
std::expected<bool, std::string> start_window_ahead(WindowAheadJob job, const WindowAheadBody& body = lattice_worker);

// Empties the slot; the caller waits on the handle it got.
std::optional<WindowAheadHandle> take_window_ahead();

// No window-ahead thread starts from here on; a running one is stopped and joined.
void shut_down_window_ahead();

// The taking side of the window check: whatever the slot holds is taken (the slot is left
// empty); a part made ahead with this key is used, anything else makes the part here.
StaticWindowPart take_or_prepare_static_part(std::span<const Triangle> static_triangles,
                                             std::array<std::uint32_t, 3> grid, bool mirror,
                                             const VoxelWindowBoxes& boxes);

}  // namespace kestrum
