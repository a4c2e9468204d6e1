#include "lbm/pop_f32.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "lbm/q16_rounding_wgsl.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum {

namespace {

constexpr std::string_view kWord = "f16";

bool is_word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

// UTF-8 encodings of the Unicode white-space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character starting at pos, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    if (is_ascii_space(text[pos])) return 1;
    const std::string_view rest = text.substr(pos);
    for (std::string_view s : kWideSpaces)
        if (rest.starts_with(s)) return s.size();
    return 0;
}

// Length of the white-space character ending just before end, 0 when there is none.
std::size_t space_before(std::string_view text, std::size_t end) {
    if (end == 0) return 0;
    if (is_ascii_space(text[end - 1])) return 1;
    const std::string_view head = text.substr(0, end);
    for (std::string_view s : kWideSpaces)
        if (head.ends_with(s)) return s.size();
    return 0;
}

std::string_view after_spaces(std::string_view text, std::size_t pos) {
    while (std::size_t n = space_at(text, pos)) pos += n;
    return text.substr(std::min(pos, text.size()));
}

std::string_view before_spaces(std::string_view text, std::size_t end) {
    while (std::size_t n = space_before(text, end)) end -= n;
    return text.substr(0, end);
}

bool is_call_at(std::string_view text, std::size_t pos) {
    return after_spaces(text, pos + kWord.size()).starts_with('(');
}

bool is_type_position(std::string_view text, std::size_t pos) {
    const std::string_view head = before_spaces(text, pos);
    return head.ends_with(':') || head.ends_with('<') || head.ends_with("->");
}

// Replaces every whole-word f16 by what `choose` returns for it (nothing: kept);
// returns the number of replacements. Replacements keep the length of the text.
template <typename Choose>
std::size_t replace_f16_words(std::string& text, Choose&& choose) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while ((pos = text.find(kWord, pos)) != std::string::npos) {
        if (is_f16_word_at(text, pos)) {
            if (const std::optional<std::string_view> with = choose(std::string_view(text), pos)) {
                text.replace(pos, kWord.size(), *with);
                ++count;
            }
        }
        pos += kWord.size();
    }
    return count;
}

void remove_all(std::string& text, std::string_view what) {
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) text.erase(pos, what.size());
}

// Splits after every line feed; a last line without one is kept as it is.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::string_view without_line_feed(std::string_view line) {
    return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
}

// The directive keyword as a token at the start of the line: the keyword, then white
// space or "(". A statement that merely begins with the same letters ("enabled = true;",
// "diagnostics += 1u;") is an ordinary line and stays where it is; whatever follows a
// directive on its line (a comment, a second directive) moves with it.
bool starts_with_directive_keyword(std::string_view body, std::string_view keyword) {
    if (!body.starts_with(keyword)) return false;
    const std::string_view rest = body.substr(keyword.size());
    return !rest.empty() && (space_at(rest, 0) != 0 || rest.front() == '(');
}

bool is_directive_line(std::string_view line) {
    const std::string_view body = after_spaces(without_line_feed(line), 0);
    return starts_with_directive_keyword(body, "enable") || starts_with_directive_keyword(body, "requires") ||
           starts_with_directive_keyword(body, "diagnostic");
}

bool starts_directive_block_line(std::string_view line) {
    return after_spaces(without_line_feed(line), 0).empty() || is_directive_line(line);
}

}  // namespace

std::string_view q16_rounding_text() { return kQ16RoundingText; }

bool is_f16_word_at(std::string_view text, std::size_t pos) {
    if (text.substr(pos, kWord.size()) != kWord) return false;
    if (pos > 0 && is_word_byte(text[pos - 1])) return false;
    const std::size_t after = pos + kWord.size();
    return after >= text.size() || !is_word_byte(text[after]);
}

std::string rewrite_population_text_for_f32(std::string_view source) {
    std::string text(source);
    remove_all(text, "enable f16;");
    replace_f16_words(text, [](std::string_view t, std::size_t pos) -> std::optional<std::string_view> {
        if (is_call_at(t, pos)) return "q16";
        if (is_type_position(t, pos)) return "f32";
        return std::nullopt;
    });
    std::size_t block_end = 0;
    for (std::string_view line : lines_of(text)) {
        if (!starts_directive_block_line(line)) break;
        block_end += line.size();
    }
    std::string out;
    out.reserve(text.size() + q16_rounding_text().size());
    out.append(text, 0, block_end);
    out.append(q16_rounding_text());
    out.append(text, block_end);
    return out;
}

std::optional<std::string> rewrite_population_text_for_f16(std::string_view source, PopulationCodec codec) {
    if (source.find(kWord) == std::string_view::npos) return std::nullopt;
    std::string text(source);
    const std::size_t calls = replace_f16_words(
        text, [](std::string_view t, std::size_t pos) -> std::optional<std::string_view> {
            if (is_call_at(t, pos)) return "h16";
            return std::nullopt;
        });
    if (calls == 0) return std::nullopt;
    std::string directives, others;
    for (std::string_view line : lines_of(text)) {
        if (is_directive_line(line)) {
            directives.append(line);
            if (!line.ends_with('\n')) directives.push_back('\n');
        } else {
            others.append(line);
        }
    }
    const bool device_rounding = codec == PopulationCodec::F16DeviceRounding;
    std::string out = directives;
    if (device_rounding) out.append(fmt::format("enable {};\n", wgsl::kF16RoundToNearestEvenExtension));
    // q16 stays for kernels that call it by name.
    out.append(q16_rounding_text());
    out.append(device_rounding ? kH16DeviceRoundingLine : kH16Line);
    out.append(others);
    return out;
}

PopulationCodec population_codec(const gpu::Device& device) {
    const gpu::Features features = device.features();
    if (!features.contains(gpu::Feature::ShaderF16)) return PopulationCodec::F32;
    if (features.contains(gpu::Feature::ShaderF16RoundToNearestEven)) return PopulationCodec::F16DeviceRounding;
    return PopulationCodec::F16;
}

std::string population_shader_text(std::string_view text, PopulationCodec codec) {
    if (codec == PopulationCodec::F32) {
        // A text that never names f16 is plain f32 storage and compiles as it stands.
        if (text.find(kWord) == std::string_view::npos) return std::string(text);
        return rewrite_population_text_for_f32(text);
    }
    if (auto rewritten = rewrite_population_text_for_f16(text, codec)) return *std::move(rewritten);
    return std::string(text);
}

gpu::ShaderModule create_population_shader_module(const gpu::Device& device,
                                                  const gpu::ShaderModuleDescriptor& descriptor) {
    return device.create_shader_module({descriptor.label, population_shader_text(descriptor.wgsl, population_codec(device))});
}

std::uint32_t population_bytes_for_device(const gpu::Device& device) {
    return device.features().contains(gpu::Feature::ShaderF16) ? 2 : 4;
}

}  // namespace kestrum
