/*
 * Assembles one WGSL module from a base text and the parts of a shared text that it needs. A small
 * scanner cuts both texts into module-scope declarations; starting from the names the base uses,
 * the search then follows references from one shared declaration to the next until nothing new
 * turns up. The base text comes first and unchanged, and its declarations take precedence over
 * shared ones that are reached by the same name. This is lexical matching, not parsing, so scopes
 * and types play no part.
 */
#include "precise/precise_base_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <unordered_map>
#include <vector>

namespace kestrum {
namespace {

// Entry points of the shared text that the base variant compiles unchanged.
constexpr std::array<std::string_view, 2> kSharedEntryPoints{"reduceB", "snapWall"};

// The cast matters for bytes above 127: isalnum is undefined for negative values other than EOF.
bool word_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// One module-scope declaration: its text span and the name it declares.
struct Declaration {
    // Offsets into the scanned text: begin is the first attribute or else the keyword, and end is
    // one past the closing brace or semicolon.
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string name;
    bool attributed = false;  // a binding or an entry point
    bool is_override = false;
};

// Walks the text once from front to back, each helper moving pos_ on and stopping at the end of
// the text if a closing character is missing. The text is only viewed, so it must outlive the
// scanner, and a second call to declarations() finds nothing.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::vector<Declaration> declarations() {
        std::vector<Declaration> found;
        while (skip_space_and_comments(), pos_ < text_.size()) {
            const std::size_t begin = pos_;
            bool attributed = false;
            while (pos_ < text_.size() && text_[pos_] == '@') {
                attributed = true;
                skip_attribute();
                skip_space_and_comments();
            }
            const std::string keyword = word();
            Declaration d{begin, 0, {}, attributed, keyword == "override"};
            if (keyword == "fn" || keyword == "struct") {
                skip_space_and_comments();
                d.name = word();
                skip_past_block();
            } else {
                // In `var<storage, read> x` the name follows the angle brackets, so they are
                // skipped before it is read.
                if (keyword == "var") skip_template();
                skip_space_and_comments();
                d.name = word();
                skip_past(';');
            }
            d.end = pos_;
            if (keyword.empty()) {
                ++pos_;  // not a declaration: step over the byte
                continue;
            }
            // WGSL wants enable directives ahead of all declarations, so one copied behind the
            // base text would be invalid.
            if (keyword != "enable") found.push_back(std::move(d));
        }
        return found;
    }

private:
    void skip_space_and_comments() {
        while (pos_ < text_.size()) {
            if (std::isspace(static_cast<unsigned char>(text_[pos_])) != 0) {
                ++pos_;
            } else if (text_.substr(pos_, 2) == "//") {
                const std::size_t eol = text_.find('\n', pos_);
                pos_ = eol == std::string_view::npos ? text_.size() : eol + 1;
            } else {
                return;
            }
        }
    }
    std::string word() {
        const std::size_t from = pos_;
        while (pos_ < text_.size() && word_byte(text_[pos_])) ++pos_;
        return std::string(text_.substr(from, pos_ - from));
    }
    void skip_attribute() {
        ++pos_;  // '@'
        word();
        if (pos_ < text_.size() && text_[pos_] == '(') skip_balanced('(', ')');
    }
    void skip_template() {
        if (pos_ < text_.size() && text_[pos_] == '<') skip_balanced('<', '>');
    }
    void skip_balanced(char open, char close) {
        // Expects pos_ on the opening character, which raises the depth to 1; the matching close
        // brings it back to 0.
        int depth = 0;
        for (; pos_ < text_.size(); ++pos_) {
            if (text_[pos_] == open) ++depth;
            if (text_[pos_] == close && --depth == 0) {
                ++pos_;
                return;
            }
        }
    }
    void skip_past(char c) {
        const std::size_t at = text_.find(c, pos_);
        pos_ = at == std::string_view::npos ? text_.size() : at + 1;
    }
    // To the brace that closes the first block; braces inside comments do not count.
    void skip_past_block() {
        int depth = 0;
        while (pos_ < text_.size()) {
            if (text_.substr(pos_, 2) == "//") {
                // Steps over the whole comment, so that a brace in it leaves the depth alone.
                skip_space_and_comments();
                continue;
            }
            const char c = text_[pos_++];
            if (c == '{') ++depth;
            if (c == '}' && --depth == 0) return;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The identifiers a piece of text names, comments and member names left out.
std::set<std::string> names_used(std::string_view text) {
    std::set<std::string> names;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i, 2) == "//") {
            const std::size_t eol = text.find('\n', i);
            i = eol == std::string_view::npos ? text.size() : eol + 1;
            continue;
        }
        if (!word_byte(text[i])) {
            ++i;
            continue;
        }
        const std::size_t from = i;
        while (i < text.size() && word_byte(text[i])) ++i;
        // `p.rho * w0` yields p and w0, but not rho. Keywords and locals are collected too, and do
        // no harm unless a shared declaration bears the same name.
        const bool member = from > 0 && text[from - 1] == '.';
        if (!member && std::isdigit(static_cast<unsigned char>(text[from])) == 0) {
            names.emplace(text.substr(from, i - from));
        }
    }
    return names;
}

}  // namespace

