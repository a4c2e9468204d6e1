// The About box and the notice window as the program shows them in its screenshots.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "decoded_png.hpp"
#include "support/program_run.hpp"
#include "support/program_paths.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Rgb {
    int r, g, b;
};
constexpr Rgb kBackground{59, 75, 99};
constexpr Rgb kAccent{31, 111, 178};

class AboutAndNotice : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("kestrum-windows-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // The program's screenshot with these arguments, user data in the test's folder; the
    // start-up splash shows when `splash` is set. A run whose model or project cannot be opened
    // still shows its notice in the screenshot, and then ends with exit code 1.
    test::DecodedPng screenshot(std::vector<std::string> args, bool splash = false, int code = 0) {
        const std::string shot = (folder_ / (splash ? "splash.png" : "shot.png")).string();
        args.insert(args.end(), {"--screenshot", shot});
        const std::vector<std::string> env = {"APPDATA=" + folder_.string(),
                                              "LOCALAPPDATA=" + (folder_ / "local").string()};
        std::vector<std::string> unset;
        if (splash) unset.push_back("KESTRUM_NO_SPLASH");
        const auto outcome = test::run_program({kestrum::test::program_path(), args, env, folder_, "run-", 120s, "", unset});
        EXPECT_EQ(outcome.code, code) << outcome.out << outcome.err;
        return test::decode_png(shot);
    }

    fs::path folder_;
};

Rgb at(const test::DecodedPng& png, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * png.width + x) * 4;
    return {png.pixels[i], png.pixels[i + 1], png.pixels[i + 2]};
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

struct Box {
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;  // inclusive
};

// The box drawn over the view across the screen's middle.
Box middle_box(const test::DecodedPng& png) {
    Box box;
    const std::uint32_t cx = png.width / 2, cy = png.height / 2;
    box.left = box.right = cx;
    box.top = box.bottom = cy;
    while (box.left > 0 && !near(at(png, box.left - 1, cy), kBackground, 1)) --box.left;
    while (box.right + 1 < png.width && !near(at(png, box.right + 1, cy), kBackground, 1)) ++box.right;
    while (box.top > 0 && !near(at(png, cx, box.top - 1), kBackground, 1)) --box.top;
    while (box.bottom + 1 < png.height && !near(at(png, cx, box.bottom + 1), kBackground, 1)) ++box.bottom;
    return box;
}

// The pixels of the box's lower right quarter that show the button fill.
int accent_pixels(const test::DecodedPng& png, const Box& box) {
    int count = 0;
    for (std::uint32_t y = (box.top + box.bottom) / 2; y <= box.bottom; ++y)
        for (std::uint32_t x = (box.left + box.right) / 2; x <= box.right; ++x) count += near(at(png, x, y), kAccent, 2);
    return count;
}

TEST_F(AboutAndNotice, TheAboutBoxShowsTheLogoAndCloseAtTheCentre) {
    const test::DecodedPng png = screenshot({"--open", "about"});
    ASSERT_TRUE(png.ok);
    const Box box = middle_box(png);
    EXPECT_NEAR(box.right - box.left + 1, 330, 2);
    EXPECT_NEAR((box.left + box.right + 1) / 2.0, png.width / 2.0, 2);
    // The logo's dark navy fills the box's top edge (no title bar above it).
    const Rgb top = at(png, box.left + 5, box.top + 3);
    EXPECT_LT(top.r, 30);
    EXPECT_GT(top.b, top.r + 20);
    EXPECT_GT(accent_pixels(png, box), 100) << "the filled Close button";
}

TEST_F(AboutAndNotice, AModelThatIsNoStlIsToldInTheNoticeWindow) {
    const std::string model = (folder_ / "notastl.txt").string();
    std::ofstream(model) << "this is not an STL file\n";
    const test::DecodedPng png = screenshot({"--stl", model}, false, 1);
    ASSERT_TRUE(png.ok);
    const Box box = middle_box(png);
    EXPECT_NEAR(box.right - box.left + 1, 380, 2);
    EXPECT_NEAR((box.left + box.right + 1) / 2.0, png.width / 2.0, 2);
    EXPECT_GT(accent_pixels(png, box), 100) << "the filled OK button";
}

// The splash of the first seconds stands where the notice does: a notice from the start-up
// ends it, so the screenshot with the splash allowed shows the notice as the one without.
TEST_F(AboutAndNotice, ANoticeFromTheStartUpIsNotHiddenByTheSplash) {
    const std::vector<std::string> args = {"--project", (folder_ / "no such project").string()};
    const test::DecodedPng plain = screenshot(args, false, 1);
    const test::DecodedPng with_splash = screenshot(args, true, 1);
    ASSERT_TRUE(plain.ok && with_splash.ok);
    ASSERT_EQ(plain.width, with_splash.width);
    const Box box = middle_box(plain);
    EXPECT_NEAR(box.right - box.left + 1, 380, 2);
    int differing = 0;
    for (std::uint32_t y = box.top; y <= box.bottom; ++y)
        for (std::uint32_t x = box.left; x <= box.right; ++x) differing += !near(at(plain, x, y), at(with_splash, x, y), 2);
    EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace kestrum
