// The text the base variant compiles: the stored base text followed by what it takes from the A/B
// text, and nothing of the A/B storage, its buffers or its transfer kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "precise/precise_ab_wgsl.hpp"
#include "precise/precise_base_text.hpp"
#include "precise/precise_base_wgsl.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum {
namespace {

bool has_entry(const wgsl::Module& module, std::string_view name) {
    return std::any_of(module.entry_points.begin(), module.entry_points.end(),
                       [&](const auto& ep) { return ep.name == name; });
}

TEST(PreciseBaseText, CompilesWithTheSingleLevelKernelsAndTheBaseBindings) {
    const std::string text = precise_base_compile_text(kPreciseBaseText, kPreciseAbText);
    ASSERT_TRUE(text.starts_with(kPreciseBaseText));
    const auto module = wgsl::compile_module(text);
    ASSERT_TRUE(module.has_value()) << module.error().message;
    for (const char* entry : {"init", "init_flow", "step", "faceK", "bulk", "snapWall", "snapFloorQ", "reduceB"}) {
        EXPECT_TRUE(has_entry(*module, entry)) << entry;
    }
    // No transfer kernel of a nested or locally refined level, and no band kernel.
    for (const char* entry : {"saveE", "explodeQ", "collectQ", "gather", "restrictL", "lrFill", "bandStep"}) {
        EXPECT_FALSE(has_entry(*module, entry)) << entry;
    }
    for (const auto& ep : module->entry_points) {
        for (const auto& b : ep.bindings) {
            EXPECT_TRUE(b.binding <= 4 || (b.binding >= 11 && b.binding <= 21)) << ep.name << " " << b.binding;
            if (b.binding >= 1 && b.binding <= 4) {
                EXPECT_EQ(b.name, "s" + std::to_string(b.binding - 1));
            }
        }
    }
}

TEST(PreciseBaseText, TakesSharedDeclarationsOnceAndNoneOfTheAbStorage) {
    const std::string text = precise_base_compile_text(kPreciseBaseText, kPreciseAbText);
    // Declared by the base text itself, so never taken again.
    for (const char* own : {"fn ldIn(", "fn stOut(", "fn ppLive(", "fn bodyLink(", "fn tunnelFaces(", "fn pbrick("}) {
        const std::size_t first = text.find(own);
        ASSERT_NE(first, std::string::npos) << own;
        EXPECT_EQ(text.find(own, first + 1), std::string::npos) << own;
    }
    // The cell's own previous populations come through the streaming read.
    EXPECT_NE(text.find("fn ppLive(q:u32,c:vec3i)->f32{return postPrev(q,c);}"), std::string::npos);
    for (const char* ab : {"sA", "sB", "deadm", "ncache", "wdiag", "imemf", "abGet", "flushOut", "ldInD"}) {
        EXPECT_EQ(text.find(std::string(ab) + "["), std::string::npos) << ab;
        EXPECT_EQ(text.find("fn " + std::string(ab) + "("), std::string::npos) << ab;
    }
    // Taken with what they use: the collision models and their tables.
    for (const char* shared : {"fn collMRT(", "fn collHRR(", "fn cumPost(", "const cmLat=", "const dirs=", "fn reduceB("}) {
        EXPECT_NE(text.find(shared), std::string::npos) << shared;
    }
}

TEST(PreciseBaseText, DeclarationsFollowWhatTheyUseAndSkipComments) {
    const std::string shared =
        "enable f16;\n"
        "const A=1u;\n"
        "// fn b is mentioned in a comment: fn unused()\n"
        "fn b()->u32{return A+c();}\n"
        "fn c()->u32{return 2u;}\n"
        "fn unused()->u32{return 3u;}\n"
        "override K:u32=1u;\n"
        "@group(0) @binding(1) var<storage,read_write> buf:array<u32>;\n"
        "fn own()->u32{return 9u;}\n"
        "struct S{x:u32,}\n"
        "@compute @workgroup_size(1)\nfn reduceB(){}\n"
        "@compute @workgroup_size(1)\nfn other(){buf[0]=b();}\n";
    const std::string base = "fn own()->u32{return b();}\nfn user(s:S)->u32{return s.unused;}\n";
    const std::string text = precise_base_compile_text(base, shared);
    for (const char* taken : {"const A=1u;", "fn b()", "fn c()", "override K:u32=1u;", "struct S{", "fn reduceB()"}) {
        EXPECT_NE(text.find(taken), std::string::npos) << taken;
    }
    for (const char* left : {"fn unused()", "var<storage", "fn other()", "return 9u"}) {
        EXPECT_EQ(text.find(left), std::string::npos) << left;
    }
}

}  // namespace
}  // namespace kestrum
