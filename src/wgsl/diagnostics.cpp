#include "wgsl/diagnostics.hpp"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "wgsl/wgsl.hpp"

namespace kestrum::wgsl {

namespace {

// Limit in display characters before a line is cut; the "..." marks come on top of it.
constexpr size_t kShownWidth = 120;

// Byte offset of the start of `line` (1-based), or none.
std::optional<size_t> line_start(std::string_view source, uint32_t line) {
    if (line == 0) return std::nullopt;
    size_t at = 0;
    for (uint32_t l = 1; l < line; ++l) {
        at = source.find('\n', at);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
    }
    return at;
}

std::string_view line_text(std::string_view source, uint32_t line) {
    auto start = line_start(source, line);
    if (!start || *start > source.size()) return {};
    size_t end = source.find('\n', *start);
    std::string_view s = source.substr(*start, end == std::string_view::npos ? std::string_view::npos : end - *start);
    // With CRLF line ends the carriage return does not belong to the line.
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

// Length of the valid UTF-8 sequence at `at`, or 0.
size_t utf8_length(std::string_view s, size_t at) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    // Bytes 80 to bf only continue a character, and c0 and c1 could only start overlong forms, so
    // they give 0.
    size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (n == 0 || at + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[at + k]) & 0xc0) != 0x80) return 0;
    return n;
}

// The shown pieces of a line, one per source character, each with the byte offset it starts at.
struct Piece {
    size_t byte;
    std::string text;
};

std::vector<Piece> pieces(std::string_view line) {
    std::vector<Piece> out;
    for (size_t at = 0; at < line.size();) {
        unsigned char c = static_cast<unsigned char>(line[at]);
        if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
            out.push_back({at, std::string(1, line[at])});
            ++at;
            continue;
        }
        size_t n = c >= 0x80 ? utf8_length(line, at) : 0;
        // C1 controls (U+0080 to U+009F) act on terminals as escape sequences do.
        bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(line[at + 1]) < 0xa0;
        if (n > 0 && !c1) {
            out.push_back({at, std::string(line.substr(at, n))});
            at += n;
        } else if (c1) {
            out.push_back({at, fmt::format("\\u{:04x}", static_cast<unsigned char>(line[at + 1]))});
            at += 2;
        } else {
            // One byte is escaped at a time, so decoding resumes at the very next byte and a bad
            // byte cannot swallow good text behind it.
            out.push_back({at, fmt::format("\\x{:02x}", c)});
            ++at;
        }
    }
    return out;
}

// Display width of a piece: escapes and ASCII count each byte, a UTF-8 character counts one.
size_t width_of(const Piece& p) {
    return static_cast<unsigned char>(p.text[0]) >= 0x80 ? 1 : p.text.size();
}

}  // namespace

SourceRange token_range(std::string_view source, SourcePos pos) {
    SourceRange r{pos, {pos.line, pos.column + 1}};
    auto start = line_start(source, pos.line);
    if (!start || pos.column == 0) return r;
    size_t at = *start + pos.column - 1;
    if (at >= source.size()) return r;
    // A dot counts as part of a word, so 1.5 is one range, and so is a.b.
    auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; };
    size_t end = at;
    if (ident(source[at])) {
        while (end < source.size() && ident(source[end])) ++end;
    } else if (source[at] != '\n') {
        // Longer operators come first: ">>=" has to be tried before ">>", which would match too
        // and end the range a character early.
        static const char* const longest[] = {">>=", "<<=", "->", "&&", "||", "==", "!=", "<=", ">=", "<<", ">>",
                                              "++", "--", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
        end = at + 1;
        for (const char* p : longest)
            if (source.substr(at, std::char_traits<char>::length(p)) == p) {
                end = at + std::char_traits<char>::length(p);
                break;
            }
    }
    r.end.column = pos.column + static_cast<uint32_t>(end - at);
    return r;
}

std::string displayable_line(std::string_view line, uint32_t column, size_t width, size_t& caret) {
    auto ps = pieces(line);
    // The search stops at the first piece that starts at or after the column; a column past the
    // end leaves target at ps.size().
    size_t target = 0;  // the piece the column falls in
    while (target < ps.size() && ps[target].byte + 1 < column) ++target;
    size_t total = 0, before = 0;
    for (size_t k = 0; k < ps.size(); ++k) {
        if (k == target) before = total;
        total += width_of(ps[k]);
    }
    if (target >= ps.size()) before = total;
    size_t first = 0, last = ps.size();  // pieces shown: [first, last)
    if (total > width) {
        // Keep about a third of the width before the column.
        size_t shown_before = 0;
        // Walks left from the column's piece; with a width of 120, up to 40 characters stay in
        // front of it.
        first = target;
        while (first > 0 && shown_before + width_of(ps[first - 1]) <= width / 3) shown_before += width_of(ps[--first]);
        size_t shown = shown_before;
        last = first;
        while (last < ps.size() && shown + width_of(ps[last]) <= width) shown += width_of(ps[last++]);
    }
    std::string out = first > 0 ? "..." : "";
    caret = out.size();
    for (size_t k = first; k < last; ++k) {
        if (k < target) caret += width_of(ps[k]);
        out += ps[k].text;
    }
    if (target >= ps.size() && first == 0) caret = before;
    if (last < ps.size()) out += "...";
    return out;
}

CompileError make_compile_error(std::string_view source, const Diagnostics& d) {
    CompileError e;
    // Without a position both numbers are 0, which gives an empty source line here and makes
    // text() print the bare message.
    e.line = d.pos ? d.pos->line : 0;
    e.column = d.pos ? d.pos->column : 0;
    std::string_view line = line_text(source, e.line);
    // The view points into source, so the error keeps its own copy.
    e.source_line = std::string(line);
    e.message = d.message;
    if (d.pos) {
        SourceRange r = token_range(source, *d.pos);
        e.end_line = r.end.line;
        e.end_column = r.end.column;
        if (e.column >= 1 && e.column - 1 < line.size())
            e.offending_text = std::string(line.substr(e.column - 1, r.end.column - r.start.column));
    }
    return e;
}

std::string CompileError::text() const {
    if (line == 0) return message;
    size_t caret = 0;
    std::string shown = displayable_line(source_line, column, kShownWidth, caret);
    // The caret line copies the tabs of the shown line, so that it lines up on any terminal.
    std::string marker;
    for (size_t k = 0; k < caret && k < shown.size(); ++k) marker += shown[k] == '\t' ? '\t' : ' ';
    if (caret > shown.size()) marker.append(caret - shown.size(), ' ');
    // Both lines start with the same two spaces, so the marker's columns match those of the shown
    // line.
    return fmt::format("{}:{}: {}\n  {}\n  {}^", line, column, message, shown, marker);
}

}  // namespace kestrum::wgsl
