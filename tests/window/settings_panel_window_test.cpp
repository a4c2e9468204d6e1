// The Settings panel in the program's own window, driven by clicks and keys sent through the
// X server as a user's: typing the Blender port, Cancel and Apply with settings.json, the
// projects-folder button; and the panel's place and colours in the program's screenshot.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <X11/keysym.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/panels/panels.hpp"
#include "app/panels/settings_tabs.hpp"
#include "app/project/json.hpp"
#include "app/shell/app_state.hpp"
#include "decoded_png.hpp"
#include "platform/window.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/xtest/window_frames.hpp"
#include "support/xtest/xtest_input.hpp"
#include "support/program_paths.hpp"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window is made smaller than the program's own, so that the panel lies on the test
// screen (1280 × 1024).
constexpr int kWidth = 1200;
constexpr int kHeight = 900;

constexpr const char* kSections[] = {"Camera & controls", "Freeze & playback", "Performance",
                                     "Blender link",      "Recording",         "Storage"};

ImGuiWindow* panel_window() {
    ImGuiWindow* window = ImGui::FindWindowByName("##settings panel");
    return window && window->Active ? window : nullptr;
}

// A section's frame: the child window named ".../<title>_<id>".
ImGuiWindow* section_window(std::string_view title) {
    const std::string part = "/" + std::string(title) + "_";
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->Active && std::string_view(window->Name).find(part) != std::string_view::npos) return window;
    }
    return nullptr;
}

// An item to find with the pointer: the window it lies in, its id and the x (from the
// window's left edge) of the vertical line searched.
struct Target {
    ImGuiWindow* window = nullptr;
    ImGuiID id = 0;
    float x = 30.0f;
};

Target section_item(std::string_view section, const char* label, float x = 30.0f) {
    ImGuiWindow* window = section_window(section);
    return {window, window ? window->GetIDNoKeepAlive(label) : 0, x};
}

// A number row's drag field: "##drag" under the row's label.
Target number_field(std::string_view section, const char* label) {
    ImGuiWindow* window = section_window(section);
    return {window, window ? ImHashStr("##drag", 0, window->GetIDNoKeepAlive(label)) : 0, 30.0f};
}

Target panel_button(const char* label, float x) {
    ImGuiWindow* window = panel_window();
    return {window, window ? window->GetIDNoKeepAlive(label) : 0, x};
}

// Steps run one after another, each called once a frame until it answers true.
class Script {
public:
    using Step = std::function<bool()>;

    Script(AppState& state, XtestInput& input) : state_(state), input_(input) {}

    void add(Step step) { steps_.push_back(std::move(step)); }
    void wait(int frames) {
        add([this, frames, left = frames]() mutable { return --left <= 0; });
    }
    // Waits until `done` holds, for at most 90 frames.
    void until(std::function<bool()> done, std::string what) {
        add([this, done = std::move(done), what = std::move(what), frames = 0]() mutable {
            if (done()) return true;
            if (++frames > 90) fail("never: " + what);
            return false;
        });
    }
    void act(std::function<void()> action) {
        add([action = std::move(action)] {
            action();
            return true;
        });
    }
    // Finds the item by moving the pointer down a line over its window, then clicks it
    // (twice, a frame apart, for a double-click).
    void click(std::function<Target()> target, std::string what, bool twice = false);
    void click_at(std::function<ImVec2()> point) {
        act([this, point = std::move(point)] {
            const ImVec2 p = point();
            input_.click(native(), p.x, p.y);
            input_.flush();
        });
    }
    void type(std::string_view text) {
        act([this, text = std::string(text)] {
            for (const char c : text) input_.tap_key(c == '.' ? XK_period : static_cast<unsigned long>(c));
            input_.flush();
        });
    }

    // After each frame: true once every step is done or one failed.
    bool after_frame() {
        if (state_.link_port != std::round(state_.link_port)) fail("a port with a fraction stayed for a frame");
        while (!failed_ && next_ < steps_.size() && steps_[next_]()) ++next_;
        return failed_ || next_ == steps_.size();
    }

    void fail(std::string problem) {
        problems.push_back(std::move(problem));
        failed_ = true;
    }

    std::vector<std::string> problems;

private:
    GLFWwindow* native() const { return state_.window->native(); }

    AppState& state_;
    XtestInput& input_;
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    bool failed_ = false;
};

