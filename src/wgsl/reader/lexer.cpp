/*
 * Turns WGSL source text into a flat token list in a single forward pass. The main loop drops
 * whitespace and comments, notes the position, then picks the identifier, number or punctuation
 * path by looking at the next character or two. The cursor, line and column are shared by all the
 * helpers and move forward together, so each token carries the position of its first character.
 * The first error stops the scan, and the caller then gets a list holding only an End token, so
 * the result ends in End whether or not it failed.
 */
#include "wgsl/reader/lexer.hpp"

#include <array>
#include <cctype>
#include <fmt/format.h>

namespace kestrum::wgsl {

namespace {

bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Order matters because the first match wins: a longer operator must precede its own prefixes, or
// ">>=" would be read as ">" three ways. Nothing here looks at context, so the end of
// "array<vec2<f32>>" comes out as one ">>" token.
const char* const kPuncts[] = {
    ">>=", "<<=", "->", "&&", "||", "==", "!=", "<=", ">=", "<<", ">>", "++", "--", "+=", "-=", "*=",
    "/=", "%=", "&=", "|=", "^=", "(", ")", "[", "]", "{", "}", ",", ";", ":", ".", "@", "=", "<",
    ">", "+", "-", "*", "/", "%", "&", "|", "^", "!", "~",
};

// The punctuators by first character, longest first (the order of kPuncts).
const std::vector<std::string_view>& puncts_starting_with(char c) {
    // Built once, on the first call. The views stay valid because they point into string literals.
    static const auto table = [] {
        std::array<std::vector<std::string_view>, 128> t;
        for (const char* p : kPuncts) t[static_cast<unsigned char>(p[0])].push_back(p);
        return t;
    }();
    static const std::vector<std::string_view> none;
    // Plain char may be signed, so without the cast a byte such as 0xC3 could become a negative
    // index. Bytes from 128 up get the empty list and end as an unexpected character.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 128 ? table[u] : none;
}

class Lexer {
public:
    Lexer(std::string_view src, Diagnostics& d) : src_(src), diags_(d) {}

    std::vector<Token> run() {
        std::vector<Token> out;
        // A guess of one token per three bytes; the extra one leaves room for End even when the
        // source is empty.
        out.reserve(src_.size() / 3 + 1);
        while (!diags_.failed()) {
            skip_blank();
            // An unterminated comment leaves the cursor at the end of the source, so without this
            // check the branch below would return the partial list as if the scan had succeeded.
            if (diags_.failed()) break;
            SourcePos p{line_, col_};
            if (i_ >= src_.size()) {
                out.push_back({TokenKind::End, "", p});
                return out;
            }
            char c = src_[i_];
            if (is_ident_start(c)) {
                size_t s = i_;
                while (i_ < src_.size() && is_ident_char(src_[i_])) advance();
                out.push_back({TokenKind::Ident, src_.substr(s, i_ - s), p});
            } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                       (c == '.' && i_ + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[i_ + 1])))) {
                out.push_back(number(p));
            } else {
                bool found = false;
                for (std::string_view v : puncts_starting_with(c)) {
                    if (src_.substr(i_, v.size()) == v) {
                        for (size_t k = 0; k < v.size(); ++k) advance();
                        out.push_back({TokenKind::Punct, v, p});
                        found = true;
                        break;
                    }
                }
                if (!found) {
                    unsigned char uc = static_cast<unsigned char>(c);
                    // Only printable ASCII is quoted as is; other bytes are shown in hex, as in
                    // 0xc3.
                    diags_.error(p, uc >= 0x20 && uc < 0x7f ? fmt::format("unexpected character '{}'", c)
                                                           : fmt::format("unexpected character 0x{:02x}", uc));
                }
            }
        }
        // Tokens gathered before the error are discarded, including a malformed number that was
        // already appended.
        out.clear();
        out.push_back({TokenKind::End, "", SourcePos{line_, col_}});
        return out;
    }

private:
    // Columns count bytes, so a tab adds one and a two-byte UTF-8 character adds two. The cursor
    // must be inside the source, since there is no bounds check here.
    void advance() {
        if (src_[i_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++i_;
    }

    void skip_blank() {
        while (i_ < src_.size()) {
            char c = src_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                advance();
            } else if (src_.substr(i_, 2) == "//") {
                while (i_ < src_.size() && src_[i_] != '\n') advance();
            } else if (src_.substr(i_, 2) == "/*") {
                SourcePos p{line_, col_};
                int depth = 0;
                do {
                    if (i_ + 1 < src_.size() && src_[i_] == '/' && src_[i_ + 1] == '*') {
                        ++depth;
                        advance();
                        advance();
                    } else if (i_ + 1 < src_.size() && src_[i_] == '*' && src_[i_ + 1] == '/') {
                        --depth;
                        advance();
                        advance();
                    } else if (i_ < src_.size()) {
                        advance();
                    } else {
                        // Reported at the outermost opener rather than at the end of the source.
                        diags_.error(p, "unterminated block comment");
                        return;
                    }
                } while (depth > 0);
            } else {
                return;
            }
        }
    }

    Token number(SourcePos p) {
        size_t s = i_;
        bool is_float = false;
        auto digit = [&](bool hex) {
            return i_ < src_.size() &&
                   (hex ? std::isxdigit(static_cast<unsigned char>(src_[i_])) : std::isdigit(static_cast<unsigned char>(src_[i_])));
        };
        bool hex = src_.substr(i_, 2) == "0x" || src_.substr(i_, 2) == "0X";
        if (hex) {
            advance();
            advance();
        }
        while (digit(hex)) advance();
        if (i_ < src_.size() && src_[i_] == '.') {
            is_float = true;
            advance();
            while (digit(hex)) advance();
        }
        // In hex, "e" is a digit, so the exponent letter is "p" there: "0x1e3" is an integer while
        // "1e3" is a float.
        char e = hex ? 'p' : 'e';
        if (i_ < src_.size() && std::tolower(static_cast<unsigned char>(src_[i_])) == e) {
            size_t save = i_;
            auto save_col = col_;
            advance();
            if (i_ < src_.size() && (src_[i_] == '+' || src_[i_] == '-')) advance();
            if (digit(false)) {
                is_float = true;
                while (digit(false)) advance();
            } else {
                // No digit followed the exponent letter, so step back to it. Restoring the column
                // is enough, as only the letter and a sign can have been passed, never a newline.
                // For "1e+" the leftover "e" then triggers the error below.
                i_ = save;
                col_ = save_col;
            }
        }
        if (i_ < src_.size()) {
            char c = src_[i_];
            // After hex digits an "f" has already been taken as a digit, so "0x1f" stays an
            // integer; in "0x1p2f" it is a suffix, since exponent digits are decimal.
            if (c == 'f' || c == 'h') {
                is_float = true;
                advance();
            } else if ((c == 'i' || c == 'u') && !is_float) {
                advance();
            }
        }
        // Stops "12abc" from splitting into a number and an identifier. It also rejects "1.5u",
        // because the integer suffixes are not consumed after a float.
        if (i_ < src_.size() && is_ident_char(src_[i_])) {
            diags_.error(p, "invalid numeric literal");
        }
        return {is_float ? TokenKind::Float : TokenKind::Int, src_.substr(s, i_ - s), p};
    }

    std::string_view src_;
    Diagnostics& diags_;
    size_t i_ = 0;
    uint32_t line_ = 1, col_ = 1;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source, Diagnostics& diags) { return Lexer(source, diags).run(); }

}  // namespace kestrum::wgsl
