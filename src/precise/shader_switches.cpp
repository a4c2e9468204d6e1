/*
 * Edits shader source as plain text before it is used: sets constants, checks for anchors, and
 * cuts out or copies function bodies. The helpers match exact spelling, so a change of spacing in
 * the shader makes them miss. Functions that return std::expected report a missing piece as an
 * error, while replace_anchor and turn_on return false and without_entry_point hands the text back
 * unchanged.
 */
#include "precise/shader_switches.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/console_output.hpp"
#include "core/text_edit.hpp"
#include "core/utf8.hpp"
#include "precise/precise_env.hpp"

namespace kestrum {
namespace {

// The band kernel runs the bulk and the wall step from one schedule: each workgroup takes one
// word of the band schedule, bit 31 choosing the wall step, the rest the first work item / WGB.
constexpr std::string_view kBandStep = R"(var<workgroup> fsch:u32;
@compute @workgroup_size(WGB)
fn bandStep(@builtin(workgroup_id) wid:vec3u,@builtin(local_invocation_index) li:u32,@builtin(num_workgroups) nw:vec3u){
  let w=wid.x+wid.y*nw.x;
  if(li==0u){
    let so=mu(mu(lrHC()+15u)+11u);
    var s=0xFFFFFFFFu;
    if(so!=0u&&w<mu(so)){s=mu(so+1u+w);}
    fsch=s;
  }
  let s=workgroupUniformLoad(&fsch);
  if(s==0xFFFFFFFFu){return;}
  let k=(s&0x7FFFFFFFu)*WGB+li;
  if((s>>31u)==0u){bulkCore(vec3u(k,0u,0u),vec3u(1u,1u,1u));}else{stepCore(vec3u(k,0u,0u),vec3u(1u,1u,1u));}
}
)";

// Replaces the value of the first match up to its semicolon, which stays: item "A = 3" turns
// "const A=0.5;" into "const A=3;". Spaces are trimmed from the item only, so the shader must have
// none around the name's equals sign. The value is inserted without a check.
std::expected<std::string, std::string> apply_const_setting(std::string text, std::string_view item,
                                                            std::string_view variable,
                                                            std::string_view note_prefix) {
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) return std::unexpected(fmt::format("{}: NAAM=waarde", variable));
    const std::string_view name_as_written = item.substr(0, equals);
    const std::string_view name = trim_unicode_space(name_as_written);
    const std::string_view value = trim_unicode_space(item.substr(equals + 1));
    const std::string pattern = fmt::format("const {}=", name);
    const std::size_t start = text.find(pattern);
    // A missing constant passes npos on to end, so the one test below covers both a missing name
    // and a missing semicolon.
    const std::size_t end = start == std::string::npos ? start : text.find(';', start);
    if (end == std::string::npos) {
        return std::unexpected(fmt::format("{}: {} niet gevonden", variable, name_as_written));
    }
    text.replace(start, end - start, pattern + std::string(value));
    switch_note(fmt::format("{}const {}={}", note_prefix, name, value));
    return text;
}

}  // namespace

void switch_note(std::string_view line) { print_line(line); }

bool replace_anchor(std::string& text, std::string_view anchor, std::string_view replacement) {
    if (text.find(anchor) == std::string::npos) return false;
    text = replace_all(std::move(text), anchor, replacement);
    return true;
}

bool turn_on(std::string& text, std::string_view constant) {
    return replace_anchor(text, fmt::format("const {}=false;", constant), fmt::format("const {}=true;", constant));
}

std::expected<void, std::string> require_anchor(std::string_view text, std::string_view anchor,
                                                std::string_view message) {
    if (text.find(anchor) == std::string_view::npos) return std::unexpected(std::string(message));
    return {};
}

// A variable that is not set leaves its constant as the text has it, and a flag with an empty note
// is switched without a message.
void apply_flag_switches(std::string& text, std::span<const FlagSwitch> switches) {
    for (const FlagSwitch& flag : switches) {
        if (!switch_one(flag.variable)) continue;
        turn_on(text, flag.constant);
        if (!flag.note.empty()) switch_note(flag.note);
    }
}

// Applies the settings from left to right, each on the result of the one before. The first bad
// item ends the run with its error, after the notes of earlier items have been printed. Empty
// items are skipped, so "A=1;;B=2;" holds two settings and an empty string changes nothing.
std::expected<std::string, std::string> apply_const_settings(std::string text, std::string_view settings,
                                                             std::string_view variable,
                                                             std::string_view note_prefix) {
    std::size_t from = 0;
    while (from <= settings.size()) {
        // Taking the size for npos lets the last item go without a semicolon; from then becomes
        // size + 1, which ends the loop.
        const std::size_t semicolon = std::min(settings.find(';', from), settings.size());
        const std::string_view item = trim_unicode_space(settings.substr(from, semicolon - from));
        from = semicolon + 1;
        if (item.empty()) continue;
        auto next = apply_const_setting(std::move(text), item, variable, note_prefix);
        if (!next) return next;
        text = std::move(*next);
    }
    return text;
}

// Returns the text between the braces of the function that starts with head, without the braces:
// "fn f(){a{b}c}" gives "a{b}c". The first brace after head must open the body. Braces are counted
// as characters, so an unpaired one in a shader comment would shift the end.
std::expected<std::string, std::string> lr_fuse_patch(std::string_view text, std::string_view head) {
    const std::size_t start = text.find(head);
    if (start == std::string_view::npos) return std::unexpected(fmt::format("LR_FUSE: {} niet gevonden", head));
    const std::size_t open = text.find('{', start);
    if (open == std::string_view::npos) return std::unexpected(std::string("LR_FUSE: geen {"));
    int depth = 0;
    for (std::size_t k = open; k < text.size(); ++k) {
        if (text[k] == '{') {
            ++depth;
        } else if (text[k] == '}') {
            if (depth == 1) return std::string(text.substr(open + 1, k - open - 1));
            --depth;
        }
    }
    return std::unexpected(fmt::format("LR_FUSE: einde van {} niet gevonden", head));
}

// Removes the function together with its attributes, from the nearest "@compute" before head to
// the closing brace. The 2 counts both braces: with the opening one at 50 and a body of 10
// characters, the closing one is at 61 and the erased range ends before 62.
std::string without_entry_point(std::string text, std::string_view head) {
    const std::size_t at = text.find(head);
    if (at == std::string::npos) return text;
    const std::size_t start = text.rfind("@compute", at);
    const auto body = lr_fuse_patch(text, head);
    if (start == std::string::npos || !body) return text;
    const std::size_t open = text.find('{', at);
    return text.erase(start, open + body->size() + 2 - start);
}

// Copies the bodies of both entry points into plain functions that bandStep can call; the
// originals stay in the text. The bodies must use the names gid and nwg, since these are the
// parameters they get. For a workgroup size of 64, schedule word 0x80000002 and local index 3 give
// stepCore the item 2 * 64 + 3 = 131.
std::expected<std::string, std::string> append_band_step(std::string text) {
    const auto bulk = lr_fuse_patch(text, "fn bulk(@builtin(global_invocation_id)");
    if (!bulk) return bulk;
    const auto step = lr_fuse_patch(text, "fn step(@builtin(global_invocation_id)");
    if (!step) return step;
    return fmt::format("{}\nfn bulkCore(gid:vec3u,nwg:vec3u){{{}}}\nfn stepCore(gid:vec3u,nwg:vec3u){{{}}}\n{}", text,
                       *bulk, *step, kBandStep);
}

}  // namespace kestrum
