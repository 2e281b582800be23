#pragma once
// What lumora-cli prints quotes devices and the network (models, nicknames, error texts): it is
// escaped as the log escapes it, so an answer cannot clear the screen, retitle the terminal,
// forge a line or reorder the text around it.
#include "log/logging.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lumora::cli {

inline std::string terminal_text(std::string_view text) {
    return escaped_for_log(text);
}

// JSON with the same value: its own escapes cover the C0 controls, and each further escape
// (C1 controls, line separators, bidirectional controls) is a JSON escape too. `indent` as
// nlohmann's dump takes it; the layout's own line breaks stay.
inline std::string terminal_json(const nlohmann::ordered_json& value, int indent = -1) {
    const std::string text =
        value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        out += escaped_for_log(std::string_view(text).substr(start, end - start));
        if (end == std::string::npos)
            return out;
        out += '\n';
        start = end + 1;
    }
}

} // namespace lumora::cli
