#pragma once
// Console diagnostics: lines on standard output, never in the log.
#include <string_view>

namespace lumora {

// Writes `line`, escaped as escaped_for_log (logging.hpp) does, and a line break to standard
// output as UTF-8 and flushes, whole, even when several threads print at once.
void console_line(std::string_view line);

// Makes the console show UTF-8 (emoji, Turkish letters); a no-op outside Windows. console_line
// calls it on first use.
void prepare_console();

} // namespace lumora
