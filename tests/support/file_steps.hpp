#pragma once
// File steps that stop a writer between two of its steps, deterministically. Each step is
// named by what it does ("write <file>", "place <file>"); before it runs, the watched folder
// can be copied aside: the copy is what a kill just before that step leaves on the disk,
// since every write is forced to the disk before the next step. One step can be made to fail
// instead, as a full disk or a read-only folder would.
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_write.hpp"

namespace kestrum::test {

// A file name with a writer's unique temporary part dropped: "model.stl.<id>.tmp" is
// "model.stl.tmp", so that steps read the same in every run.
inline std::string step_file_name(const std::filesystem::path& path) {
    static const std::regex unique_part(R"(\.[0-9]+-[0-9]+-[0-9a-f]{8}\.tmp$)");
    return std::regex_replace(path.filename().string(), unique_part, ".tmp");
}

struct StepStop {
    std::filesystem::path watched;                // the folder a kill would leave behind
    std::optional<std::filesystem::path> copies;  // copy k of the folder goes to <copies>/<k>
    std::optional<std::size_t> fail_at;           // this step fails without touching anything
    std::vector<std::string> names;               // the steps met, in order

    explicit StepStop(std::filesystem::path watched_folder, std::optional<std::filesystem::path> copies_folder = {},
                      std::optional<std::size_t> failing_step = {})
        : watched(std::move(watched_folder)), copies(std::move(copies_folder)), fail_at(failing_step) {}

    std::filesystem::path copy(std::size_t k) const { return *copies / std::to_string(k); }

    platform::FileSteps steps() {
        platform::FileSteps s;
        s.write_synced = [this](const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
            -> std::expected<void, std::string> {
            if (!begin("write " + step_file_name(path))) return std::unexpected("No space left on device");
            return platform::write_whole_file_synced(path, bytes);
        };
        s.rename = [this](const std::filesystem::path& from,
                          const std::filesystem::path& to) -> std::expected<void, std::string> {
            if (!begin("place " + step_file_name(to))) return std::unexpected("Read-only file system");
            return platform::rename_replacing(from, to);
        };
        s.exchange = [this](const std::filesystem::path& a,
                            const std::filesystem::path& b) -> std::expected<bool, std::string> {
            if (!begin("place " + step_file_name(b))) return std::unexpected("Read-only file system");
            return platform::exchange_files(a, b);
        };
        return s;
    }

private:
    // False when this step must fail.
    bool begin(std::string name) {
        const std::size_t k = names.size();
        names.push_back(std::move(name));
        if (copies) {
            std::filesystem::create_directories(copy(k));
            std::filesystem::copy(watched, copy(k), std::filesystem::copy_options::recursive);
        }
        return fail_at != k;
    }
};

}  // namespace kestrum::test
