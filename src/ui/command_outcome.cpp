#include "ui/command_outcome.hpp"

#include "ui/device_card.hpp"
#include "ui/device_grid.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"

#include <string_view>
#include <variant>

namespace lumora {

namespace {

constexpr std::string_view done_mark = "✅";
// The controller's word for a failure in front of its reason; the box says "Failed" already.
constexpr std::string_view failure_word = "Hata: ";

// The controller's texts carry a mark in front ("❌ ", "⚠️ "); the box shows the words.
std::string without_mark(const std::string& text) {
    const auto space = text.find(' ');
    if (space == std::string::npos || space > 8)
        return text;
    std::string words = text.substr(space + 1);
    if (std::string_view(words).substr(0, failure_word.size()) == failure_word)
        words.erase(0, failure_word.size());
    return words;
}

DeviceCard* card_of(const CardCommand& command) {
    return command.grid ? command.grid->card_for(command.ip) : nullptr;
}

// The card's record brought up to a fresh reading of its device; absent when the read failed.
std::optional<DeviceStatus> reading_of(const std::variant<SingleDeviceStatus, StatusMap>& read,
                                       DeviceStatus known) {
    const auto* single = std::get_if<SingleDeviceStatus>(&read);
    if (single == nullptr || single->error)
        return std::nullopt; // not connected, or it did not answer
    known.offline = false;
    known.error.reset();
    known.sign_in_problem.reset();
    known.nickname = single->nickname;
    known.model = single->model;
    known.is_on = single->is_on;
    known.brightness = single->brightness;
    known.current_power = single->current_power;
    known.today_energy = single->today_energy;
    return known;
}

void confirm_on_card(const CardCommand& command) {
    DeviceCard* card = card_of(command);
    if (card == nullptr)
        return;
    command.grid->mark_confirmed(command.ip);
    card->finish_command();
    if (command.on_confirmed)
        command.on_confirmed(*card);
}

void end(const CardCommand& command, const CommandVerdict& verdict) {
    if (command.on_end)
        command.on_end(verdict);
}

// After a late or failed command: the card shows what the device reports now, and a failure
// beside it.
void read_afresh(const std::shared_ptr<CardCommand>& command, const CommandVerdict& verdict) {
    const std::uint64_t started = command->grid ? command->grid->begin_reading() : 0;
    auto controller = command->controller;
    // The controller bounds the read (one device's status limit).
    run_then(
        command->context, command->executor,
        keep_alive(controller, controller->get_device_status(command->ip)),
        [command, verdict,
         started](AsyncOutcome<std::variant<SingleDeviceStatus, StatusMap>> read) {
            DeviceCard* card = card_of(*command);
            const auto reading = card != nullptr && read.ok()
                                     ? reading_of(read.value(), card->device_info())
                                     : std::nullopt;
            if (reading) {
                card->finish_command();
                command->grid->show_device_reading(command->ip, *reading, started);
                if (!verdict.done)
                    card->show_command_failed(verdict.error);
            } else if (verdict.done) {
                confirm_on_card(*command);
            } else if (card != nullptr) {
                card->show_command_failed(verdict.error);
            }
            end(*command, verdict);
        },
        std::chrono::milliseconds(0));
}

} // namespace

CommandVerdict judge_command(const AsyncOutcome<CommandResult>& outcome) {
    if (outcome.timed_out())
        return {false, "timeout"};
    if (outcome.failed())
        return {false, outcome.error_text()};
    const auto* text = std::get_if<std::string>(&outcome.value());
    if (text == nullptr)
        return {false, "not connected"};
    if (std::string_view(*text).substr(0, done_mark.size()) == done_mark)
        return {true, {}};
    return {false, without_mark(*text)};
}

void run_card_command(CardCommand command, boost::asio::awaitable<CommandResult> operation) {
    auto shared = std::make_shared<CardCommand>(std::move(command));
    // An offline card has no device to wait for: the controller sends nothing, and the card
    // stays as it is.
    DeviceCard* card = card_of(*shared);
    const bool followed = card != nullptr && card->is_online();
    if (followed)
        card->begin_command(shared->switch_to);
    auto late = std::make_shared<bool>(false);
    auto on_late = [shared, late] {
        *late = true;
        if (DeviceCard* shown = card_of(*shared))
            shown->show_command_unconfirmed();
    };
    auto on_outcome = [shared, late, followed](AsyncOutcome<CommandResult> outcome) {
        const CommandVerdict verdict = judge_command(outcome);
        if (!followed) {
            end(*shared, verdict);
        } else if (verdict.done && !*late) {
            confirm_on_card(*shared);
            end(*shared, verdict);
        } else {
            read_afresh(shared, verdict);
        }
    };
    run_then_noting_late(shared->context, shared->executor,
                         keep_alive(shared->controller, std::move(operation)), std::move(on_late),
                         std::move(on_outcome), shared->wait);
}

} // namespace lumora
