/*
 * Checks that a bounded read gives either a file's whole content or the specific reason it was
 * refused. A table covers size limits, links and things that are not regular files; its loop
 * builds each path just before reading it. Separate tests cover a /proc file, then ownership and
 * permissions, which depend on the rights of the user running them. The files made here live in
 * the fixture's temporary folder, which goes with the test.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrum::platform {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrum-read-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
    }
    void TearDown() override { fs::remove_all(base); }

    fs::path file(const char* name, const std::string& content) const {
        std::ofstream(base / name, std::ios::binary) << content;
        return base / name;
    }

    fs::path base;
};

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST_F(RegularFileTest, GivesTheBytesOrTheReasonNeverAnException) {
    struct Case {
        const char* name;
        // Runs when the case's turn comes, so the files of later cases do not exist yet.
        std::function<fs::path()> make;
        // Counts bytes and is inclusive: with 5, the five bytes of hello pass and hello! is
        // refused.
        std::uint64_t limit;
        FileReadOptions options;
        std::optional<FileReadError> error;  // none: the content below
        std::string content;
    };
    const Case cases[] = {
        {"normal file at the limit", [&] { return file("a.stl", "hello"); }, 5, {}, std::nullopt, "hello"},
        {"one byte over the limit", [&] { return file("b.stl", "hello!"); }, 5, {}, FileReadError::TooLarge, ""},
        {"empty file", [&] { return file("c.stl", ""); }, 5, {}, std::nullopt, ""},
        {"folder", [&] { return base; }, 1 << 20, {}, FileReadError::IsFolder, ""},
        {"/dev/zero", [] { return fs::path("/dev/zero"); }, 1 << 20, {}, FileReadError::NotRegularFile, ""},
        {"FIFO without a writer",
         [&] {
             ::mkfifo((base / "fifo").c_str(), 0600);
             // A blocking open of a FIFO for reading waits for a writer, so a reader that opened
             // it that way would hang here.
             return base / "fifo";
         },
         1 << 20, {}, FileReadError::NotRegularFile, ""},
        {"missing file", [&] { return base / "missing.stl"; }, 1 << 20, {}, FileReadError::NotFound, ""},
        {"a file used as a folder", [&] { return file("d", "x") / "e.stl"; }, 1 << 20, {}, FileReadError::NotFound, ""},
        {"link followed",
         [&] {
             fs::create_symlink(file("target", "through"), base / "link");
             return base / "link";
         },
         1 << 20, {}, std::nullopt, "through"},
        {"link refused",
         [&] {
             fs::create_symlink(file("target2", "secret"), base / "link2");
             return base / "link2";
         },
         1 << 20, {.follow_link = false}, FileReadError::IsLink, ""},
        {"dangling link", [&] {
             fs::create_symlink(base / "nowhere", base / "dangling");
             return base / "dangling";
         },
         1 << 20, {}, FileReadError::NotFound, ""},
        {"sparse file far over the limit",
         [&] {
             const fs::path p = file("sparse.stl", "");
             // Grows the file with a hole, so it takes almost no disk space. The size needs more
             // than 32 bits: cut to 32 it would be 705,032,704 and slip under the limit of
             // 4,294,967,296.
             fs::resize_file(p, 5'000'000'000ull);
             return p;
         },
         std::uint64_t{4} << 30, {}, FileReadError::TooLarge, ""},
        // Files of /proc say they are empty and are not.
        {"file longer than its size, over the limit", [] { return fs::path("/proc/self/status"); }, 16, {},
         FileReadError::TooLarge, ""},
    };
    for (const Case& c : cases) {
        const fs::path path = c.make();
        const auto read = read_regular_file(path, c.limit, c.options);
        if (c.error) {
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_EQ(read.error().error, *c.error) << c.name << ": " << message(read.error());
        } else {
            // The streamed text is evaluated only if the assertion fails, so error() is not called
            // on a successful read.
            ASSERT_TRUE(read.has_value()) << c.name << ": " << message(read.error());
            EXPECT_EQ(text_of(*read), c.content) << c.name;
        }
    }
}

TEST_F(RegularFileTest, ReadsPastAZeroSizeToTheEnd) {
    const auto read = read_regular_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(read.has_value()) << message(read.error());
    // rfind from position 0 can match nowhere but at the start, so this is a prefix test.
    EXPECT_EQ(text_of(*read).rfind("Name:", 0), 0u);
    EXPECT_NE(text_of(*read).find("\nPid:"), std::string::npos);  // more than one read's worth of lines
}

TEST_F(RegularFileTest, AFileOfAnotherUserIsRefusedWhereOwnershipCounts) {
    const fs::path path = file("foreign.bin", "data");
    if (::chown(path.c_str(), 54321, 54321) != 0) GTEST_SKIP() << "cannot give a file to another user here";
    // Reading without the ownership option must work first; then the owner is what the second call
    // refuses.
    EXPECT_TRUE(read_regular_file(path, 100).has_value());
    const auto read = read_regular_file(path, 100, {.owned_by_user = true});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().error, FileReadError::ForeignOwner);
}

// The reason a user without read permission gets; as root the read runs in a child that
// has become the unprivileged user "nobody".
TEST_F(RegularFileTest, AFileWithoutReadPermissionIsPermissionDenied) {
    const fs::path path = file("private.stl", "solid");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // mkdtemp makes the folder 0700. Opened up, it lets the other user reach the file, so the
    // refusal comes from the file's own mode.
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
        const auto read = read_regular_file(path, 100);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().error, FileReadError::PermissionDenied);
        return;
    }
    const uid_t nobody = 65534;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since setgid would fail once root is given up. _exit ends the
        // child without running the fixture's TearDown, which would delete the folder under the
        // parent.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
        const auto read = read_regular_file(path, 100);
        ::_exit(read ? 101 : static_cast<int>(read.error().error));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "could not become another user";
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(FileReadError::PermissionDenied));
}

}  // namespace
}  // namespace kestrum::platform
