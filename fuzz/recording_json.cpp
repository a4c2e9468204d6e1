// Feeds arbitrary bytes to the reading of recording.json (frames, levels, everySteps,
// frameBytes) and, as a name, to the frame file name reader. What comes back must keep the
// reader's promises: an interval of at least 1 and frame files inside the recording folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/record/recording_reader.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kestrum::recording_frame_step_from_name(text);
    const auto description = kestrum::read_recording_description(text);
    if (!description) {
        require(!description.error().empty());
        return 0;
    }
    require(description->every >= 1);
    for (const auto& frame : description->frames) {
        require(!frame.file.empty() && frame.file.front() != '/');
        require(frame.file != ".." && !frame.file.starts_with("../") && frame.file.find("/../") == std::string::npos &&
                !frame.file.ends_with("/.."));
        require(frame.file.find("//") == std::string::npos && frame.file.back() != '/');
        require(frame.forces);
    }
    return 0;
}
