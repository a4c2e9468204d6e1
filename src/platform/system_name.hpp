#pragma once
// The names of the operating system and the processor architecture this program was built
// for, as error reports state them ("linux", "x86_64").
#include <string_view>

namespace kestrum::platform {

// "linux", "windows", "macos", "freebsd", … in lower case; "unknown" for a system the
// build does not name.
std::string_view operating_system_name();

// "x86_64", "x86", "aarch64", "arm", "riscv64", …; "unknown" for an architecture the build
// does not name.
std::string_view processor_architecture_name();

}  // namespace kestrum::platform
