// Checks that the suite runs every enabled test of every test program exactly once. A test
// program's tests reach ctest through filters (one test each, whole suites, the rest of a
// program); a filter that leaves a test out, or two that both take it, would go unseen in a
// green run. The programs themselves say what each filter takes: each ctest test's filter is
// listed by its program (--gtest_list_tests), and the lists are counted against the programs'
// whole lists. A ctest test that starts neither a test program nor one of the commands known to
// be no test program is named too: a test program registered apart from the others would
// otherwise go unchecked.
//
//   kestrum-test-registration <ctest> <test program>... [--not-gtest <command>...]
//
// Run in the build folder. Exits 0 when every enabled test is run by exactly one ctest test,
// 1 naming those that are not (and the ctest tests that run no test or an unknown program), 2
// when a list cannot be had.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Lister {
    fs::path folder;  // the programs' output files
    int runs = 0;

    // The standard output of `program` with `args`; none when it does not end with 0.
    std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args) {
        const std::string tag = std::to_string(runs++) + "-";
        const kestrum::test::ProgramOutcome outcome = kestrum::test::run_program({program, args, {}, folder, tag, 120s});
        if (outcome.code != 0) {
            std::fprintf(stderr, "%s failed (exit %d):\n%s%s\n", program.c_str(), outcome.code, outcome.out.c_str(),
                         outcome.err.c_str());
            return std::nullopt;
        }
        return outcome.out;
    }
};

// The full names ("Suite.Test") of a --gtest_list_tests listing: suite lines end in "."
// (a typed or parameterised one may carry a "  # …" note), test lines begin with two blanks.
std::vector<std::string> listed_tests(std::string_view listing) {
    std::vector<std::string> names;
    std::string suite;
    for (std::string line : kestrum::test::lines_of(listing)) {
        if (const std::size_t note = line.find("  #"); note != std::string::npos) line.erase(note);
        if (line.starts_with("  ")) {
            names.push_back(suite + line.substr(2));
        } else if (line.ends_with(".")) {
            suite = line;
        }
    }
    return names;
}

bool disabled_name(std::string_view name) {
    return name.starts_with("DISABLED_") || name.find("/DISABLED_") != std::string_view::npos;
}

// As the test framework decides it: by the suite's name or the test's.
bool disabled(const std::string& full_name) {
    const std::size_t dot = full_name.find('.');
    return disabled_name(std::string_view(full_name).substr(0, dot)) ||
           disabled_name(std::string_view(full_name).substr(dot + 1));
}

struct CtestTest {
    std::string name;
    std::vector<std::string> command;
};

// The enabled ctest tests with their commands, as `ctest --show-only=json-v1` describes them.
std::optional<std::vector<CtestTest>> ctest_tests(Lister& lister, const std::string& ctest) {
    const std::optional<std::string> text = lister.output(ctest, {"--show-only=json-v1"});
    if (!text) return std::nullopt;
    const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.contains("tests")) {
        std::fprintf(stderr, "ctest's test list does not read as JSON\n");
        return std::nullopt;
    }
    std::vector<CtestTest> tests;
    for (const nlohmann::json& test : document["tests"]) {
        bool off = false;
        for (const nlohmann::json& property : test.value("properties", nlohmann::json::array()))
            off = off || (property.value("name", "") == "DISABLED" && property.value("value", false) == true);
        if (off) continue;
        tests.push_back({test.value("name", ""), test.value("command", std::vector<std::string>{})});
    }
    return tests;
}

// Where one of the programs stands in the command (after an emulator or a wrapper); none when
// the command runs none of them.
std::optional<std::size_t> program_position(const std::vector<std::string>& command,
                                             const std::vector<std::string>& programs) {
    for (std::size_t i = 0; i < command.size(); ++i) {
        for (const std::string& program : programs)
            if (command[i] == program) return i;
    }
    return std::nullopt;
}

// The programs of the command line: the gtest programs, then those after --not-gtest.
struct Programs {
    std::vector<std::string> gtest;
    std::vector<std::string> not_gtest;
};

