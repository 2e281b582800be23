/*
 * Builds the program's logger and turns exceptions and outside text into what it writes. A record
 * goes through spdlog's default logger to the sinks, whose formatter escapes the message before
 * applying the pattern. Failure reports take another path: their lines are collected from the
 * exception chain, escaped one by one, joined with real line breaks and marked through the source
 * location, so that the formatter leaves them alone. Both paths share one escaping routine, which
 * also serves text for display in a mode that drops bidirectional controls.
 */
#include "log/logging.hpp"

#include "log/console.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <vector>

#ifdef _WIN32
#include <share.h>
#include <stdio.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace lumora {
namespace {

// Trace and debug share one name, and a level outside the listed ones, such as off, gives NOTSET.
// The views point at string literals, so they stay valid.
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

// Marks the record of log_failure_details, whose line breaks are its own and whose lines are
// escaped already.
constexpr const char* multi_line_record = "lumora-multi-line-record";

// The marker travels in the source file name, which log_pattern does not print. An ordinary record
// may have a null filename, which must not reach strcmp.
bool is_multi_line_record(const spdlog::details::log_msg& msg) {
    return msg.source.filename && std::strcmp(msg.source.filename, multi_line_record) == 0;
}

// Bytes that may begin what escaped_for_log changes; most messages hold none.
bool needs_escaping(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, 0xC2 would be negative and count as below 0x20 without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || byte == 0xC2 || byte == 0xD8 || byte == 0xE2;
    });
}

// The pattern formatter, given each message escaped.
class EscapingFormatter final : public spdlog::formatter {
public:
    EscapingFormatter() {
        // The flag has to be registered first: set_pattern compiles the pattern at once and binds
        // `*` to the flags known by then.
        pattern_.add_flag<LevelNameFlag>('*').set_pattern(std::string(log_pattern));
    }
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        // Escaping this record again would turn its own line breaks into visible \n and squeeze it
        // onto one line.
        if (is_multi_line_record(msg)) {
            pattern_.format(msg, dest);
            return;
        }
        if (!needs_escaping(text)) {
            pattern_.format(msg, dest);
            return;
        }
        // `escaped` owns the bytes that copy.payload points at, so it must live until the format
        // call returns. The original message is const and goes to the other sinks too, hence the
        // copy.
        const std::string escaped = escaped_for_log(text);
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
        pattern_.format(copy, dest);
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<EscapingFormatter>();
    }

private:
    spdlog::pattern_formatter pattern_;
};

// Zero-pads to `digits` lower-case hex digits: prefix \x, value 0x1B and 2 digits give \x1b.
std::string hex_escape(const char* prefix, unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%0*x", prefix, digits, value);
    return text;
}

#ifdef _WIN32
std::FILE* open_log_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)))
        throw std::runtime_error(path.string() + " is a symbolic link, which is not followed");
    // Binary mode keeps line ends as the formatter wrote them, and _SH_DENYNO lets others open the
    // log while it is in use.
    std::FILE* file = ::_wfsopen(path.c_str(), L"ab", _SH_DENYNO);
    if (!file)
        throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno));
    return file;
}
#else
// O_NOFOLLOW: a lumora.log planted as a link must not make the program append to the file it
// names. O_NONBLOCK keeps a FIFO in its place from holding the start.
std::FILE* open_log_file(const std::filesystem::path& path) {
    // O_APPEND puts each write at the current end of the file, even if another process appends
    // too; O_CLOEXEC keeps the descriptor out of programs started from this one.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        if (errno == ELOOP)
            throw std::runtime_error(path.string() + " is a symbolic link, which is not followed");
        if (errno == ENXIO) // a FIFO nobody reads, or a device
            throw std::runtime_error(path.string() + " is not a regular file");
        throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    // Checked on the open descriptor, so the answer holds for the very file that will be written,
    // whatever happens to the path meanwhile. A FIFO that has a reader passes open and is caught
    // here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(path.string() + " is not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // On success the FILE owns the descriptor and fclose closes it; after a failure fd still has
    // to be closed by hand.
    std::FILE* file = ::fdopen(fd, "a");
    if (!file) {
        ::close(fd);
        throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno));
    }
    return file;
}
#endif

// Appends each record to a file opened by open_log_file.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // open_log_file throws rather than return null, so a constructed sink has an open file and the
    // destructor needs no check.
    explicit LogFileSink(const std::filesystem::path& path) : file_(open_log_file(path)) {}
    ~LogFileSink() override { std::fclose(file_); }
    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

protected:
    // base_sink holds its mutex around this call and flush_, so lines from several threads do not
    // mix and file_ needs no lock of its own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::fwrite(line.data(), 1, line.size(), file_);
    }
    void flush_() override { std::fflush(file_); }

private:
    std::FILE* file_;
};

// set_formatter gives each sink already in the logger its own formatter, so the sinks must be
// complete before it runs; one added later would write unescaped text.
void install_logger(std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<spdlog::logger>("lumora", sinks.begin(), sinks.end());
    logger->set_formatter(std::make_unique<EscapingFormatter>());
    logger->set_level(spdlog::level::info);
    // Every record reaches the file at once: the log is read after crashes.
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(logger);
}

// Each element becomes one line; a line break inside an element comes out as a visible \n. The
// text is passed as an argument to "{}", since braces in it would otherwise be read as format
// fields.
void log_multi_line_record(spdlog::level::level_enum level, const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i == 0 ? "" : "\n") + escaped_for_log(lines[i]);
    spdlog::log(spdlog::source_loc{multi_line_record, 0, ""}, level, "{}", text);
}

