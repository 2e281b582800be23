#include "ui/command_outcome.hpp"

#include <string_view>

namespace lumora {

namespace {

constexpr std::string_view done_mark = "✅";

// The controller's texts carry a mark in front ("❌ ", "⚠️ "); the box shows the words.
std::string without_mark(const std::string& text) {
    const auto space = text.find(' ');
    if (space == std::string::npos || space > 8)
        return text;
    return text.substr(space + 1);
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

} // namespace lumora
