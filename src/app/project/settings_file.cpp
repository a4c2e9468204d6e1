/*
 * Finds the per-user folders and moves the settings record, with the link switch and port, between
 * memory and one JSON file. Loading passes through folder, bytes, UTF-8 check and parser before
 * the first value is assigned, so a failure at one of these stages leaves the caller's values
 * alone. Saving builds the document in a fixed key order and hands the finished text to
 * FolderWrites. The read, report and replace helpers at the end also serve the recent-project
 * list.
 */
#include "app/project/settings_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "app/project/json.hpp"
#include "platform/environment.hpp"
#include "platform/file_write.hpp"

namespace kestrum {

namespace {

constexpr std::string_view kFolderName = "kestrum";
constexpr std::string_view kFileName = "settings.json";
// The link switch and port are not members of Settings: they travel as separate parameters and
// must stay out of the key arrays below, which are looked up through json_field.
constexpr std::string_view kLinkListenKey = "linkListen";
constexpr std::string_view kLinkPortKey = "linkPort";

// For numbers without a ceiling of their own: the clamp then enforces only the lower bound.
constexpr double kLargest = std::numeric_limits<double>::max();

// Both ends are allowed values. A number outside is moved to the nearer end, not refused: gpuMem
// 200 becomes 96 and recDuPerS 0 becomes 0.01.
struct NumberRange {
    std::string_view key;
    double min;
    double max;
};

// The numbers in the order the reader applies them, with their clamping ranges.
constexpr NumberRange kNumberRanges[] = {
    {"gpuMem", 0.0, 96.0},      {"ramMem", 0.0, 1024.0},    {"perfPrio", 0.0, 1.0},
    {"clipRam", 0.0, kLargest}, {"clipEvery", 0.0, kLargest}, {"clipFullMb", 0.0, kLargest},
    {"recEvery", 0.0, kLargest}, {"recMax", 0.0, kLargest},   {"recDuPerS", 0.01, 100.0},
};

// The flags of the record in the order the reader applies them (linkListen follows).
constexpr std::string_view kFlagKeys[] = {"recVideo",   "ciscoH264", "recPanels",    "recData",
                                          "recSimTime", "projFlow",  "includeFreeze"};

// The record's keys in the order the file holds them (the two link keys follow).
constexpr std::string_view kWriteOrder[] = {
    "navPreset", "speedUnit", "gpuMem",  "ramMem",  "perfPrio",   "clipRam",   "clipEvery",
    "clipRes",   "clipFullMb", "recVideo", "ciscoH264", "recPanels", "recData",  "recEvery",
    "recMax",    "recSimTime", "recDuPerS", "projFlow", "includeFreeze"};

// The lookup result is dereferenced without a test, so a key added to the arrays above needs its
// SettingsJson entry in the field table first.
const SettingField& json_field(std::string_view key) {
    // The keys above are those of the key table; a test reads and writes every one.
    return *find_setting_field(SettingForm::SettingsJson, key);
}

// An unset and an empty variable both give none, which lets the callers fall through to their next
// candidate. With `absolute_only` a relative value is skipped too: XDG_CONFIG_HOME=conf gives
// none, and HOME is tried.
std::optional<std::filesystem::path> env_folder(const char* name, bool absolute_only) {
    const std::optional<std::string> value_env = platform::env_value(name);
    const char* value = value_env ? value_env->c_str() : nullptr;
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    std::filesystem::path folder(value);
    if (absolute_only && !folder.is_absolute()) return std::nullopt;
    return folder;
}

// None for a missing key, a value that is no number, or one that is not finite, so the caller
// keeps its old value. The test must come before the clamp: std::max and std::min, as called
// there, would let a NaN through.
std::optional<double> finite_number(const JsonValue& root, std::string_view key) {
    const JsonValue* value = json_object_get(root, key);
    const double* number = value ? value->as_number() : nullptr;
    if (number == nullptr || !std::isfinite(*number)) return std::nullopt;
    return *number;
}

// Only a string reaches the field; which texts count as a choice is left to OptionSetting::set.
void apply_option(const JsonValue& root, std::string_view key, OptionSetting& field) {
    const JsonValue* value = json_object_get(root, key);
    if (const std::string* text = value ? value->as_string() : nullptr) field.set(*text);
}

void apply_flag(const JsonValue& root, std::string_view key, bool& field) {
    const JsonValue* value = json_object_get(root, key);
    if (const bool* flag = value ? value->as_bool() : nullptr) field = *flag;
}

// Each key stands alone: one that is missing or has the wrong type keeps its field's present
// value, and the keys after it are still applied.
void apply_settings_document(const JsonValue& root, Settings& settings, bool& link_listen, double& link_port) {
    apply_option(root, "navPreset", settings.*json_field("navPreset").option);
    // The unit goes through change_speed_unit, which gets the whole record, and not through
    // apply_option, which would touch this one field only.
    if (const JsonValue* unit = json_object_get(root, "speedUnit")) {
        if (const std::string* text = unit->as_string()) change_speed_unit(settings, *text);
    }
    apply_option(root, "clipRes", settings.*json_field("clipRes").option);
    for (const NumberRange& range : kNumberRanges) {
        if (auto number = finite_number(root, range.key)) {
            settings.*json_field(range.key).number = std::min(std::max(*number, range.min), range.max);
        }
    }
    for (const std::string_view key : kFlagKeys) apply_flag(root, key, settings.*json_field(key).flag);
    apply_flag(root, kLinkListenKey, link_listen);
    // Rounded first, then clamped, so the port is a whole number from 1024 to 65535: 8080.6 gives
    // 8081, 80 gives 1024 and 70000 gives 65535.
    if (auto port = finite_number(root, kLinkPortKey)) link_port = std::min(std::max(std::round(*port), 1024.0), 65535.0);
}

// The field's kind picks which member pointer is read; the other pointers of that field do not
// apply. File order follows kWriteOrder alone, so reordering Settings does not change the file.
JsonValue settings_document(const Settings& settings, bool link_listen, double link_port) {
    JsonObject entries;
    for (const std::string_view key : kWriteOrder) {
        const SettingField& field = json_field(key);
        JsonValue value;
        switch (field.kind) {
            case SettingKind::Option: value = JsonValue((settings.*field.option).value()); break;
            case SettingKind::Number: value = JsonValue(settings.*field.number); break;
            case SettingKind::Flag: value = JsonValue(settings.*field.flag); break;
            case SettingKind::Nozzle:
            case SettingKind::Wheels: break;  // not carried by this file
        }
        entries.push_back(JsonEntry{std::string(key), std::move(value)});
    }
    entries.push_back(JsonEntry{std::string(kLinkListenKey), JsonValue(link_listen)});
    entries.push_back(JsonEntry{std::string(kLinkPortKey), JsonValue(link_port)});
    return JsonValue(std::move(entries));
}

}  // namespace

// The first variable that resolves wins, and the later ones are not looked at. With only
// HOME=/home/u set the result is /home/u/.config/kestrum.
std::optional<std::filesystem::path> settings_dir() {
    if (auto appdata = env_folder("APPDATA", false)) return *appdata / kFolderName;
    if (auto config = env_folder("XDG_CONFIG_HOME", true)) return *config / kFolderName;
    if (auto home = env_folder("HOME", true)) return *home / ".config" / kFolderName;
    return std::nullopt;
}

// The same search as settings_dir over the data variables; with only HOME=/home/u set it gives
// /home/u/.local/share/kestrum.
std::optional<std::filesystem::path> local_data_dir() {
    if (auto local = env_folder("LOCALAPPDATA", false)) return *local / kFolderName;
    if (auto data = env_folder("XDG_DATA_HOME", true)) return *data / kFolderName;
    if (auto home = env_folder("HOME", true)) return *home / ".local" / "share" / kFolderName;
    return std::nullopt;
}

void load_settings(Settings& settings, bool& link_listen, double& link_port) {
    const auto folder = settings_dir();
    if (!folder) return;
    const auto text = read_whole_file(*folder / kFileName);
    constexpr std::string_view kInstead = "the default settings stay";
    // A missing file comes this way too, but the overload taking a FileReadFailure prints nothing
    // for it, so a first start stays quiet.
    if (!text) return report_unread_user_file(*folder / kFileName, text.error(), kInstead);
    if (utf8_error(*text)) return report_unread_user_file(*folder / kFileName, "not valid UTF-8", kInstead);
    const auto root = parse_json_document(*text);
    if (!root) return report_unread_user_file(*folder / kFileName, "not valid JSON: " + root.error(), kInstead);
    const JsonObject* object = root->as_object();
    // Valid JSON that is not an object, or is an empty one, changes nothing and is not reported.
    if (object == nullptr || object->empty()) return;
    apply_settings_document(*root, settings, link_listen, link_port);
}

void save_settings(FolderWrites& writes, const Settings& settings, bool link_listen, double link_port) {
    const auto folder = settings_dir();
    if (!folder) return;
    std::error_code ignored;
    std::filesystem::create_directories(*folder, ignored);
    std::string text;
    // The text is made now and copied into the write, so a write that has to wait stores the
    // settings as they were at this call and needs nothing from the caller later.
    write_json_value(settings_document(settings, link_listen, link_port), text);
    const std::filesystem::path file = *folder / kFileName;
    write_in_folder(writes, {{*folder}, [file, text] { replace_file_contents(file, text); }, user_file_failure(file)});
}

// The bytes are passed on unconverted, so checking for UTF-8 and handling carriage returns is up
// to the caller.
std::expected<std::string, platform::FileReadFailure> read_whole_file(const std::filesystem::path& file,
                                                                      std::uint64_t max_bytes) {
    auto bytes = platform::read_regular_file(file, max_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(bytes->begin(), bytes->end());
}

void report_unread_user_file(const std::filesystem::path& file, const platform::FileReadFailure& failure,
                             std::string_view instead) {
    if (failure.error == platform::FileReadError::NotFound) return;
    report_unread_user_file(file, platform::message(failure), instead);
}

void report_unread_user_file(const std::filesystem::path& file, std::string_view reason, std::string_view instead) {
    fmt::print(stderr, "kestrum: {} not read ({}); {}\n", file.string(), reason, instead);
    std::fflush(stderr);
}

// The returned function holds its own copy of the path, because it can be called after the
// caller's path is gone, when a waiting write is given up.
std::function<void(const std::string&)> user_file_failure(const std::filesystem::path& file) {
    return [file](const std::string& reason) {
        fmt::print(stderr, "kestrum: {} not written ({})\n", file.string(), reason);
        std::fflush(stderr);
    };
}

bool replace_file_contents(const std::filesystem::path& file, std::string_view bytes) {
    // Through a temporary file renamed over the old one: a FIFO or device standing at the
    // name is replaced instead of waited on, and a failed write leaves the old file whole.
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // The length comes from the view, so the text needs no terminator and may hold zero bytes.
    // Only success or failure is passed on; the reason is dropped here.
    return platform::replace_whole_file(file, std::span<const std::uint8_t>(data, bytes.size())).has_value();
}

}  // namespace kestrum
