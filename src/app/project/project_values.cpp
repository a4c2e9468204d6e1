#include "app/project/project_values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace kestrum {
namespace {

constexpr std::pair<std::string_view, std::string_view> kFixedEntries[] = {
    {"shape", "3"}, {"mode", "air"}, {"turb", "sa"}, {"collision", "cum"}, {"wall", "log"}};

// The smallest mean-flow speed the logarithm is taken of; NaN counts as this too.
constexpr double kLeastMeanSpeed = 0.001;

const SettingField& values_field(std::string_view key) {
    // The key lists above name only keys of the table; a miss is a fault of this file.
    const SettingField* field = find_setting_field(SettingForm::ProjectValues, key);
    if (field == nullptr) std::abort();
    return *field;
}

}  // namespace

std::string project_number_text(double value) {
    std::string text;
    write_json_number(value, text);
    return text;
}

JsonValue write_project_json(const Settings& settings) {
    JsonObject values;
    values.reserve(kProjectNumberKeys.size() + kProjectOptionKeys.size() + 1 + std::size(kFixedEntries));
    for (const std::string_view key : kProjectNumberKeys) {
        values.push_back({std::string(key), project_number_text(settings.*values_field(key).number)});
    }
    for (const std::string_view key : kProjectOptionKeys) {
        values.push_back({std::string(key), std::string((settings.*values_field(key).option).value())});
    }
    const double speed = std::isnan(settings.early_speed) ? kLeastMeanSpeed
                                                          : std::max(settings.early_speed, kLeastMeanSpeed);
    values.push_back({std::string(kMeanSpeedKey), project_number_text(std::log2(speed))});
    for (const auto& [key, text] : kFixedEntries) values.push_back({std::string(key), std::string(text)});
    return JsonValue(std::move(values));
}

}  // namespace kestrum
