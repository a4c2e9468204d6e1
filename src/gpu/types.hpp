#pragma once
// Plain values of the GPU interface: usages, features, limits, errors and the
// descriptors that creation calls take. The names follow WebGPU so that code
// written against a WebGPU-style description reads straight into this API.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrum::gpu {

using SubmissionIndex = uint64_t;

// ---- flags -------------------------------------------------------------------

namespace BufferUsage {
inline constexpr uint32_t MAP_READ = 1u << 0;
inline constexpr uint32_t MAP_WRITE = 1u << 1;
inline constexpr uint32_t COPY_SRC = 1u << 2;
inline constexpr uint32_t COPY_DST = 1u << 3;
inline constexpr uint32_t INDEX = 1u << 4;
inline constexpr uint32_t VERTEX = 1u << 5;
inline constexpr uint32_t UNIFORM = 1u << 6;
inline constexpr uint32_t STORAGE = 1u << 7;
inline constexpr uint32_t INDIRECT = 1u << 8;
inline constexpr uint32_t QUERY_RESOLVE = 1u << 9;
inline constexpr uint32_t ALL = (1u << 10) - 1;
}  // namespace BufferUsage

namespace ShaderStage {
inline constexpr uint32_t VERTEX = 1u << 0;
inline constexpr uint32_t FRAGMENT = 1u << 1;
inline constexpr uint32_t COMPUTE = 1u << 2;
}  // namespace ShaderStage

enum class MapMode { Read, Write };

// ---- adapter facts -------------------------------------------------------------

enum class DeviceType { DiscreteGpu, IntegratedGpu, VirtualGpu, Cpu, Other };

struct AdapterInfo {
    std::string name{};
    std::string driver{};         // the driver's name ("llvmpipe", "NVIDIA", ...)
    std::string driver_info{};    // the driver's version text
    uint32_t vendor = 0;        // PCI vendor id (or Khronos vendor id)
    uint32_t device = 0;        // device id
    DeviceType device_type = DeviceType::Other;
    std::string backend = "Vulkan";
    uint64_t device_local_memory = 0;  // bytes in device-local heaps
};

enum class Feature : uint32_t {
    ShaderF16 = 1u << 0,                     // f16 in shaders, with 16-bit storage
    TimestampQuery = 1u << 1,                // timestamp writes at pass boundaries
    TimestampQueryInsideEncoders = 1u << 2,  // CommandEncoder::write_timestamp
    TimestampQueryInsidePasses = 1u << 3,    // ComputePassEncoder::write_timestamp
    // f32-to-f16 conversions can be declared to round to nearest even. Needs nothing enabled:
    // a device with ShaderF16 has it whenever its adapter offers it.
    ShaderF16RoundToNearestEven = 1u << 4,
    // Pipeline caches whose data outlive the process (Device::create_pipeline_cache).
    PipelineCache = 1u << 5,
};

// What a device's memory keeping favours. The one memory it keeps beyond what the program
// asks for is the staging memory of queue writes: with Performance up to eight 4 MiB chunks
// stay ready for the next writes, with MemoryUsage at most one, so that the rest goes back
// once the writes are done.
enum class MemoryHint { Performance, MemoryUsage };

struct Features {
    uint32_t bits = 0;
    bool contains(Feature f) const { return (bits & static_cast<uint32_t>(f)) != 0; }
    bool contains_all(Features other) const { return (bits & other.bits) == other.bits; }
    Features& insert(Feature f) {
        bits |= static_cast<uint32_t>(f);
        return *this;
    }
    Features& remove(Feature f) {
        bits &= ~static_cast<uint32_t>(f);
        return *this;
    }
    bool operator==(const Features&) const = default;
};

// "Max" limits: larger is better; "min ... alignment" limits: smaller is better.
struct Limits {
    uint32_t max_bind_groups = 4;
    uint32_t max_bindings_per_bind_group = 1000;
    uint32_t max_storage_buffers_per_shader_stage = 8;
    uint32_t max_uniform_buffers_per_shader_stage = 12;
    uint64_t max_uniform_buffer_binding_size = 65536;
    uint64_t max_storage_buffer_binding_size = 134217728;
    uint32_t min_uniform_buffer_offset_alignment = 256;
    uint32_t min_storage_buffer_offset_alignment = 256;
    uint64_t max_buffer_size = 268435456;
    uint32_t max_compute_workgroup_storage_size = 16384;
    uint32_t max_compute_invocations_per_workgroup = 256;
    uint32_t max_compute_workgroup_size_x = 256;
    uint32_t max_compute_workgroup_size_y = 256;
    uint32_t max_compute_workgroup_size_z = 64;
    uint32_t max_compute_workgroups_per_dimension = 65535;
    uint32_t max_texture_dimension_2d = 8192;
};