void Script::click(std::function<Target()> target, std::string what, bool twice) {
    struct Search {
        float dy = 1.0f;  // the line's point below the window's top
        std::optional<ImVec2> probe;
        int frames = 0;
        int clicks = 0;
        bool seen_down = false;
    };
    add([this, target = std::move(target), what = std::move(what), twice, search = Search{}]() mutable {
        if (++search.frames > 600) {
            fail("not found: " + what);
            return false;
        }
        if (search.clicks == 1) {
            // The second click of a double-click goes once the GUI has seen the first one
            // pressed and released, so that the two never fall into one frame.
            search.seen_down |= ImGui::IsMouseDown(ImGuiMouseButton_Left);
            if (!search.seen_down || ImGui::IsMouseDown(ImGuiMouseButton_Left)) return false;
            input_.click(native(), search.probe->x, search.probe->y);
            input_.flush();
            return true;
        }
        const Target t = target();
        if (!t.window || t.id == 0) return false;
        // The point follows the window while the layout settles.
        const ImVec2 wanted(std::round(t.window->Pos.x + t.x), std::round(t.window->Pos.y + search.dy));
        const ImVec2 pointer = ImGui::GetIO().MousePos;
        const bool arrived = search.probe && search.probe->x == wanted.x && search.probe->y == wanted.y &&
                             std::fabs(pointer.x - wanted.x) < 0.5f && std::fabs(pointer.y - wanted.y) < 0.5f;
        if (arrived) {
            if (ImGui::GetCurrentContext()->HoveredId == t.id) {
                input_.click(native(), wanted.x, wanted.y);
                input_.flush();
                search.clicks = 1;
                return !twice;
            }
            search.dy += 3.0f;
            if (search.dy > t.window->Size.y) {
                fail("no item under the line: " + what);
                return false;
            }
        }
        const ImVec2 next(std::round(t.window->Pos.x + t.x), std::round(t.window->Pos.y + search.dy));
        if (!search.probe || search.probe->x != next.x || search.probe->y != next.y) {
            search.probe = next;
            input_.move_to(native(), next.x, next.y);
            input_.flush();
        }
        return false;
    });
}

// A point on the header's "Settings" text: no control there, so a click only ends typing.
ImVec2 header_text_point() {
    const ImGuiWindow* panel = panel_window();
    return panel ? ImVec2(panel->Pos.x + 20.0f, panel->Pos.y + 18.0f) : ImVec2(0, 0);
}

class SettingsPanelWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::initialise_window_system().has_value());
        folder_ = fs::temp_directory_path() / ("kestrum-settings-panel-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        appdata_.emplace("APPDATA", folder_.c_str());
    }
    void TearDown() override {
        appdata_.reset();
        fs::remove_all(folder_);
    }

    fs::path settings_file() const { return folder_ / "kestrum" / "settings.json"; }

    std::vector<std::string> written_keys() const {
        std::ifstream in(settings_file());
        std::stringstream text;
        text << in.rdbuf();
        const auto json = parse_json_document(text.str());
        std::vector<std::string> keys;
        if (json && json->as_object()) {
            for (const JsonEntry& entry : *json->as_object()) keys.push_back(entry.key);
        }
        return keys;
    }

    fs::path folder_;
    // Vulkan named: no driver test in a child process. No splash over the view.
    const ScopedEnv vulkan_{"KESTRUM_BACKENDS", "vulkan"};
    const ScopedEnv no_splash_{"KESTRUM_NO_SPLASH", ""};
    std::optional<ScopedEnv> appdata_;
};

