/*
 * Wraps RGBA pixels in shared, numbered images whose address serves as the ImGui texture id, and
 * keeps handles to them in one map by context and caller's id.
 */
#include "app/view/gui_textures.hpp"

#include <atomic>
#include <map>
#include <utility>

namespace kestrum {
namespace {

// The GUI runs on the window thread only; the map is touched nowhere else.
std::map<std::pair<const ImGuiContext*, ImGuiID>, GuiTexture>& kept_textures() {
    static std::map<std::pair<const ImGuiContext*, ImGuiID>, GuiTexture> textures;
    return textures;
}

}  // namespace

GuiTexture register_gui_texture(std::string name, std::uint32_t width, std::uint32_t height,
                                std::vector<std::uint8_t> rgba) {
    // Counting up before use makes the first serial 1, so 0 never names a registered picture.
    static std::atomic<std::uint64_t> serials{0};
    auto image = std::make_shared<GuiImage>();
    image->name = std::move(name);
    image->width = width;
    image->height = height;
    image->rgba = std::move(rgba);
    image->serial = ++serials;
    return image;
}

ImTextureID gui_texture_id(const GuiTexture& texture) {
    // The id is the bare address and owns nothing: a handle must stay alive until the renderer has
    // read the image through it.
    return reinterpret_cast<ImTextureID>(const_cast<GuiImage*>(texture.get()));
}

GuiTexture kept_gui_texture(const ImGuiContext* context, ImGuiID id) {
    const auto& textures = kept_textures();
    const auto found = textures.find({context, id});
    return found == textures.end() ? nullptr : found->second;
}

void keep_gui_texture(const ImGuiContext* context, ImGuiID id, GuiTexture texture) {
    // Replacing an entry lets go of the earlier handle, which frees that picture if no other copy
    // remains.
    kept_textures()[{context, id}] = std::move(texture);
}

void forget_gui_textures(const ImGuiContext* context) {
    auto& textures = kept_textures();
    // Erasing returns the next valid iterator, so the walk goes on without touching the removed
    // entry.
    for (auto it = textures.begin(); it != textures.end();) it = it->first.first == context ? textures.erase(it) : std::next(it);
}

}  // namespace kestrum
