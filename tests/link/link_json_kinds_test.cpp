/*
 * Checks the two helpers that look at the kind of a JSON number as well as its amount. One
 * compares whole values, including those nested in arrays and objects; the other yields an
 * unsigned integer or nothing. The library's own == would call 7 and 7.0 equal, which
 * link_json_equal must not.
 */
#include "app/link/link_json_kinds.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kestrum {
namespace {

// Values made in code may hold a non-negative integer as a signed number, where the link's
// reader holds it as unsigned; both are the same integer.
TEST(LinkJsonKinds, IntegersCompareByAmountAcrossTheirStoredFormsButNeverEqualAFloat) {
    // The largest unsigned value has the same 64 bits as -1, so comparing after a plain cast would
    // wrongly find them equal.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        nlohmann::json a;
        nlohmann::json b;
        bool equal;
    } cases[] = {
        {std::int64_t{7}, std::uint64_t{7}, true},
        {std::int64_t{-1}, max, false},
        {std::int64_t{7}, 7.0, false},
        {std::uint64_t{0}, -0.0, false},
        {0.0, -0.0, true},
        {nlohmann::json::array({std::int64_t{1}}), nlohmann::json::array({std::uint64_t{1}}), true},
        {nlohmann::json{{"id", std::int64_t{2}}}, nlohmann::json{{"id", 2.0}}, false},
        {nullptr, nlohmann::json::object(), false},
        {nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(link_json_equal(c.a, c.b), c.equal) << c.a.dump() << " / " << c.b.dump();
        // The swapped order must give the same answer, whichever stored form comes first.
        EXPECT_EQ(link_json_equal(c.b, c.a), c.equal) << c.b.dump() << " / " << c.a.dump();
    }
}

TEST(LinkJsonKinds, UnsignedIsAnIntegerThatIsNotNegative) {
    EXPECT_EQ(link_json_unsigned(nlohmann::json(std::int64_t{3})), 3u);
    EXPECT_EQ(link_json_unsigned(nlohmann::json(std::numeric_limits<std::uint64_t>::max())),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(link_json_unsigned(nlohmann::json(std::int64_t{-3})), std::nullopt);
    // A float is refused even when its value is whole.
    EXPECT_EQ(link_json_unsigned(nlohmann::json(3.0)), std::nullopt);
    EXPECT_EQ(link_json_unsigned(nlohmann::json("3")), std::nullopt);
    EXPECT_EQ(link_json_unsigned(nlohmann::json(true)), std::nullopt);
}

}  // namespace
}  // namespace kestrum
