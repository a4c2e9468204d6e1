/*
 * Turns an optional text override, or else a Vulkan test in a child process, into an ordered list
 * of backend sets. A readable override wins and the probe never runs; otherwise the probe's result
 * decides whether Vulkan leads the list or is masked out. Names are matched in lower case, and
 * their bits are joined into one set.
 */
#include "app/shell/backend_choice.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "core/utf8.hpp"
#include "platform/child_process.hpp"

namespace kestrum {
namespace {

std::string_view trim(std::string_view piece) {
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    return piece;
}

BackendSet backend_named(std::string_view name) {
    struct Name {
        std::string_view text;
        BackendSet backend;
    };
    static constexpr Name names[] = {
        {"vulkan", Backend::VULKAN}, {"vk", Backend::VULKAN},      {"dx12", Backend::DX12},
        {"d3d12", Backend::DX12},    {"metal", Backend::METAL},    {"mtl", Backend::METAL},
        {"opengl", Backend::GL},     {"gles", Backend::GL},        {"gl", Backend::GL},
        {"webgpu", Backend::BROWSER_WEBGPU}, {"noop", Backend::NOOP},
    };
    for (const Name& n : names)
        if (n.text == name) return n.backend;
    // Zero adds no bit to the caller's union, so an unknown name is skipped without an error.
    return 0;
}

}  // namespace

BackendSet parse_backend_list(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    BackendSet set = 0;
    std::string_view rest = lower;
    for (;;) {
        const auto comma = rest.find(',');
        // With no comma left, substr takes the whole remainder, so the last piece is added before
        // the break: " VK, gl,foo" gives VULKAN | GL.
        set |= backend_named(trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return set;
}

std::vector<BackendSet> backend_order(const char* variable, const std::function<ProbeResult()>& probe) {
    // A list that names nothing known still returns one set, with no bits, and no fallback
    // follows; invalid UTF-8 counts as unset.
    if (variable && is_valid_utf8(variable)) return {parse_backend_list(variable)};
    if (probe() == ProbeResult::Passed) return {Backend::VULKAN, Backend::ALL};
    fmt::print("kestrum: Vulkan is not usable on this PC (driver test failed), using DirectX 12\n");
    std::fflush(stdout);
    return {Backend::ALL & ~Backend::VULKAN};
}

ProbeResult run_vulkan_probe_child() {
    const auto exe = platform::current_executable();
    // A test that cannot be run proves nothing against the driver, so Vulkan stays first.
    if (!exe) return ProbeResult::Passed;
    const auto child = platform::run_quiet_child(*exe, {"--probe-vulkan"}, std::chrono::seconds(20),
                                                 std::chrono::milliseconds(20));
    if (!child.started) return ProbeResult::Passed;
    return child.exit_code == 0 ? ProbeResult::Passed : ProbeResult::Failed;
}

}  // namespace kestrum
