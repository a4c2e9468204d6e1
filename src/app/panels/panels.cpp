#include "app/panels/panels.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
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

#include "app/panels/number_fields.hpp"
#include "app/panels/numeric_entry.hpp"
#include "app/panels/section_header.hpp"
#include "app/view/gui_textures.hpp"
#include "core/decimal_text.hpp"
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
// Strong labels use only arrows ("Online help ↗").
constexpr ImWchar kStrongSymbolRanges[] = {0x2190, 0x21FF, 0};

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

// One size and weight: the text face, the symbols (only arrows for the strong face) and the toolkit's own
// font for what the files lack; merged glyphs never replace ones already there.
bool add_font(ImFontAtlas& atlas, const FontFiles& files, int size, bool strong) {
    const std::vector<char>* text = font_file(strong ? files.strong : files.regular);
    if (!text) return false;
    const std::string name = font_name(size, strong);
    const float pixels = static_cast<float>(size);
    add_from_file(atlas, *text, pixels, name, false, kTextRanges);
    add_from_file(atlas, *text, pixels, name, true, strong ? kStrongSymbolRanges : kSymbolRanges);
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
    apply_navy_theme(styles.dark.toolkit);
    ImGui::StyleColorsLight(&styles.light.toolkit);
    apply_panel_style(styles.dark);
    apply_panel_style(styles.light);
    ImGui::GetStyle() = styles.dark.toolkit;
    styles_by_context()[context] = styles;
}

// What a number field keeps between frames: the text being typed, and the last message
// about typed text with the GUI clock when it came.
struct NumberFieldState {
    std::optional<std::string> typing{};
    bool focus_pending = false;
    std::optional<std::pair<std::string, double>> message{};
};

struct PanelRows {
    std::map<ImGuiID, NumberFieldState> fields;
    bool frame_requested = false;
};

std::map<const ImGuiContext*, PanelRows>& rows_by_context() {
    static std::map<const ImGuiContext*, PanelRows> rows;
    return rows;
}

PanelRows& current_rows() { return rows_by_context()[ImGui::GetCurrentContext()]; }

void forget_panel_rows(const ImGuiContext* context) { rows_by_context().erase(context); }

constexpr double kMessageSeconds = 5.0;
constexpr ImU32 kMessageColour = IM_COL32(255, 181, 71, 255);
constexpr int kHintSize = 12;

// A fresh string for the toolkit, which wants terminated text.
std::string text_of(std::string_view view) { return std::string(view); }

ImVec4 colour(ImU32 packed) { return ImGui::ColorConvertU32ToFloat4(packed); }

}  // namespace

void setup_fonts(ImGuiContext* context) { setup_fonts(context, {kRegularFile, kStrongFile}); }

void setup_fonts(ImGuiContext* context, const FontFiles& files) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas& atlas = *io.Fonts;
    const bool installed = !atlas.ConfigData.empty() && std::string_view(atlas.ConfigData[0].Name).starts_with(kInstalledMark);
    if (!installed) {
        for (int size = kSmallestSize; size <= kLargestSize; ++size) {
            for (const bool strong : {false, true}) add_font(atlas, files, size, strong);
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
    // None: the default font, or the toolkit's first font when no default was set.
    const ImGuiIO& io = ImGui::GetIO();
    if (io.FontDefault || io.Fonts->Fonts.empty()) return io.FontDefault;
    return io.Fonts->Fonts[0];
}

const PanelStyles* panel_styles(const ImGuiContext* context) {
    const auto& styles = styles_by_context();
    const auto found = styles.find(context);
    return found == styles.end() ? nullptr : &found->second;
}

void forget_panel_context(const ImGuiContext* context) {
    styles_by_context().erase(context);
    forget_panel_rows(context);
    forget_gui_textures(context);
}

}  // namespace kestrum

