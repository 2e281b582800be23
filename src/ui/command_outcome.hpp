#pragma once
// Whether one device command was done: the controller reports a command as a result text that
// starts with "✅" when the device confirmed it; anything else (a failure text, no text for an
// address it has not connected, an error, the time-out) was not done.
//
// And how a card follows one command to its device (run_card_command): past the window's wait
// the card says the command is not confirmed yet and the command runs on to its own bound;
// a command that ended late or failed is followed by a fresh reading of the device, which the
// card shows, so it never keeps a state the device does not have.
#include "devices/lumora_controller.hpp"
#include "ui/async_task.hpp"

#include <QPointer>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumora {

class DeviceCard;
class DeviceGrid;

struct CommandVerdict {
    bool done = false;
    std::string error; // why it was not done, for the user
};

CommandVerdict judge_command(const AsyncOutcome<CommandResult>& outcome);

struct CardCommand {
    QObject* context = nullptr; // nothing is called once it is gone
    boost::asio::any_io_executor executor;
    std::shared_ptr<LumoraController> controller;
    QPointer<DeviceGrid> grid; // the card is looked up by address at every step
    std::string ip;
    std::optional<bool> switch_to; // a power command: the switch's position while it runs
    // What a confirmed command changes on the card, when no fresh reading is needed.
    std::function<void(DeviceCard&)> on_confirmed;
    // Once the card shows the end (after the fresh reading, when there is one).
    std::function<void(const CommandVerdict&)> on_end;
    std::chrono::milliseconds wait = default_async_limit;
};

// Runs `operation` (a command of `controller` to `ip`, bounded by the controller) for the card.
void run_card_command(CardCommand command, boost::asio::awaitable<CommandResult> operation);

} // namespace lumora