// ---- errors --------------------------------------------------------------------

enum class ErrorFilter { Validation, OutOfMemory, Internal };

struct Error {
    ErrorFilter type = ErrorFilter::Validation;
    std::string message{};
};

enum class DeviceLostReason { Unknown, Destroyed };

enum class BufferMapError {
    AlreadyMapped,
    MapAlreadyPending,
    MissingUsage,
    Misaligned,
    OutOfRange,
    InvalidBuffer,
    Aborted,
    DeviceLost,
};
std::string_view message(BufferMapError e);

enum class MappedRangeError { NotMapped, OutOfRange, Misaligned };
std::string_view message(MappedRangeError e);

enum class PollError { DeviceLost };
std::string_view message(PollError e);

struct PollStatus {
    bool queue_empty = false;  // every submission made so far has finished
};

// Poll without blocking, wait for all submitted work, or wait for one submission.
struct Maintain {
    enum class Kind { Poll, Wait, WaitForSubmission } kind = Kind::Poll;
    SubmissionIndex index = 0;
    static Maintain poll() { return {}; }
    static Maintain wait() { return {Kind::Wait, 0}; }
    static Maintain wait_for(SubmissionIndex i) { return {Kind::WaitForSubmission, i}; }
};

// ---- textures --------------------------------------------------------------------

enum class TextureFormat {
    Undefined,
    Rgba8Unorm,
    Rgba8UnormSrgb,
    Bgra8Unorm,
    Bgra8UnormSrgb,
    Depth32Float,
};
const char* format_name(TextureFormat format);
bool is_srgb(TextureFormat format);
bool is_depth(TextureFormat format);
// The same format without its sRGB encoding (itself when it has none).
TextureFormat linear_form(TextureFormat format);
uint32_t bytes_per_texel(TextureFormat format);

namespace TextureUsage {
inline constexpr uint32_t COPY_SRC = 1u << 0;
inline constexpr uint32_t COPY_DST = 1u << 1;
inline constexpr uint32_t TEXTURE_BINDING = 1u << 2;
inline constexpr uint32_t STORAGE_BINDING = 1u << 3;
inline constexpr uint32_t RENDER_ATTACHMENT = 1u << 4;
inline constexpr uint32_t ALL = (1u << 5) - 1;
}  // namespace TextureUsage

struct Extent3d {
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t depth_or_array_layers = 1;
    bool operator==(const Extent3d&) const = default;
};

struct Origin3d {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t z = 0;
};

// Bytes per row must be a multiple of 256 for copies between buffers and textures
// (not for Queue::write_texture).
inline constexpr uint32_t COPY_BYTES_PER_ROW_ALIGNMENT = 256;

struct TextureDataLayout {
    uint64_t offset = 0;
    std::optional<uint32_t> bytes_per_row{};
    std::optional<uint32_t> rows_per_image{};
};

// ---- descriptors ---------------------------------------------------------------

struct BufferDescriptor {
    std::string label{};
    uint64_t size = 0;
    uint32_t usage = 0;
};

enum class BufferBindingType { Uniform, Storage, ReadOnlyStorage };

struct BufferBindingLayout {
    BufferBindingType type = BufferBindingType::Uniform;
    bool has_dynamic_offset = false;
    uint64_t min_binding_size = 0;  // 0: checked against the shader at dispatch
    bool operator==(const BufferBindingLayout&) const = default;
};

enum class TextureSampleType { Float, UnfilterableFloat, Depth, Sint, Uint };
enum class TextureViewDimension { D2 };

struct TextureBindingLayout {
    TextureSampleType sample_type = TextureSampleType::Float;
    TextureViewDimension view_dimension = TextureViewDimension::D2;
    bool multisampled = false;
    bool operator==(const TextureBindingLayout&) const = default;
};

enum class SamplerBindingType { Filtering, NonFiltering, Comparison };

struct SamplerBindingLayout {
    SamplerBindingType type = SamplerBindingType::Filtering;
    bool operator==(const SamplerBindingLayout&) const = default;
};

using BindingType = std::variant<BufferBindingLayout, TextureBindingLayout, SamplerBindingLayout>;

struct BindGroupLayoutEntry {
    uint32_t binding = 0;
    uint32_t visibility = ShaderStage::COMPUTE;
    BindingType type{};
    bool operator==(const BindGroupLayoutEntry&) const = default;
};

// A buffer binding seen by the given stages, without a dynamic offset or a minimum size.
inline BindGroupLayoutEntry buffer_entry(uint32_t binding, uint32_t visibility, BufferBindingType type) {
    return {binding, visibility, BufferBindingLayout{type, false, 0}};
}

struct BindGroupLayoutDescriptor {
    std::string label{};
    std::vector<BindGroupLayoutEntry> entries{};
};

}  // namespace kestrum::gpu
