#include "app/project/project_save.hpp"

#include <locale.h>
#include <wctype.h>

#include "app/project/json.hpp"
#include "core/utf8.hpp"

namespace kestrum {
namespace {

// Letters and digits by the Unicode classes of the C library's UTF-8 locale; without that
// locale only the ASCII ones count.
bool letter_or_digit(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return utf8 && ::iswalnum_l(static_cast<wint_t>(c), utf8);
}

}  // namespace

std::string project_name_from_model_path(const std::filesystem::path& path) {
    const std::string stem = utf8_lossy(path.stem().string());
    std::string kept;
    for (std::string_view rest = stem; !rest.empty();) {
        const auto [c, length] = first_code_point(rest);
        if (letter_or_digit(c) || c == ' ' || c == '-' || c == '_') kept += rest.substr(0, length);
        rest.remove_prefix(length);
    }
    // Only blanks can remain as white space at the ends.
    const std::size_t first = kept.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

void start_project_save(AppState& app, bool save_as) {
    if (!app.scene_source) return;
    // A project that has a folder and a name is saved there without a question once
    // project files are written; no project has a folder yet, so every save asks for a name.
    (void)save_as;
    app.project_name_prompt = app.project_name ? *app.project_name : project_name_from_model_path(app.scene_source->path);
}

}  // namespace kestrum
