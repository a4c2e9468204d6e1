#include "platform/file_dialogs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

extern char** environ;

namespace kestrum::platform {
namespace {

struct ChildOutput {
    int exit_code = -1;
    std::string printed;
};

// Runs `program` (looked up on the search path) with `args`, waits for it and returns what
// it wrote on standard output; none when it could not be started.
std::optional<ChildOutput> run_for_output(const std::string& program, const std::vector<std::string>& args) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> text = {program};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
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

std::optional<std::filesystem::path> ask_zenity(const std::vector<std::string>& args) {
    const std::optional<ChildOutput> output = run_for_output("zenity", args);
    if (!output) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) std::fputs("File dialogs need zenity, which could not be started.\n", stderr);
        return std::nullopt;
    }
    // zenity ends with 1 when the dialog was cancelled or closed.
    if (output->exit_code != 0) return std::nullopt;
    return dialog_answer(output->printed);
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

std::vector<std::string> zenity_pick_folder_arguments(std::string_view title) {
    return {"--file-selection", "--directory", "--title=" + std::string(title)};
}

std::optional<std::filesystem::path> dialog_answer(std::string_view printed) {
    if (printed.ends_with('\n')) printed.remove_suffix(1);
    if (printed.empty()) return std::nullopt;
    return std::filesystem::path(std::string(printed));
}

FileDialogs zenity_file_dialogs() {
    FileDialogs dialogs;
    dialogs.save_file = [](std::string_view title, std::string_view name, std::string_view filter,
                           std::string_view extension) {
        return ask_zenity(zenity_save_file_arguments(title, name, filter, extension));
    };
    dialogs.pick_folder = [](std::string_view title) { return ask_zenity(zenity_pick_folder_arguments(title)); };
    return dialogs;
}

}  // namespace kestrum::platform
