#pragma once
// The notice window's contents: a failure told to the user until "OK" is clicked.
#include <optional>
#include <string>

#include "app/shell/app_state.hpp"

namespace kestrum {

// The title in strong 15-point text, the wrapped message and "OK", which drops `notice`.
void notice_window(const std::string& title, const std::string& message, std::optional<Notice>& notice);

}  // namespace kestrum
