#pragma once
// Small pieces other panels place in their own layouts: the header row of a side-panel
// section, the entries of a combo box's drop-down, and the hint over the view.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/settings.hpp"

namespace kestrum {

// The title in strong 14-point text and, at the row's right end, "–" while the section is
// open or "+" while it is closed; the button inverts `open`.
void section_header_contents(std::string_view title, bool& open);

// One entry per option in table order: refused options greyed out and not clickable, the
// entry whose value equals `current` byte for byte highlighted. Choosing an entry whose value
// differs makes it `current` and returns true; choosing the current one changes nothing.
bool option_list_contents(std::span<const SettingOption> options, std::string& current,
                          const std::function<bool(std::string_view)>& enabled);

// One label at size 12 in the default text colour.
void overlay_hint_contents(std::string_view text);

}  // namespace kestrum
