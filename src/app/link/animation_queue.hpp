#pragma once
// The "animation" message of the Blender add-on: a model with the triangle ranges of its parts
// and one matrix per Blender frame for each moving object. It is checked in a fixed order,
// its model is loaded, and a new animation job takes the place of the old one.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/link/animation_job.hpp"

namespace kestrum {

struct AppState;

inline constexpr std::string_view kAnimationFixedDomainText = "Animation needs Fixed domain (tick it in Blender).";
inline constexpr std::string_view kNothingMovesText = "Nothing moves in this animation.";

std::string animation_damaged_error();

// What the message says of its animation beyond the model block.
struct AnimationMessage {
    std::vector<MovingObject> moving_objects;  // translations in metres
    std::uint64_t frame_count = 0;
    double flow_seconds_per_frame = 0.0;
    nlohmann::json id;
    std::int64_t frame_start = 1;
    bool record = false;
    double fps = 24.0;
    bool wait_for_start = false;
    std::optional<std::string> video_path{};
};

// Reads and checks the animation keys of a header whose model has `triangle_count`
// triangles; the first failing check gives its text.
std::expected<AnimationMessage, std::string> read_animation_message(const nlohmann::json& header,
                                                                    std::uint64_t triangle_count);

// The header the model loader is handed for every position of the job.
nlohmann::json animation_job_header(const nlohmann::json& message_header);

// Checks the message, takes the queue-time decisions, loads the model and replaces the job.
// The error is the text the add-on is answered with.
std::expected<void, std::string> queue_blender_animation(AppState& app, const nlohmann::json& header,
                                                         std::span<const std::uint8_t> payload);

}  // namespace kestrum
