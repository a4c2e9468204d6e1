#pragma once
// The frame of the Blender link: a 16-byte header ("KSTR", the length of the JSON header
// text, the length of the payload; little-endian), the JSON header text, then the payload.
// Every message in either direction travels as one frame.
#include "platform/socket.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrum {

inline constexpr std::size_t kLinkFrameHeaderSize = 16;
inline constexpr std::array<std::byte, 4> kLinkFrameMagic = {std::byte{'K'}, std::byte{'S'}, std::byte{'T'},
                                                              std::byte{'R'}};
// Both limits inclusive.
inline constexpr std::uint64_t kLinkMaxJsonLength = 16'777'216;
inline constexpr std::uint64_t kLinkMaxPayloadLength = 2'147'483'648;

struct LinkFrameHeader {
    std::array<std::byte, 4> magic = kLinkFrameMagic;
    std::uint32_t json_length = 0;
    std::uint64_t payload_length = 0;
};

std::array<std::byte, kLinkFrameHeaderSize> encode_link_frame_header(const LinkFrameHeader& header);
LinkFrameHeader decode_link_frame_header(std::span<const std::byte, kLinkFrameHeaderSize> bytes);

// One complete frame as read: the header object and the payload bytes.
struct LinkFrame {
    nlohmann::json header;
    std::vector<std::uint8_t> payload;
};

enum class LinkReadError : std::uint8_t {
    // The connection closed, was shut down or failed before the frame was complete; the
    // session ends without a word.
    ConnectionEnded,
    // Frame errors, each answered with its message before the session ends.
    NotKestrumFrame,
    FrameTooLarge,
    HeaderNotJson,
    HeaderWithoutType,
    PayloadOutOfMemory,
};

// The text of the error reply; empty for ConnectionEnded, which gets no reply.
std::string_view message(LinkReadError error);

// Reads one frame from a blocking socket. Nothing beyond the 16-byte header is read or
// allocated unless the magic and both length limits pass, and the payload is read only
// once the JSON header is an object with a "type".
// A payload longer than the machine's free memory is refused before it is read.
std::expected<LinkFrame, LinkReadError> read_link_frame(const platform::Socket& socket);
// The same with the free memory given: none when it is not known, which refuses nothing.
std::expected<LinkFrame, LinkReadError> read_link_frame(const platform::Socket& socket,
                                                        std::optional<std::uint64_t> available_bytes);

// The bytes of one frame carrying `value` as its JSON text and no payload.
std::vector<std::byte> link_frame_bytes(const nlohmann::json& value);

// Writes one frame carrying `value` and no payload; the caller decides what a failure means.
std::expected<void, platform::SocketError> link_send_message(const platform::Socket& socket,
                                                             const nlohmann::json& value);

}  // namespace kestrum
