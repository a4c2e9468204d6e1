#pragma once
// Writing a project folder: model.stl and project.wtproj side by side. Both files are
// written in full under temporary names and forced to the disk before either replaces its
// predecessor. The document carries the model's bytes as well, and the reader opens the
// model the document carries whenever model.stl differs from it, so a save stopped between
// the two renames still opens as the earlier pair. Other contents of the folder stay untouched.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/project/folder_lock.hpp"
#include "app/project/project_file.hpp"
#include "app/project/scene_source.hpp"
#include "geometry/mesh/mesh.hpp"
#include "platform/file_write.hpp"

namespace kestrum {

// How a writer takes its folder's lock once the folder exists: the lock, or the error that
// ends the save.
using FolderLocker = std::function<std::expected<platform::FolderLock, std::string>(const std::filesystem::path&)>;

// What a project folder is written from, beside the settings.
struct ProjectFolderWrite {
    std::filesystem::path folder;
    std::string project_name;
    std::filesystem::path model_path;  // its file name names the model; its file is copied without a mesh or bytes
    const TriangleMesh* mesh = nullptr;  // the triangles to write as model.stl; none: the bytes or the file
    std::shared_ptr<const std::vector<std::uint8_t>> model_bytes;  // the model file's bytes as read
    double model_scale = 1.0;
    ProjectResults results;
    std::optional<std::vector<WheelCandidate>> wheels;  // none: no "wheels" member
    JsonObject view_state;
    // Waits a bounded time for another program's save of the folder by default; the window's
    // own saves try once and come back in a later frame instead.
    FolderLocker lock = [](const std::filesystem::path& folder) { return lock_folder_for_writing(folder); };
};

// The model of a save of the scene's model: its file's name, the triangles of a model from the
// link, the bytes of a model read from a file that may have changed since, and its scale.
void take_scene_model(ProjectFolderWrite& input, const SceneSource& source);

// Writes model.stl and project.wtproj into the folder (created with its parents). The
// error is the first one met, as the system's text; the earlier pair then stays in place and
// the temporary files of the failed save are gone.
std::expected<void, std::string> write_project_files(const Settings& settings, ProjectFolderWrite input,
                                                     const platform::FileSteps& steps = {});

// A binary STL of the triangles: the header "kestrum Blender mod" padded with zeros, the
// count, and per triangle its unit normal, the three vertices and a zero attribute word.
std::vector<std::uint8_t> model_stl_bytes(const TriangleMesh& mesh);

// Standard Base64 with "=" padding and no line breaks.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// The "stl" "name" of a model path: its file name, or "model.stl" when it has none.
std::string model_file_name(const std::filesystem::path& model_path);

// The UTC time as YYYY-MM-DDTHH:MM:SS.000Z; a time before 1970 counts as 1970-01-01.
std::string utc_time_stamp();
std::string utc_time_stamp_at(std::chrono::system_clock::time_point now);

}  // namespace kestrum
