#pragma once
// Reads an MP4 file back with FFmpeg's own tools: `ffprobe` for the stream and its packets,
// `ffmpeg` to decode the first frame into planar 4:2:0 bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/program_run.hpp"

namespace kestrum::test {

struct ProbedPacket {
    std::int64_t pts = 0;
    std::int64_t duration = 0;
};

struct ProbedVideo {
    bool read = false;  // ffprobe read the file
    std::string error;
    std::string codec;
    std::string profile;
    int width = 0;
    int height = 0;
    int frames = 0;  // frames decoded by -count_frames
    double start_time = 0;
    std::int64_t start_pts = 0;  // of the stream, in its own units
    std::int64_t duration = 0;
    std::vector<ProbedPacket> packets;

    // Each sample's duration in the stream's units: the distance to the next sample, and
    // for the last one what is left of the stream's duration. (A fragmented file's packets
    // report the nominal frame duration, not their own.)
    std::vector<std::int64_t> sample_durations() const {
        std::vector<std::int64_t> durations;
        for (std::size_t i = 0; i + 1 < packets.size(); ++i) durations.push_back(packets[i + 1].pts - packets[i].pts);
        if (!packets.empty()) durations.push_back(start_pts + duration - packets.back().pts);
        return durations;
    }
};

inline ProbedVideo probe_video(const std::filesystem::path& file) {
    ProbedVideo video;
    const auto folder = file.parent_path();
    const auto outcome = run_program({.program = "/usr/bin/ffprobe",
                                      .args = {"-v", "error", "-count_frames", "-show_streams", "-show_packets", "-of",
                                               "json", file.string()},
                                      .env = {},
                                      .folder = folder,
                                      .tag = file.stem().string() + "-probe-"});
    video.error = outcome.err;
    if (outcome.code != 0) return video;
    const auto json = nlohmann::json::parse(outcome.out, nullptr, false);
    if (json.is_discarded() || !json.contains("streams") || json["streams"].empty()) return video;
    const auto& stream = json["streams"][0];
    video.read = true;
    video.codec = stream.value("codec_name", "");
    video.profile = stream.value("profile", "");
    video.width = stream.value("width", 0);
    video.height = stream.value("height", 0);
    video.frames = std::stoi(stream.value("nb_read_frames", "0"));
    video.start_time = std::stod(stream.value("start_time", "0"));
    video.duration = stream.value("duration_ts", std::int64_t{0});
    video.start_pts = stream.value("start_pts", std::int64_t{0});
    for (const auto& packet : json.value("packets", nlohmann::json::array()))
        video.packets.push_back({packet.value("pts", std::int64_t{-1}), packet.value("duration", std::int64_t{-1})});
    return video;
}

// The first frame decoded as I420 bytes (Y, U, V planes); empty when decoding failed.
inline std::vector<std::uint8_t> decode_first_frame(const std::filesystem::path& file) {
    const auto raw = file.parent_path() / (file.stem().string() + "-first.yuv");
    const auto outcome = run_program({.program = "/usr/bin/ffmpeg",
                                      .args = {"-v", "error", "-y", "-i", file.string(), "-frames:v", "1", "-f",
                                               "rawvideo", "-pix_fmt", "yuv420p", raw.string()},
                                      .env = {},
                                      .folder = file.parent_path(),
                                      .tag = file.stem().string() + "-decode-"});
    if (outcome.code != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kestrum::test
