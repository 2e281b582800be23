#pragma once
// The program's one log configuration. After setup_logging(), every component logs through
// spdlog's default logger (spdlog::info / warn / error); lines read
// "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message" with the level names INFO, WARNING, ERROR.
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace lumora {

// Level INFO; appends to `log_file` (UTF-8, relative to the working directory) and writes to
// stderr. Replaces any earlier configuration. A symbolic link or anything but a regular file at
// `log_file` is not written to. When the file cannot be opened the log goes to stderr alone,
// after one line saying why.
void setup_logging(const std::filesystem::path& log_file = "lumora.log");

// The same records to stderr alone, for command-line tools: their standard output carries
// their results, and they keep no log file.
void setup_console_logging();

// The pattern both outputs use; exposed so tools can log the same way.
inline constexpr std::string_view log_pattern = "%Y-%m-%d %H:%M:%S,%e - %* - %v";

// A message as the log writes it: control characters (line breaks among them), Unicode line
// separators and bidirectional controls escaped, so text from a device or the network cannot
// start a forged record, drive a terminal or reorder what is shown after it. Everything else,
// emoji and Turkish letters included, stays as it is. Console lines and lumora-cli's output
// use it too.
std::string escaped_for_log(std::string_view message);

// Device text for a widget: bidirectional controls removed (a right-to-left override must not
// reverse a name), other control characters and line separators escaped as in escaped_for_log.
std::string displayable_text(std::string_view text);

// "<type>: <what>" for an exception, followed by the chain of nested exceptions.
std::string failure_details(const std::exception& e);
std::string failure_details(const std::exception_ptr& e);

// One ERROR record: `heading`, then the failure's details on the following lines (C++ has no
// stack trace to give, so the details are the exception's type and message). The only record
// that spans lines; each of its lines is escaped as escaped_for_log.
void log_failure_details(std::string_view heading, const std::exception& e);
void log_failure_details(std::string_view heading, const std::exception_ptr& e);

} // namespace lumora
