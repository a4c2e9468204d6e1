/*
 * Each test gets a fresh folder from mkdtemp, and APPDATA points at it until the fixture is
 * destroyed. Files are written and read in its kestrum subfolder, which is first created by
 * write_file. TearDown deletes the folder, and only afterwards does the destructor of env_ restore
 * the variable. A derived fixture with its own SetUp must call this one first.
 */
#pragma once
// A temporary folder standing in for the user's APPDATA, and environment overrides that
// the test undoes.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/project/settings_file.hpp"

namespace kestrum::test {

// Sets or clears environment variables and restores them when it goes.
class EnvOverride {
public:
    EnvOverride() = default;
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;
    ~EnvOverride() {
        // Undone last first: if a name was set twice, the second entry holds the first override,
        // so the original value must be put back last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        // The old value is copied before setenv can invalidate getenv's pointer; nullopt means
        // unset, which differs from empty.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class UserFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-user-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        appdata_ = pattern;
        env_.set("APPDATA", appdata_.string());
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(appdata_, ignored);
    }

    std::filesystem::path folder() const { return appdata_ / "kestrum"; }

    void write_file(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(folder());
        ASSERT_TRUE(replace_file_contents(folder() / name, bytes));
    }

    std::string read_file(const std::string& name) const { return read_whole_file(folder() / name).value_or("(missing)"); }

    std::filesystem::path appdata_;
    EnvOverride env_;
};

}  // namespace kestrum::test
