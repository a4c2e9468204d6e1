// Feeds arbitrary text to the WGSL front end and GLSL emitter: any input must end in a
// module or a compile error, never a crash, a hang or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wgsl/wgsl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view source(reinterpret_cast<const char*>(data), size);
    auto module = kestrum::wgsl::compile_module(source);
    if (!module) (void)module.error().text();
    return 0;
}
