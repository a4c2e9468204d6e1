#pragma once
// What the link tests of the window side share: the 1 m cube as the add-on sends it, a message
// handled with its reply and console output, the scene build run to its end, and a run whose
// commands the test holds.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/link/blender_model_load.hpp"
#include "app/link/link_json.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/project/model_build_job.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/solver_args.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/channel.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {

inline void append_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The 1 m cube as the add-on sends it: 8 vertices and 12 triangles (240 payload bytes),
// lifted by `dz` metres.
inline std::vector<std::uint8_t> cube_payload(float dz = 0.0f) {
    std::vector<std::uint8_t> bytes;
    for (int k = 0; k < 8; ++k) {
        const float v[3] = {(k & 1) ? 0.5f : -0.5f, (k & 2) ? 0.5f : -0.5f, ((k & 4) ? 0.5f : -0.5f) + dz};
        for (const float c : v) append_u32(bytes, std::bit_cast<std::uint32_t>(c));
    }
    const std::uint32_t faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                        {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    for (const auto& face : faces) {
        for (const std::uint32_t index : face) append_u32(bytes, index);
    }
    return bytes;
}

// A message handled: its reply as sent and what the window printed meanwhile.
struct Handled {
    std::string reply;
    std::string out;
};

inline Handled send(AppState& app, const std::string& header_text, std::vector<std::uint8_t> payload = {}) {
    ::testing::internal::CaptureStdout();
    const nlohmann::json reply =
        handle_link_message(app, LinkMessage{std::move(payload), nlohmann::json::parse(header_text)});
    return Handled{write_link_json(reply), ::testing::internal::GetCapturedStdout()};
}

// Every text found in `out`, each after the one before it.
inline void expect_in_order(const std::string& out, std::initializer_list<const char*> texts) {
    std::size_t at = 0;
    for (const char* text : texts) {
        const std::size_t found = out.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << "\n" << out;
        at = found + 1;
    }
}

inline void finish_build(AppState& app) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app.model_build_job && std::chrono::steady_clock::now() < limit) {
        hand_over_model_build(app, app.solver != nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(app.model_build_job.has_value()) << "the build job did not end";
}

// A run of the present settings whose commands the test holds.
inline Receiver<SolverCommand> fake_run(AppState& app) {
    auto [tx, rx] = make_channel<SolverCommand>();
    auto handle = std::make_shared<SolverHandle>();
    handle->args = settings_to_args(kBlenderModelName, app.settings, 1.0).value();
    handle->transport.commands = std::move(tx);
    app.solver = std::move(handle);
    return std::move(rx);
}

// The domain of the 1 m cube loaded from Blender with one refined level of 50 mm cells (and
// the given floor, when one is named), and the settings the window had then.
struct LoadedCube {
    DomainRecord record;
    Settings settings;
};

inline LoadedCube load_blender_cube(const char* floor = nullptr) {
    AppState app = default_app_state();
    if (floor) {
        EXPECT_TRUE(app.settings.floor.set(floor));
    }
    const nlohmann::json header = nlohmann::json::parse(R"({"settings":{"levels":1,"smallest_cell_mm":50}})");
    ::testing::internal::CaptureStdout();
    const auto loaded = load_blender_model(
        app, header, test::mesh_of(test::box_triangles({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f})), 12);
    finish_build(app);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_TRUE(app.domain_record.has_value());
    return LoadedCube{app.domain_record.value_or(DomainRecord{}), app.settings};
}

}  // namespace kestrum
