/*
 * Provides loopback test servers and the certificates they present. A certificate authority signs
 * a fresh key's certificate and returns both as PEM; HttpsServer loads that pair, binds a port and
 * starts one thread that runs every coroutine. The accept loop spawns a session per connection,
 * and each session reads a request, records it, asks the handler for a reply and sends it normally
 * or in a deliberately broken way. The request list is what the server thread and the test's
 * threads share, so a mutex guards it. The socket helpers at the end work without Asio.
 */
#include "support/https_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace lumora::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// ---- certificates ------------------------------------------------------------------------------

namespace {

// OpenSSL hands out C objects with their own free functions. Wrapping them in unique_ptr with
// these deleters releases them when check() throws halfway through building a certificate.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// Turns a failed OpenSSL step into an exception. The message holds only the name of the step, not
// OpenSSL's own error text.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("OpenSSL: ") + what);
    }
}

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

// Builds one extension from OpenSSL's config-file syntax and appends it to cert. Values such as
// "hash" and "keyid:always" are computed from the subject and issuer given here, so the public key
// and any extension they depend on must already be in place.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // The context starts uninitialised. This clears its config database, which the self-contained
    // values used here don't need.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "certificate extension");
    const int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the extension is freed on both outcomes, and before check()
    // can throw.
    X509_EXTENSION_free(ext);
    check(added == 1, "adding an extension");
}

// Returns an unsigned certificate without an issuer. The caller sets the issuer name, adds the
// extensions and signs last, because the signature covers all of them.
CertPtr new_certificate(EVP_PKEY* subject_key, const std::string& common_name) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the serial positive in DER without an extra leading byte: a first
    // byte of 0xff becomes 0x7f, and the number still fits in 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour ago, so a slightly slow clock doesn't reject it, until seven days (604800
    // seconds) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509_set_pubkey(cert.get(), subject_key);
    return cert;
}

