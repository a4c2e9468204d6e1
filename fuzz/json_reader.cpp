// Feeds arbitrary bytes to the JSON reader; a value it accepts must write as valid UTF-8
// that reads back to a value writing the very same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/project/json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = kestrum::parse_json_document(text);
    if (!value) {
        require(!value.error().empty());
        return 0;
    }
    std::string written;
    kestrum::write_json_value(*value, written);
    require(!kestrum::utf8_error(written));
    const auto again = kestrum::parse_json_document(written);
    require(again.has_value());
    std::string rewritten;
    kestrum::write_json_value(*again, rewritten);
    require(rewritten == written);
    return 0;
}
