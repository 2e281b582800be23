#pragma once
// The device HTTP reader's parts that need no socket: the parser with the limits every answer is
// read under, and the Response it yields. Kept apart from http.cpp's coroutines so that a fuzz
// target can feed it; only http.cpp and that target include this (Beast is slow to compile).
#include "tapo/http.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>

namespace tapo::http {

class AnswerParser {
public:
    using Parser = boost::beast::http::response_parser<boost::beast::http::string_body>;

    // Limits the header as a whole, the body and the chunk extensions together.
    AnswerParser();
    // The parser keeps a reference to the extension counter: the object stays where it is.
    AnswerParser(const AnswerParser&) = delete;
    AnswerParser& operator=(const AnswerParser&) = delete;

    Parser& parser() { return parser_; }
    // The complete answer: status, body, and the session id of the first Set-Cookie that has one.
    Response take();

private:
    using ChunkHeaderCallback =
        std::function<void(std::uint64_t, boost::beast::string_view, boost::system::error_code&)>;

    std::size_t extension_bytes_ = 0;
    ChunkHeaderCallback count_extensions_;
    Parser parser_;
};

} // namespace tapo::http
