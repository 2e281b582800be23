#pragma once
// A real HTTPS (or plain HTTP) server on 127.0.0.1 for tests, with certificates issued at run
// time by a throw-away test CA. Requests are answered by a handler and recorded.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumora::test {

struct PemPair {
    std::string certificate_pem;
    std::string private_key_pem;
};

// A self-signed CA (P-256, SHA-256) that issues server certificates.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& common_name = "Lumora Test CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // A server certificate whose subjectAltName lists `dns_names` and `ip_addresses`.
    PemPair issue_server_certificate(const std::vector<std::string>& dns_names,
                                     const std::vector<std::string>& ip_addresses) const;

    const std::string& certificate_pem() const;
    void write_certificate(const std::filesystem::path& file) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct HttpRequestRecord {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

struct HttpReply {
    enum class Stall {
        none,
        before_reply,  // read the request, then never answer
        after_headers, // send the status line, headers and part of the body, then go silent
    };

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Stall stall = Stall::none;
    // When set: the headers, then the body in four parts with this pause before each.
    std::chrono::milliseconds trickle_pause{0};
    // When set: an answer without a length whose body is `body` over and over, never ending
    // (with trickle_pause before each repetition), until the client hangs up.
    bool endless = false;
};

using HttpHandler = std::function<HttpReply(const HttpRequestRecord&)>;

class HttpsServer {
public:
    struct Options {
        bool tls = true;
        PemPair certificate; // required when tls
    };

    // Listens on 127.0.0.1 with a port chosen by the system and serves on a thread of its own.
    HttpsServer(Options options, HttpHandler handler);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const;
    // "https://<host>:<port>" (or http:// without TLS).
    std::string base_url(const std::string& host = "127.0.0.1") const;
    std::vector<HttpRequestRecord> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A TCP port on 127.0.0.1 that completes connections (the kernel's backlog) but never accepts,
// reads or answers: a server that has hung.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port with nothing listening on it (connections are refused).
std::uint16_t unused_loopback_port();

} // namespace lumora::test
