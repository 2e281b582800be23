#pragma once
// Whether one device command was done: the controller reports a command as a result text that
// starts with "✅" when the device confirmed it; anything else (a failure text, no text for an
// address it has not connected, an error, the time-out) was not done.
#include "devices/lumora_controller.hpp"
#include "ui/async_task.hpp"

#include <string>

namespace lumora {

struct CommandVerdict {
    bool done = false;
    std::string error; // why it was not done, for the user
};

CommandVerdict judge_command(const AsyncOutcome<CommandResult>& outcome);

} // namespace lumora
