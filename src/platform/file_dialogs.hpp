#pragma once
// The system's file dialogs: save a file, pick a file and pick a folder, each answered with
// the chosen path or nothing when the user cancels. On this system they are zenity's windows,
// started with an argument vector (never through a shell) while the caller waits for the
// answer. Without zenity the same questions go to the in-program path dialog, where the user
// types or pastes a path: it is drawn over the following frames, so the caller learns that the
// answer is still to come (`dialog_waiting`), keeps its request and asks again in a later frame.
// Callers take the dialogs as values, so tests hand in scripted ones.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::platform {

struct FileDialogs {
    // (title, suggested file name, filter name, extension without its dot)
    std::function<std::optional<std::filesystem::path>(std::string_view, std::string_view, std::string_view,
                                                       std::string_view)>
        save_file;
    // (title, starting folder; empty: the dialog's own choice)
    std::function<std::optional<std::filesystem::path>(std::string_view, const std::filesystem::path&)> pick_folder;
    // (title, filter name, extensions without their dots, starting folder or empty)
    std::function<std::optional<std::filesystem::path>(std::string_view, std::string_view,
                                                       const std::vector<std::string>&, const std::filesystem::path&)>
        pick_file;
    // True after a call that left its question open in the in-program path dialog: the
    // nothing it answered is no cancel. Empty for dialogs that always answer at once.
    std::function<bool()> waiting;
};

// Whether the last question to `dialogs` is still waiting for the user.
bool dialog_waiting(const FileDialogs& dialogs);

// zenity's arguments for a save-file dialog: the title, the suggested name and the one filter
// ("MP4 video | *.mp4"), each a separate argument.
std::vector<std::string> zenity_save_file_arguments(std::string_view title, std::string_view suggested_name,
                                                    std::string_view filter_name, std::string_view extension);

// zenity's arguments for a folder dialog; a starting folder is given with a final "/", which
// makes zenity open inside it.
std::vector<std::string> zenity_pick_folder_arguments(std::string_view title,
                                                      const std::filesystem::path& start = {});

// zenity's arguments for choosing an existing file with one filter of several extensions
// ("kestrum project | *.wtproj *.json").
std::vector<std::string> zenity_pick_file_arguments(std::string_view title, std::string_view filter_name,
                                                    const std::vector<std::string>& extensions,
                                                    const std::filesystem::path& start = {});

// The path zenity printed: its standard output without the one line end it adds; none when
// it printed nothing.
std::optional<std::filesystem::path> dialog_answer(std::string_view printed);

// The dialogs through the `zenity` found on the search path. When it cannot be started the
// dialog answers nothing and says once on standard error that zenity is missing.
FileDialogs zenity_file_dialogs();

// ---- the in-program path dialog ----

enum class PathDialogKind : std::uint8_t { SaveFile, PickFile, PickFolder };

// One question of the in-program dialog: what the window shows and what the field starts with.
struct PathQuestion {
    PathDialogKind kind = PathDialogKind::PickFolder;
    std::string title;
    std::string filter;      // "CSV (*.csv)"; empty for a folder
    std::string start_text;  // the starting folder, or the suggested name inside it
    bool operator==(const PathQuestion&) const = default;
};

// The one open question, the text typed so far and the user's answer once given (a path, or
// none for Cancel). The window draws it; the dialogs below ask through it.
struct PathDialog {
    std::optional<PathQuestion> question;
    std::string typed;
    std::optional<std::optional<std::filesystem::path>> answer;
};

// Asks `question`: the answer once the user has given it to this very question (the dialog
// then closes); none while it, or another question, waits. An idle dialog opens with it.
std::optional<std::optional<std::filesystem::path>> ask_path_dialog(PathDialog& dialog, const PathQuestion& question);

// OK (the typed text as the path; blank text is no path) or Cancel.
void answer_path_dialog(PathDialog& dialog, bool ok);

// An answer that nobody took since it was given (its asker answered for a cancel and moved
// on) closes the dialog, so that it blocks no later question. Called before each GUI pass.
void drop_untaken_answer(PathDialog& dialog);

// The questions as the in-program dialog asks them.
PathQuestion save_file_question(std::string_view title, std::string_view suggested_name, std::string_view filter_name,
                                std::string_view extension);
PathQuestion pick_folder_question(std::string_view title, const std::filesystem::path& start);
PathQuestion pick_file_question(std::string_view title, std::string_view filter_name,
                                const std::vector<std::string>& extensions, const std::filesystem::path& start);

// The dialogs asked only in the program's window through `dialog`.
FileDialogs in_program_file_dialogs(std::shared_ptr<PathDialog> dialog);

// zenity's dialogs while zenity can be started, else those of the in-program `dialog`. A
// question waiting in the in-program dialog is asked there again without starting zenity.
FileDialogs system_file_dialogs(std::shared_ptr<PathDialog> dialog);

}  // namespace kestrum::platform
