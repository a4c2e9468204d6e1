#pragma once
// A minimal raw-Vulkan compute runner for checking compiled kernels against CPU references.
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

namespace kestrum::test {

struct VkTestBuffer {
    uint32_t binding = 0;
    bool uniform = false;
    std::vector<uint8_t> data;  // uploaded before the dispatch, read back after it

    template <class T>
    static VkTestBuffer of(uint32_t binding, const std::vector<T>& values, bool uniform = false) {
        VkTestBuffer b;
        b.binding = binding;
        b.uniform = uniform;
        b.data.resize(std::max<size_t>(values.size() * sizeof(T), 4));
        if (!values.empty()) std::memcpy(b.data.data(), values.data(), values.size() * sizeof(T));
        return b;
    }
    template <class T>
    std::vector<T> as() const {
        std::vector<T> out(data.size() / sizeof(T));
        std::memcpy(out.data(), data.data(), out.size() * sizeof(T));
        return out;
    }
};

struct VkSpecValue {
    uint32_t id = 0;
    uint32_t bits = 0;  // 32-bit value (bool as 0/1)
};

class VkTestDevice {
public:
    // The process's test device, or null when no Vulkan device can be opened.
    static VkTestDevice* get();
    bool has_f16() const { return f16_; }

    // Runs `entry` of the SPIR-V module once over the given workgroup grid; every buffer is
    // bound in set 0 at its binding and read back afterwards.
    std::expected<void, std::string> run(const std::vector<uint32_t>& spirv, const std::string& entry,
                                         std::vector<VkTestBuffer>& buffers, uint32_t groups_x, uint32_t groups_y = 1,
                                         uint32_t groups_z = 1, const std::vector<VkSpecValue>& specialization = {});

    ~VkTestDevice();

private:
    VkTestDevice() = default;
    bool open();
    struct Impl;
    Impl* impl_ = nullptr;
    bool f16_ = false;
};

}  // namespace kestrum::test
