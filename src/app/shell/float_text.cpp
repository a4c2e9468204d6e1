#include "app/shell/float_text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace kestrum {
namespace {

// Whether a decimal text whose float value is out of range is too large (else too small).
bool too_large(std::string_view body) {
    const std::size_t e = body.find_first_of("eE");
    const std::string_view mantissa = body.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = body.substr(e + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (negative) exponent = -exponent;
    }
    // The position of the first significant digit relative to the point, in decades.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false;
    const long long decade = first < point ? static_cast<long long>(point - first)
                                           : -static_cast<long long>(first - point - 1);
    return decade + exponent > 0;
}

}  // namespace

std::expected<double, std::string> parse_float_text(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse float from empty string");
    const std::unexpected<std::string> invalid("invalid float literal");
    std::string_view body = text;
    const bool negative = body.front() == '-';
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    // from_chars takes no sign of its own here, and no "nan(...)" payloads are words of ours.
    if (body.empty() || body.front() == '+' || body.front() == '-' || body.find('(') != std::string_view::npos)
        return invalid;
    double value = 0.0;
    const char* end = body.data() + body.size();
    const auto [stop, error] = std::from_chars(body.data(), end, value, std::chars_format::general);
    if (stop != end) return invalid;
    if (error == std::errc::result_out_of_range) {
        value = too_large(body) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc{}) {
        return invalid;
    }
    return negative ? -value : value;
}

}  // namespace kestrum
