/*
 * Sends one POST and reads one answer on a socket that lives for that call only. post puts
 * exchange under the time limit; exchange connects, writes the serialised request and leaves the
 * reading to read_answer, which feeds an AnswerParser until the message is complete. Asio and
 * Beast failures arrive as error codes and leave as Error with a readable text, except
 * cancellation, which stays a system_error.
 */
#include "tapo/http.hpp"

#include "tapo/errors.hpp"
#include "tapo/http_answer.hpp"
#include "tapo/time_limit.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

namespace tapo::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

std::string where(const Request& r) {
    return r.host + ":" + std::to_string(r.port);
}

std::string serialise(const Request& r) {
    std::string out = "POST " + r.target + " HTTP/1.1\r\nHost: " + r.host;
    // Port 80 is what a Host header without a port means.
    if (r.port != 80)
        out += ":" + std::to_string(r.port);
    out += "\r\nAccept: */*\r\nContent-Type: " + r.content_type;
    // Newer firmware rejects an empty Cookie header, so none at all without a session.
    if (!r.session_id.empty())
        out += "\r\nCookie: TP_SESSIONID=" + r.session_id;
    out += "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
    out += r.body;
    return out;
}

[[noreturn]] void throw_connection(const Request& r, const boost::system::error_code& ec) {
    namespace err = asio::error;
    // Tested first so that a cancelled operation isn't reported as a connection failure.
    if (ec == err::operation_aborted)
        throw boost::system::system_error(ec);
    if (ec == err::connection_refused)
        throw Error(Error::Kind::connection, "connection refused by " + where(r));
    if (ec == err::host_unreachable || ec == err::network_unreachable)
        throw Error(Error::Kind::connection, where(r) + " is unreachable");
    if (ec == err::eof || ec == err::connection_reset || ec == err::broken_pipe)
        throw Error(Error::Kind::connection, where(r) + " closed the connection");
    throw Error(Error::Kind::connection, "cannot reach " + where(r) + ": " + ec.message());
}

[[noreturn]] void throw_read_failure(const Request& r, const boost::system::error_code& ec) {
    using beast::http::error;
    if (ec == error::end_of_stream)
        throw Error(Error::Kind::connection, where(r) + " closed the connection without answering");
    if (ec == error::partial_message)
        throw Error(Error::Kind::connection,
                    where(r) + " closed the connection before the answer was complete");
    if (ec == error::header_limit || ec == error::body_limit || ec == error::buffer_overflow)
        throw Error(Error::Kind::malformed, "the answer of " + where(r) + " is too large");
    // bad_version only stands for its category: whatever Beast HTTP error is left,
    // bad_chunk_extension included, counts as malformed. The connection and size cases above share
    // that category, so they must be tested before this.
    if (ec.category() == make_error_code(error::bad_version).category())
        throw Error(Error::Kind::malformed, "bad HTTP answer from " + where(r));
    throw_connection(r, ec);
}

// Beast reads with its own limits: the header as a whole, the body, and (through the buffer's
// size) every line it must see whole, chunk lines included. The total keeps a stream of tiny
// chunks from running on for ever.
asio::awaitable<Response> read_answer(tcp::socket& socket, const Request& r) {
    AnswerParser answer;
    beast::flat_buffer buffer(max_header_size);
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    std::size_t total = 0;
    while (!answer.parser().is_done()) {
        total += co_await beast::http::async_read_some(socket, buffer, answer.parser(), token);
        if (ec)
            throw_read_failure(r, ec);
        // Chunks of one byte take six on the wire ("1", CRLF, the byte, CRLF), so such a stream
        // stops here before 21,846 body bytes, well short of the body limit.
        if (total > max_exchange_size)
            throw Error(Error::Kind::malformed, "the answer of " + where(r) + " is too large");
    }
    co_return answer.take();
}

asio::awaitable<Response> exchange(tcp::socket& socket, const Request& r) {
    boost::system::error_code ec;
    // Only address literals are accepted; no name is looked up, so "localhost" ends here.
    auto address = asio::ip::make_address(r.host, ec);
    if (ec)
        throw Error(Error::Kind::connection, "not an IP address: " + r.host);

    // Both operations below report through this one ec, so each must be checked before the next
    // starts.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await socket.async_connect(tcp::endpoint(address, r.port), token);
    if (ec)
        throw_connection(r, ec);
    // The temporary string lives until this whole co_await expression ends, which keeps the buffer
    // valid during the write.
    co_await asio::async_write(socket, asio::buffer(serialise(r)), token);
    if (ec)
        throw_connection(r, ec);

    co_return co_await read_answer(socket, r);
}

} // namespace

asio::awaitable<Response> post(Request request, std::chrono::milliseconds limit) {
    tcp::socket socket(co_await asio::this_coro::executor);
    try {
        // Awaited inside the try, so the limit's exception is caught here and exchange's
        // references to socket and request stay valid.
        co_return co_await within(exchange(socket, request), limit);
    } catch (const TimeLimitExceeded&) {
        throw Error(Error::Kind::timeout, "no answer from " + where(request) + " within " +
                                              std::to_string(limit.count()) + " ms");
    }
}

} // namespace tapo::http
