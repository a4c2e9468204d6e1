#pragma once
// The system's file dialogs: save a file and pick a folder, each answered with the chosen
// path or nothing when the user cancels. On this system they are zenity's windows, started
// with an argument vector (never through a shell) while the caller waits for the answer.
// Callers take the dialogs as values, so tests hand in scripted ones.
#include <filesystem>
#include <functional>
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
    // (title)
    std::function<std::optional<std::filesystem::path>(std::string_view)> pick_folder;
};

// zenity's arguments for a save-file dialog: the title, the suggested name and the one filter
// ("MP4 video | *.mp4"), each a separate argument.
std::vector<std::string> zenity_save_file_arguments(std::string_view title, std::string_view suggested_name,
                                                    std::string_view filter_name, std::string_view extension);

// zenity's arguments for a folder dialog.
std::vector<std::string> zenity_pick_folder_arguments(std::string_view title);

// The path zenity printed: its standard output without the one line end it adds; none when
// it printed nothing.
std::optional<std::filesystem::path> dialog_answer(std::string_view printed);

// The dialogs through the `zenity` found on the search path. When it cannot be started the
// dialog answers nothing and says once on standard error that zenity is missing.
FileDialogs zenity_file_dialogs();

}  // namespace kestrum::platform
