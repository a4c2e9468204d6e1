#pragma once
// Opening a web address (an https page, a mailto link) with the desktop's own handler. The
// program never waits for the handler; tests replace it with one that records the address.
#include <functional>
#include <string_view>

namespace kestrum::platform {

// Starts `xdg-open` with the address as its one argument (no shell, output on the null
// device) and returns without waiting for it. True when the program was found and started.
bool open_with_desktop(std::string_view address);

// What opens an address: true when it was handed on.
using WebAddressOpener = std::function<bool(std::string_view address)>;

// Opens the address with the current opener: open_with_desktop unless a test put another
// one in its place.
bool open_web_address(std::string_view address);

// Puts `opener` in place and returns the one it replaces; an empty function puts
// open_with_desktop back.
WebAddressOpener replace_web_address_opener(WebAddressOpener opener);

}  // namespace kestrum::platform