// Runs a PEM writer against a memory BIO and returns what it wrote. The writer must return 1 on
// success, as the PEM_write_bio functions do.
std::string pem_of(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    check(bio && write(bio.get()) == 1, "PEM output");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero. The text is
    // therefore copied by length before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string certificate_pem_of(X509* cert) {
    return pem_of([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

// No cipher and no passphrase are given, so the key is written unencrypted and the server can load
// it without a password callback.
std::string key_pem_of(EVP_PKEY* key) {
    return pem_of([key](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string join_alt_names(const std::vector<std::string>& dns_names,
                           const std::vector<std::string>& ip_addresses) {
    std::string out;
    for (const auto& n : dns_names) {
        out += (out.empty() ? "" : ",") + std::string("DNS:") + n;
    }
    for (const auto& ip : ip_addresses) {
        out += (out.empty() ? "" : ",") + std::string("IP:") + ip;
    }
    return out;
}

} // namespace

// The PEM text is made once, in the constructor, so certificate_pem() can return a reference that
// lasts as long as the authority.
struct TestCertificateAuthority::State {
    KeyPtr key;
    CertPtr cert;
    std::string pem;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& common_name)
    : state_(std::make_unique<State>()) {
    state_->key = new_key();
    state_->cert = new_certificate(state_->key.get(), common_name);
    X509* cert = state_->cert.get();
    // Issuer and subject are the same name, which makes this a self-signed root.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The subject key identifier must come before the authority key identifier: the latter is
    // copied from the issuer, which here is this same certificate.
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    add_extension(cert, cert, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert, state_->key.get(), EVP_sha256()) > 0, "signing the CA");
    state_->pem = certificate_pem_of(cert);
}

// Defined here because unique_ptr can only destroy State where its definition is visible.
TestCertificateAuthority::~TestCertificateAuthority() = default;

PemPair TestCertificateAuthority::issue_server_certificate(
    const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const {
    KeyPtr key = new_key();
    // The first DNS name becomes the common name, or else the first address. With both lists
    // empty, at(0) throws std::out_of_range.
    const std::string cn = dns_names.empty() ? ip_addresses.at(0) : dns_names.front();
    CertPtr cert = new_certificate(key.get(), cn);
    X509* ca = state_->cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
    add_extension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ca, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), ca, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
    // Clients check the host against these entries, so each name or address a test connects to has
    // to be listed.
    add_extension(cert.get(), ca, NID_subject_alt_name, join_alt_names(dns_names, ip_addresses));
    // Signed with the authority's key, not the new one. The result holds the server certificate
    // alone, so a client must be given the authority's certificate to trust.
    check(X509_sign(cert.get(), state_->key.get(), EVP_sha256()) > 0, "signing a certificate");
    return {certificate_pem_of(cert.get()), key_pem_of(key.get())};
}

const std::string& TestCertificateAuthority::certificate_pem() const {
    return state_->pem;
}

void TestCertificateAuthority::write_certificate(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << state_->pem;
    // Small writes sit in the stream's buffer, so a full disk may show only at the flush. A failed
    // open also ends up here.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

// ---- server ------------------------------------------------------------------------------------

struct HttpsServer::Impl {
    // Options, handler, TLS context and port are set before the server thread starts and not
    // reassigned later, so reading them takes no lock.
    Options options;
    HttpHandler handler;
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    mutable std::mutex mutex;
    std::vector<HttpRequestRecord> requests;
    std::uint16_t port = 0;
    // Declared last so that it goes first: pending sessions reference the members above.
    asio::io_context io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;

    // Waits on a timer that never expires. Only this coroutine is suspended, so other connections
    // are still served; its frame goes away with the io_context.
    asio::awaitable<void> stall_forever() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::use_awaitable);
    }

    HttpRequestRecord record(const http::request<http::string_body>& req) {
        HttpRequestRecord rec{
            std::string(req.method_string()), std::string(req.target()), {}, req.body()};
        for (const auto& field : req) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Assignment means that of several fields with the same name, the last one is kept.
            rec.headers[name] = std::string(field.value());
        }
        // The lock covers just the append. The handler later gets its own copy and runs unlocked,
        // so it may call requests() itself.
        std::lock_guard lock(mutex);
        requests.push_back(rec);
        return rec;
    }

    // Promises 1000 bytes more than it sends: a 20-byte body is announced as 1020, so the client
    // goes on waiting for the rest. The handler's extra headers are not sent here, nor in the two
    // senders below.
    template <typename Stream>
    asio::awaitable<void> send_partial(Stream& stream, const HttpReply& reply) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\n";
        head += "Content-Type: application/json\r\n";
        head += "Content-Length: " + std::to_string(reply.body.size() + 1000) + "\r\n\r\n";
        head += reply.body;
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    }

    template <typename Stream>
    asio::awaitable<void> send_trickling(Stream& stream, const HttpReply& reply) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\n";
        head += "Content-Type: application/json\r\nConnection: close\r\n";
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Rounded up so that at most four parts result: 10 bytes go out as 3, 3, 3 and 1, and 5
        // bytes as 2, 2 and 1. An empty body gives a part size of 0, but then the loop doesn't
        // run.
        const std::size_t part = (reply.body.size() + 3) / 4;
        for (std::size_t at = 0; at < reply.body.size(); at += part) {
            timer.expires_after(reply.trickle_pause);
            co_await timer.async_wait(asio::use_awaitable);
            const auto piece = reply.body.substr(at, part);
            co_await asio::async_write(stream, asio::buffer(piece), asio::use_awaitable);
        }
    }

    // With no Content-Length and with "Connection: close", the body ends only when the connection
    // does, so the client keeps reading. The loop is left by the exception from a write that fails
    // after the client hangs up.
    template <typename Stream>
    asio::awaitable<void> send_endless(Stream& stream, const HttpReply& reply) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\n";
        head += "Content-Type: application/json\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            if (reply.trickle_pause.count() > 0) {
                timer.expires_after(reply.trickle_pause);
                co_await timer.async_wait(asio::use_awaitable);
            }
            co_await asio::async_write(stream, asio::buffer(reply.body), asio::use_awaitable);
        }
    }

    template <typename Stream>
    asio::awaitable<void> serve(Stream& stream) {
        // Lives across requests because a read may already take in bytes of the next one.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            co_await http::async_read(stream, buffer, req, asio::use_awaitable);
            // The request is recorded before the handler runs, so a test can see it even if no
            // reply follows. The handler runs on the server's only thread, so one that blocks
            // holds up all connections.
            const HttpReply reply = handler(record(req));
            if (reply.stall == HttpReply::Stall::before_reply) {
                co_await stall_forever();
            }
            if (reply.stall == HttpReply::Stall::after_headers) {
                co_await send_partial(stream, reply);
                co_await stall_forever();
            }
            // Tested before the plain trickle case because send_endless applies trickle_pause
            // itself.
            if (reply.endless) {
                co_await send_endless(stream, reply);
            }
            if (reply.trickle_pause.count() > 0) {
                co_await send_trickling(stream, reply);
                // The trickled reply announced that the connection closes, so the session ends
                // here.
                co_return;
            }
            http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                                  req.version()};
            res.set(http::field::content_type, "application/json");
            // Set after the default content type, so the handler can replace it.
            for (const auto& [name, value] : reply.headers) {
                res.set(name, value);
            }
            res.body() = reply.body;
            res.keep_alive(req.keep_alive());
            // Derives Content-Length from the body, so it has to follow the assignment of the
            // body.
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::use_awaitable);
            if (!res.keep_alive()) {
                co_return;
            }
        }
    }

    // Owns the socket in its coroutine frame, so the connection closes when the session ends,
    // normally or by exception.
    asio::awaitable<void> session(tcp::socket socket) {
        if (!options.tls) {
            co_await serve(socket);
            co_return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);
        // A client that rejects the certificate makes this throw before anything is read, so its
        // attempt leaves no entry in requests().
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve(stream);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
            // Clients that hang up or reject the certificate end their session; that's expected.
            auto ignore_errors = [](std::exception_ptr) {};
            // Spawned rather than awaited, so a stalled session doesn't keep new clients from
            // connecting.
            asio::co_spawn(io, session(std::move(socket)), ignore_errors);
        }
    }
};

