#include "log/logging.hpp"

#include "log/console.hpp"

#include <cstdlib>
#include <memory>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <typeinfo>
#include <vector>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace lumora {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARNING";
    case spdlog::level::err:
        return "ERROR";
    case spdlog::level::critical:
        return "CRITICAL";
    default:
        return "NOTSET";
    }
}

// spdlog's own level names are "info", "warning", "error"; the log uses the upper-case set.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const auto name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').set_pattern(std::string(log_pattern));
    return formatter;
}

std::string type_name(const std::type_info& type) {
#if !defined(__GNUG__)
    return type.name(); // MSVC's names are already readable
#else
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    // std::throw_with_nested wraps the thrown type in a library-internal one.
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    if (name.starts_with(wrapper) && name.ends_with('>'))
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    return name;
#endif
}

void append_nested(std::string& out, const std::exception& e) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        out += "\nCaused by: " + type_name(typeid(inner)) + ": " + inner.what();
        append_nested(out, inner);
    } catch (...) {
        out += "\nCaused by: an exception of unknown type";
    }
}

} // namespace

void setup_logging(const std::filesystem::path& log_file) {
    prepare_console();
    std::vector<spdlog::sink_ptr> sinks;
    std::string file_problem;
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(),
                                                                            /*truncate=*/false));
    } catch (const spdlog::spdlog_ex& e) {
        file_problem = e.what();
    }
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());

    auto logger = std::make_shared<spdlog::logger>("lumora", sinks.begin(), sinks.end());
    logger->set_formatter(make_formatter());
    logger->set_level(spdlog::level::info);
    // Every record reaches the file at once: the log is read after crashes.
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(logger);
    if (!file_problem.empty())
        spdlog::warn("Log file unavailable, logging to the console only: {}", file_problem);
}

std::string failure_details(const std::exception& e) {
    std::string details = type_name(typeid(e)) + ": " + e.what();
    append_nested(details, e);
    return details;
}

std::string failure_details(const std::exception_ptr& e) {
    if (!e)
        return "no exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& caught) {
        return failure_details(caught);
    } catch (...) {
        return "an exception of unknown type";
    }
}

void log_failure_details(std::string_view heading, const std::exception& e) {
    spdlog::error("{}\n{}", heading, failure_details(e));
}

void log_failure_details(std::string_view heading, const std::exception_ptr& e) {
    spdlog::error("{}\n{}", heading, failure_details(e));
}

} // namespace lumora