namespace kestrum {

// ---- the theme ----

void apply_navy_theme(ImGuiStyle& style) {
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = colour(kThemeText);
    c[ImGuiCol_TextDisabled] = colour(IM_COL32(140, 140, 140, 255));  // the non-interactive foreground
    c[ImGuiCol_WindowBg] = colour(kThemeWindowFill);
    c[ImGuiCol_PopupBg] = colour(kThemeWindowFill);
    c[ImGuiCol_ChildBg] = colour(kThemePanelFill);
    c[ImGuiCol_MenuBarBg] = colour(kThemePanelFill);
    // One outline colour serves windows and widgets alike: white at alpha 23 shows over navy
    // as about (37, 47, 65), near the widgets' (42, 58, 85).
    c[ImGuiCol_Border] = colour(IM_COL32(255, 255, 255, 23));
    c[ImGuiCol_BorderShadow] = colour(IM_COL32(0, 0, 0, 0));
    c[ImGuiCol_FrameBg] = colour(IM_COL32(15, 26, 46, 255));
    c[ImGuiCol_FrameBgHovered] = colour(IM_COL32(70, 70, 70, 255));
    c[ImGuiCol_FrameBgActive] = colour(IM_COL32(55, 55, 55, 255));
    c[ImGuiCol_Button] = colour(IM_COL32(15, 26, 46, 255));
    c[ImGuiCol_ButtonHovered] = colour(IM_COL32(22, 38, 64, 255));
    c[ImGuiCol_ButtonActive] = colour(IM_COL32(40, 40, 40, 255));
    // Chosen entries of lists and menus; an open menu's entry takes the same highlight.
    c[ImGuiCol_Header] = colour(kThemeSelection);
    c[ImGuiCol_HeaderHovered] = colour(IM_COL32(22, 38, 64, 255));
    c[ImGuiCol_HeaderActive] = colour(IM_COL32(40, 40, 40, 255));
    c[ImGuiCol_TextSelectedBg] = colour(kThemeSelection);
    c[ImGuiCol_NavHighlight] = colour(kThemeSelectionStroke);
    // "(5, 5, 5) added": white at alpha 5 brightens dark rows by about 5.
    c[ImGuiCol_TableRowBgAlt] = colour(IM_COL32(255, 255, 255, 5));
    c[ImGuiCol_ScrollbarBg] = colour(IM_COL32(10, 10, 10, 255));
    style.WindowBorderSize = 1.0f;
    style.FrameBorderSize = 1.0f;
    style.PopupBorderSize = 1.0f;
    style.WindowRounding = style.ChildRounding = style.PopupRounding = 6.0f;
    style.FrameRounding = style.GrabRounding = style.TabRounding = 6.0f;
}

int panel_text_size() {
    const PanelStyles* styles = panel_styles(ImGui::GetCurrentContext());
    return static_cast<int>(styles ? styles->dark.text.body : 13.0f);
}

void request_panel_frame() { current_rows().frame_requested = true; }

bool take_panel_frame_request(const ImGuiContext* context) {
    auto& rows = rows_by_context();
    const auto found = rows.find(context);
    return found != rows.end() && std::exchange(found->second.frame_requested, false);
}

// ---- the rows ----

void hint_text(std::string_view text) {
    const std::string label = text_of(text);
    ImGui::PushFont(panel_font(kHintSize));
    ImGui::PushStyleColor(ImGuiCol_Text, kHintColour);
    ImGui::TextUnformatted(label.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

std::string_view option_shown_text(std::span<const SettingOption> options, std::string_view current) {
    for (const SettingOption& option : options) {
        if (option.value == current) return option.label;
    }
    return "?";
}

std::string short_option_label(std::string_view label) {
    static constexpr std::pair<std::string_view, std::string_view> kShortForms[] = {
        {"Flow \u00b7 instantaneous", "Instantaneous"},
        {"Flow \u00b7 time-averaged", "Time-averaged"},
        {"Fine \u00b7 about 25 M cells", "Fine \u00b7 25 M"},
        {"Standard \u00b7 about 10 M cells", "Standard \u00b7 10 M"},
        {"Preview \u00b7 about 3 M cells", "Preview \u00b7 3 M"},
        {"Stationary ground \u00b7 no-slip", "Stationary \u00b7 no-slip"},
        {"Moving ground (rolling road)", "Moving"},
        {"Stationary ground \u00b7 wall model (log law)", "Stationary"},
        {"Pressure coefficient Cp", "Pressure Cp"},
        {"Velocity magnitude", "Velocity"},
    };
    for (const auto& [full, short_form] : kShortForms) {
        if (full == label) return std::string(short_form);
    }
    const std::size_t cut = std::min(label.find(" ("), label.find(", "));
    return std::string(label.substr(0, cut));
}

std::string combo_box_text(std::string_view shown, float natural_width, float free_width, bool full_label) {
    if (full_label || natural_width <= free_width) return std::string(shown);
    return short_option_label(shown);
}

bool combo_row(std::string_view id, std::string_view label, std::string& current,
               std::span<const SettingOption> options, bool full_label,
               const std::function<bool(std::string_view)>& enabled) {
    hint_text(label);
    const std::string shown = text_of(option_shown_text(options, current));
    const ImGuiStyle& style = ImGui::GetStyle();
    const float natural = ImGui::CalcTextSize(shown.c_str()).x + ImGui::GetFrameHeight() + 3.0f * style.FramePadding.x;
    const float free = ImGui::GetContentRegionAvail().x;
    const std::string text = combo_box_text(shown, natural, free, full_label);
    ImGui::SetNextItemWidth(full_label && natural > free ? natural : free);
    const std::string box_id = "##" + text_of(id);
    bool changed = false;
    if (ImGui::BeginCombo(box_id.c_str(), text.c_str())) {
        changed = option_list_contents(options, current, enabled);
        ImGui::EndCombo();
    }
    if (text != shown && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", shown.c_str());
    return changed;
}

bool combo_row(std::string_view id, std::string_view label, OptionSetting& setting, bool full_label) {
    std::string current(setting.value());
    const bool changed = combo_row(id, label, current, setting.options(), full_label, [](std::string_view) { return true; });
    return changed && setting.set(current);
}

std::optional<std::string> take_typed_number(std::string_view text, double& value, double min, double max) {
    std::optional<std::string> message;
    if (const std::optional<double> typed = parse_settings_number(text, min, max, message))
        value = std::clamp(*typed, min, max);
    return message;
}

std::string three_decimals(double value) { return trimmed_decimals(value, 3); }

std::string trimmed_decimals(double value, int decimals) {
    std::string text = fixed_decimals(value, decimals);
    while (text.ends_with('0')) text.pop_back();
    if (text.ends_with('.')) text.pop_back();
    return text == "-0" ? "0" : text;
}

namespace {

// The field as text while it is typed into, its value selected; Enter or leaving the field
// takes the text.
bool typed_number_field(NumberFieldState& field, double& value, double min, double max) {
    if (std::exchange(field.focus_pending, false)) ImGui::SetKeyboardFocusHere();
    char buffer[64] = {};
    std::snprintf(buffer, sizeof(buffer), "%s", field.typing->c_str());
    const bool entered = ImGui::InputText("##typed", buffer, sizeof(buffer),
                                          ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    field.typing = buffer;
    if (!entered && !ImGui::IsItemDeactivated()) return false;
    const double before = value;
    if (auto message = take_typed_number(*field.typing, value, min, max))
        field.message = std::make_pair(std::move(*message), ImGui::GetTime());
    field.typing.reset();
    return value != before;
}

// The field as a drag value.
bool dragged_number_field(double& value, double min, double max, double speed) {
    // The shown text goes as the format, so the toolkit neither rounds nor pads it.
    std::string shown = three_decimals(value);
    return ImGui::DragScalar("##drag", ImGuiDataType_Double, &value, static_cast<float>(speed), &min, &max,
                             shown.c_str(), ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoInput);
}

// The drag field, pressed in an earlier frame, is let go in this one without the pointer
// having travelled far enough to drag it. Seen before the field is drawn, so that the text
// field takes its place in this very frame and has the keyboard from the next.
bool released_without_drag(ImGuiID drag) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiIO& io = g.IO;
    return g.ActiveId == drag && !io.MouseDown[ImGuiMouseButton_Left] && io.MouseReleased[ImGuiMouseButton_Left] &&
           io.MouseDragMaxDistanceSqr[ImGuiMouseButton_Left] < io.MouseDragThreshold * io.MouseDragThreshold;
}

}  // namespace

bool settings_row(std::string_view label, double& value, double min, double max, double speed) {
    hint_text(label);
    const std::string id = text_of(label);
    ImGui::PushID(id.c_str());
    PanelRows& rows = current_rows();
    NumberFieldState& field = rows.fields[ImGui::GetID("field")];
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    if (!field.typing && released_without_drag(ImGui::GetID("##drag"))) {
        field.typing = three_decimals(value);
        field.focus_pending = true;
    }
    const bool changed =
        field.typing ? typed_number_field(field, value, min, max) : dragged_number_field(value, min, max, speed);
    if (field.message) {
        if (ImGui::GetTime() - field.message->second < kMessageSeconds) {
            ImGui::PushStyleColor(ImGuiCol_Text, kMessageColour);
            ImGui::TextUnformatted(field.message->first.c_str());
            ImGui::PopStyleColor();
            rows.frame_requested = true;  // so the message goes on time
        } else {
            field.message.reset();
        }
    }
    ImGui::PopID();
    return changed;
}

namespace {

// The label as a hint line, then a slider as wide as the row.
bool labelled_slider(std::string_view label, const char* id, double& value, double min, double max) {
    hint_text(label);
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    return number_slider(id, value, min, max, ShownNumber{.digits = 3, .significant = true}, true);
}

}  // namespace

bool slider_row(std::string_view label, double& value, double min, double max) {
    const std::string id = "##" + text_of(label);
    return labelled_slider(label, id.c_str(), value, min, max);
}

double pulled_into_range(double value, double min, double max) {
    return std::isnan(value) ? min : std::clamp(value, min, max);
}

bool drag_value_row(std::string_view label, double& value, double min, double max) {
    value = pulled_into_range(value, min, max);
    ImGui::PushID(&value);
    const bool changed = labelled_slider(label, "##value", value, min, max);
    ImGui::PopID();
    return changed;
}

std::string playback_speed_line(double speed) {
    return fmt::format("Mean playback speed \u00b7 {}\u00d7", fixed_decimals(std::max(speed, 0.001), 2));
}

void play_stop_button(bool* playing, double& speed) {
    if (playing && ImGui::Button(*playing ? "\u25a0 Stop###play" : "\u25b6 Play###play")) *playing = !*playing;
    hint_text(playback_speed_line(speed));
    float exponent = static_cast<float>(std::log2(std::max(speed, 0.001)));
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    if (ImGui::SliderFloat("##playback speed", &exponent, -2.0f, 2.0f, "")) speed = std::exp2(static_cast<double>(exponent));
}

// ---- grids and outlined boxes ----

namespace {

constexpr float kGridSpacingX = 10.0f;
constexpr float kGridSpacingY = 4.0f;
constexpr ImU32 kBoxOutline = IM_COL32(255, 255, 255, 23);
constexpr float kBoxMargin = 6.0f;
constexpr float kBoxRadius = 6.0f;

}  // namespace

float grid_column_width(float available) { return std::clamp((available - kGridSpacingX) / 2.0f, 60.0f, 130.0f); }

float grid_column_width() { return grid_column_width(ImGui::GetContentRegionAvail().x); }

bool begin_panel_grid(const char* id) {
    const float width = grid_column_width();
    // Half the spacing on each side of a cell, none at the grid's outer edges.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(kGridSpacingX / 2.0f, kGridSpacingY / 2.0f));
    const bool shown = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX);
    ImGui::PopStyleVar();
    if (!shown) return false;
    ImGui::TableSetupColumn("##left", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoResize, width);
    ImGui::TableSetupColumn("##right", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoResize, width);
    return true;
}

void end_panel_grid() { ImGui::EndTable(); }

void grid_cell(int index, const std::function<void()>& body) {
    ImGui::TableNextColumn();
    ImGui::PushID(index);
    body();
    ImGui::PopID();
}

void outlined_box(const std::function<void(float inner_width)>& body) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(start.x + kBoxMargin, start.y + kBoxMargin));
    ImGui::BeginGroup();
    body(std::max(width - 2.0f * kBoxMargin, 1.0f));
    ImGui::EndGroup();
    const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + kBoxMargin);
    list->AddRect(start, end, kBoxOutline, kBoxRadius, 0, 1.0f);
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, end.y - start.y));
}

}  // namespace kestrum
