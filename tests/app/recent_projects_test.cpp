/*
 * Checks the list of recent projects, kept as one path per line with the newest first, and the
 * helper that turns a project name into a folder name. Most list tests plant the file's bytes with
 * write_file, then call load_recent_projects or add_recent_project and compare the loaded paths or
 * the raw file. Loading filters and limits what it returns, while adding rewrites the file, so
 * both views matter. One test forks two processes to add at the same time. Path comparison and
 * name cleaning are tested on plain strings, without the folder.
 */
#include "app/project/recent_projects.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/project/file_names.hpp"
#include "user_folder_fixture.hpp"

namespace kestrum {
namespace {

// Paths compare by component, so "a//p" equals "a/p"; as texts, a difference in spelling shows.
std::vector<std::string> as_texts(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> texts;
    for (const auto& path : paths) texts.push_back(path.string());
    return texts;
}

class RecentProjects : public test::UserFolderTest {
protected:
    FolderWrites writes_;
};

TEST_F(RecentProjects, KeepsTheFirstTenProjectLines) {
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        const std::string line = "/p/" + std::to_string(i) + "/project.wtproj";
        text += line + "\n";
        if (i < 10) expected.push_back(line);
    }
    write_file("recent-wtproj.txt", text);
    EXPECT_EQ(as_texts(load_recent_projects()), expected);
}

TEST_F(RecentProjects, SkipsLinesThatAreNotProjectFiles) {
    // The ending matches in any case, and a carriage return before the newline is dropped. A space
    // after the ending disqualifies the line, a bare ".wtproj" counts, and the last line needs no
    // newline.
    write_file("recent-wtproj.txt",
               "/a/UPPER.WTPROJ\n"
               "/b/trailing.wtproj \n"
               "\n"
               "/c/crlf.wtproj\r\n"
               "/d/notes.txt\n"
               ".wtproj\n"
               "/e/cr-only.wtproj\r\n\r\n"
               "/f/last.wtproj");
    EXPECT_EQ(as_texts(load_recent_projects()),
              (std::vector<std::string>{"/a/UPPER.WTPROJ", "/c/crlf.wtproj", ".wtproj", "/e/cr-only.wtproj",
                                        "/f/last.wtproj"}));
}

TEST_F(RecentProjects, SkippedLinesDoNotCountTowardsTheTen) {
    std::string text;
    // If the limit were applied before filtering, these ten lines would use it up and the result
    // would be empty.
    for (int i = 0; i < 10; ++i) text += "/junk/" + std::to_string(i) + ".txt\n";
    for (int i = 0; i < 10; ++i) text += "/p/" + std::to_string(i) + ".wtproj\n";
    write_file("recent-wtproj.txt", text);
    EXPECT_EQ(load_recent_projects().size(), 10u);
}

TEST_F(RecentProjects, ALineThatIsNotUtf8GoesAloneAndAddingKeepsTheRest) {
    EXPECT_TRUE(load_recent_projects().empty());
    // 0xFF never occurs in UTF-8, and 0xC3 must be followed by a continuation byte, not a dot. The
    // lines with the proper pair 0xC3 0xA9 stay.
    write_file("recent-wtproj.txt", "/a/project.wtproj\n/b/\xFF.wtproj\n/c/\xC3\xA9t\xC3\xA9.wtproj\n/d/\xC3.wtproj\n");
    EXPECT_EQ(as_texts(load_recent_projects()),
              (std::vector<std::string>{"/a/project.wtproj", "/c/\xC3\xA9t\xC3\xA9.wtproj"}));
    add_recent_project(writes_, "/n/project.wtproj");
    EXPECT_EQ(read_file("recent-wtproj.txt"), "/n/project.wtproj\n/a/project.wtproj\n/c/\xC3\xA9t\xC3\xA9.wtproj\n");
}

TEST_F(RecentProjects, TwoProgramsAddingAtOnceLoseNoEntry) {
    // Two processes each add five projects at the same moment, round after round: the list
    // of ten must end up with all of them, whatever order their adds met in.
    for (int round = 0; round < 20; ++round) {
        write_file("recent-wtproj.txt", "");
        // The pipe is a starting gate: a read on it blocks until the last write end is closed,
        // which is why the child closes its own copy first.
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        pid_t children[2];
        for (int k = 0; k < 2; ++k) {
            children[k] = ::fork();
            ASSERT_GE(children[k], 0);
            if (children[k] != 0) continue;
            char go = 0;
            ::close(start[1]);
            // The gate opening shows as end of file, a result of 0; only a negative result is an
            // error.
            if (::read(start[0], &go, 1) < 0) std::_Exit(2);
            // An add that finds the other child's add under way waits for it.
            FolderWrites writes;
            // Two children times five adds is exactly the limit of ten, so a missing entry means a
            // lost update, not one pushed off the end.
            for (int i = 0; i < 5; ++i)
                add_recent_project(writes, "/" + std::to_string(k) + "/" + std::to_string(i) + ".wtproj");
            // Must come before _Exit, which runs no destructors.
            finish_folder_writes(writes);
            // Leaves at once, so the child neither carries on with the parent's test nor tears
            // down the folder they share.
            std::_Exit(0);
        }
        ::close(start[0]);
        ::close(start[1]);  // both children start as the pipe closes
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
        std::vector<std::string> list = as_texts(load_recent_projects());
        // The order of the adds is unknown; the expected list below is built in sorted order
        // already.
        std::sort(list.begin(), list.end());
        std::vector<std::string> expected;
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < 5; ++i) expected.push_back("/" + std::to_string(k) + "/" + std::to_string(i) + ".wtproj");
        ASSERT_EQ(list, expected) << "round " << round;
    }
}