std::string precise_base_compile_text(std::string_view base_text, std::string_view shared_text) {
    std::set<std::string> declared;
    for (const Declaration& d : Scanner(base_text).declarations()) declared.insert(d.name);

    const std::vector<Declaration> shared = Scanner(shared_text).declarations();
    std::unordered_map<std::string, std::size_t> by_name;
    for (std::size_t k = 0; k < shared.size(); ++k) {
        const Declaration& d = shared[k];
        const bool shared_entry =
            std::find(kSharedEntryPoints.begin(), kSharedEntryPoints.end(), d.name) != kSharedEntryPoints.end();
        // Bindings and other entry points stay out of the index, so a binding that a copied
        // function uses must be declared by the base text. Of several declarations with one name,
        // the first is kept.
        if ((!d.attributed || shared_entry) && !by_name.contains(d.name)) by_name.emplace(d.name, k);
    }

    std::vector<bool> taken(shared.size(), false);
    std::vector<std::string> wanted;
    const auto want = [&](const std::set<std::string>& names) {
        for (const std::string& name : names) {
            if (!declared.contains(name)) wanted.push_back(name);
        }
    };
    want(names_used(base_text));
    // These skip the declared test, so the base text must not define them itself.
    for (const std::string_view entry : kSharedEntryPoints) wanted.emplace_back(entry);
    for (std::size_t k = 0; k < shared.size(); ++k) {
        // Unattributed overrides are carried over even when no copied text mentions them.
        if (shared[k].is_override && !declared.contains(shared[k].name)) wanted.push_back(shared[k].name);
    }
    while (!wanted.empty()) {
        const std::string name = std::move(wanted.back());
        wanted.pop_back();
        const auto found = by_name.find(name);
        // Names without an indexed declaration, such as keywords and locals, drop out here. The
        // taken test copies each declaration at most once and ends the search when functions refer
        // to each other in a cycle.
        if (found == by_name.end() || taken[found->second]) continue;
        taken[found->second] = true;
        const Declaration& d = shared[found->second];
        want(names_used(shared_text.substr(d.begin, d.end - d.begin)));
    }

    std::string text(base_text);
    text += "\n// ---- Shared with the A/B text ----\n\n";
    // Copying by index keeps the shared text's own order, whatever order the search reached the
    // declarations in. Comments standing between declarations are left behind.
    for (std::size_t k = 0; k < shared.size(); ++k) {
        if (!taken[k]) continue;
        text.append(shared_text.substr(shared[k].begin, shared[k].end - shared[k].begin));
        text += '\n';
    }
    return text;
}

}  // namespace kestrum