TEST_F(SettingsPanelWindow, PortTypingCancelApplyAndTheFolderButton) {
    auto input = XtestInput::open();
    ASSERT_TRUE(input.has_value()) << input.error();
    AppState state = default_app_state();
    state.gui = create_gui_context();
    Script script(state, *input);
    // "Change…" asks for the projects folder; the scripted dialog chooses one.
    std::vector<std::string> folder_questions;
    state.file_dialogs.pick_folder = [&](std::string_view title, const std::filesystem::path&) {
        folder_questions.emplace_back(title);
        return std::optional<std::filesystem::path>("/chosen/projects");
    };

    // What the steps saw, checked after the run.
    struct Seen {
        bool all_sections_open = false;
        double typed_fraction = 0.0;
        bool cancel_listen = false;
        double cancel_port = 0.0;
        bool cancel_restart = true;
        bool cancel_wrote = true;
        double typed_below = 0.0;
        bool apply_restart = false;
        std::vector<std::string> keys;
        bool unchanged_restart = true;
        bool folder_request = false;
        std::string detection;
    } seen;

    const auto open_panel = [&] {
        script.act([&] { state.settings_window_open = true; });
        // The sections take their heights from the frame before.
        script.wait(4);
    };
    const auto port_field = [] { return number_field("Blender link", "Port"); };
    const auto type_port = [&](const char* text) {
        script.click(port_field, "the port field", true);
        script.until([] { return ImGui::GetIO().WantTextInput; }, "the port field taking text");
        script.type(text);
        script.wait(2);
        script.click_at(header_text_point);
        script.until([&] { return !ImGui::GetIO().WantTextInput; }, "the port field giving up the text");
    };
    const auto click_panel_button = [&](const char* label) {
        // Cancel sits at the right edge, Apply settings to its left.
        const float x = std::string_view(label) == "Cancel" ? 286.0f : 200.0f;
        script.click([label, x] { return panel_button(label, x); }, label);
        script.until([&] { return !state.settings_window_open; }, std::string(label) + " closing the panel");
    };

    script.wait(3);
    script.act([&] { glfwSetWindowSize(state.window->native(), kWidth, kHeight); });
    script.until([] { return ImGui::GetIO().DisplaySize.x == kWidth && ImGui::GetIO().DisplaySize.y == kHeight; },
                 "the window's new size");
    open_panel();
    script.act([&] {
        seen.detection = memory_detection_line(current_memory_readings(0.0, 0.0));
        seen.all_sections_open = true;
        for (const char* title : kSections) {
            const ImGuiWindow* section = section_window(title);
            // An open section shows more than its header.
            seen.all_sections_open &= section && section->Size.y > 3.0f * ImGui::GetFrameHeight();
        }
    });

    // Cancel after switching listening off and typing a port with a fraction.
    script.click([] { return section_item("Blender link", "Listen for Blender"); }, "Listen for Blender");
    script.until([&] { return !state.link_listen; }, "listening switched off");
    type_port("47615.5");
    script.until([&] { return state.link_port != 47615.0; }, "the typed port");
    script.act([&] { seen.typed_fraction = state.link_port; });
    click_panel_button("Cancel");
    script.act([&] {
        seen.cancel_listen = state.link_listen;
        seen.cancel_port = state.link_port;
        seen.cancel_restart = state.link_restart_requested;
        seen.cancel_wrote = fs::exists(settings_file());
    });

    // Apply after typing a port below the range.
    open_panel();
    type_port("500");
    script.until([&] { return state.link_port != 47615.0; }, "the typed port");
    script.act([&] { seen.typed_below = state.link_port; });
    click_panel_button("Apply settings");
    script.act([&] { seen.keys = written_keys(); });
    // The link takes the request at the start of the next frame and listens again on the
    // applied port (or says that port is taken).
    script.until([&] { return state.link_status.find("port 1024") != std::string::npos; },
                 "the link started again on the applied port");
    script.act([&] { seen.apply_restart = !state.link_restart_requested; });

    // Apply without a change.
    open_panel();
    click_panel_button("Apply settings");
    script.act([&] { seen.unchanged_restart = state.link_restart_requested; });

    // "Change…" in Storage, brought up by closing the sections above it.
    open_panel();
    for (const char* title : {"Camera & controls", "Performance", "Blender link", "Freeze & playback", "Recording"}) {
        script.click([title] { return section_item(title, title); }, std::string("the header of ") + title);
        script.until(
            [title] {
                const ImGuiWindow* section = section_window(title);
                return section && section->Size.y < 2.0f * ImGui::GetFrameHeight();
            },
            std::string("closing ") + title);
    }
    script.click(
        [] {
            // The button follows the "Folder: Not set" hint on its row.
            const float text = panel_font(12)->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, "Folder: Not set").x;
            return section_item("Storage", "Change\u2026", 6.0f + text + ImGui::GetStyle().ItemSpacing.x + 12.0f);
        },
        "Change\u2026");
    script.until([&] { return !folder_questions.empty(); }, "the projects-folder question");
    script.act([&] { seen.folder_request = state.project_location == std::filesystem::path("/chosen/projects"); });

    testing::internal::CaptureStdout();
    const FramesEnd end = run_window_frames(state, [&](int) { return script.after_frame(); }, 300s);
    testing::internal::GetCapturedStdout();
    drop_app_state(state);

    EXPECT_EQ(end, FramesEnd::Done);
    for (const std::string& problem : script.problems) ADD_FAILURE() << problem;
    EXPECT_TRUE(seen.all_sections_open);
    // The software driver's one device-local heap of 2 GiB; it gives no live budget.
    EXPECT_TRUE(std::regex_match(seen.detection,
                                 std::regex("Detected: 2\\.1 GB GPU \u00b7 [0-9]+ GB RAM \\([0-9]+\\.[0-9] GB free\\)\\. "
                                            "Using up to 1\\.6 GB GPU and [0-9]+\\.[0-9] GB RAM\\.")))
        << seen.detection;
    EXPECT_EQ(seen.typed_fraction, 47616.0) << "rounded half away from zero";
    EXPECT_TRUE(seen.cancel_listen);
    EXPECT_EQ(seen.cancel_port, 47615.0);
    EXPECT_FALSE(seen.cancel_restart);
    EXPECT_FALSE(seen.cancel_wrote);
    EXPECT_EQ(seen.typed_below, 1024.0);
    EXPECT_TRUE(seen.apply_restart);
    const std::vector<std::string> keys = {
        "navPreset", "speedUnit",  "gpuMem",  "ramMem",   "perfPrio",   "clipRam",   "clipEvery",
        "clipRes",   "clipFullMb", "recVideo", "ciscoH264", "recPanels", "recData",   "recEvery",
        "recMax",    "recSimTime", "recDuPerS", "projFlow", "includeFreeze", "linkListen", "linkPort"};
    EXPECT_EQ(seen.keys, keys);
    EXPECT_FALSE(seen.unchanged_restart);
    EXPECT_TRUE(seen.folder_request);
    EXPECT_EQ(folder_questions, std::vector<std::string>{"Choose the folder for kestrum projects"});
}

