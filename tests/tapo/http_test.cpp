// The device HTTP reader against a raw TCP peer on loopback that answers whatever a test scripts:
// well-formed answers, answers that never end, trickles and silence.
#include "support/sim_fixture.hpp"
#include "tapo/errors.hpp"
#include "tapo/http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumora::test::run;
using tapo::Error;

// What the peer does once it has read the request.
using Script = std::function<asio::awaitable<void>(tcp::socket&)>;

// A TCP server on 127.0.0.1 that reads each request whole, then runs its script on the socket.
class RawPeer {
public:
    // Port 0 makes the system pick a free port, so peers don't compete for a fixed one. The
    // acceptor is listening as soon as it is constructed, so a client that connects before the
    // thread runs is queued rather than refused.
    explicit RawPeer(Script script)
        : script_(std::move(script)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        // Spawned before the thread starts, because io_.run() returns once it has no work; the
        // pending accept is what keeps it going.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RawPeer() {
        // The accept loop doesn't end by itself, so joining without stop() would hang. Stopping
        // also abandons a script that is still waiting, so the pause in answer() doesn't hold up
        // the test.
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Each connection gets its own coroutine on the one peer thread, so a script that is still
    // sending or pausing doesn't block the next accept.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            // The client hangs up on a bad answer, so a failed write just ends the session.
            auto ignore_errors = [](std::exception_ptr) {};
            asio::co_spawn(io_, session(std::move(socket)), ignore_errors);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        asio::streambuf request;
        // `head` counts the bytes through the blank line, but the buffer may already hold some of
        // the body. For the body `{}` up to 2 bytes can be there, and only the missing ones are
        // read below. Input left unread could turn a script's close into a TCP reset.
        auto head =
            co_await asio::async_read_until(socket, request, "\r\n\r\n", asio::use_awaitable);
        std::string text(asio::buffers_begin(request.data()),
                         asio::buffers_begin(request.data()) + head);
        // The match is exact and 16 is its length. A header in other case or spacing counts as
        // length 0, and the script would then start without waiting for the body.
        auto at = text.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
        if (request.size() - head < length)
            co_await asio::async_read(socket, request,
                                      asio::transfer_exactly(length - (request.size() - head)),
                                      asio::use_awaitable);
        co_await script_(socket);
    }

    // Declared before io_ and so destroyed after it: a suspended script reaches its captured
    // strings through the lambda held here, and destroying io_ is what frees suspended coroutines.
    // acceptor_ in turn needs io_ built first.
    Script script_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// `bytes` is borrowed until the write completes. A temporary works as long as the call is awaited
// in the same expression.
asio::awaitable<void> send(tcp::socket& socket, const std::string& bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
}

asio::awaitable<void> pause(tcp::socket& socket, std::chrono::milliseconds duration) {
    asio::steady_timer timer(socket.get_executor(), duration);
    co_await timer.async_wait(asio::use_awaitable);
}

Script answer(std::string bytes) {
    return [bytes = std::move(bytes)](tcp::socket& socket) -> asio::awaitable<void> {
        co_await send(socket, bytes);
        // The half-close gives the client its end of stream at once instead of after the pause.
        // The "read until closed" case and the cut-short answer both depend on it.
        socket.shutdown(tcp::socket::shutdown_send);
        // Keep the socket open until the client is done with it.
        co_await pause(socket, 2s);
    };
}

// `head`, then `filler` over and over until the client hangs up.
Script endless(std::string head, std::string filler) {
    return [head = std::move(head),
            filler = std::move(filler)](tcp::socket& socket) -> asio::awaitable<void> {
        co_await send(socket, head);
        std::string block;
        // Whole fillers only, so repeated header lines or chunks stay intact across blocks: the
        // 10-byte `X-Pad: a` line is repeated 1639 times for 16390 bytes. An empty filler would
        // loop here forever.
        while (block.size() < 16 * 1024)
            block += filler;
        for (;;)
            co_await send(socket, block);
    };
}

tapo::http::Response post_to(const RawPeer& peer, std::chrono::milliseconds limit) {
    tapo::http::Request request{"127.0.0.1", peer.port(), "/app", "{}"};
    return run(tapo::http::post(request, limit));
}

// The error a post to `peer` ends with, and how long it took.
std::pair<Error, Clock::duration> failure_of(const RawPeer& peer, std::chrono::milliseconds limit) {
    auto start = Clock::now();
    try {
        auto response = post_to(peer, limit);
        ADD_FAILURE() << "no error: status " << response.status << ", " << response.body.size()
                      << " body bytes";
    } catch (const Error& e) {
        return {e, Clock::now() - start};
    }
    // Reached only after ADD_FAILURE, which doesn't stop the test. The placeholder's kind may
    // match what the caller expects, but the test has already failed.
    return {Error(Error::Kind::connection, "none"), Clock::now() - start};
}

TEST(HttpAnswers, WellFormedAnswersAreRead) {
    // 16 bytes, the length the cases declare. The chunked case splits them into 6 and `a`, which
    // is hexadecimal for 10.
    const std::string body = R"({"error_code":0})";
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        const char* session_id;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n" + body, 200, ""},
        {"cookie",
         "HTTP/1.1 200 OK\r\nSet-Cookie: TP_SESSIONID=AB12;TIMEOUT=86400\r\n"
         "Content-Length: 16\r\n\r\n" +
             body,
         200, "AB12"},
        {"chunks with an extension and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "6;note=x\r\n{\"erro\r\na\r\nr_code\":0}\r\n0\r\nX-Trailer: y\r\n\r\n",
         200, ""},
        {"read until closed", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, 200, ""},
        {"other status", "HTTP/1.1 403 Forbidden\r\nContent-Length: 16\r\n\r\n" + body, 403, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(answer(c.bytes));
        auto response = post_to(peer, 2000ms);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, body);
        EXPECT_EQ(response.session_id, c.session_id);
    }
}

TEST(HttpAnswers, AConnectionClosedBeforeAnyByteIsAnError) {
    RawPeer peer([](tcp::socket& socket) -> asio::awaitable<void> {
        // The client's request has been read by now, so it sees the stream end without a single
        // answer byte.
        socket.close();
        co_return;
    });
    auto [error, elapsed] = failure_of(peer, 2000ms);
    EXPECT_EQ(error.kind(), Error::Kind::connection) << error.what();
    EXPECT_NE(std::string(error.what()).find("without answering"), std::string::npos)
        << error.what();
    EXPECT_LT(elapsed, 500ms);
}

TEST(HttpAnswers, AnAnswerCutShortIsAnError) {
    // Promises 100 bytes and delivers 7 before the half-close. Ending within 500 ms shows that the
    // closed stream was noticed, not the 2000 ms limit.
    RawPeer peer(answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"error"));
    auto [error, elapsed] = failure_of(peer, 2000ms);
    EXPECT_EQ(error.kind(), Error::Kind::connection) << error.what();
    EXPECT_LT(elapsed, 500ms);
}

