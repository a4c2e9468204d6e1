/*
 * Prepares the software driver through environment variables, which must be in place before the
 * driver reads them.
 */
#include "gpu/software_driver.hpp"

#include <cstdlib>
#include <string>

#include "platform/environment.hpp"
#include "platform/private_files.hpp"

namespace kestrum::gpu {

namespace {

constexpr const char* kDriverCacheVariable = "MESA_SHADER_CACHE_DIR";
constexpr const char* kOlderDriverCacheVariable = "MESA_GLSL_CACHE_DIR";

}  // namespace

void set_software_driver_threads(unsigned threads) {
    // The final 0 tells setenv to leave an existing value alone.
    setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), 0);
}

std::expected<void, std::string> keep_driver_shader_cache_in(const std::filesystem::path& folder) {
    // Both names are checked before the folder is made, so a refusal here leaves nothing on disk.
    for (const char* name : {kDriverCacheVariable, kOlderDriverCacheVariable})
        if (platform::env_present(name)) return std::unexpected(std::string(name) + " is set by the user");
    if (auto made = platform::ensure_private_folder(folder); !made) return made;
    return platform::set_env(kDriverCacheVariable, folder.string());
}

}  // namespace kestrum::gpu
