/*
 * Checks the data the CPU prepares for moving values between a coarse grid and a finer box inside
 * it: the 24-word configuration block, the shader variants per kernel family, the coupling buffer
 * layout, the dispatch counts and the shader text. The tests need no device and compare against
 * numbers worked out from small layouts. One helper supplies boxes that touch the floor, the
 * symmetry plane, both or neither.
 */
#include "amr/amr_transfer.hpp"

#include <bit>
#include <cstring>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// A wrong size is recorded as a failure but does not stop the test, so the copy is capped at 96
// bytes and a short block leaves the remaining words zero.
std::array<std::uint32_t, 24> words_of(const std::vector<std::byte>& bytes) {
    std::array<std::uint32_t, 24> words{};
    EXPECT_EQ(bytes.size(), 96u);
    std::memcpy(words.data(), bytes.data(), std::min<std::size_t>(bytes.size(), 96));
    return words;
}

LevelPairLayout pair_layout(std::uint8_t floor_contact, std::uint8_t symmetry_contact) {
    LevelPairLayout l;
    l.parent_dims = {40, 30, 20};
    l.box_lo = {5, floor_contact ? 0u : 4u, symmetry_contact ? 0u : 3u};
    l.box_size = {8, 6, 5};
    l.face_flags = {0, floor_contact, symmetry_contact};
    // A contact axis loses one fine cell: six coarse cells along y give 2 * 6 + 2 = 14 without
    // floor contact and 13 with it.
    for (int a = 0; a < 3; ++a) l.fine_dims[a] = 2 * l.box_size[a] + 2 - l.face_flags[a];
    return l;
}

TEST(AmrConfigWords, TableOrderLittleEndian) {
    const LevelPairLayout l = pair_layout(0, 0);
    // The float travels as its bit pattern in word 11, the floor mirror lands in word 15 and the
    // offsets in words 16 to 18.
    const auto w = words_of(amr_config_words(l, {0, 1000, 3000}, -0.25f, 1, 1, 0, 1, 0x1b));
    const std::array<std::uint32_t, 24> expected{40, 30, 20, 0, 5, 4, 3, 0, 8, 6, 5, std::bit_cast<std::uint32_t>(-0.25f),
                                                 18, 14, 12, 1, 0, 1000, 3000, 0, 1, 0, 1, 0x1b};
    EXPECT_EQ(w, expected);
    const std::vector<std::byte> bytes = amr_config_words(l, {0, 0x01020304, 0}, 0.0f, 0, 0, 0, 0, 0);
    EXPECT_EQ(bytes[17 * 4], std::byte{0x04});  // lowest byte first
    EXPECT_EQ(bytes[17 * 4 + 3], std::byte{0x01});
}

TEST(AmrConfigWords, ContactAndFloorMirror) {
    // lower_w adds 1 for floor contact and 2 for symmetry contact. fine_w is 1 only where floor
    // contact meets a stationary or moving floor.
    struct Case {
        const char* what;
        std::uint8_t floor_contact, symmetry_contact;
        FloorKind floor_kind;
        std::uint32_t lower_w, fine_w;
    };
    const Case cases[] = {
        {"no contact, moving floor", 0, 0, FloorKind::moving, 0, 0},
        {"floor contact, no-slip floor", 1, 0, FloorKind::no_slip, 1, 0},
        {"floor contact, stationary floor", 1, 0, FloorKind::stationary, 1, 1},
        {"floor contact, moving floor", 1, 0, FloorKind::moving, 1, 1},
        {"floor contact, no floor", 1, 0, FloorKind::none, 1, 0},
        {"symmetry contact", 0, 1, FloorKind::moving, 2, 0},
        {"both", 1, 1, FloorKind::stationary, 3, 1},
    };
    for (const Case& c : cases) {
        const LevelPairLayout l = pair_layout(c.floor_contact, c.symmetry_contact);
        const auto w = words_of(amr_config_words(l, {}, 0.0f, amr_floor_mirror(l, c.floor_kind), 0, 0, 0, 0));
        EXPECT_EQ(w[7], c.lower_w) << c.what;
        EXPECT_EQ(w[15], c.fine_w) << c.what;
    }
}

