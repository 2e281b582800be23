#pragma once
// Captures what components log through spdlog's default logger while it lives.
#include <memory>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

namespace lumora::test {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Everything captured, one "LEVEL message" per line, for failure messages.
    std::string text() const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

} // namespace lumora::test
