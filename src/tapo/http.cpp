#include "tapo/http.hpp"

#include "tapo/errors.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <variant>

namespace tapo::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string where(const Request& r) {
    return r.host + ":" + std::to_string(r.port);
}

std::string serialise(const Request& r) {
    std::string out = "POST " + r.target + " HTTP/1.1\r\nHost: " + r.host;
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

asio::awaitable<Response> exchange(tcp::socket& socket, const Request& r) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(r.host, ec);
    if (ec)
        throw Error(Error::Kind::connection, "not an IP address: " + r.host);

    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await socket.async_connect(tcp::endpoint(address, r.port), token);
    if (ec)
        throw_connection(r, ec);
    co_await asio::async_write(socket, asio::buffer(serialise(r)), token);
    if (ec)
        throw_connection(r, ec);

    beast::http::response_parser<beast::http::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(max_answer_size);
    parser.eager(true);
    std::string pending;
    std::array<char, 8192> chunk;
    while (!parser.is_done()) {
        std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), token);
        if (ec == asio::error::eof) {
            parser.put_eof(ec);
            if (ec || !parser.is_done())
                throw Error(Error::Kind::connection,
                            where(r) + " closed the connection before the answer was complete");
            break;
        }
        if (ec)
            throw_connection(r, ec);
        pending.append(chunk.data(), n);
        while (!pending.empty() && !parser.is_done()) {
            std::size_t used = parser.put(asio::buffer(pending), ec);
            pending.erase(0, used);
            if (ec == beast::http::error::need_more) {
                ec = {};
                break;
            }
            if (ec == beast::http::error::body_limit || ec == beast::http::error::header_limit)
                throw Error(Error::Kind::malformed, "the answer of " + where(r) + " is too large");
            if (ec)
                throw Error(Error::Kind::malformed, "bad HTTP answer from " + where(r));
        }
    }
    auto& message = parser.get();
    Response out;
    out.status = static_cast<int>(message.result_int());
    out.body = std::move(message.body());
    for (const auto& field : message) {
        if (beast::iequals(field.name_string(), "Set-Cookie")) {
            out.session_id = session_id_from_cookie(field.value());
            if (!out.session_id.empty())
                break;
        }
    }
    co_return out;
}

} // namespace

std::string session_id_from_cookie(std::string_view set_cookie) {
    for (std::string_view name : {"TP_SESSIONID=", "SESSIONID="}) {
        if (set_cookie.substr(0, name.size()) == name) {
            auto value = set_cookie.substr(name.size());
            return std::string(value.substr(0, value.find(';')));
        }
    }
    return {};
}

namespace {

// `||` waits for the first success, so failures travel as values to end the race at once.
asio::awaitable<std::variant<Response, std::exception_ptr>> settled_exchange(tcp::socket& socket,
                                                                             const Request& r) {
    try {
        co_return co_await exchange(socket, r);
    } catch (...) {
        co_return std::current_exception();
    }
}

} // namespace

asio::awaitable<Response> post(Request request, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    asio::steady_timer timer(executor, limit);
    auto outcome =
        co_await (settled_exchange(socket, request) || timer.async_wait(asio::use_awaitable));
    // The operators flatten the variants: Response, failure, or the timer.
    if (outcome.index() == 2)
        throw Error(Error::Kind::timeout, "no answer from " + where(request) + " within " +
                                              std::to_string(limit.count()) + " ms");
    if (outcome.index() == 1)
        std::rethrow_exception(std::get<1>(outcome));
    co_return std::move(std::get<0>(outcome));
}

} // namespace tapo::http