TEST(AmrTransferVariants, FamilyBitsAndRows) {
    struct Case {
        AmrKernelFamily family;
        std::uint32_t base;
        std::uint8_t edge_without_fields;
        std::uint32_t edge_flags, explode_flags;
    };
    const Case cases[] = {
        {AmrKernelFamily::Fast, 0, 0, 1, 0},
        {AmrKernelFamily::FastLean, 2, 0, 3, 3},
        {AmrKernelFamily::Mid, 0, 0, 1, 0},
        {AmrKernelFamily::MidBase, 6, 1, 15, 7},
    };
    for (const Case& c : cases) {
        const auto v = amr_transfer_variants(c.family);
        const int family = static_cast<int>(c.family);
        EXPECT_EQ(amr_family_base_bits(c.family), c.base) << family;
        for (std::uint8_t k = 0; k < 2; ++k) {
            EXPECT_EQ(v.save[k], (AmrConfigVariant{k, 0, 0, c.base})) << family;
            EXPECT_EQ(v.restrict_with_fields[k], v.save[k]) << family;
            EXPECT_EQ(v.restrict_without_fields[k], (AmrConfigVariant{k, 0, 1, c.base})) << family;
            // Each base in the table is below 16, so adding 16 sets a separate bit.
            EXPECT_EQ(v.restrict_fields_only[k], (AmrConfigVariant{k, 0, 0, c.base + 16})) << family;
            EXPECT_EQ(v.restrict_edge[k], (AmrConfigVariant{k, 0, c.edge_without_fields, c.edge_flags})) << family;
            EXPECT_EQ(v.explode[k], (AmrConfigVariant{k, k, 0, c.explode_flags})) << family;
            EXPECT_EQ(v.collect[k], (AmrConfigVariant{static_cast<std::uint8_t>(1 - k), k, 0, c.base})) << family;
        }
        EXPECT_EQ(v.gather, (AmrConfigVariant{0, 0, 0, c.base})) << family;
    }
}

TEST(AmrCoupling, RegionsOfASmallBox) {
    LevelPairLayout l;
    l.box_size = {2, 2, 2};
    l.fine_dims = {6, 6, 6};
    // The shell is 4³ - 2³ = 56 cells and the fine surface 6³ - 4³ = 152. The offsets count words:
    // 19 per shell cell gives 1064, 38 more per fine surface cell gives 6840, and 4 per grown-box
    // cell ends at 7096 words, or 28384 bytes.
    const AmrCouplingLayout c = amr_coupling_layout(l);
    EXPECT_EQ(c.shell_cells, 56u);
    EXPECT_EQ(c.fine_surface_cells, 152u);
    EXPECT_EQ(c.grown_box_cells, 64u);
    EXPECT_EQ(c.offsets, (AmrCouplingOffsets{0, 1064, 6840}));
    EXPECT_EQ(c.bytes, 28384u);
    EXPECT_EQ(amr_surface_count({3, 3, 3}), 26u);
}

TEST(AmrCoupling, DispatchCounts) {
    const LevelPairLayout l = pair_layout(1, 0);  // box 8 x 6 x 5, fine 18 x 13 x 12
    const AmrTransferCounts n = amr_transfer_counts(l);
    // The saved shell is the box widened by one cell on each side, also along the axis with floor
    // contact.
    EXPECT_EQ(n.save, amr_surface_count({10, 8, 7}));
    EXPECT_EQ(n.fine_edge, amr_surface_count({18, 13, 12}));
    EXPECT_EQ(n.collect_q, 5u * 2 * (18 * 13 + 18 * 12 + 13 * 12));
    EXPECT_EQ(n.box, 240u);
    EXPECT_EQ(n.box_faces, 2u * (30 + 40 + 48));
    EXPECT_EQ(n.box_face_dirs, 18u * n.box_faces);
}

TEST(AmrTransferText, FirstLineEnablesHalfFloatsAndNoBuiltInPacking) {
    // WGSL requires enable directives before any declaration, hence the check on the very start of
    // the text.
    const std::string_view text = amr_transfer_text();
    EXPECT_TRUE(text.starts_with("enable f16;\n"));
    EXPECT_EQ(text.find("pack2x16float"), std::string_view::npos);
}

}  // namespace
}  // namespace kestrum
