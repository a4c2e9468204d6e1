// The system's file dialogs: zenity's argument vectors, and its answer read back from a
// stand-in zenity on the search path (a chosen path, a cancel, a missing program).
#include "platform/file_dialogs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <string>

namespace kestrum::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileDialogs, ArgumentVectorsCarryTitleNameAndFilterAsSeparateArguments) {
    // Each option is one element of the vector, so quotes and blanks in a name need no escaping.
    // The extension mp4 turns into the pattern *.mp4.
    EXPECT_EQ(zenity_save_file_arguments("Save the video", "my \"run\" 1.mp4", "MP4 video", "mp4"),
              (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite", "--title=Save the video",
                                        "--filename=my \"run\" 1.mp4", "--file-filter=MP4 video | *.mp4"}));
    EXPECT_EQ(zenity_pick_folder_arguments("Choose a folder; rm -rf ~"),
              (std::vector<std::string>{"--file-selection", "--directory", "--title=Choose a folder; rm -rf ~"}));
}

TEST(FileDialogs, FileAndFolderArgumentsCarryTheStartingFolderAndTheFilter) {
    // The starting folder gains a trailing slash, which makes zenity open that folder instead of
    // preselecting its name in the parent. A folder that already ends in one, like "/p/" below,
    // gets no second.
    EXPECT_EQ(zenity_pick_folder_arguments("Choose", "/home/me/my projects"),
              (std::vector<std::string>{"--file-selection", "--directory", "--title=Choose",
                                        "--filename=/home/me/my projects/"}));
    EXPECT_EQ(zenity_pick_file_arguments("Open older project file (.wtproj)", "kestrum project", {"wtproj", "json"},
                                         "/p/"),
              (std::vector<std::string>{"--file-selection", "--title=Open older project file (.wtproj)",
                                        "--filename=/p/", "--file-filter=kestrum project | *.wtproj *.json"}));
    // Without a starting folder the --filename option is left out altogether. Both spellings of
    // the extension are passed on as given.
    EXPECT_EQ(zenity_pick_file_arguments("Import model (STL)", "STL model", {"stl", "STL"}),
              (std::vector<std::string>{"--file-selection", "--title=Import model (STL)",
                                        "--file-filter=STL model | *.stl *.STL"}));
}

// ask_path_dialog is called repeatedly with the same question. An empty outer optional means no
// answer yet; a filled one holds either the path or, after a cancel, an empty inner optional.
TEST(PathDialog, AQuestionWaitsUntilItsOwnAnswerAndOthersWaitBehindIt) {
    PathDialog dialog;
    const PathQuestion folder = pick_folder_question("Choose the folder", "/home/me");
    const PathQuestion file = pick_file_question("Import model (STL)", "STL model", {"stl", "STL"}, {});
    EXPECT_EQ(ask_path_dialog(dialog, folder), std::nullopt);
    ASSERT_TRUE(dialog.question);
    // Opening a question fills the text field in advance: here with the starting folder and a
    // slash, further down with the suggested file name, or with nothing if there is neither.
    EXPECT_EQ(dialog.typed, "/home/me/");
    EXPECT_EQ(ask_path_dialog(dialog, file), std::nullopt);
    EXPECT_EQ(dialog.question, folder) << "a second question does not replace the open one";

    dialog.typed = "/home/me/it's \"here\" now";
    answer_path_dialog(dialog, true);
    EXPECT_EQ(ask_path_dialog(dialog, file), std::nullopt) << "the answer belongs to the folder question";
    EXPECT_EQ(ask_path_dialog(dialog, folder), std::optional<std::optional<fs::path>>(fs::path("/home/me/it's \"here\" now")));
    // Taking the answer is what frees the dialog, so the file question can open only from here on.
    EXPECT_FALSE(dialog.question);

    EXPECT_EQ(ask_path_dialog(dialog, file), std::nullopt);
    EXPECT_EQ(file.filter, "STL model (*.stl *.STL)");
    EXPECT_EQ(dialog.typed, "");
    answer_path_dialog(dialog, false);
    EXPECT_EQ(ask_path_dialog(dialog, file), std::optional<std::optional<fs::path>>(std::optional<fs::path>{}));

    const PathQuestion save = save_file_question("Export CSV", "forces.csv", "CSV", "csv");
    EXPECT_EQ(save.filter, "CSV (*.csv)");
    EXPECT_EQ(ask_path_dialog(dialog, save), std::nullopt);
    EXPECT_EQ(dialog.typed, "forces.csv");
    // The two blanks replace the suggested forces.csv, so confirming them must count as a cancel
    // and not yield a path made of blanks.
    dialog.typed = "  ";
    answer_path_dialog(dialog, true);
    EXPECT_EQ(ask_path_dialog(dialog, save), std::optional<std::optional<fs::path>>(std::optional<fs::path>{}))
        << "OK on a blank path gives nothing";
}

