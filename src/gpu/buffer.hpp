#pragma once
// GPU buffers: created zeroed, mapped asynchronously for CPU access, read and
// written through mapped ranges.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "gpu/types.hpp"

namespace kestrum::gpu {

namespace detail {
struct Internal;
struct BufferImpl;
}

using MapCallback = std::function<void(std::expected<void, BufferMapError>)>;

// A view of a mapped buffer's bytes. While one is alive the buffer must not be
// unmapped (doing so is a fatal error), so keep it only as long as the copy takes.
class MappedRange {
public:
    MappedRange(MappedRange&& other) noexcept;
    MappedRange& operator=(MappedRange&& other) noexcept;
    MappedRange(const MappedRange&) = delete;
    MappedRange& operator=(const MappedRange&) = delete;
    ~MappedRange();

    std::span<std::byte> bytes() const { return bytes_; }

private:
    friend class Buffer;
    MappedRange(std::shared_ptr<detail::BufferImpl> buffer, std::span<std::byte> bytes);
    void release();
    std::shared_ptr<detail::BufferImpl> buffer_;
    std::span<std::byte> bytes_;
};

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::shared_ptr<detail::BufferImpl> impl) : impl_(std::move(impl)) {}

    uint64_t size() const;
    uint32_t usage() const;
    const std::string& label() const;
    // False when creation failed (the error went to the device's error scopes).
    bool valid() const;

    // Asks for CPU access to [offset, offset + size); size 0 means "to the end".
    // The callback runs during a later Device::poll once the GPU has finished every
    // submission made before this call, or at once with an error when the request
    // is refused (already mapped, a map pending, missing usage, bad range).
    void map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback) const;
    void map_async(MapMode mode, MapCallback callback) const { map_async(mode, 0, 0, std::move(callback)); }

    // A range inside the mapped range; size 0 means "to the end of the mapped range".
    std::expected<MappedRange, MappedRangeError> get_mapped_range(uint64_t offset = 0, uint64_t size = 0) const;
    // Ends CPU access; a pending map request is aborted (its callback gets Aborted).
    void unmap() const;
    bool is_mapped() const;

    bool operator==(const Buffer& other) const { return impl_ == other.impl_; }
    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::BufferImpl>& impl(const detail::Internal&) const { return impl_; }

private:
    std::shared_ptr<detail::BufferImpl> impl_;
};

// The usage flags by name in bit order, joined by " | " ("COPY_SRC | COPY_DST | STORAGE");
// "NONE" for no flag, unknown bits in hexadecimal.
std::string usage_text(uint32_t usage);

}  // namespace kestrum::gpu
