#pragma once
// Storage codec of population kernels in shader text. Every kernel is written once for
// devices with 16-bit shader floats ("enable f16;", f16 storage, f16(x) conversions).
// On a device without them the text is rewritten so that f16 storage becomes f32 and
// every conversion rounds to the nearest binary16 value (q16), so the flow sees the
// same rounding on both kinds of device; with them, conversions go through h16. A
// device's own f32-to-f16 conversion need not round to nearest even, so h16 is the
// native f16 of the q16-rounded value, unless the device can promise that rounding:
// there the text declares it and h16 is the device's conversion alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/device.hpp"
#include "gpu/shader_module.hpp"

namespace kestrum {

// The inserted function text of devices with 16-bit shader floats.
inline constexpr std::string_view kH16Line = "fn h16(x: f32) -> f16 { return f16(q16(x)); }\n";
// The same on devices whose conversion the text declares to round to nearest even.
inline constexpr std::string_view kH16DeviceRoundingLine = "fn h16(x: f32) -> f16 { return f16(x); }\n";

// How a device stores populations and who rounds them to binary16.
enum class PopulationCodec {
    F32,                  // f32 storage of q16-rounded values
    F16,                  // f16 storage of q16-rounded values
    F16DeviceRounding,    // f16 storage, the device's own conversion declared round-to-nearest-even
};

PopulationCodec population_codec(const gpu::Device& device);

// Whether the codec keeps populations in f16 storage.
inline bool stores_f16(PopulationCodec codec) { return codec != PopulationCodec::F32; }

// The rounding function text (one comment line and fn q16), inserted into rewritten texts.
std::string_view q16_rounding_text();

// The whole word "f16" at pos: neither neighbouring byte is an ASCII letter, digit or '_'.
bool is_f16_word_at(std::string_view text, std::size_t pos);

// Text for a device without 16-bit shader floats (always rewritten).
std::string rewrite_population_text_for_f32(std::string_view text);

// Text for a device with 16-bit shader floats (codec F16 or F16DeviceRounding), or none
// when the text is compiled as it stands (it never names f16, or never converts with f16(...)).
std::optional<std::string> rewrite_population_text_for_f16(std::string_view text, PopulationCodec codec);

// The text a device of the codec compiles for a population kernel text.
std::string population_shader_text(std::string_view text, PopulationCodec codec);

// Every population kernel is compiled through here: the device's 16-bit float features
// alone pick the storage precision and the rounding. Compile errors go to the caller's
// error scope.
gpu::ShaderModule create_population_shader_module(const gpu::Device& device,
                                                  const gpu::ShaderModuleDescriptor& descriptor);

// Bytes of one stored population: 2 on devices with 16-bit shader floats, else 4.
std::uint32_t population_bytes_for_device(const gpu::Device& device);

}  // namespace kestrum