TEST(PathDialog, AnAnswerNobodyTookFreesTheDialogForTheNextQuestion) {
    PathDialog dialog;
    const PathQuestion first = pick_folder_question("First", {});
    const PathQuestion second = pick_folder_question("Second", {});
    (void)ask_path_dialog(dialog, first);
    drop_untaken_answer(dialog);
    EXPECT_EQ(dialog.question, first) << "a question without an answer stays";
    // Only now is there an answer to drop; the same call above left the open question alone.
    answer_path_dialog(dialog, false);
    drop_untaken_answer(dialog);
    EXPECT_FALSE(dialog.question);
    EXPECT_EQ(ask_path_dialog(dialog, second), std::nullopt);
    EXPECT_EQ(dialog.question, second);
}

TEST(FileDialogs, TheAnswerIsThePrintedPathWithoutItsLineEnd) {
    EXPECT_EQ(dialog_answer("/tmp/a b/\"c\".mp4\n"), fs::path("/tmp/a b/\"c\".mp4"));
    EXPECT_EQ(dialog_answer("/tmp/x"), fs::path("/tmp/x"));
    // Once the line end is removed nothing remains, which counts as no choice and not as an empty
    // path.
    EXPECT_EQ(dialog_answer("\n"), std::nullopt);
    EXPECT_EQ(dialog_answer(""), std::nullopt);
}

// A folder on the search path holding a `zenity` script, for the length of one test.
class StandInZenity : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable string of
        // the test's own.
        std::string pattern = (fs::temp_directory_path() / "kestrum-zenity-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        const char* path = std::getenv("PATH");
        // Copied before setenv, which may invalidate the pointer from getenv. An unset PATH is
        // remembered as such, so TearDown can unset it again. The test folder then becomes the
        // whole search path, which hides any zenity installed on the machine.
        saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
        ::setenv("PATH", folder_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1); else ::unsetenv("PATH");
        // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    void install(const std::string& body) {
        const fs::path script = folder_ / "zenity";
        // The unnamed stream closes at the end of this statement, so the script is complete before
        // anything runs it; Linux refuses to execute a file still open for writing.
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    fs::path folder_;
    std::optional<std::string> saved_path_;
};

TEST_F(StandInZenity, AChosenPathWithBlanksAndQuotesComesBackUnchanged) {
    install("printf '%s\\n' \"/tmp/my folder/it's \\\"here\\\".mp4\"");
    const FileDialogs dialogs = zenity_file_dialogs();
    EXPECT_EQ(dialogs.save_file("Save the video", "v.mp4", "MP4 video", "mp4"),
              fs::path("/tmp/my folder/it's \"here\".mp4"));
}

TEST_F(StandInZenity, TheArgumentsReachTheProgramAsGiven) {
    // The script prints each argument in brackets, so the returned "path" shows where every
    // argument begins and ends. A shell in between would have expanded $(x) or split the title at
    // its blanks.
    install("for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo");
    const FileDialogs dialogs = zenity_file_dialogs();
    EXPECT_EQ(dialogs.pick_folder("A \"title\"; $(x)", {}),
              fs::path("[--file-selection][--directory][--title=A \"title\"; $(x)]"));
}

TEST_F(StandInZenity, ACancelledOrMissingDialogGivesNothing) {
    // The script prints a path and still exits with 1, so the exit code has to outweigh the
    // output.
    install("echo /tmp/chosen; exit 1");
    EXPECT_EQ(zenity_file_dialogs().pick_folder("Pick", {}), std::nullopt);
    fs::remove(folder_ / "zenity");
    EXPECT_EQ(zenity_file_dialogs().pick_folder("Pick", {}), std::nullopt);
}

// Without zenity the question goes to the in-program dialog, which is asked again without
// starting a zenity that turned up meanwhile.
TEST_F(StandInZenity, WithoutZenityTheInProgramDialogAsks) {
    // Shared with the dialogs object, so the test can play the user by typing into it and
    // answering.
    auto dialog = std::make_shared<PathDialog>();
    const FileDialogs dialogs = system_file_dialogs(dialog);
    EXPECT_EQ(dialogs.pick_folder("Choose", "/data"), std::nullopt);
    EXPECT_TRUE(dialog_waiting(dialogs));
    ASSERT_TRUE(dialog->question);
    EXPECT_EQ(dialog->question->title, "Choose");

    install("touch \"$0.started\"; echo /tmp/from-zenity");
    // The question is already open in the program, so the same call goes on waiting there although
    // a zenity can now be found.
    EXPECT_EQ(dialogs.pick_folder("Choose", "/data"), std::nullopt);
    EXPECT_TRUE(dialog_waiting(dialogs));
    dialog->typed = "/data/my runs";
    answer_path_dialog(*dialog, true);
    // Repeating the call with the same title and folder collects the answer and ends the waiting.
    EXPECT_EQ(dialogs.pick_folder("Choose", "/data"), fs::path("/data/my runs"));
    EXPECT_FALSE(dialog_waiting(dialogs));
    EXPECT_FALSE(fs::exists(folder_ / "zenity.started"));

    // With zenity there again, zenity answers at once.
    EXPECT_EQ(dialogs.pick_folder("Choose", "/data"), fs::path("/tmp/from-zenity"));
    EXPECT_FALSE(dialog_waiting(dialogs));
}

}  // namespace
}  // namespace kestrum::platform
