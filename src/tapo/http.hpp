#pragma once
// One HTTP/1.1 POST over a fresh TCP connection, on the calling coroutine's executor.
// Honours the caller's cancellation. The limit covers the whole exchange (connect, send, read),
// and every part of the answer is capped, so a hostile peer costs neither memory nor time.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace tapo::http {

inline constexpr std::size_t max_answer_size = 64 * 1024;             // the body
inline constexpr std::size_t max_header_size = 8 * 1024;              // status line and headers
inline constexpr std::size_t max_chunk_extensions_size = 1024;        // all of them together
inline constexpr std::size_t max_exchange_size = 2 * max_answer_size; // all bytes, framing too

struct Request {
    std::string host;
    std::uint16_t port = 80;
    std::string target;
    std::string body;
    std::string session_id; // sent as Cookie: TP_SESSIONID=<id> when not empty
    std::string content_type = "application/octet-stream";
};

struct Response {
    int status = 0;
    std::string body;
    std::string session_id; // from Set-Cookie, empty when absent
};

// Throws tapo::Error (connection, timeout, malformed) for anything but a complete answer; a
// connection closed before any byte of an answer is a connection error.
boost::asio::awaitable<Response> post(Request request, std::chrono::milliseconds limit);

// The session id of a Set-Cookie value ("TP_SESSIONID=ABC;TIMEOUT=86400" -> "ABC").
std::string session_id_from_cookie(std::string_view set_cookie);

} // namespace tapo::http
