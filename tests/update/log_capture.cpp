/*
 * Replaces spdlog's default logger with one that keeps records of level info and above in memory,
 * and puts the previous logger back on destruction. Logging threads append through the sink, and
 * readers get a copy of the list.
 */
#include "log_capture.hpp"

#include <mutex>
#include <spdlog/sinks/base_sink.h>

namespace lumora::test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogRecord> records;

    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is only a view into the logger's buffer, so the text is copied.
        records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

    std::vector<LogRecord> snapshot() {
        // base_sink holds this same mutex while it calls sink_it_(), so a copy is not taken in the
        // middle of an append.
        std::lock_guard lock(mutex_);
        return records;
    }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    spdlog::set_default_logger(previous_);
}

std::vector<LogRecord> LogCapture::records() const {
    return sink_->snapshot();
}

std::string LogCapture::text() const {
    std::string out;
    for (const auto& r : records()) {
        const auto level = spdlog::level::to_string_view(r.level);
        out += std::string(level.data(), level.size()) + " " + r.message + "\n";
    }
    return out;
}

} // namespace lumora::test
