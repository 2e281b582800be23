/*
 * Limits and unpacks a device's HTTP answer: the constructor arms the parser before any byte is
 * fed to it, and take empties the parser once the message is complete, so it is called once, last.
 */
#include "tapo/http_answer.hpp"

#include <boost/beast/core/string.hpp>

namespace tapo::http {
namespace beast = boost::beast;

AnswerParser::AnswerParser() {
    parser_.header_limit(max_header_size);
    parser_.body_limit(max_answer_size);
    // Chunk extensions are legal but no device sends any; a few bytes of them are plenty.
    count_extensions_ = [this](std::uint64_t, beast::string_view extensions,
                               boost::system::error_code& failure) {
        extension_bytes_ += extensions.size();
        // The count runs across chunks: two of 600 bytes fail at the second.
        if (extension_bytes_ > max_chunk_extensions_size)
            failure = beast::http::error::bad_chunk_extension;
    };
    parser_.on_chunk_header(count_extensions_);
}

Response AnswerParser::take() {
    auto message = parser_.release();
    Response out;
    out.status = static_cast<int>(message.result_int());
    out.body = std::move(message.body());
    for (const auto& field : message) {
        if (beast::iequals(field.name_string(), "Set-Cookie")) {
            out.session_id = session_id_from_cookie(field.value());
            // A cookie without a usable id doesn't end the search.
            if (!out.session_id.empty())
                break;
        }
    }
    return out;
}

std::string session_id_from_cookie(std::string_view set_cookie) {
    for (std::string_view name : {"TP_SESSIONID=", "SESSIONID="}) {
        if (set_cookie.substr(0, name.size()) == name) {
            auto value = set_cookie.substr(name.size());
            // Without a ';' find gives npos and the whole rest is the id.
            return std::string(value.substr(0, value.find(';')));
        }
    }
    return {};
}

} // namespace tapo::http