std::string type_name(const std::type_info& type) {
#if !defined(__GNUG__)
    return type.name(); // MSVC's names are already readable
#else
    int status = 0;
    // The result is allocated with malloc and is null on failure; it is copied into `name` before
    // free, which accepts null.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    // std::throw_with_nested wraps the thrown type in a library-internal one.
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    // std::_Nested_exception<tapo::Error> has 35 characters; without the 23 of the wrapper and the
    // closing bracket, 11 remain: tapo::Error.
    if (name.starts_with(wrapper) && name.ends_with('>'))
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    return name;
#endif
}

// Adds the causes from the outermost inwards. rethrow_if_nested returns quietly when `e` carries
// no nested exception, which ends the recursion; recursing inside the handler keeps `inner` alive
// while its own cause is read.
void append_nested(std::vector<std::string>& lines, const std::exception& e) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        lines.push_back("Caused by: " + type_name(typeid(inner)) + ": " + inner.what());
        append_nested(lines, inner);
    } catch (...) {
        lines.push_back("Caused by: an exception of unknown type");
    }
}

std::vector<std::string> failure_lines(const std::exception& e) {
    // typeid on a reference to a polymorphic class yields the type actually thrown, not
    // std::exception.
    std::vector<std::string> lines{type_name(typeid(e)) + ": " + e.what()};
    append_nested(lines, e);
    return lines;
}

// Rethrowing is the way to reach the exception behind the pointer. A null pointer must be sorted
// out first, as rethrowing it is undefined.
std::vector<std::string> failure_lines(const std::exception_ptr& e) {
    if (!e)
        return {"no exception"};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& caught) {
        return failure_lines(caught);
    } catch (...) {
        return {"an exception of unknown type"};
    }
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i == 0 ? "" : "\n") + lines[i];
    return text;
}

// The heading becomes the first line, so it is escaped like the details.
void log_failure(std::string_view heading, std::vector<std::string> details) {
    details.insert(details.begin(), std::string(heading));
    log_multi_line_record(spdlog::level::err, details);
}

// U+061C, U+200E/F, U+202A-E and U+2066-9 as UTF-8: the marks, embeddings, overrides and
// isolates that change the order in which the text around them is shown. The length of the
// sequence at `at`, or 0.
std::size_t bidi_control_length(std::string_view text, std::size_t at) {
    // Reads 0 past the end, which matches no byte compared below, so a sequence cut off by the end
    // of the text counts as no control.
    const auto byte = [&](std::size_t k) {
        return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u;
    };
    if (byte(0) == 0xD8 && byte(1) == 0x9C)
        return 2;
    if (byte(0) != 0xE2)
        return 0;
    const unsigned third = byte(2);
    if (byte(1) == 0x80 && (third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE)))
        return 3;
    if (byte(1) == 0x81 && third >= 0xA6 && third <= 0xA9)
        return 3;
    return 0;
}

// The code point of a 2- or 3-byte UTF-8 sequence.
unsigned code_point(std::string_view text, std::size_t at, std::size_t length) {
    // There is no bounds check: `length` must come from bidi_control_length, which has seen these
    // bytes. E2 80 AE gives 0x2000 | 0 | 0x2E = 0x202E.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    if (length == 2)
        return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
}

enum class BidiControls { escape, remove };

// Works on bytes: sequences it handles are skipped whole, and the rest, malformed UTF-8 included,
// is copied as it stands.
std::string escaped(std::string_view message, BidiControls bidi) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto byte = static_cast<unsigned char>(message[i]);
        const auto next = [&](std::size_t k) {
            return i + k < message.size() ? static_cast<unsigned char>(message[i + k]) : 0u;
        };
        if (const std::size_t length = bidi_control_length(message, i); length > 0) {
            if (bidi == BidiControls::escape)
                out += hex_escape("\\u", code_point(message, i, length), 4);
            // The loop's own ++i takes the last byte, so a 3-byte control advances by 2 here. In
            // remove mode nothing has been written for it.
            i += length - 1;
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += hex_escape("\\x", byte, 2);
        } else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            // For C2 80 to C2 9F the second byte equals the code point: C2 85 is U+0085.
            out += hex_escape("\\u", next(1), 4); // C1 controls: NEL, CSI, ...
            ++i;
        } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            // E2 80 A8 gives 0x2000 + 0xA8 - 0x80 = 0x2028.
            out += hex_escape("\\u", 0x2000u + next(2) - 0x80u, 4); // line and paragraph separators
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

} // namespace

void setup_logging(const std::filesystem::path& log_file) {
    prepare_console();
    std::vector<spdlog::sink_ptr> sinks;
    std::string file_problem;
    try {
        sinks.push_back(std::make_shared<LogFileSink>(log_file));
    } catch (const std::exception& e) {
        // Kept as text, because the new logger that is to report it does not exist yet.
        file_problem = e.what();
    }
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    install_logger(std::move(sinks));
    if (!file_problem.empty())
        spdlog::warn("Log file unavailable, logging to the console only: {}", file_problem);
}

void setup_console_logging() {
    install_logger({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
}

std::string escaped_for_log(std::string_view message) {
    return escaped(message, BidiControls::escape);
}

std::string displayable_text(std::string_view text) {
    return escaped(text, BidiControls::remove);
}

// The lines are joined unescaped, so a line break in an exception's message stays in the result.
std::string failure_details(const std::exception& e) {
    return joined(failure_lines(e));
}

std::string failure_details(const std::exception_ptr& e) {
    return joined(failure_lines(e));
}

void log_failure_details(std::string_view heading, const std::exception& e) {
    log_failure(heading, failure_lines(e));
}

void log_failure_details(std::string_view heading, const std::exception_ptr& e) {
    log_failure(heading, failure_lines(e));
}

} // namespace lumora