TEST_F(RecentProjects, AddingMovesAnotherSpellingOfThePathToTheFront) {
    write_file("recent-wtproj.txt", "x/project.wtproj\ny/project.wtproj\na/p/project.wtproj\nz/project.wtproj\n");
    // Names the same file as the third line, which must disappear, and the new spelling is the one
    // stored.
    add_recent_project(writes_, "a//p/./project.wtproj");
    EXPECT_EQ(read_file("recent-wtproj.txt"),
              "a//p/./project.wtproj\nx/project.wtproj\ny/project.wtproj\nz/project.wtproj\n");
}

TEST_F(RecentProjects, NeverHoldsMoreThanTen) {
    std::string text;
    for (int i = 0; i < 10; ++i) text += "/p/" + std::to_string(i) + ".wtproj\n";
    write_file("recent-wtproj.txt", text);
    add_recent_project(writes_, "/new/project.wtproj");
    const auto list = as_texts(load_recent_projects());
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list.front(), "/new/project.wtproj");
    // The eleventh entry, "/p/9.wtproj", falls off the end.
    EXPECT_EQ(list.back(), "/p/8.wtproj");
    const std::string written = read_file("recent-wtproj.txt");
    // Counts lines in the file itself, since loading would hide an extra one by stopping at ten.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 10);
}

TEST_F(RecentProjects, FirstAddCreatesTheFolderAndWritesNonUnicodeBytesAsReplacement) {
    // The literal is split because "c" is a hex digit and would otherwise join the escape. The bad
    // byte becomes EF BF BD, the UTF-8 form of U+FFFD.
    add_recent_project(writes_, "/a/b\xFF" "c/project.wtproj");
    EXPECT_EQ(read_file("recent-wtproj.txt"), "/a/b\xEF\xBF\xBD" "c/project.wtproj\n");
}

TEST(RecentProjectPaths, CompareComponentByComponent) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    // Doubled slashes, a trailing slash and inner "." parts don't count, but a leading "./" on a
    // relative path does. Nothing is resolved on disk or folded: ".." stays a component, case
    // matters and a backslash is an ordinary character.
    const Case cases[] = {
        {"a/p/project.wtproj", "a//p/./project.wtproj", true},
        {"/a/p/project.wtproj/", "/a/p/project.wtproj", true},
        {"/./a/x.wtproj", "/a/x.wtproj", true},
        {"a/p/x.wtproj", "a/p/x.wtproj/.", true},
        {"/a/x.wtproj", "a/x.wtproj", false},
        {"./a/x.wtproj", "a/x.wtproj", false},
        {"A/x.wtproj", "a/x.wtproj", false},
        {"a\\x.wtproj", "a/x.wtproj", false},
        {"a/../b/x.wtproj", "b/x.wtproj", false},
        {"a/p/x.wtproj", "a/p/y.wtproj", false},
    };
    for (const Case& c : cases) EXPECT_EQ(same_project_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(FileNames, SanitizeDropsForbiddenCharactersAndTrims) {
    struct Case {
        std::string_view name, folder;
    };
    // Forbidden characters are removed, not replaced, so "car <v2> | final" keeps both spaces that
    // stood around the bar. Whitespace goes only at the ends, and a name with nothing left becomes
    // "project".
    const Case cases[] = {
        {"  My: car?  ", "My car"},
        {"???", "project"},
        {"a/b\\c", "abc"},
        {"\"*/:<>?\\|", "project"},
        {"", "project"},
        {"\t wing \n", "wing"},
        {"\xC2\xA0wing\xE3\x80\x80", "wing"},     // no-break and ideographic spaces
        {"a\x01" "b", "a\x01" "b"},               // control characters stay
        {"x\x85", "x\x85"},                       // a stray byte is not U+0085
        {"car <v2> | final", "car v2  final"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_file_name(c.name), c.folder) << c.name;
}

}  // namespace
}  // namespace kestrum
