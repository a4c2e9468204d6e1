#include "app/panels/panels.hpp"

#include <imgui.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/view/gui_textures.hpp"
#include "platform/regular_file.hpp"

namespace kestrum {
namespace {

constexpr const char* kRegularFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kStrongFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr int kSmallestSize = 9;
constexpr int kLargestSize = 16;

// Latin text with the punctuation, arrows, mathematical signs and shapes the panels use; the
// symbol ranges only add the glyphs the text ranges lack.
constexpr ImWchar kTextRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0};
constexpr ImWchar kSymbolRanges[] = {0x2190, 0x21FF, 0x2200, 0x22FF, 0x2300, 0x23FF, 0x25A0, 0x25FF, 0x2600, 0x26FF, 0};

// Far above any font file; a font that cannot be read is left out.
constexpr std::uint64_t kFontFileLimitBytes = 64u << 20;

std::optional<std::vector<char>> read_whole(const char* path) {
    auto bytes = platform::read_regular_file(path, kFontFileLimitBytes);
    if (!bytes) return std::nullopt;
    return std::vector<char>(bytes->begin(), bytes->end());
}

// A font file read once for the process; the atlases of every context use the same bytes.
const std::vector<char>* font_file(const char* path) {
    static std::map<std::string, std::optional<std::vector<char>>> files;
    auto [it, inserted] = files.try_emplace(path);
    if (inserted) it->second = read_whole(path);
    return it->second && !it->second->empty() ? &*it->second : nullptr;
}

// Every installed font is named after its size and weight; the prefix marks a context
// whose fonts are installed, so a second call leaves them alone.
constexpr const char* kInstalledMark = "kestrum fonts";

std::string font_name(int size, bool strong) {
    return std::string(kInstalledMark) + " " + std::to_string(size) + (strong ? " strong" : "");
}

void add_from_file(ImFontAtlas& atlas, const std::vector<char>& bytes, float size, const std::string& name,
                   bool merge, const ImWchar* ranges) {
    ImFontConfig config;
    config.MergeMode = merge;
    config.FontDataOwnedByAtlas = false;  // the bytes live for the process
    std::snprintf(config.Name, sizeof(config.Name), "%s", name.c_str());
    atlas.AddFontFromMemoryTTF(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), size, &config, ranges);
}

// One size and weight: the text face, the symbols (regular sizes only) and the toolkit's own
// font for what the files lack; merged glyphs never replace ones already there.
bool add_font(ImFontAtlas& atlas, int size, bool strong) {
    const std::vector<char>* text = font_file(strong ? kStrongFile : kRegularFile);
    if (!text) return false;
    const std::string name = font_name(size, strong);
    const float pixels = static_cast<float>(size);
    add_from_file(atlas, *text, pixels, name, false, kTextRanges);
    if (!strong) add_from_file(atlas, *text, pixels, name, true, kSymbolRanges);
    ImFontConfig fallback;
    fallback.MergeMode = true;
    fallback.SizePixels = pixels;
    atlas.AddFontDefault(&fallback);
    return true;
}

std::map<const ImGuiContext*, PanelStyles>& styles_by_context() {
    static std::map<const ImGuiContext*, PanelStyles> styles;
    return styles;
}

void install_styles(ImGuiContext* context) {
    PanelStyles styles;
    ImGui::StyleColorsDark(&styles.dark.toolkit);
    ImGui::StyleColorsLight(&styles.light.toolkit);
    apply_panel_style(styles.dark);
    apply_panel_style(styles.light);
    ImGui::GetStyle() = styles.dark.toolkit;
    styles_by_context()[context] = styles;
}

}  // namespace

void setup_fonts(ImGuiContext* context) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas& atlas = *io.Fonts;
    const bool installed = !atlas.ConfigData.empty() && std::string_view(atlas.ConfigData[0].Name).starts_with(kInstalledMark);
    if (!installed) {
        for (int size = kSmallestSize; size <= kLargestSize; ++size) {
            for (const bool strong : {false, true}) add_font(atlas, size, strong);
        }
    }
    if (!panel_styles(context)) {
        install_styles(context);
        io.FontDefault = panel_font(static_cast<int>(styles_by_context()[context].dark.text.body));
    }
    ImGui::SetCurrentContext(previous);
}

ImFont* panel_font(int size, bool strong) {
    const std::string name = font_name(size, strong);
    // The fonts' own records are filled in when the atlas is built; the configurations that
    // made them are there from the start.
    for (const ImFontConfig& config : ImGui::GetIO().Fonts->ConfigData) {
        if (!config.MergeMode && name == config.Name) return config.DstFont;
    }
    return ImGui::GetIO().FontDefault;  // none: the toolkit's first font
}

const PanelStyles* panel_styles(const ImGuiContext* context) {
    const auto& styles = styles_by_context();
    const auto found = styles.find(context);
    return found == styles.end() ? nullptr : &found->second;
}

void forget_panel_context(const ImGuiContext* context) {
    styles_by_context().erase(context);
    forget_gui_textures(context);
}

}  // namespace kestrum
