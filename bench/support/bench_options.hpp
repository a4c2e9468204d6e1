#pragma once
// The command-line loop the timing programs share: bare flags, "--name value" pairs, --help.
#include <functional>
#include <string>
#include <string_view>

namespace kestrum::bench {

// What a program's handler made of an option with a value.
enum class OptionUse {
    Taken,
    Unknown,  // not an option of the program: reported with the usage
    Refused,  // the handler printed why the value is wrong
};

// Reads argv: "--help" prints `usage` and exits 0; `flag` takes the bare flags it knows
// (true when taken); any other option takes the next word as its value and goes to `valued`.
// False, after a line on standard error, for an option without a value, an unknown option,
// a refused value or a value a handler could not read as a number (a std::exception).
bool read_bench_options(int argc, char** argv, const char* usage, const std::function<bool(std::string_view)>& flag,
                        const std::function<OptionUse(std::string_view, const std::string&)>& valued);

}  // namespace kestrum::bench