// The tests one ctest test runs: its program lists what its filter takes, unless the filter
// names one test outright.
std::optional<std::vector<std::string>> tests_run(Lister& lister, const std::vector<std::string>& command,
                                                  std::size_t program_at) {
    std::optional<std::string> filter;
    bool with_disabled = false;
    for (std::size_t i = program_at + 1; i < command.size(); ++i) {
        if (command[i].starts_with("--gtest_filter=")) filter = command[i].substr(15);
        if (command[i] == "--gtest_also_run_disabled_tests") with_disabled = true;
    }
    if (filter && filter->find_first_of("*?:-") == std::string::npos) return std::vector<std::string>{*filter};
    std::vector<std::string> args = {"--gtest_list_tests"};
    if (filter) args.push_back("--gtest_filter=" + *filter);
    const std::optional<std::string> listing = lister.output(command[program_at], args);
    if (!listing) return std::nullopt;
    std::vector<std::string> names;
    for (std::string& name : listed_tests(*listing))
        if (with_disabled || !disabled(name)) names.push_back(std::move(name));
    return names;
}

int check(Lister& lister, const std::string& ctest, const Programs& known) {
    const std::vector<std::string>& programs = known.gtest;
    // Every enabled test of every program, with the ctest tests that run it.
    std::map<std::string, std::vector<std::string>> runners;  // "program: Suite.Test"
    std::map<std::string, std::set<std::string>> enabled;     // by program
    for (const std::string& program : programs) {
        const std::optional<std::string> listing = lister.output(program, {"--gtest_list_tests"});
        if (!listing) return 2;
        for (const std::string& name : listed_tests(*listing))
            if (!disabled(name)) enabled[program].insert(name);
    }
    const std::optional<std::vector<CtestTest>> tests = ctest_tests(lister, ctest);
    if (!tests) return 2;
    int faults = 0;
    std::error_code error;
    const fs::path self = fs::canonical("/proc/self/exe", error);
    for (const CtestTest& test : *tests) {
        // This check names every program without running any of their tests.
        if (!test.command.empty() && fs::equivalent(test.command[0], self, error)) continue;
        const std::optional<std::size_t> at = program_position(test.command, programs);
        if (!at) {
            if (program_position(test.command, known.not_gtest)) continue;
            std::printf("ctest test %s starts %s, which is neither a test program nor a command known to be none "
                        "(tests/CMakeLists.txt lists those)\n",
                        test.name.c_str(), test.command.empty() ? "nothing" : test.command[0].c_str());
            ++faults;
            continue;
        }
        const std::optional<std::vector<std::string>> names = tests_run(lister, test.command, *at);
        if (!names) return 2;
        const std::string& program = test.command[*at];
        std::size_t known = 0;
        for (const std::string& name : *names) {
            if (!enabled[program].contains(name)) continue;
            runners[fs::path(program).filename().string() + ": " + name].push_back(test.name);
            ++known;
        }
        if (known == 0) {
            std::printf("ctest test %s runs no test of %s\n", test.name.c_str(), program.c_str());
            ++faults;
        }
    }
    std::size_t total = 0;
    for (const auto& [program, names] : enabled) {
        for (const std::string& name : names) {
            ++total;
            const std::string key = fs::path(program).filename().string() + ": " + name;
            const auto found = runners.find(key);
            if (found == runners.end()) {
                std::printf("run by no ctest test: %s\n", key.c_str());
                ++faults;
            } else if (found->second.size() > 1) {
                std::string by;
                for (const std::string& runner : found->second) by += (by.empty() ? "" : ", ") + runner;
                std::printf("run by %zu ctest tests (%s): %s\n", found->second.size(), by.c_str(), key.c_str());
                ++faults;
            }
        }
    }
    if (faults > 0) return 1;
    std::printf("each of the %zu enabled tests of %zu test programs is run by exactly one ctest test\n", total,
                programs.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kestrum-test-registration <ctest> <test program>... [--not-gtest <command>...]\n");
        return 2;
    }
    Programs programs;
    std::vector<std::string>* into = &programs.gtest;
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--not-gtest") into = &programs.not_gtest;
        else into->emplace_back(argv[i]);
    }
    Lister lister{fs::temp_directory_path() / ("kestrum-test-registration-" + std::to_string(::getpid()))};
    std::error_code error;
    fs::create_directories(lister.folder, error);
    if (error) {
        std::fprintf(stderr, "%s: %s\n", lister.folder.c_str(), error.message().c_str());
        return 2;
    }
    const int status = check(lister, argv[1], programs);
    fs::remove_all(lister.folder, error);
    return status;
}
