#pragma once
// The animation job driven once per window frame, never waiting: it waits (by returning) for
// the job's model to land in the solver, for the GPU voxel window of the moving parts, for the
// flow to settle and, when asked, for the start; it hands positions prepared ahead to the
// solver, handles the cancel and the test switches, and leaves what the 3D view needs of the
// position shown in caches of the window thread, which the application tick posts to the view
// later in the same frame.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/link/animation_job.hpp"
#include "app/project/model_placement_check.hpp"
#include "app/view/model_pipelines.hpp"
#include "app/view/movview.hpp"

namespace kestrum {

struct AppState;

// The moving-parts view state and the (loaded model mesh, animation base mesh) identities it
// was made for.
struct AnimCachedState {
    MovingView view;
    std::uint64_t loaded_mesh = 0;
    std::uint64_t base_mesh = 0;
};

// Whether the window thread's moving-parts view state was made for this pair of meshes.
bool anim_cache_key_matches(std::uint64_t loaded_mesh, std::uint64_t base_mesh);

// Each setter replaces what the window thread's cache held.
void set_anim_cached_state(AnimCachedState state);
void set_anim_cached_matrices(std::vector<PoseMatrix> matrices);
void set_anim_cached_list(std::vector<ViewPiece> pieces);

// Moves what the tick left in the caches into the frame's moving-parts display; the view
// state's mesh pair stays remembered.
void post_animation_view_caches(AppState& app);

// The moving-parts view state for the job's moving objects in the loaded model, placed by the
// unit, up and front texts (each axis exactly a sign and "x", "y" or "z").
std::expected<MovingView, std::string> moving_parts_view(const ModelView& view, const TriangleMesh& loaded,
                                                        const AnimationJob& job, std::string_view unit_text,
                                                        std::string_view up_text, std::string_view front_text);

// "axis must be +x, -x, +y, -y, +z or -z"
std::string axis_error_text();

std::optional<DomainRecord> clone_domain_record(const AppState& app);

// What a position's settings are worked out from now: the application's settings, the
// header's "settings" object when there is one, and the Blender model's domain.
FrameSettings animation_frame_settings(const AppState& app, const AnimationJob& job);

// One tick of the job in the slot; `now` is the clock reading of the frame.
void tick_animation_job(AppState& app, std::chrono::steady_clock::time_point now);
void tick_animation_job(AppState& app);

}  // namespace kestrum
