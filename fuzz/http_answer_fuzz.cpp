// libFuzzer target for the device HTTP reader: the answer's bytes go through Beast with the
// reader's own parser and limits, handed over in pieces as a socket would (the first byte of an
// input picks the piece size), then the session cookie is read.
#include "fuzz_support.hpp"
#include "tapo/http_answer.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdlib>

namespace {

namespace beast = boost::beast;

// A socket's reads without a socket: at most `piece` bytes each, then end of stream.
struct PiecewiseStream {
    std::string_view rest;
    std::size_t piece;

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        auto n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (rest.empty()) {
            ec = boost::asio::error::eof;
            return 0;
        }
        ec = {};
        auto n = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(rest.substr(0, std::min(piece, rest.size()))));
        rest.remove_prefix(n);
        return n;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t pieces[] = {1, 7, 64, 1460, 65536};
    PiecewiseStream stream{fuzz::as_text(data + 1, size - 1), pieces[data[0] % std::size(pieces)]};
    (void)tapo::http::session_id_from_cookie(stream.rest);

    tapo::http::AnswerParser answer;
    beast::flat_buffer buffer(tapo::http::max_header_size);
    boost::system::error_code ec;
    std::size_t total = 0;
    while (!answer.parser().is_done()) {
        total += beast::http::read_some(stream, buffer, answer.parser(), ec);
        if (ec || total > tapo::http::max_exchange_size)
            return 0;
    }
    const auto response = answer.take();
    if (response.body.size() > tapo::http::max_answer_size)
        std::abort(); // the body limit did not hold
    return 0;
}
