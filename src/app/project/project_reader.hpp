#pragma once
// Reading a project document into a complete description of what the project holds, before
// anything of the window changes. The reader is lenient: a missing key, a value of the wrong
// kind or a text outside its option set leaves the field at its default. Only the model can
// fail: a project must bring a model file or a usable copy of one.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/project/json.hpp"
#include "app/project/project_file.hpp"
#include "app/shell/settings.hpp"

namespace kestrum {

// A project as read, before anything is applied.
struct LoadedProject {
    Settings settings;  // the built-in defaults overlaid with the document
    std::string project_name;
    std::optional<std::filesystem::path> project_folder;  // none for an older single-file project
    std::filesystem::path model_path;                     // the STL file that names the model
    // The model's STL bytes as they were read and checked: the mesh is made of them, and a save
    // writes them again, whatever the file holds by then.
    std::shared_ptr<const std::vector<std::uint8_t>> model_bytes;
    double model_scale = 1.0;
    std::optional<std::string> saved_result;
    std::vector<ForceSample> force_history;
    std::optional<double> averaging_from;  // D/U at which the saved average starts
    std::optional<std::vector<WheelCandidate>> wheel_candidates;
    std::optional<JsonValue> native;  // the camera, panel and chart state applied on opening
};

// The folder under which older single-file projects unpack their model: one fresh folder
// per open, below the user's temporary folder.
std::filesystem::path older_projects_folder();

// Reads the root object (already checked to be a project). `chosen_path` is what the user
// gave; it only names a project that carries no name. A model copy inside the document is
// unpacked into a new folder under `unpack_base`.
std::expected<LoadedProject, std::string> read_project_document(const JsonValue& root,
                                                                 const std::optional<std::filesystem::path>& project_folder,
                                                                 const std::filesystem::path& chosen_path,
                                                                 const std::filesystem::path& unpack_base);

// What the first bytes of a project document already show: a first character that can
// begin no JSON value gives the JSON reader's error for it. None when only the whole
// document can tell.
std::optional<std::string> project_start_error(std::span<const std::uint8_t> start);

// The document's bytes as project.wtproj: UTF-8, JSON, a project root, then its contents.
std::expected<LoadedProject, std::string> read_project_bytes(std::span<const std::uint8_t> bytes,
                                                             const std::optional<std::filesystem::path>& project_folder,
                                                             const std::filesystem::path& chosen_path,
                                                             const std::filesystem::path& unpack_base);

// The first entry of that key as text: a bool as "true"/"false", a finite number as its
// shortest digits, another number as "null", a string unchanged; none for other kinds.
std::optional<std::string> json_value_text(const JsonValue& object, std::string_view key);

// Overlays the "values" object on the settings; never fails.
void read_project_settings(Settings& settings, const JsonValue& values);

// The "Saved result · …" line of the saved average; none without one.
std::optional<std::string> saved_result_text(const JsonValue& results);

// The saved force history; samples without a finite time are skipped.
std::vector<ForceSample> read_force_series(const JsonValue& results);

// The time (D/U) at which the saved average starts, at least 0.
std::optional<double> averaging_start(const JsonValue& results);

// The saved wheel candidates; none without a usable "wheels" object.
std::optional<std::vector<WheelCandidate>> read_wheels_json(const JsonValue& wheels);

// One wheel with its score (0 when missing); none when a part is missing or not finite.
std::optional<VehicleWheel> read_wheel_entry(const JsonValue& entry);

// An array of exactly three numbers under the key.
std::optional<std::array<double, 3>> json_vec3(const JsonValue& object, std::string_view key);

// Base64 of either alphabet; blanks, line breaks and "=" are skipped wherever they stand.
std::expected<std::vector<std::uint8_t>, std::string> decode_model_base64(std::string_view text);

// The name of a project that names itself nowhere.
std::string_view default_project_name();

}  // namespace kestrum
