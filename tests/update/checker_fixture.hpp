/*
 * Gives checker tests a temporary folder, a certificate authority and a version manager that are
 * shared by the suite, while servers and checkers are made per test. The folder is created first
 * because the CA file and version.json are written into it, and it is deleted last. A test passes
 * a routing table to start_server() and the server's address to checker_for(), whose settings name
 * the CA file. Addresses that such a checker opens are collected in `opened` instead of reaching a
 * browser.
 */
#pragma once
// Shared set-up for the update checker tests: a running version 1.1.1, a test CA that the
// checker trusts, and HTTPS servers on 127.0.0.1 with certificates from that CA.
#include "support/https_server.hpp"
#include "update/update_checker.hpp"
#include "update/version_manager.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>

namespace lumora::test {

class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("lumora-update-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // A destructor must not throw, so a failed removal is ignored.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Routes by request target; unknown targets get 404.
inline HttpHandler routes(std::map<std::string, HttpReply> table) {
    // The table is moved into the handler, which therefore does not depend on the caller's map.
    // The target must match in full.
    return [table = std::move(table)](const HttpRequestRecord& request) {
        const auto it = table.find(request.target);
        return it == table.end() ? HttpReply{404, R"({"detail": "Not Found"})", {}, {}}
                                 : it->second;
    };
}

class CheckerTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // Requests to loopback must never be sent to a proxy from the environment.
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
        folder_ = new TempFolder();
        ca_ = new TestCertificateAuthority();
        ca_->write_certificate(ca_file());
        write_text(folder_->path() / "version.json", R"({"version": "1.1.1"})");
        version_manager_ = new VersionManager((folder_->path() / "version.json").string());
    }
    static void TearDownTestSuite() {
        delete version_manager_;
        delete ca_;
        delete folder_;
    }

    static std::filesystem::path ca_file() { return folder_->path() / "test-ca.pem"; }
    static const VersionManager& version_manager() { return *version_manager_; }

    static PemPair loopback_certificate(const TestCertificateAuthority& ca) {
        return ca.issue_server_certificate({"localhost"}, {"127.0.0.1"});
    }

    std::unique_ptr<HttpsServer> start_server(HttpHandler handler) {
        return std::make_unique<HttpsServer>(HttpsServer::Options{true, loopback_certificate(*ca_)},
                                             std::move(handler));
    }

    static UpdateCheckerSettings
    test_settings(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        UpdateCheckerSettings settings;
        settings.connect_timeout = limit;
        settings.data_timeout = limit;
        settings.extra_ca_file = ca_file();
        return settings;
    }

    UpdateChecker checker_for(const std::string& base_url,
                              UpdateCheckerSettings settings = test_settings()) {
        return UpdateChecker(version_manager(), base_url, std::move(settings), record_opened());
    }

    UrlOpener record_opened() {
        // The opener holds a pointer to this test, so a checker that uses it must not outlive the
        // test.
        return [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
    }

    std::vector<std::string> opened;

    // Static because the suite functions run without a test object; inline so that several sources
    // can include this header.
    static inline TempFolder* folder_ = nullptr;
    static inline TestCertificateAuthority* ca_ = nullptr;
    static inline VersionManager* version_manager_ = nullptr;
};

} // namespace lumora::test
