#pragma once
// The pending Freeze request of the recording toolbar and the automation, and its command
// byte form: 0 toggle, 1 resume, 2 to 254 record, 255 none.
#include <cstdint>
#include <optional>

namespace kestrum {

enum class FreezeAction : std::uint8_t {
    Toggle,  // stop Freeze recording, else play a playable loop, else record
    Resume,  // back to the live run
    Record,  // back to the live run and a new Freeze recording
};

constexpr std::optional<FreezeAction> freeze_action_of_command(std::uint8_t command) {
    if (command == 0) return FreezeAction::Toggle;
    if (command == 1) return FreezeAction::Resume;
    if (command == 255) return std::nullopt;
    return FreezeAction::Record;
}

}  // namespace kestrum
