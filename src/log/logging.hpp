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
// stderr. Replaces any earlier configuration. When the file cannot be opened the log goes to
// stderr alone, after one line saying why.
void setup_logging(const std::filesystem::path& log_file = "lumora.log");

// The pattern both outputs use; exposed so tools can log the same way.
inline constexpr std::string_view log_pattern = "%Y-%m-%d %H:%M:%S,%e - %* - %v";

// "<type>: <what>" for an exception, followed by the chain of nested exceptions.
std::string failure_details(const std::exception& e);
std::string failure_details(const std::exception_ptr& e);

// One ERROR record: `heading`, then the failure's details on the following lines (C++ has no
// stack trace to give, so the details are the exception's type and message).
void log_failure_details(std::string_view heading, const std::exception& e);
void log_failure_details(std::string_view heading, const std::exception_ptr& e);

} // namespace lumora
