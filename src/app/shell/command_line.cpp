/*
 * Turns a list of command-line words into changes on the application state. The parse loop takes
 * one option at a time from a cursor, and the handler chosen for it takes its value from the same
 * cursor, so the two cannot drift apart. Changes are made as the words are read: the first error
 * ends the walk, and what came before it stays applied. A --set name is tried as the section
 * switch, then as a solver tuning value, which lives outside the state, then as a settings field.
 * --queue re-enters the same parser for the first job of its file before the outer words continue.
 */
#include "app/shell/command_line.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "app/project/json.hpp"
#include "app/shell/batch_jobs.hpp"
#include "core/precise_tuning.hpp"
#include "core/refinement_factors.hpp"

namespace kestrum {

namespace {

using Result = std::expected<void, std::string>;

// Gives back the bare unexpected, which converts to whichever expected with a string error the
// caller returns.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The arguments, taken one at a time. A value is the next argument whatever it holds.
class ArgumentCursor {
public:
    // Holds only a view of the arguments: the strings must outlive the cursor and the views it
    // hands out.
    explicit ArgumentCursor(std::span<const std::string> args) : args_(args) {}
    std::optional<std::string_view> next() {
        if (at_ == args_.size()) return std::nullopt;
        return std::string_view(args_[at_++]);
    }
    // Looks without consuming, so the parse loop can inspect the value of a --set that
    // apply_option will take afterwards.
    std::optional<std::string_view> peek() const {
        if (at_ == args_.size()) return std::nullopt;
        return std::string_view(args_[at_]);
    }

private:
    std::span<const std::string> args_;
    std::size_t at_ = 0;
};


// Splits at the first '=' only, so "200=a=b" gives "200" and "a=b", and a file name may hold '='.
// Either half may be empty. A missing argument and one without '=' both give none, which lets a
// caller answer both with one message.
std::optional<std::pair<std::string_view, std::string_view>> split_pair(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::size_t eq = text->find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{text->substr(0, eq), text->substr(eq + 1)};
}

// Makes an owned copy, because the state outlives the arguments: for a queue job they are a local
// vector of run_queue_job.
std::optional<std::string> optional_text(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// ---- --set: solver tuning ---------------------------------------------------------

enum class TuningRule { Number, KnikGroup, TwoGroup, AttachGroup, AppGroup, CoarseCs, Collision,
                        // The rules on this line up to SharpRamp take a number. NotZero,
                        // SharpLeadOff and ExactlyOne compare the text itself, so their values are
                        // not parsed as numbers.
                        LeadDeg, SharpMix, SharpRamp, NotZero, SharpLeadOff, ExactlyOne };

// One accepted tuning name. The rule decides which other member counts: Number needs a non-null
// number pointer, NotZero and ExactlyOne need a non-null flag pointer, and the group rules use
// index. The pointers are followed without a null check, so build entries with the helpers below.
struct TuningName {
    std::string_view name;
    TuningRule rule;
    std::size_t index = 0;
    std::atomic<double> PreciseTuning::*number = nullptr;
    std::atomic<std::uint8_t> PreciseTuning::*flag = nullptr;
};

using T = PreciseTuning;
constexpr TuningName number_name(std::string_view n, std::atomic<double> T::*m) {
    return {n, TuningRule::Number, 0, m, nullptr};
}
constexpr TuningName flag_name(std::string_view n, TuningRule r, std::atomic<std::uint8_t> T::*m) {
    return {n, r, 0, nullptr, m};
}
// Leaves both pointers null; the value reaches its place through the setter that apply_tuning
// calls for the rule.
constexpr TuningName group_name(std::string_view n, TuningRule r, std::size_t index) { return {n, r, index}; }

// The index is passed unchanged to the setter of its group, so it must follow that setter's
// numbering and not the order of the rows. apply_set searches this table before the settings
// fields, so a name added here hides a settings field of the same name.
constexpr TuningName kTuningNames[] = {
    group_name("sharpKA", TuningRule::KnikGroup, 0),    group_name("sharpKB", TuningRule::KnikGroup, 1),
    group_name("knikA", TuningRule::KnikGroup, 2),      group_name("knikB", TuningRule::KnikGroup, 3),
    group_name("sharpTwo", TuningRule::TwoGroup, 0),    group_name("sharpDir", TuningRule::TwoGroup, 1),
    group_name("dirLo", TuningRule::TwoGroup, 2),       group_name("dirHi", TuningRule::TwoGroup, 3),
    group_name("sharpTurb", TuningRule::TwoGroup, 4),   group_name("turbLo", TuningRule::TwoGroup, 5),
    group_name("turbHi", TuningRule::TwoGroup, 6),      group_name("sharpAttach", TuningRule::AttachGroup, 0),
    group_name("attLo", TuningRule::AttachGroup, 1),    group_name("attHi", TuningRule::AttachGroup, 2),
    group_name("sharpApp", TuningRule::AppGroup, 0),    group_name("appLo", TuningRule::AppGroup, 1),
    group_name("appHi", TuningRule::AppGroup, 2),       group_name("appJ0", TuningRule::AppGroup, 3),
    group_name("appJ1", TuningRule::AppGroup, 4),       group_name("coarseCs", TuningRule::CoarseCs, 0),
    group_name("preciseCollision", TuningRule::Collision, 0),
    number_name("smagCs", &T::smag_cs),                  number_name("massF", &T::mass_f),
    number_name("hrrBulk", &T::hrr_bulk),                number_name("hrrSigma", &T::hrr_sigma),
    number_name("hrrSigmaWall", &T::hrr_sigma_wall),      number_name("sharpDeg", &T::sharp_deg),
    number_name("cDes", &T::c_des),                      number_name("sharpLead", &T::sharp_lead),
    number_name("probeMm", &T::probe_mm),                number_name("sharpK", &T::sharp_k),
    number_name("capU", &T::cap_u),                      number_name("ransLayer", &T::rans_layer),
    group_name("leadDeg", TuningRule::LeadDeg, 0),      group_name("sharpMix", TuningRule::SharpMix, 0),
    group_name("sharpRamp", TuningRule::SharpRamp, 0),
    flag_name("preciseSa", TuningRule::NotZero, &T::precise_sa),
    flag_name("hrrReuse", TuningRule::NotZero, &T::hrr_reuse),
    flag_name("hrrCoarse", TuningRule::NotZero, &T::hrr_coarse),
    flag_name("hrrShared", TuningRule::NotZero, &T::hrr_shared),
    flag_name("coarseAll", TuningRule::NotZero, &T::coarse_all),
    flag_name("sharpFlow", TuningRule::NotZero, &T::sharp_flow),
    flag_name("sharpShadow", TuningRule::NotZero, &T::sharp_shadow),
    flag_name("sharpLeadOff", TuningRule::SharpLeadOff, &T::sharp_lead_off),
    flag_name("noKuil", TuningRule::ExactlyOne, &T::no_kuil),
    flag_name("plainCumulant", TuningRule::ExactlyOne, &T::plain_cumulant),
    flag_name("logYc", TuningRule::ExactlyOne, &T::log_yc),
    flag_name("spalding", TuningRule::ExactlyOne, &T::spalding),
    flag_name("wallP6", TuningRule::ExactlyOne, &T::wall_p6),
    flag_name("noCap", TuningRule::ExactlyOne, &T::no_cap),
};

// Exact, case-sensitive match. The pointer refers to the constant table and stays valid; null
// tells apply_set to go on to the settings fields.
const TuningName* find_tuning_name(std::string_view name) {
    for (const TuningName& t : kTuningNames) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

// The two plain rules differ on unexpected text: NotZero turns on for everything but "0", even an
// empty value, while ExactlyOne turns on for "1" alone, so "true" switches it off. No text is
// refused here.
Result apply_tuning_flag(const TuningName& t, std::string_view value) {
    PreciseTuning& tuning = precise_tuning();
    switch (t.rule) {
        case TuningRule::NotZero: (tuning.*t.flag).store(value != "0"); break;
        case TuningRule::ExactlyOne: (tuning.*t.flag).store(value == "1"); break;
        // Three states in two flags: "0" clears both, "1" sets only the first, and "2" sets the
        // strict one as well.
        case TuningRule::SharpLeadOff:
            tuning.sharp_lead_off.store(value != "0");
            tuning.sharp_lead_off_strict.store(value == "2");
            break;
        default: break;
    }
    return {};
}

// Tuning values keep NaN and infinities: NaN means "unset" there.
Result apply_tuning(const TuningName& t, std::string_view value) {
    // Collision and the flag rules must leave before the number parse below, which would judge
    // their text as a number.
    if (t.rule == TuningRule::Collision) return parse_precise_collision(value);
    if (t.rule == TuningRule::NotZero || t.rule == TuningRule::ExactlyOne || t.rule == TuningRule::SharpLeadOff)
        return apply_tuning_flag(t, value);
    auto number = parse_float_text(value);
    if (!number) return fail(number.error());
    switch (t.rule) {
        case TuningRule::Number: (precise_tuning().*t.number).store(*number); break;
        case TuningRule::KnikGroup: set_sharp_k(t.index, *number); break;
        case TuningRule::TwoGroup: set_sharp_two(t.index, *number); break;
        case TuningRule::AttachGroup: set_sharp_attach(t.index, *number); break;
        case TuningRule::AppGroup: set_sharp_app(t.index, *number); break;
        case TuningRule::CoarseCs: set_coarse_cs(*number); break;
        case TuningRule::LeadDeg: set_lead_deg(*number); break;
        case TuningRule::SharpMix: set_sharp_mix(*number); break;
        case TuningRule::SharpRamp: set_sharp_ramp(*number); break;
        // Collision and the flag rules have already returned above, so a new numeric rule needs
        // its own case here or its value is dropped silently.
        default: break;
    }
    return {};
}

// ---- --set: settings --------------------------------------------------------------

Result apply_setting_number(AppState& state, const SettingField& field, std::string_view value) {
    Settings& s = state.settings;
    auto number = parse_float_text(value);
    // Only text that fails to parse is ignored. A value that parses to NaN or infinity still ends
    // in the error below.
    if (field.set_name == "recDuPerS" && !number) return {};  // ignored, as the panels' own field
    if (!number) return fail(number.error());
    // Settings promise finite fields; pacing and the planner would take NaN as a value.
    if (!std::isfinite(*number)) return fail(fmt::format("--set {} needs a finite number", field.set_name));
    // Stored before the special cases, which then adjust the value or update what depends on it.
    s.*field.number = *number;
    const std::string_view name = field.set_name;
    if (name == "recDuPerS") {
        // Replaces the raw number with one in range: 500 becomes 100, and 0 or a negative number
        // becomes 0.01.
        s.rec_du_per_s = std::clamp(*number, 0.01, 100.0);
    } else if (name == "refMargin") {
        // The refinement code is given the factor by its own setter, so storing the field alone
        // would not tell it; refLen below works the same way.
        set_refinement_margin_factor(*number);
    } else if (name == "refLen") {
        set_refinement_downstream_factor(*number);
    } else if (name == "domFront" || name == "domBack" || name == "domSide" || name == "domTop") {
        // One extent set by hand no longer matches a named preset, so the preset has to say
        // custom.
        s.domain_preset.set("custom");
    } else if (name == "cellMin") {
        s.cell_preset.set("custom");
        // Belongs to this job alone: reset_for_next_job clears it again.
        state.cell_override = true;
    }
    return {};
}

Result apply_setting_option(AppState& state, const SettingField& field, std::string_view value) {
    Settings& s = state.settings;
    // Handled like cellMin: a value picked by hand takes the cell preset to custom and raises the
    // override.
    if (field.set_name == "levels") {
        s.cell_preset.set("custom");
        state.cell_override = true;
    }
    // The speed unit goes through a function that gets the whole settings, not just the one
    // option. Both ways answer false for a value they do not take.
    const bool taken =
        field.set_name == "speedUnit" ? change_speed_unit(s, value) : (s.*field.option).set(value);
    if (!taken) return fail("unknown --set value");
    return {};
}

Result apply_setting_flag(AppState& state, const SettingField& field, std::string_view value) {
    Settings& s = state.settings;
    const std::string_view name = field.set_name;
    // These three accept only "0" or "1" and report anything else; for the other flags, whatever
    // is not "1" simply means off.
    if (name == "showDomain" || name == "showRefinement" || name == "fitDomain") {
        if (value != "0" && value != "1") return fail("Bounds setting requires 0 or 1");
        s.*field.flag = value == "1";
    } else if (name == "proj") {
        // The sense is inverted: proj=1 clears orthographic, and any other value sets it.
        s.orthographic = value != "1";
    } else {
        s.*field.flag = value == "1";
    }
    return {};
}

// Finds the owner of the name in a fixed order and leaves the reading of the value to that owner,
// since each kind has its own rules for bad text.
Result apply_set(AppState& state, std::optional<std::string_view> argument) {
    const auto pair = split_pair(argument);
    if (!pair) return fail("--set needs name=value");
    const auto [name, value] = *pair;
    // Kept directly in the state and not in the settings, so it has no field to find and must be
    // caught before the lookups.
    if (name == "section") {
        state.section = value == "1";
        return {};
    }
    if (const TuningName* tuning = find_tuning_name(name)) return apply_tuning(*tuning, value);
    const SettingField* field = find_setting_field(SettingForm::SetOption, name);
    if (!field) return fail(fmt::format("unknown --set name {}", name));
    switch (field->kind) {
        case SettingKind::Number: return apply_setting_number(state, *field, value);
        case SettingKind::Option: return apply_setting_option(state, *field, value);
        case SettingKind::Flag: return apply_setting_flag(state, *field, value);
        // A field whose kind has no text form here is reported just like a name that does not
        // exist.
        default: return fail(fmt::format("unknown --set name {}", name));
    }
}

// ---- options with a value ---------------------------------------------------------

std::expected<std::uint64_t, std::string> required_count(std::optional<std::string_view> value,
                                                         const char* missing) {
    // Keeps an absent value apart from a malformed one: the first gets the option's own message,
    // the second the parser's.
    if (!value) return std::unexpected(missing);
    return parse_batch_count(*value);
}

Result apply_open(AppState& state, std::optional<std::string_view> target) {
    if (!target) return fail("--open needs file|help|settings|about|project");
    state.open_target_given = true;
    // Pairs each word with the member it raises. Members are only ever set to true here, so
    // "--open file --open help" opens both.
    const std::pair<std::string_view, bool AppState::*> targets[] = {
        {"file", &AppState::file_menu_open},         {"help", &AppState::help_menu_open},
        {"settings", &AppState::settings_window_open}, {"about", &AppState::about_open},
        {"project", &AppState::open_project_window}};
    for (const auto& [name, member] : targets) {
        if (*target == name) {
            state.*member = true;
            return {};
        }
    }
    return fail("unknown --open target");
}

// Reads a comma-separated list in which every piece must be a solver name. "fast,mid" gives two
// modes, while "fast," fails because the piece after the comma is empty.
Result apply_switch(AppState& state, std::optional<std::string_view> list) {
    if (!list) return fail("--switch needs solver[,solver..]");
    // Collected apart from the state, so a bad name late in the list adds none of the earlier
    // ones.
    std::vector<std::string> modes;
    std::string_view rest = *list;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view part = rest.substr(0, comma);
        if (part != "fast" && part != "mid" && part != "precise") return fail("unknown --switch solver");
        modes.emplace_back(part);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // Appends, so a repeated --switch extends the sequence instead of replacing it.
    state.switch_modes.insert(state.switch_modes.end(), modes.begin(), modes.end());
    state.switch_given = true;
    return {};
}

// Shared by three options whose left half is a batch count. The else branches stand for --save-at,
// so apply_option must send only these three names here.
Result apply_batch_pair(AppState& state, std::string_view option, std::optional<std::string_view> argument) {
    const auto pair = split_pair(argument);
    const char* missing = option == "--wind-at" ? "--wind-at needs batches=kmh"
                          : option == "--rec"   ? "--rec needs batches=folder"
                                                : "--save-at needs batches=folder";
    if (!pair) return fail(missing);
    auto batches = parse_batch_count(pair->first);
    if (!batches) return fail(batches.error());
    const std::string right(pair->second);
    if (option == "--wind-at") {
        auto kmh = parse_float_text(right);
        if (!kmh) return fail(kmh.error());
        // The wind line of the CSV and its time column would carry NaN on.
        if (!std::isfinite(*kmh)) return fail("--wind-at needs a finite number");
        state.wind_at = std::pair{*batches, *kmh};
    } else if (option == "--rec") {
        // The pair is stored folder first, unlike the other two: "--rec 200=out" becomes {"out",
        // 200}, but "--save-at 200=out" becomes {200, "out"}.
        state.rec_at = std::pair{right, *batches};
        state.rec_phase = 0;
    } else {
        state.save_at = std::pair{*batches, right};
    }
    return {};
}

// The left half is a time and may have a fraction, unlike the whole batch counts of the options
// above.
Result apply_anim(AppState& state, std::optional<std::string_view> argument) {
    const auto pair = split_pair(argument);
    if (!pair) return fail("--anim needs seconds=file");
    auto seconds = parse_float_text(pair->first);
    if (!seconds) return fail(seconds.error());
    state.anim_at = std::pair{*seconds, std::string(pair->second)};
    return {};
}

Result apply_counts_and_seconds(AppState& state, std::string_view option, std::optional<std::string_view> value) {
    if (option == "--start") {
        auto n = required_count(value, "--start needs a batch count");
        if (!n) return fail(n.error());
        // Read again once a job's model is imported: import_job_model asks for the run only when
        // this count is present.
        state.start_batches = *n;
    } else if (option == "--freeze") {
        auto n = required_count(value, "--freeze needs a batch count");
        if (!n) return fail(n.error());
        state.freeze_at = *n;
        state.freeze_phase = 0;
    } else {
        // Reached for --frame-stats alone, as apply_option passes just three names. The statistics
        // are switched on only after the seconds have parsed.
        if (!value) return fail("--frame-stats needs seconds");
        auto seconds = parse_float_text(*value);
        if (!seconds) return fail(seconds.error());
        state.frame_stats_enabled = true;
        state.frame_stats_seconds = *seconds;
    }
    return {};
}

Result apply_view(AppState& state, std::optional<std::string_view> mode) {
    if (!mode) return fail("--view needs a display mode");
    if (!state.settings.view_mode.set(*mode)) return fail("unknown --view mode");
    return {};
}

// The job file's first job runs inside this parse.
Result apply_queue(AppState& state, std::optional<std::string_view> file) {
    if (!file) return fail("--queue needs a file");
    // Words after the file name are applied once the first job's words have been, on the same
    // state, so they can override that job. An error of that job comes back as the error of this
    // option.
    return run_queue_file(state, *file);
}

// Options with an optional path: as the last argument the member becomes absent.
std::optional<std::string> AppState::* path_member(std::string_view option) {
    // Gives a pointer to the member, so one line in apply_option serves all the path options; null
    // means the option is not one of them.
    if (option == "--stl") return &AppState::stl_path;
    if (option == "--project") return &AppState::project_path;
    if (option == "--open-recording") return &AppState::recording_path;
    if (option == "--screenshot") return &AppState::screenshot_path;
    if (option == "--csv") return &AppState::csv_path;
    return nullptr;
}

// Handles the options that take no value. False means the word is not a flag and nothing was
// changed, so apply_option goes on to the next group.
bool apply_flag(AppState& state, std::string_view option) {
    if (option == "--hidden") {
        state.hidden = true;
    } else if (option == "--fullscreen") {
        state.fullscreen = true;
    } else if (option == "--check-report") {
        state.check_report = true;
    } else if (option == "--check-exit") {
        // Zero marks the check as asked for, since the member is optional and absent means not
        // asked; the same holds for the other members set to 0 here.
        state.check_exit = 0;
    } else if (option == "--check-new") {
        state.check_new = 0;
    } else if (option == "--check-new-save") {
        // Implies --check-new, so the two need not be given together.
        state.check_new = 0;
        state.check_new_save = true;
    } else if (option == "--ask-close") {
        state.ask_close = 0;
    } else {
        return false;
    }
    return true;
}

// Each branch calls next() at most once and only after the name has matched, so a flag or an
// unknown word never swallows the word behind it. A bare file name is refused as an unknown
// argument.
Result apply_option(AppState& state, std::string_view option, ArgumentCursor& args) {
    if (apply_flag(state, option)) return {};
    if (auto member = path_member(option)) {
        // Whatever follows is the path: "--csv --hidden" stores "--hidden" and hides nothing. With
        // nothing behind it, the option also clears a path given earlier.
        state.*member = optional_text(args.next());
        return {};
    }
    if (option == "--start" || option == "--freeze" || option == "--frame-stats")
        return apply_counts_and_seconds(state, option, args.next());
    if (option == "--wind-at" || option == "--rec" || option == "--save-at")
        return apply_batch_pair(state, option, args.next());
    if (option == "--anim") return apply_anim(state, args.next());
    if (option == "--view") return apply_view(state, args.next());
    if (option == "--open") return apply_open(state, args.next());
    if (option == "--switch") return apply_switch(state, args.next());
    if (option == "--set") return apply_set(state, args.next());
    if (option == "--queue") return apply_queue(state, args.next());
    return fail(fmt::format("unknown argument {}", option));
}

}  // namespace

// Accepts decimal digits with one optional leading '+'. Signs such as "-1", spaces and a lone "+"
// are errors, while leading zeros are fine.
std::expected<std::uint64_t, std::string> parse_batch_count(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap around. With 1844674407370955161 read
        // so far, a next digit of 5 gives exactly the maximum and passes; for 6 the limit drops to
        // 1844674407370955160 and the number is refused.
        if (value > (max - digit) / 10) return std::unexpected("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}


namespace {

// A `--set` of a field the settings hold, which opening a project replaces with its own.
bool sets_a_setting(std::string_view option, std::optional<std::string_view> argument) {
    if (option != "--set") return false;
    const auto pair = split_pair(argument);
    // The section switch is left out because it is not a settings field. A malformed pair counts
    // as no setting here and gets its error from apply_set.
    return pair && pair->first != "section" && find_setting_field(SettingForm::SetOption, pair->first) != nullptr;
}

}  // namespace

// The first word is already read as an option, so the program's own name must not be in the list.
std::expected<void, std::string> parse_command_line(AppState& state, std::span<const std::string> args) {
    ArgumentCursor cursor(args);
    bool settings_set = false;
    while (const auto option = cursor.next()) {
        // Must run before apply_option, which consumes the value that peek shows. Once true, the
        // flag stays true for the rest of the line.
        settings_set = settings_set || sets_a_setting(*option, cursor.peek());
        if (auto applied = apply_option(state, *option, cursor); !applied) return applied;
    }
    // The project opens after the command line is read and brings its own settings: a --set
    // would be dropped without a word, and a recording it asked for would then refuse to start.
    if (settings_set && state.project_path) {
        // Tested after the loop, so the order of the two options does not matter. The path is read
        // from the shared state, so a --set on the outer line also clashes with a --project in the
        // first job of a --queue file. For later jobs, reset_for_next_job clears the old path
        // first, so it cannot trip this test.
        return std::unexpected(std::string("--set cannot be combined with --project: the project brings its own settings"));
    }
    return {};
}

// Drops every "--speed-kmh=" word, which apply_option would refuse as unknown. Only the form with
// '=' attached matches; a separate "--speed-kmh" is kept.
std::vector<std::string> without_speed_argument(std::span<const std::string> args) {
    std::vector<std::string> kept;
    for (const std::string& arg : args) {
        // The kept words are the converted text, not the original bytes, so the parser works on
        // the same form that was compared here.
        std::string text = utf8_lossy(arg);
        if (!text.starts_with("--speed-kmh=")) kept.push_back(std::move(text));
    }
    return kept;
}

}  // namespace kestrum