HttpsServer::HttpsServer(Options options, HttpHandler handler) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->handler = std::move(handler);
    if (impl_->options.tls) {
        const auto& pem = impl_->options.certificate;
        impl_->ssl.use_certificate_chain(asio::buffer(pem.certificate_pem));
        impl_->ssl.use_private_key(asio::buffer(pem.private_key_pem), asio::ssl::context::pem);
    }
    // The acceptor is already listening when this constructor returns, so a test can connect at
    // once. Port 0 lets the system choose; the next line reads back its choice.
    impl_->acceptor = std::make_unique<tcp::acceptor>(
        impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    impl_->port = impl_->acceptor->local_endpoint().port();
    // Queued before the thread starts, since io.run() returns as soon as it has no work.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsServer::~HttpsServer() {
    // Stopping makes run() return with sessions still suspended. The join must come before impl_
    // is destroyed, as the thread uses it; it also waits for a handler that is still running.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t HttpsServer::port() const {
    return impl_->port;
}

std::string HttpsServer::base_url(const std::string& host) const {
    return std::string(impl_->options.tls ? "https://" : "http://") + host + ":" +
           std::to_string(impl_->port);
}

std::vector<HttpRequestRecord> HttpsServer::requests() const {
    // Returns a snapshot copied under the lock; requests arriving later don't change it.
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// ---- plain sockets -----------------------------------------------------------------------------

namespace {

// Returns a bound socket that the caller must close, with its port in host byte order. The port is
// requested as 0, and getsockname reads back the one the kernel assigned.
std::pair<int, std::uint16_t> bound_loopback_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "bind");
    }
    return {fd, ntohs(addr.sin_port)};
}

} // namespace

SilentListener::SilentListener() {
    std::tie(fd_, port_) = bound_loopback_socket();
    if (::listen(fd_, 16) != 0) {
        // The destructor doesn't run when a constructor throws, so the descriptor is closed by
        // hand.
        const int err = errno;
        ::close(fd_);
        throw std::system_error(err, std::generic_category(), "listen");
    }
}

SilentListener::~SilentListener() {
    ::close(fd_);
}

std::uint16_t unused_loopback_port() {
    // Bound but not listening: nothing else gets the port while the socket lives, and a
    // connection to it is refused. The socket is closed on return, so the port is then free
    // and very unlikely to be taken again at once.
    const auto [fd, port] = bound_loopback_socket();
    ::close(fd);
    return port;
}

} // namespace lumora::test
