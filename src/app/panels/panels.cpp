#include "app/panels/panels.hpp"

#include <imgui.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/regular_file.hpp"

namespace kestrum {
namespace {

// The proportional fonts in front of the toolkit's own; the symbol font only adds the
// glyphs the text font lacks.
struct FontFile {
    const char* path;
    bool symbols;
};
constexpr FontFile kFontFiles[] = {
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", false},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", true},
};

constexpr float kFontSize = 15.0f;

// Latin text with the punctuation, arrows, mathematical signs and shapes the panels use.
constexpr ImWchar kTextRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0};
constexpr ImWchar kSymbolRanges[] = {0x2190, 0x21FF, 0x2200, 0x22FF, 0x2300, 0x23FF, 0x25A0, 0x25FF, 0x2600, 0x26FF, 0};

// Far above any font file; a font that cannot be read is left out.
constexpr std::uint64_t kFontFileLimitBytes = 64u << 20;

std::optional<std::vector<std::uint8_t>> read_whole(const char* path) {
    auto bytes = platform::read_regular_file(path, kFontFileLimitBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Marks a context whose fonts are installed, so a second call leaves them alone.
constexpr const char* kInstalledMark = "kestrum fonts";

}  // namespace

void setup_fonts(ImGuiContext* context) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const bool installed = !atlas.Fonts.empty() && std::string(atlas.Fonts[0]->ConfigData->Name) == kInstalledMark;
    if (!installed) {
        bool first = true;
        for (const FontFile& file : kFontFiles) {
            auto bytes = read_whole(file.path);
            if (!bytes || bytes->empty()) continue;
            ImFontConfig config;
            config.MergeMode = !first;
            config.FontDataOwnedByAtlas = true;
            std::snprintf(config.Name, sizeof(config.Name), "%s", kInstalledMark);
            // The atlas frees the data it owns.
            void* data = IM_ALLOC(bytes->size());
            std::memcpy(data, bytes->data(), bytes->size());
            atlas.AddFontFromMemoryTTF(data, static_cast<int>(bytes->size()), kFontSize, &config,
                                       file.symbols ? kSymbolRanges : kTextRanges);
            first = false;
        }
        // The toolkit's own font fills in what the files lack; merged glyphs never
        // replace ones already there.
        if (!first) {
            ImFontConfig config;
            config.MergeMode = true;
            config.SizePixels = kFontSize;
            atlas.AddFontDefault(&config);
        }
    }
    ImGui::SetCurrentContext(previous);
}

}  // namespace kestrum