// A peer that never stops sending must meet a cap within a few kilobytes, long before the
// caller's limit, whichever part of the answer it stretches.
TEST(HttpAnswers, EveryPartOfAnAnswerIsBounded) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Several cases get past a check on body size alone: a run of zeros never makes the chunk size
    // grow, and each 907-byte chunk with an extension carries one body byte.
    struct Case {
        const char* name;
        Script script;
    } cases[] = {
        {"status line", endless("HTTP/1.1 200 ", "O")},
        {"one header", endless("HTTP/1.1 200 OK\r\nX-Pad: ", "a")},
        {"many headers", endless("HTTP/1.1 200 OK\r\n", "X-Pad: a\r\n")},
        {"chunk extension", endless(chunked + "5;x=", "a")},
        {"chunk size", endless(chunked, "0")},
        {"chunk extensions, one per chunk",
         endless(chunked, "1;" + std::string(900, 'e') + "\r\nx\r\n")},
        {"tiny chunks", endless(chunked, "1\r\nx\r\n")},
        {"trailer", endless(chunked + "0\r\n", "X-Pad: a\r\n")},
        {"body until closed", endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "{")},
        {"claimed length", endless("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", "{")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(c.script);
        auto [error, elapsed] = failure_of(peer, 3000ms);
        // The kind tells a cap from the clock: running into the 3000 ms limit would be a timeout,
        // and would miss the 1000 ms bound as well.
        EXPECT_EQ(error.kind(), Error::Kind::malformed) << error.what();
        EXPECT_LT(elapsed, 1000ms);
    }
}

// The limit covers the whole exchange: a peer that keeps every single wait short still ends
// at the limit.
TEST(HttpAnswers, ATrickleEndsAtTheCallersLimit) {
    RawPeer peer([](tcp::socket& socket) -> asio::awaitable<void> {
        co_await send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        // At one byte per 50 ms the promised 1000 bytes would take about 50 seconds; at most about
        // 14 arrive before the 700 ms limit.
        for (;;) {
            co_await pause(socket, 50ms);
            co_await send(socket, "{");
        }
    });
    auto [error, elapsed] = failure_of(peer, 700ms);
    EXPECT_EQ(error.kind(), Error::Kind::timeout) << error.what();
    EXPECT_GE(elapsed, 700ms);
    EXPECT_LT(elapsed, 800ms);
}

} // namespace