// ---- the screenshot ----

struct Rgb {
    int r, g, b;
};

Rgb pixel(const DecodedPng& png, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * png.width + x) * 4;
    return {png.pixels[i], png.pixels[i + 1], png.pixels[i + 2]};
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

TEST_F(SettingsPanelWindow, TheScreenshotShowsThePanelAtTheTopRightWithItsFillAndApplyButton) {
    const std::string shot = (folder_ / "h.png").string();
    const std::vector<std::string> env = {"APPDATA=" + folder_.string(), "LOCALAPPDATA=" + (folder_ / "local").string()};
    const auto outcome =
        run_program({kestrum::test::program_path(), {"--open", "settings", "--screenshot", shot}, env, folder_, "run-", 120s, ""});
    ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    const DecodedPng png = decode_png(shot);
    ASSERT_TRUE(png.ok);
    constexpr Rgb kFill{12, 20, 36};
    constexpr Rgb kViewBackground{59, 75, 99};
    constexpr Rgb kApply{31, 111, 178};
    // The panel's right edge lies 12 points in from the window's, its top 52 below the top;
    // a point a few pixels inside each edge shows the fill, one a few outside the view.
    const std::uint32_t right = png.width - 12;
    const std::uint32_t top = 52;
    const std::uint32_t mid_y = top + 120;
    EXPECT_TRUE(near(pixel(png, right - 4, mid_y), kFill, 2));
    EXPECT_TRUE(near(pixel(png, right + 4, mid_y), kViewBackground, 3));
    const std::uint32_t left = right - 306;
    EXPECT_TRUE(near(pixel(png, left + 4, top + 4 + 20), kFill, 2));
    EXPECT_TRUE(near(pixel(png, left + 60, top - 4), kViewBackground, 3));
    EXPECT_TRUE(near(pixel(png, left + 60, top + 4), kFill, 2));
    // The filled "Apply settings" button in the header row, left of Cancel.
    int apply = 0;
    for (std::uint32_t y = top; y < top + 45; ++y)
        for (std::uint32_t x = left; x < right; ++x) apply += near(pixel(png, x, y), kApply, 2);
    EXPECT_GT(apply, 300);
}

}  // namespace
}  // namespace kestrum::test
