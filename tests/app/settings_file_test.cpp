/*
 * Checks how the settings and the recent-project list are read from and written to the user's
 * folder, and how that folder is chosen. The reading tests plant a file, load it over default
 * settings and compare the outcome with defaults changed by hand; the writing tests save, then
 * compare the bytes or load them back. The two link values travel beside the settings record
 * through load and save, so a small struct holds them together. Messages about unreadable files go
 * to standard error, so capturing has to begin before the load. The folder tests at the end do
 * without the fixture and set the environment variables themselves.
 */
#include "app/project/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/project/recent_projects.hpp"
#include "user_folder_fixture.hpp"

namespace kestrum {
namespace {

using test::EnvOverride;

// The exact bytes saved for default settings: fixed key order, no spaces, no final newline. The
// perfPrio default 2/3 appears as 0.6666666666666666, which reads back to the same double. A
// changed default, key or order has to be changed here too.
constexpr std::string_view kDefaultsFile =
    R"({"navPreset":"default","speedUnit":"kmh","gpuMem":0,"ramMem":0,"perfPrio":0.6666666666666666,)"
    R"("clipRam":1,"clipEvery":0,"clipRes":"auto","clipFullMb":100,"recVideo":false,"ciscoH264":false,)"
    R"("recPanels":false,"recData":false,"recEvery":0,"recMax":20,"recSimTime":false,"recDuPerS":1,)"
    R"("projFlow":false,"includeFreeze":false,"linkListen":true,"linkPort":47615})";

// What settings.json reaches: the record and the application state's two link fields.
struct Loaded {
    Settings settings;
    // What stays when a file says nothing of the link; both values match those in kDefaultsFile.
    bool link_listen = true;
    double link_port = 47615.0;
};

class SettingsFile : public test::UserFolderTest {
protected:
    // gtest builds a new fixture object for each test, so no test sees the write state of another.
    FolderWrites writes_;

