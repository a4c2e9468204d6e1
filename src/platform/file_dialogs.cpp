/*
 * Puts each path question in two forms, as zenity arguments and as a PathQuestion, and hands both
 * to an asker that picks one. The zenity way blocks: it starts a child process, reads its output
 * to the end and turns the text into a path. The in-program way spans several calls: the first
 * opens the question in a shared PathDialog, answer_path_dialog records the user's choice, and a
 * repeat of the same question collects it and resets the dialog. Open and cancelled questions both
 * come back as nothing; the `waiting` callback tells them apart.
 */
#include "platform/file_dialogs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <functional>

extern char** environ;

namespace kestrum::platform {
namespace {

struct ChildOutput {
    // Also the value for a child ended by a signal, so that it does not pass for a success.
    int exit_code = -1;
    std::string printed;
};

// Runs `program` (looked up on the search path) with `args`, waits for it and returns what
// it wrote on standard output; none when it could not be started.
std::optional<ChildOutput> run_for_output(const std::string& program, const std::vector<std::string>& args) {
    int pipe_ends[2];
    // Close-on-exec keeps the pipe out of other programs started meanwhile; a write end inherited
    // there would hold back the end of file that the read loop waits for.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> text = {program};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `text`, so `text` must be complete before this loop
    // and stay unchanged until the spawn.
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on standard output does not inherit the close-on-exec flag, so the child keeps it
    // when both original ends close.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        return std::nullopt;
    }
    ChildOutput output;
    char buffer[4096];
    // Reading comes before waitpid: a child with more output than the pipe holds would block in
    // its write while the parent waited for its exit. The parent's own write end is closed by now,
    // or the end of file would never come.
    for (;;) {
        const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (n > 0) {
            output.printed.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_ends[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// zenity's answer; none when zenity could not be started.
std::optional<std::optional<std::filesystem::path>> try_zenity(const std::vector<std::string>& args) {
    // The result has two layers: the outer one is empty when the pipe or the spawn failed, the
    // inner one when zenity ran but gave no path, be it by a nonzero exit or by printing nothing.
    const std::optional<ChildOutput> output = run_for_output("zenity", args);
    if (!output) return std::nullopt;
    // zenity ends with 1 when the dialog was cancelled or closed.
    if (output->exit_code != 0) return std::optional<std::filesystem::path>{};
    return dialog_answer(output->printed);
}

std::optional<std::filesystem::path> ask_zenity(const std::vector<std::string>& args) {
    if (auto answer = try_zenity(args)) return *answer;
    static std::atomic<bool> said{false};
    // exchange returns the old value, so the message appears once even when several threads get
    // here together.
    if (!said.exchange(true)) std::fputs("File dialogs need zenity, which could not be started.\n", stderr);
    return std::nullopt;
}

// zenity's answer while it can be started and nothing waits in the window, else the
// in-program dialog's.
std::optional<std::filesystem::path> ask_system(PathDialog& dialog, const std::vector<std::string>& args,
                                                const PathQuestion& question) {
    if (!dialog.question) {
        if (auto answer = try_zenity(args)) return *answer;
    }
    // "Still open" and "cancelled" both collapse to nothing here, so a caller has to ask
    // dialog_waiting before it takes nothing for a cancel.
    return ask_path_dialog(dialog, question).value_or(std::nullopt);
}

// "name (*.a *.b)" for the window, "name | *.a *.b" for zenity.
std::string extension_patterns(const std::vector<std::string>& extensions) {
    std::string patterns;
    // {"wtproj", "json"} becomes "*.wtproj *.json"; the first pattern goes without the leading
    // space.
    for (const std::string& e : extensions) patterns += (patterns.empty() ? "*." : " *.") + e;
    return patterns;
}

// "/tmp" becomes "/tmp/" and "/" stays as it is. An empty path would become "/", the root, so the
// callers test for empty first.
std::string with_final_slash(const std::filesystem::path& folder) {
    std::string text = folder.string();
    if (!text.ends_with('/')) text += '/';
    return text;
}

}  // namespace

std::vector<std::string> zenity_save_file_arguments(std::string_view title, std::string_view suggested_name,
                                                    std::string_view filter_name, std::string_view extension) {
    return {"--file-selection",
            "--save",
            "--confirm-overwrite",
            "--title=" + std::string(title),
            "--filename=" + std::string(suggested_name),
            "--file-filter=" + std::string(filter_name) + " | *." + std::string(extension)};
}

std::vector<std::string> zenity_pick_folder_arguments(std::string_view title, const std::filesystem::path& start) {
    std::vector<std::string> args = {"--file-selection", "--directory", "--title=" + std::string(title)};
    if (!start.empty()) args.push_back("--filename=" + with_final_slash(start));
    return args;
}

std::vector<std::string> zenity_pick_file_arguments(std::string_view title, std::string_view filter_name,
                                                    const std::vector<std::string>& extensions,
                                                    const std::filesystem::path& start) {
    std::vector<std::string> args = {"--file-selection", "--title=" + std::string(title)};
    if (!start.empty()) args.push_back("--filename=" + with_final_slash(start));
    args.push_back("--file-filter=" + std::string(filter_name) + " | " + extension_patterns(extensions));
    return args;
}

std::optional<std::filesystem::path> dialog_answer(std::string_view printed) {
    // Just one line end goes, because a file name may itself end in one: "a\n\n" gives "a\n".
    if (printed.ends_with('\n')) printed.remove_suffix(1);
    if (printed.empty()) return std::nullopt;
    return std::filesystem::path(std::string(printed));
}

// The first test is needed because calling an empty std::function throws.
bool dialog_waiting(const FileDialogs& dialogs) { return dialogs.waiting && dialogs.waiting(); }

// The dialog is idle without a question, open with a question alone, and answered with both.
// Questions are compared field by field, so the repeat must carry the same title, filter and start
// text; a different question gets nothing and leaves the dialog as it is.
std::optional<std::optional<std::filesystem::path>> ask_path_dialog(PathDialog& dialog, const PathQuestion& question) {
    if (!dialog.question) {
        dialog.question = question;
        dialog.typed = question.start_text;
        dialog.answer.reset();
        return std::nullopt;
    }
    if (*dialog.question != question || !dialog.answer) return std::nullopt;
    // Copied out first, since the reset destroys the answer inside the dialog.
    const std::optional<std::filesystem::path> answer = *dialog.answer;
    dialog = PathDialog{};
    return answer;
}

void answer_path_dialog(PathDialog& dialog, bool ok) {
    if (!dialog.question) return;
    // Text made up of spaces, tabs and line ends turns an OK into a Cancel. Other text becomes the
    // path exactly as typed, outer spaces included.
    const bool blank = dialog.typed.find_first_not_of(" \t\r\n") == std::string::npos;
    // Both arms have the type optional<path>, so a Cancel fills the outer optional with an empty
    // inner one. Assigning a bare nullopt would clear the outer one instead, and the question
    // would look unanswered.
    dialog.answer = ok && !blank ? std::optional<std::filesystem::path>(dialog.typed) : std::nullopt;
}

void drop_untaken_answer(PathDialog& dialog) {
    // A question without an answer stays open over any number of passes.
    if (dialog.answer) dialog = PathDialog{};
}

PathQuestion save_file_question(std::string_view title, std::string_view suggested_name, std::string_view filter_name,
                                std::string_view extension) {
    return {PathDialogKind::SaveFile, std::string(title),
            fmt::format("{} (*.{})", filter_name, extension), std::string(suggested_name)};
}

PathQuestion pick_folder_question(std::string_view title, const std::filesystem::path& start) {
    return {PathDialogKind::PickFolder, std::string(title), {}, start.empty() ? std::string() : with_final_slash(start)};
}

PathQuestion pick_file_question(std::string_view title, std::string_view filter_name,
                                const std::vector<std::string>& extensions, const std::filesystem::path& start) {
    return {PathDialogKind::PickFile, std::string(title),
            fmt::format("{} ({})", filter_name, extension_patterns(extensions)),
            start.empty() ? std::string() : with_final_slash(start)};
}

namespace {

// The answer to one question, put both as zenity's arguments and as the in-program dialog's.
using PathAsker = std::function<std::optional<std::filesystem::path>(const std::vector<std::string>& zenity_args,
                                                                     const PathQuestion& question)>;

// The three questions through one asker; `waiting` stays empty.
FileDialogs dialogs_asking(PathAsker ask) {
    FileDialogs dialogs;
    // Each function keeps its own copy of `ask`; a dialog captured in it by shared_ptr is still
    // one and the same for all three.
    dialogs.save_file = [ask](std::string_view title, std::string_view name, std::string_view filter,
                              std::string_view extension) {
        return ask(zenity_save_file_arguments(title, name, filter, extension),
                   save_file_question(title, name, filter, extension));
    };
    dialogs.pick_folder = [ask](std::string_view title, const std::filesystem::path& start) {
        return ask(zenity_pick_folder_arguments(title, start), pick_folder_question(title, start));
    };
    dialogs.pick_file = [ask](std::string_view title, std::string_view filter,
                              const std::vector<std::string>& extensions, const std::filesystem::path& start) {
        return ask(zenity_pick_file_arguments(title, filter, extensions, start),
                   pick_file_question(title, filter, extensions, start));
    };
    return dialogs;
}

}  // namespace

FileDialogs zenity_file_dialogs() {
    // zenity answers before the call returns, so `waiting` can stay empty and dialog_waiting
    // reports false.
    return dialogs_asking([](const std::vector<std::string>& args, const PathQuestion&) { return ask_zenity(args); });
}

FileDialogs in_program_file_dialogs(std::shared_ptr<PathDialog> dialog) {
    // `dialog` must not be null: each question and `waiting` dereference it.
    FileDialogs dialogs = dialogs_asking([dialog](const std::vector<std::string>&, const PathQuestion& question) {
        return ask_path_dialog(*dialog, question).value_or(std::nullopt);
    });
    // Stays true between the user's answer and its collection, so a caller that repeats its
    // question while this holds also fetches the answer.
    dialogs.waiting = [dialog] { return dialog->question.has_value(); };
    return dialogs;
}

FileDialogs system_file_dialogs(std::shared_ptr<PathDialog> dialog) {
    FileDialogs dialogs = dialogs_asking([dialog](const std::vector<std::string>& args, const PathQuestion& question) {
        return ask_system(*dialog, args, question);
    });
    // Remains false while zenity does the asking, since try_zenity does not touch the dialog.
    dialogs.waiting = [dialog] { return dialog->question.has_value(); };
    return dialogs;
}

}  // namespace kestrum::platform
