#pragma once
// Pictures the GUI draws besides its font atlas. A registered picture is a GUI texture id that
// draw commands name; the GUI renderer uploads it when it first meets it. The toolkit's own
// per-context memory holds only numbers, so the handles a context keeps live here, by the
// id the caller chose.
#include <imgui.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrum {

struct GuiImage {
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // unmultiplied, rows top to bottom
    std::uint64_t serial = 0;        // different for every registration
};
// The picture lives as long as any copy of its handle.
using GuiTexture = std::shared_ptr<const GuiImage>;

// Registers the picture (width × height × 4 bytes) under its name.
GuiTexture register_gui_texture(std::string name, std::uint32_t width, std::uint32_t height,
                                std::vector<std::uint8_t> rgba);

// The id draw commands carry for the picture.
ImTextureID gui_texture_id(const GuiTexture& texture);

// The handle `context` keeps under `id`, if any.
GuiTexture kept_gui_texture(const ImGuiContext* context, ImGuiID id);
void keep_gui_texture(const ImGuiContext* context, ImGuiID id, GuiTexture texture);
// Drops what the context keeps; called when the context goes away.
void forget_gui_textures(const ImGuiContext* context);

}  // namespace kestrum
