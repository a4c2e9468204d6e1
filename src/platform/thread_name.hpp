#pragma once
// The name of the calling thread as debuggers and system tools show it.
#include <string_view>

namespace kestrum::platform {

// Names the calling thread; the system keeps at most 15 bytes of the name.
void name_calling_thread(std::string_view name);

}  // namespace kestrum::platform