    // Loads over fresh defaults, so whatever differs from a new Loaded afterwards came from the
    // file.
    Loaded load(const std::string& file_text) {
        write_file("settings.json", file_text);
        Loaded loaded;
        load_settings(loaded.settings, loaded.link_listen, loaded.link_port);
        return loaded;
    }
};

// The settings are compared through their text form, so a failure prints both records; the file's
// text tells which case it was.
void expect_same(const Loaded& actual, const Loaded& expected, std::string_view file) {
    EXPECT_EQ(settings_text(actual.settings), settings_text(expected.settings)) << file;
    EXPECT_EQ(actual.link_listen, expected.link_listen) << file;
    EXPECT_EQ(actual.link_port, expected.link_port) << file;
}

// The cases pin these rules: a number out of range is moved to the nearest bound, a value of the
// wrong type or an unknown choice is ignored, letter case counts, and of a repeated key the first
// decides even when it is refused, as "Maya" before "maya" shows. A file that is not one whole
// JSON object changes nothing.
TEST_F(SettingsFile, AppliesAcceptedValuesAndNothingElse) {
    struct Case {
        std::string file;
        void (*expect)(Loaded&);  // turns the defaults into the expected result
    };
    // Bounds at work here: perfPrio 0 to 1, gpuMem up to 96, ramMem up to 1024, recDuPerS 0.01 to
    // 100, linkPort 1024 to 65535. So 5 becomes 1, 0.001 becomes 0.01 and 70000 becomes 65535,
    // while clipRam keeps even 1e9.
    const Case cases[] = {
        {R"({"perfPrio":5})", [](Loaded& l) { l.settings.perf_prio = 1.0; }},
        {R"({"perfPrio":-2})", [](Loaded& l) { l.settings.perf_prio = 0.0; }},
        {R"({"perfPrio":"0.5"})", [](Loaded&) {}},
        {R"({"perfPrio":0.25,"perfPrio":0.75})", [](Loaded& l) { l.settings.perf_prio = 0.25; }},
        {R"({"perfPrio":1e400})", [](Loaded&) {}},
        {R"({"gpuMem":120})", [](Loaded& l) { l.settings.gpu_mem = 96.0; }},
        {R"({"ramMem":5000,"gpuMem":-3})", [](Loaded& l) { l.settings.ram_mem = 1024.0; }},
        {R"({"clipRam":-1})", [](Loaded& l) { l.settings.clip_ram = 0.0; }},
        {R"({"clipRam":1e9})", [](Loaded& l) { l.settings.clip_ram = 1e9; }},
        {R"({"clipEvery":16,"clipFullMb":250.5})",
         [](Loaded& l) {
             l.settings.clip_every = 16.0;
             l.settings.clip_full_mb = 250.5;
         }},
        {R"({"recEvery":-4,"recMax":null})", [](Loaded&) {}},
        {R"({"recDuPerS":0})", [](Loaded& l) { l.settings.rec_du_per_s = 0.01; }},
        {R"({"recDuPerS":0.001})", [](Loaded& l) { l.settings.rec_du_per_s = 0.01; }},
        {R"({"recDuPerS":1000})", [](Loaded& l) { l.settings.rec_du_per_s = 100.0; }},
        {R"({"navPreset":"Blender"})", [](Loaded&) {}},
        {R"({"navPreset":"rhino","navPreset":"maya"})", [](Loaded& l) { l.settings.nav_preset.set("rhino"); }},
        {R"({"navPreset":"Maya","navPreset":"maya"})", [](Loaded&) {}},
        {R"({"clipRes":"4"})", [](Loaded& l) { l.settings.clip_res.set("4"); }},
        {R"({"clipRes":4})", [](Loaded&) {}},
        {R"({"speedUnit":"mph"})",
         [](Loaded& l) {
             l.settings.speed_unit.set("mph");
             // The unit brings the default speed along: 216 km/h / 1.609344 = 134.216, rounded to
             // two decimals.
             l.settings.speed = 134.22;
         }},
        {R"({"speedUnit":"ms"})",
         [](Loaded& l) {
             l.settings.speed_unit.set("ms");
             // 216 km/h / 3.6 = 60 m/s.
             l.settings.speed = 60.0;
         }},
        {R"({"speedUnit":"MS"})", [](Loaded&) {}},
        {R"({"recVideo":true,"ciscoH264":true,"recPanels":true,"recData":true,"recSimTime":true,)"
         R"("projFlow":true,"includeFreeze":true,"linkListen":false})",
         [](Loaded& l) {
             // Each switch is set against its default, so one that is not read would show. The key
             // includeFreeze lands in the field freeze_save.
             l.settings.rec_video = l.settings.cisco_h264 = l.settings.rec_panels = true;
             l.settings.rec_data = l.settings.rec_sim_time = l.settings.proj_flow = true;
             l.settings.freeze_save = true;
             l.link_listen = false;
         }},
        {R"({"recVideo":1,"linkListen":"false"})", [](Loaded&) {}},
        {R"({"linkPort":80})", [](Loaded& l) { l.link_port = 1024.0; }},
        {R"({"linkPort":70000})", [](Loaded& l) { l.link_port = 65535.0; }},
        {R"({"linkPort":1024.5})", [](Loaded& l) { l.link_port = 1025.0; }},
        {R"({"linkPort":2000.4,"linkListen":false})",
         [](Loaded& l) {
             // Ports are rounded to whole numbers: 2000.4 gives 2000, and 1024.5 above gives 1025.
             l.link_port = 2000.0;
             l.link_listen = false;
         }},
        {R"({"linkPort":"5000"})", [](Loaded&) {}},
        {R"({"unknown":1,"speed":100,"solverMode":"mid"})", [](Loaded&) {}},
        // Files that are not read at all.
        {R"([{"perfPrio":0}])", [](Loaded&) {}},
        {R"(42)", [](Loaded&) {}},
        {"\xEF\xBB\xBF" R"({"perfPrio":0})", [](Loaded&) {}},
        {R"({"perfPrio":0)", [](Loaded&) {}},
        {R"({"perfPrio":0} x)", [](Loaded&) {}},
        {"", [](Loaded&) {}},
    };
    for (const Case& c : cases) {
        Loaded expected;
        // A case with an empty function expects the untouched defaults.
        c.expect(expected);
        expect_same(load(c.file), expected, c.file);
    }
}

// The file holds the unit but no speed, so loading derives the speed. Loading again must not
// convert the converted figure: 134.22 taken as km/h once more would give about 83.4.
TEST_F(SettingsFile, ReadingTheUnitAgainOverFreshDefaultsGivesTheSameSpeed) {
    write_file("settings.json", R"({"speedUnit":"mph"})");
    for (int pass = 0; pass < 2; ++pass) {
        Loaded fresh;
        load_settings(fresh.settings, fresh.link_listen, fresh.link_port);
        EXPECT_EQ(fresh.settings.speed, 134.22);
    }
    // Here the second load meets a record that is already in mph, unlike the fresh ones above.
    Loaded twice;
    load_settings(twice.settings, twice.link_listen, twice.link_port);
    load_settings(twice.settings, twice.link_listen, twice.link_port);
    EXPECT_EQ(twice.settings.speed, 134.22);
}

TEST_F(SettingsFile, MissingFileChangesNothing) {
    Loaded loaded;
    // Differs from the default of 2/3, so a load that reset the record to defaults would be
    // caught.
    loaded.settings.perf_prio = 0.1;
    load_settings(loaded.settings, loaded.link_listen, loaded.link_port);
    EXPECT_EQ(loaded.settings.perf_prio, 0.1);
}

// A file that is absent is no fault and gives no message, unlike one that is there but cannot be
// read.
TEST_F(SettingsFile, MissingFilesSayNothing) {
    testing::internal::CaptureStderr();
    Loaded loaded;
    load_settings(loaded.settings, loaded.link_listen, loaded.link_port);
    EXPECT_TRUE(load_recent_projects().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// settings.json and the recent-project list replaced by what no reader may wait on or read
// whole: the defaults (an empty list) stay at once, and one line on standard error names
// the file and the reason.
TEST_F(SettingsFile, AFileThatIsNoSmallRegularFileLeavesTheDefaultsAndSaysSo) {
    namespace fs = std::filesystem;
    struct Kind {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* reason;
    };
    // Opening a FIFO for reading can wait for a writer and /dev/zero never ends, so the kind and
    // the size have to be settled before the contents are read.
    const Kind kinds[] = {
        {"folder", [](const fs::path& p) { fs::create_directories(p); }, "is a folder"},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"/dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
        {"5 GB sparse file",
         [](const fs::path& p) {
             // Begins with a value other than the default, then grows to 5 GiB of mostly unwritten
             // zeros. The size does not fit 32 bits: 5368709120 cut to 32 bits would pass for 1
             // GiB.
             std::ofstream(p, std::ios::binary) << "{\"perfPrio\":0.1}";
             fs::resize_file(p, 5ull << 30);
         },
         "file too large"},
    };
    struct File {
        const char* name;
        // The end of the message: what the reader falls back to.
        const char* instead;
        std::function<bool()> read_gives_defaults;
    };
    const File files[] = {
        {"settings.json", "the default settings stay",
         [] {
             Loaded loaded;
             load_settings(loaded.settings, loaded.link_listen, loaded.link_port);
             return settings_text(loaded.settings) == settings_text(Settings{});
         }},
        {"recent-wtproj.txt", "the recent-project list starts empty", [] { return load_recent_projects().empty(); }},
    };
    // Planting goes round the save functions, which would otherwise create the folder.
    fs::create_directories(folder());
    for (const File& file : files) {
        for (const Kind& kind : kinds) {
            const fs::path path = folder() / file.name;
            // The name must be free, since mkfifo and create_symlink fail on an existing entry.
            fs::remove_all(path);
            kind.plant(path);
            testing::internal::CaptureStderr();
            EXPECT_TRUE(file.read_gives_defaults()) << file.name << " as " << kind.name;
            // Compares the whole output, so a second line or a repeated message fails as well.
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      "kestrum: " + path.string() + " not read (" + kind.reason + "); " + file.instead + "\n")
                << file.name << " as " << kind.name;
            fs::remove_all(path);
        }
    }
}

TEST_F(SettingsFile, ASettingsFileThatCannotBeReadAsJsonSaysSoLikeAFolderDoes) {
    // The byte FF never occurs in UTF-8, so that case is refused before JSON comes into it. A byte
    // order mark is valid UTF-8 and fails later, as JSON. Every case carries 0.1, so a value taken
    // from a refused file would show.
    const struct {
        const char* name;
        std::string bytes;
        const char* reason_start;
    } cases[] = {
        {"a byte that is not UTF-8", "{\"perfPrio\":0.1,\"x\":\"\xFF\"}", "not valid UTF-8"},
        {"cut short", "{\"perfPrio\":0.1", "not valid JSON: "},
        {"a byte order mark", "\xEF\xBB\xBF{\"perfPrio\":0.1}", "not valid JSON: "},
    };
    for (const auto& c : cases) {
        write_file("settings.json", c.bytes);
        testing::internal::CaptureStderr();
        Loaded loaded;
        load_settings(loaded.settings, loaded.link_listen, loaded.link_port);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(settings_text(loaded.settings), settings_text(Settings{})) << c.name;
        // Only the start and the end are fixed, because the parser's own detail stands between
        // them.
        const std::string start = "kestrum: " + (folder() / "settings.json").string() + " not read (" + c.reason_start;
        EXPECT_TRUE(said.starts_with(start)) << c.name << ": " << said;
        EXPECT_TRUE(said.ends_with("); the default settings stay\n")) << c.name << ": " << said;
    }
}

// Saving over what stands at the name: a FIFO is replaced by the file instead of a writer
// waiting for a reader that never comes, and a save that cannot be finished leaves the old
// file as it was. Both writers of the user folder go through the same path.
TEST_F(SettingsFile, SavingReplacesWhatStandsAtTheNameOrLeavesTheOldFile) {
    namespace fs = std::filesystem;
    struct File {
        const char* name;
        std::function<void()> save;
        std::string_view expected;
    };
    const File files[] = {
        {"settings.json", [this] { save_settings(writes_, Settings{}, true, 47615.0); }, kDefaultsFile},
        {"recent-wtproj.txt", [this] { add_recent_project(writes_, "/a/project.wtproj"); }, "/a/project.wtproj\n"},
    };
    fs::create_directories(folder());
    for (const File& file : files) {
        const fs::path path = folder() / file.name;
        fs::remove_all(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Saved on another thread so that the wait can be limited: opening a FIFO for writing
        // blocks until somebody opens it for reading.
        auto saving = std::async(std::launch::async, file.save);
        if (saving.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Let the blocked writer go before failing, or the test would never end.
            const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            // The reader stays open until the save has returned; closed earlier, it would leave
            // the writer with a broken pipe.
            saving.wait();
            if (reader >= 0) ::close(reader);
            ADD_FAILURE() << file.name << ": the save waited on a FIFO";
        }
        // symlink_status looks at the entry itself, so a link to a regular file would not pass.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << file.name;
        EXPECT_EQ(read_file(file.name), file.expected);

        // A folder at the name an earlier version wrote first is another writer's, left alone.
        write_file(file.name, "old");
        fs::create_directories(fs::path(path.string() + ".tmp"));
        file.save();
        EXPECT_EQ(read_file(file.name), file.expected) << file.name;
        EXPECT_TRUE(fs::is_directory(fs::path(path.string() + ".tmp"))) << file.name;
        fs::remove_all(fs::path(path.string() + ".tmp"));
        fs::remove_all(path);
    }
}

TEST_F(SettingsFile, WritesTheDefaultsExactly) {
    const Settings defaults;
    save_settings(writes_, defaults, true, 47615.0);
    EXPECT_EQ(read_file("settings.json"), kDefaultsFile);
}

// Every value set here differs from its default, so a key lost in writing or in reading cannot go
// unnoticed.
TEST_F(SettingsFile, WhatIsWrittenReadsBack) {
    Loaded saved;
    Settings& s = saved.settings;
    s.nav_preset.set("fusion");
    // Not speed_unit.set(): the speed has to change with the unit. Otherwise the saved record
    // would keep 216 while the loaded one holds 134.22.
    change_speed_unit(s, "mph");
    s.gpu_mem = 12.5;
    s.ram_mem = 64.0;
    s.perf_prio = 0.1;
    s.clip_ram = 2.0;
    s.clip_every = 3.0;
    s.clip_res.set("2");
    s.clip_full_mb = 80.0;
    s.rec_video = s.cisco_h264 = s.rec_panels = s.rec_data = s.rec_sim_time = s.proj_flow = s.freeze_save = true;
    s.rec_every = 5.0;
    s.rec_max = 7.0;
    s.rec_du_per_s = 0.5;
    saved.link_listen = false;
    saved.link_port = 50000.0;
    save_settings(writes_, s, saved.link_listen, saved.link_port);

    Loaded loaded;
    load_settings(loaded.settings, loaded.link_listen, loaded.link_port);
    expect_same(loaded, saved, read_file("settings.json"));
}

// JSON has no infinity. Writing null keeps the rest of the file readable, and the reader passes
// over it as it does any value that is not a number, so perf_prio stays at its default of 2/3.
TEST_F(SettingsFile, WritesNonFiniteNumbersAsNullWhichTheReaderSkips) {
    Settings s;
    s.perf_prio = std::numeric_limits<double>::infinity();
    save_settings(writes_, s, true, 47615.0);
    const std::string text = read_file("settings.json");
    EXPECT_NE(text.find(R"("perfPrio":null,)"), std::string::npos) << text;

    Loaded loaded;
    load_settings(loaded.settings, loaded.link_listen, loaded.link_port);
    EXPECT_EQ(loaded.settings.perf_prio, 2.0 / 3.0);
}

TEST_F(SettingsFile, SaveCreatesMissingFoldersAndReplacesTheFile) {
    EnvOverride env;
    // Neither of the two folders exists yet, nor the kestrum folder below them, so the save has to
    // create three levels.
    env.set("APPDATA", (appdata_ / "deeper" / "still").string());
    save_settings(writes_, Settings{}, true, 47615.0);
    const auto written = read_whole_file(appdata_ / "deeper" / "still" / "kestrum" / "settings.json");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, kDefaultsFile);

    // A longer file is truncated, not overlaid.
    const std::string longer(4096, ' ');
    ASSERT_TRUE(replace_file_contents(appdata_ / "deeper" / "still" / "kestrum" / "settings.json", longer));
    save_settings(writes_, Settings{}, true, 47615.0);
    EXPECT_EQ(read_whole_file(appdata_ / "deeper" / "still" / "kestrum" / "settings.json"), std::string(kDefaultsFile));
}

// The order is APPDATA, then XDG_CONFIG_HOME, then .config under HOME. An empty variable counts as
// unset, a relative XDG path is passed over, and with nothing left there is no folder at all.
TEST(SettingsFolder, FollowsAppDataThenTheXdgConfigFolder) {
    struct Case {
        std::optional<std::string> appdata, xdg, home;
        std::optional<std::string> folder;
    };
    const Case cases[] = {
        {"/users/ann/AppData/Roaming", "/xdg", "/home/ann", "/users/ann/AppData/Roaming/kestrum"},
        {"", "/xdg", "/home/ann", "/xdg/kestrum"},
        {std::nullopt, "/xdg", "/home/ann", "/xdg/kestrum"},
        {std::nullopt, std::nullopt, "/home/ann", "/home/ann/.config/kestrum"},
        {std::nullopt, "", "/home/ann", "/home/ann/.config/kestrum"},
        {std::nullopt, "relative/config", "/home/ann", "/home/ann/.config/kestrum"},
        {std::nullopt, std::nullopt, "", std::nullopt},
        {"", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EnvOverride env;
        env.set("APPDATA", c.appdata);
        env.set("XDG_CONFIG_HOME", c.xdg);
        env.set("HOME", c.home);
        const auto folder = settings_dir();
        // Turned into optional text so that "no folder" can be compared directly with the expected
        // nullopt.
        EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, c.folder)
            << c.appdata.value_or("(unset)") << " " << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

// Without a folder the file name must not end up as a relative path in the working folder. The
// test therefore moves into an empty temporary folder, saves and loads, and looks whether it is
// still empty.
TEST(SettingsFolder, WithoutAFolderNothingIsReadOrWritten) {
    EnvOverride env;
    env.set("APPDATA", std::nullopt);
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    const auto before = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-cwd-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
    // real path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    std::filesystem::current_path(pattern);
    Settings s;
    FolderWrites writes;
    save_settings(writes, s, true, 47615.0);
    bool listen = true;
    double port = 47615.0;
    load_settings(s, listen, port);
    // Kept for later, so that the working folder, which the whole process shares, is put back and
    // the temporary one removed before the result is judged.
    const bool empty = std::filesystem::is_empty(pattern);
    std::filesystem::current_path(before);
    std::filesystem::remove_all(pattern);
    EXPECT_TRUE(empty);
    EXPECT_EQ(settings_text(s), settings_text(Settings{}));
}

}  // namespace
}  // namespace kestrum
