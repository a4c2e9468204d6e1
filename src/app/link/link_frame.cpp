#include "app/link/link_frame.hpp"

#include "app/link/link_json.hpp"
#include "core/fallible_allocation.hpp"
#include "platform/memory_status.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace kestrum {

namespace {

template <class T>
void put_little_endian(T value, std::byte* out) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
}

template <class T>
T get_little_endian(const std::byte* in) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(std::to_integer<T>(in[i])) << (8 * i);
    return value;
}

bool within_limits(const LinkFrameHeader& header) {
    return header.json_length <= kLinkMaxJsonLength && header.payload_length <= kLinkMaxPayloadLength;
}

std::expected<nlohmann::json, LinkReadError> read_header_object(const platform::Socket& socket,
                                                                 std::uint32_t length) {
    std::vector<char> text;
    // The JSON text is at most 16 MiB; when even that cannot be had the session just ends.
    if (!try_reserve(text, length)) return std::unexpected(LinkReadError::ConnectionEnded);
    text.resize(length);
    if (!platform::receive_exact(socket, std::as_writable_bytes(std::span(text))))
        return std::unexpected(LinkReadError::ConnectionEnded);
    auto value = parse_link_json(std::string_view(text.data(), text.size()));
    if (!value) return std::unexpected(LinkReadError::HeaderNotJson);
    if (!value->is_object() || !value->contains("type")) return std::unexpected(LinkReadError::HeaderWithoutType);
    return std::move(*value);
}

// The most of the buffer that is put to use ahead of the bytes that have arrived.
constexpr std::size_t kPayloadStep = std::size_t{16} << 20;

// Reads `length` payload bytes into one buffer of exactly that size, reserved at once so a
// large payload is never copied into a larger buffer (which held about one and a half times
// its size at the peak). The reservation only claims address space: its memory is taken up
// step by step as the bytes arrive, so a header that claims far more than the add-on sends
// costs little more memory than it sent.
std::expected<std::vector<std::uint8_t>, LinkReadError> read_payload(const platform::Socket& socket,
                                                                     std::uint64_t length) {
    std::vector<std::uint8_t> payload;
    if (length > payload.max_size() || !try_reserve(payload, static_cast<std::size_t>(length)))
        return std::unexpected(LinkReadError::PayloadOutOfMemory);
    while (payload.size() < length) {
        const std::size_t have = payload.size();
        payload.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, std::uint64_t{have} + kPayloadStep)));
        if (!platform::receive_exact(socket, std::as_writable_bytes(std::span(payload).subspan(have))))
            return std::unexpected(LinkReadError::ConnectionEnded);
    }
    return payload;
}

}  // namespace

std::array<std::byte, kLinkFrameHeaderSize> encode_link_frame_header(const LinkFrameHeader& header) {
    std::array<std::byte, kLinkFrameHeaderSize> bytes{};
    std::copy(header.magic.begin(), header.magic.end(), bytes.begin());
    put_little_endian(header.json_length, bytes.data() + 4);
    put_little_endian(header.payload_length, bytes.data() + 8);
    return bytes;
}

LinkFrameHeader decode_link_frame_header(std::span<const std::byte, kLinkFrameHeaderSize> bytes) {
    LinkFrameHeader header;
    std::copy_n(bytes.begin(), 4, header.magic.begin());
    header.json_length = get_little_endian<std::uint32_t>(bytes.data() + 4);
    header.payload_length = get_little_endian<std::uint64_t>(bytes.data() + 8);
    return header;
}

std::string_view message(LinkReadError error) {
    switch (error) {
        case LinkReadError::ConnectionEnded: return "";
        case LinkReadError::NotKestrumFrame: return "Not a kestrum frame.";
        case LinkReadError::FrameTooLarge: return "Frame too large.";
        case LinkReadError::HeaderNotJson: return "The message header is not valid JSON.";
        case LinkReadError::HeaderWithoutType: return "Frame header has no type.";
        case LinkReadError::PayloadOutOfMemory: return "Not enough memory for the model data.";
    }
    return "";
}

std::expected<LinkFrame, LinkReadError> read_link_frame(const platform::Socket& socket) {
    const auto memory = platform::system_memory();
    return read_link_frame(socket, memory ? std::optional<std::uint64_t>(memory->available) : std::nullopt);
}

std::expected<LinkFrame, LinkReadError> read_link_frame(const platform::Socket& socket,
                                                        std::optional<std::uint64_t> available_bytes) {
    std::array<std::byte, kLinkFrameHeaderSize> raw{};
    if (!platform::receive_exact(socket, raw)) return std::unexpected(LinkReadError::ConnectionEnded);
    const LinkFrameHeader header = decode_link_frame_header(raw);
    if (header.magic != kLinkFrameMagic) return std::unexpected(LinkReadError::NotKestrumFrame);
    if (!within_limits(header)) return std::unexpected(LinkReadError::FrameTooLarge);

    auto object = read_header_object(socket, header.json_length);
    if (!object) return std::unexpected(object.error());

    // A payload the machine cannot hold is refused before any of it is read.
    if (available_bytes && header.payload_length > *available_bytes)
        return std::unexpected(LinkReadError::PayloadOutOfMemory);
    auto payload = read_payload(socket, header.payload_length);
    if (!payload) return std::unexpected(payload.error());
    return LinkFrame{std::move(*object), std::move(*payload)};
}

std::vector<std::byte> link_frame_bytes(const nlohmann::json& value) {
    const std::string text = write_link_json(value);
    const LinkFrameHeader header{.json_length = static_cast<std::uint32_t>(text.size())};
    std::vector<std::byte> bytes(kLinkFrameHeaderSize + text.size());
    const auto head = encode_link_frame_header(header);
    std::copy(head.begin(), head.end(), bytes.begin());
    std::copy_n(reinterpret_cast<const std::byte*>(text.data()), text.size(), bytes.begin() + kLinkFrameHeaderSize);
    return bytes;
}

std::expected<void, platform::SocketError> link_send_message(const platform::Socket& socket,
                                                             const nlohmann::json& value) {
    return platform::send_all(socket, link_frame_bytes(value));
}

}  // namespace kestrum
