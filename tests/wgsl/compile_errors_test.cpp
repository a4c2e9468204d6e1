// Bad programs are refused with the line, column and text of the fault.
#include <gtest/gtest.h>

#include <string>

#include "wgsl/wgsl.hpp"

namespace kestrum::wgsl {
namespace {

// One row of the table: a program that must not compile, and where and how the compiler must say
// so. The name identifies the row in failure output and, once cleaned up, in the test's own name.
struct BadProgram {
    const char* name;
    const char* source;
    // Line and column both count from 1. In "  let x: u32 = 1.5;" the literal is the 16th
    // character, so the expected column is 16.
    uint32_t line;
    uint32_t column;
    // Only a part of the message is matched, so the wording around it can change without touching
    // the table.
    const char* message_part;
};

// The expected position depends on the kind of fault. Mixed operands are reported at the operator,
// a missing semicolon at the token that follows, an oversized shift at its right operand,
// recursion at the call that closes the cycle, and an unterminated comment where it opens. A new
// row needs the column of that token, not of its statement.
const BadProgram kBadPrograms[] = {
    {"type mismatch in let", "fn f() {\n  let x: u32 = 1.5;\n}", 2, 16, "type mismatch"},
    {"mixed operand types", "fn f() {\n  let a = 1u;\n  let b = 2i;\n  let c = a + b;\n}", 4, 13, "type mismatch"},
    {"unknown identifier", "fn f() -> f32 {\n  return missing * 2.0;\n}", 2, 10, "unknown identifier 'missing'"},
    {"wrong argument count", "fn g(a: f32) -> f32 { return a; }\nfn f() {\n  let x = g(1.0, 2.0);\n}", 3, 11, "wrong number of arguments"},
    {"builtin argument count", "fn f() {\n  let x = max(1.0);\n}", 2, 11, "wrong number of arguments for 'max'"},
    {"f16 without enable", "fn f() {\n  var h: f16 = 1.0;\n}", 2, 10, "f16 used without 'enable f16'"},
    {"f16 literal without enable", "fn f() {\n  let h = 1.5h;\n}", 2, 11, "f16 used without 'enable f16'"},
    {"f16 rounding mode without f16", "enable kestrum_f16_round_to_nearest_even;\nfn f() {}", 1, 8,
     "needs 'enable f16;'"},
    {"missing semicolon", "fn f() {\n  let x = 1\n  let y = 2;\n}", 3, 3, "expected ';'"},
    {"unknown type", "struct S { a: flaot }", 1, 15, "unknown type 'flaot'"},
    {"unknown function", "fn f() {\n  let x = sqr(2.0);\n}", 2, 11, "unknown function 'sqr'"},
    {"assign to let", "fn f() {\n  let x = 1;\n  x = 2;\n}", 3, 3, "cannot assign"},
    {"write read-only storage", "@group(0) @binding(0) var<storage, read> b: array<f32>;\nfn f() {\n  b[0] = 1.0;\n}", 3, 3, "read-only"},
    {"if needs bool", "fn f() {\n  if 1 { }\n}", 2, 6, "must be bool"},
    {"break outside loop", "fn f() {\n  break;\n}", 2, 3, "'break' outside"},
    {"compute without workgroup size", "@compute\nfn main() {}", 2, 1, "@workgroup_size"},
    {"binding without group", "@binding(0) var<storage> b: array<f32>;", 1, 26, "@group"},
    {"const index out of bounds", "fn f() {\n  var a: array<f32, 4>;\n  let x = a[4];\n}", 3, 13, "out of bounds"},
    {"const_assert fails", "const N = 3;\nconst_assert N > 4;", 2, 1, "const assertion failed"},
    {"integer literal too large", "fn f() {\n  let x = 5000000000i;\n}", 2, 11, "cannot be represented as i32"},
    {"negative to u32", "const x: u32 = -1;", 1, 16, "cannot be represented as u32"},
    {"redeclaration", "fn f() {\n  let x = 1;\n  let x = 2;\n}", 3, 7, "redeclaration of 'x'"},
    {"recursion", "fn a() { b(); }\nfn b() { a(); }", 2, 10, "recursion"},
    {"unterminated comment", "fn f() {}\n/* open", 2, 1, "unterminated block comment"},
    {"bad character", "fn f() {\n  let x = 1 $ 2;\n}", 2, 13, "unexpected character '$'"},
    {"swizzle out of range", "fn f() {\n  let v = vec2<f32>(1.0, 2.0);\n  let z = v.z;\n}", 3, 13, "invalid swizzle"},
    {"missing member", "struct S { a: f32 }\nfn f(s: S) -> f32 {\n  return s.b;\n}", 3, 12, "no member 'b'"},
    {"shift too large", "fn f() {\n  let x = 1u << 33u;\n}", 2, 17, "shift"},
    {"switch without default", "fn f(x: i32) {\n  switch x {\n    case 1: {}\n  }\n}", 2, 3, "default"},
    {"reserved word as name", "fn f() {\n  let loop = 1;\n}", 2, 7, "reserved word"},
    {"atomic in private", "var<private> a: atomic<u32>;", 1, 14, "atomics"},
    {"uniform array stride", "@group(0) @binding(0) var<uniform> u: array<f32, 4>;\n@compute @workgroup_size(1) fn main() { let x = u[0]; }", 1, 36, "multiple of 16"},
    {"uniform matrix array stride", "@group(0) @binding(0) var<uniform> u: array<mat3x2<f32>, 2>;\n@compute @workgroup_size(1) fn main() { let x = u[0]; }", 1, 36, "multiple of 16"},
    {"address of vector component", "fn f() {\n  var v = vec2<f32>(1.0, 2.0);\n  let p = &v.x;\n}", 3, 11, "address of a vector component"},
    {"member of a matrix", "fn f() {\n  let m = mat2x2<f32>(1.0, 2.0, 3.0, 4.0);\n  let x = m.x;\n}", 3, 13, "has no member 'x'"},
    {"vector size mismatch", "fn f() {\n  let v = vec3<f32>(1.0, 2.0);\n}", 2, 11, "wrong number of components"},
    {"return value in void function", "fn f() {\n  return 1;\n}", 2, 10, "returns no value"},
    {"directive after declaration", "fn f() {}\nenable f16;", 2, 1, "directives"},
    {"unknown extension", "enable f64;", 1, 8, "unknown extension 'f64'"},
};

class BadProgramTest : public testing::TestWithParam<BadProgram> {};

// Runs once for each row. After the compile has failed, position, message and source line are
// checked with EXPECT, so one mismatch does not hide the others.
TEST_P(BadProgramTest, IsRefusedWithPosition) {
    const BadProgram& p = GetParam();
    auto m = compile_module(p.source);
    // This must be fatal, because error() may only be read when there is no value.
    ASSERT_FALSE(m.has_value()) << p.name << " compiled";
    const CompileError& e = m.error();
    EXPECT_EQ(e.line, p.line) << e.text();
    EXPECT_EQ(e.column, p.column) << e.text();
    EXPECT_NE(e.message.find(p.message_part), std::string::npos) << e.text();
    // The error shows the offending source line.
    std::string src = p.source;
    size_t start = 0;
    for (uint32_t l = 1; l < p.line; ++l) start = src.find('\n', start) + 1;
    // On the last line find returns npos, and the huge length that results makes substr take
    // everything up to the end.
    EXPECT_EQ(e.source_line, src.substr(start, src.find('\n', start) - start));
}

INSTANTIATE_TEST_SUITE_P(Table, BadProgramTest, testing::ValuesIn(kBadPrograms),
                         [](const testing::TestParamInfo<BadProgram>& info) {
                             // googletest accepts only letters, digits and underscores in these
                             // names, so "type mismatch in let" becomes "type_mismatch_in_let".
                             // Row names must therefore still differ after the replacement.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(CompileError, TextPointsAtTheColumn) {
    auto m = compile_module("fn f() {\n\tlet x: u32 = true;\n}");
    ASSERT_FALSE(m.has_value());
    // The tab counts as one column, which puts "true" at column 15. The marker line repeats the
    // tab and adds 13 spaces, so the caret lines up whatever the terminal's tab width.
    EXPECT_EQ(m.error().text(), "2:15: type mismatch: initializer of type bool where u32 is expected\n  \tlet x: u32 = true;\n  \t             ^");
}

TEST(CompileError, RangeCoversTheOffendingText) {
    auto m = compile_module("fn f() -> f32 {\n  return missing * 2.0;\n}");
    ASSERT_FALSE(m.has_value());
    const CompileError& e = m.error();
    EXPECT_EQ(e.offending_text, "missing");
    EXPECT_EQ(e.end_line, 2u);
    // The end column is exclusive: "missing" starts at column 10 and has 7 characters, so the
    // range ends at 17.
    EXPECT_EQ(e.end_column, e.column + 7);
}

// The shown source line: what may reach a terminal, and where the caret points.
struct ShownLine {
    const char* name;
    std::string line;     // the line holding the error, placed after "fn f() {\n  let x: u32 = true;"
    std::string present;  // must be in the text
    std::string absent;   // must not be in the text
};

// Each case appends a comment with awkward bytes after the faulty statement. Control characters
// and invalid bytes must come out as visible escapes, while valid printable UTF-8 passes through
// unchanged; there the absent text "\x" shows that nothing was escaped.
TEST(CompileError, SourceLineIsEscapedAndCutForTheTerminal) {
    // The C1 case splits its literal before "2J" because a hex escape takes in all the hex digits
    // that follow, and the 2 would become part of it.
    const ShownLine cases[] = {
        {"escape sequence", " // \x1b[31mred\x1b[0m\x07", "// \\x1b[31mred\\x1b[0m\\x07", "\x1b"},
        {"carriage return inside", " // a\rb", "// a\\x0db", "\r"},
        {"C1 control", " // \xc2\x9b" "2J", "\\u009b2J", "\xc2\x9b"},
        {"bytes that are not UTF-8", " // \xff\xfe", "\\xff\\xfe", "\xff"},
        {"UTF-8 stays", " // caf\xc3\xa9", "caf\xc3\xa9", "\\x"},
    };
    for (const auto& c : cases) {
        // The error lies before the appended text, so escapes that lengthen the line do not move
        // the column of "true".
        auto m = compile_module("fn f() {\n  let x: u32 = true;" + c.line + "\n}");
        ASSERT_FALSE(m.has_value()) << c.name;
        const std::string text = m.error().text();
        EXPECT_NE(text.find(c.present), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(text.find(c.absent), std::string::npos) << c.name << ": " << text;
        // The caret still points at "true".
        const size_t shown = text.find('\n') + 3, caret = text.rfind('\n') + 3;
        // The caret is the last character of the text, so its distance from the start of the
        // marker line, 15 here, is also the offset of "true" in the shown line.
        EXPECT_EQ(text.substr(shown + (text.size() - 1 - caret), 4), "true") << c.name << ": " << text;
    }
}

// With 300 characters of filler on each side of the error, the shown line has to be cut at both
// ends, and the caret must follow the cut text rather than the original column.
TEST(CompileError, LongLinesAreCutAroundTheColumn) {
    const std::string before(300, 'a'), after(300, 'b');
    // An error far into a long line: comment text before it on the line.
    auto far = compile_module("fn f() {\n  /* " + before + " */ let y = missing; // " + after + "\n}");
    ASSERT_FALSE(far.has_value());
    const std::string text = far.error().text();
    const size_t first_nl = text.find('\n'), second_nl = text.find('\n', first_nl + 1);
    // The shown line without its indent; the length drops the same 3 characters that the start
    // skips.
    const std::string shown = text.substr(first_nl + 3, second_nl - first_nl - 3);
    const std::string marker = text.substr(second_nl + 3);
    // The limit includes the dots at both ends, since they are part of the shown text.
    EXPECT_LE(shown.size(), 126u) << shown;
    EXPECT_EQ(shown.substr(0, 3), "...");
    EXPECT_EQ(shown.substr(shown.size() - 3), "...");
    // The marker's length less one is the caret's offset within the cut line, where the unknown
    // name must begin.
    EXPECT_EQ(shown.substr(marker.size() - 1, 7), "missing") << text;
}

TEST(CompileError, MissingEntryPointIsReported) {
    // The module itself is valid and has an entry point, so the failure comes only from asking for
    // a name it does not define.
    auto r = compile_entry_point_spirv("@compute @workgroup_size(1) fn a() {}", "b");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "entry point 'b' not found");
}

// Two shapes of excessive depth must both come back as ordinary errors instead of exhausting the
// stack.
TEST(CompileError, DeepNestingIsRefusedNotACrash) {
    std::string deep = "fn f() -> i32 { return " + std::string(5000, '(') + "1" + std::string(5000, ')') + "; }";
    auto m = compile_module(deep);
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().message.find("nesting too deep"), std::string::npos);
    // No brackets here: addition groups to the left, so 5000 additions form an expression tree
    // about 5000 levels deep. A limit on nested parentheses alone would not catch it.
    std::string chain = "fn f() -> i32 { return 1";
    for (int i = 0; i < 5000; ++i) chain += " + 1";
    chain += "; }";
    auto c = compile_module(chain);
    ASSERT_FALSE(c.has_value());
    // A shorter text than above is matched, so the two refusals may be worded differently.
    EXPECT_NE(c.error().message.find("too deep"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::wgsl
