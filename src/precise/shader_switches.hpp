#pragma once
// The building blocks of the Precise text switches: exact anchors in the shader text replaced by
// new declarations, console notes, anchor checks, the general constant setter and the body of a
// function found by its head.
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrum {

// A switch that turns one boolean constant on and prints a note when its variable is "1".
struct FlagSwitch {
    std::string_view variable;
    std::string_view constant;
    std::string_view note;  // empty: none
};

// Prints one developer note as a line of its own.
void switch_note(std::string_view line);

// Replaces every occurrence of the anchor; false when the text holds none.
bool replace_anchor(std::string& text, std::string_view anchor, std::string_view replacement);

// "const NAME=false;" becomes "const NAME=true;"; false when the declaration is missing.
bool turn_on(std::string& text, std::string_view constant);

// The stop message when the text lacks the anchor.
std::expected<void, std::string> require_anchor(std::string_view text, std::string_view anchor,
                                                std::string_view message);

// Each switch of the list that is *one* turns its constant on (a missing one changes nothing)
// and prints its note, in list order.
void apply_flag_switches(std::string& text, std::span<const FlagSwitch> switches);

// The general constant setter over `settings` ("NAME=value;NAME=value"): each item sets the
// first declaration "const NAME=" up to its ";" to the value as written, and prints
// "{note_prefix}const NAME=value". `variable` names the switch in its stop messages.
std::expected<std::string, std::string> apply_const_settings(std::string text, std::string_view settings,
                                                             std::string_view variable,
                                                             std::string_view note_prefix);

// The text strictly inside the braces of the function that begins with `head`, its braces
// counted wherever they stand, comments included.
std::expected<std::string, std::string> lr_fuse_patch(std::string_view text, std::string_view head);

// The text without the compute entry point that begins with `head` (from its "@compute" attribute
// to its closing brace); the text unchanged when it has no such entry point or its braces do not
// close.
std::string without_entry_point(std::string text, std::string_view head);

// The text, a line break, and the band kernel `bandStep` with the bodies of the kernels `bulk`
// and `step` as the plain functions `bulkCore` and `stepCore` of one work item.
std::expected<std::string, std::string> append_band_step(std::string text);

}  // namespace kestrum
