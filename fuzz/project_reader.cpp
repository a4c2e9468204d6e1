// Feeds arbitrary bytes to the project reader as an older single-file project, so that a
// model copy inside the document is unpacked, then reads the unpacked model as the open
// would. The scratch folder the models unpack into is emptied after each input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "app/project/project_reader.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "fuzz_check.hpp"

namespace {

const std::filesystem::path& scratch() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-fuzz-project-XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr);
        return std::filesystem::path(pattern);
    }();
    return folder;
}

void empty_scratch() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(scratch(), ignored)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path unpack = scratch() / "kestrum-projects";
    const auto loaded = kestrum::read_project_bytes(std::span<const std::uint8_t>(data, size), std::nullopt,
                                                    scratch() / "input.wtproj", unpack);
    if (!loaded) {
        require(!loaded.error().empty());
    } else {
        // A model copy lands in a folder of its own below the base, never beside or above it.
        require(loaded->model_path.parent_path().parent_path() == unpack);
        require(!loaded->project_name.empty());
        require(loaded->model_scale > 0.0 && std::isfinite(loaded->model_scale));
        const auto mesh = kestrum::read_stl_file(loaded->model_path);
        (void)mesh;
    }
    empty_scratch();
    return 0;
}
