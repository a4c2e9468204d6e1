#include "support/test_wait.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kestrum::test {

int test_wait_factor() {
    const char* text = std::getenv("KESTRUM_TEST_WAIT_FACTOR");
    if (text == nullptr) return 1;
    const std::string_view value(text);
    int factor = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), factor);
    if (error != std::errc() || end != value.data() + value.size() || factor < 1 || factor > 1000) return 1;
    return factor;
}

}  // namespace kestrum::test
