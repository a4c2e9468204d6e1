#pragma once
// SPIR-V kept on disk between runs, one file per compiled entry point, named by a hash of
// what decides the SPIR-V (the GLSL, the stage, the compiler's options and versions). A file
// holds that whole key and is used only when the key matches byte for byte and its checksum
// holds: a damaged or foreign file is a miss, never trusted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "wgsl/wgsl.hpp"

namespace kestrum::wgsl {

// The folder the cache reads and writes; empty when the cache is off.
std::filesystem::path spirv_disk_cache_directory();

std::optional<std::vector<uint32_t>> load_disk_spirv(const std::filesystem::path& directory, const std::string& glsl,
                                                     Stage stage);

// Written through a temporary file of this process and a rename, so readers never see half
// a file. File errors are ignored: the SPIR-V is compiled again next time.
void store_disk_spirv(const std::filesystem::path& directory, const std::string& glsl, Stage stage,
                      const std::vector<uint32_t>& words);

// The file of this key inside `directory`.
std::filesystem::path disk_spirv_path(const std::filesystem::path& directory, const std::string& glsl, Stage stage);

}  // namespace kestrum::wgsl
