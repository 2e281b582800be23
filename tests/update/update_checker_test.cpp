/*
 * Runs the update checker against servers on the loopback address and checks what it returns,
 * logs, reports as progress and sends. The table-driven tests give each case its own checker, and
 * usually its own server, then compare the outcome with the values in the case. run_check()
 * gathers result, progress and duration in one place. A LogCapture has to be created before the
 * call under test, because it sees only what is logged while it lives.
 */
#include "checker_fixture.hpp"
#include "log/logging.hpp"
#include "log_capture.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

namespace lumora::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Everything one check produced, so that a test can compare it after the call has ended.
struct Captured {
    bool available = false;
    ReleaseInfo info;
    std::vector<std::string> progress;
    std::chrono::milliseconds elapsed{};
};

// The callback appends to `out` by reference, which is fine because `out` outlives the call. The
// duration comes from the steady clock, so a change of the system time can't distort it.
Captured run_check(UpdateChecker& checker) {
    Captured out;
    const auto start = std::chrono::steady_clock::now();
    auto [available, info] =
        checker.check_for_updates([&](const std::string& m) { out.progress.push_back(m); });
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    out.available = available;
    out.info = std::move(info);
    return out;
}

// Both the level and the whole text must match. For messages with a variable tail,
// has_record_starting() is the one to use.
bool has_record(const LogCapture& log, spdlog::level::level_enum level, const std::string& text) {
    for (const auto& r : log.records()) {
        if (r.level == level && r.message == text) {
            return true;
        }
    }
    return false;
}

bool has_record_starting(const LogCapture& log, spdlog::level::level_enum level,
                         const std::string& prefix) {
    for (const auto& r : log.records()) {
        // rfind() with position 0 can only match at the very start, so this is a starts-with test
        // that does not search the rest of the message.
        if (r.level == level && r.message.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// ---- answers of the latest-release endpoint ----------------------------------------------------

struct AnswerCase {
    const char* name;
    const char* body;
    bool available;
    const char* last_progress;
    // JSON text of the complete record; it is parsed before the comparison, so its line breaks and
    // spacing don't matter.
    const char* expected_record;
};

TEST_F(CheckerTest, AnswersBecomeCompleteReleaseRecords) {
    // Each release note becomes a line that starts with a bullet, and a fixed sentence stands in
    // when there are none. "exe_downloads" has an entry only when there is a download address,
    // with the version in its file name. A version that can't be parsed counts as no update but
    // still gives a complete record, with the reason in "comparison". "1.3" shows that two parts
    // are enough: it is newer than 1.1.1.
    const AnswerCase cases[] = {
        {"newer",
         R"({"latest_version": "1.2.0", "release_date": "2027-01-02",
             "download_url": "https://downloads.test/LUMORA-1.2.0.exe", "build": "stable",
             "features": ["Scenes", "Groups"], "release_notes": ["Faster start", "Fixed ✅"]})",
         true, "Update available: v1.2.0",
         R"({"version": "1.2.0", "name": "LUMORA v1.2.0", "notes": "• Faster start\n• Fixed ✅",
             "release_date": "2027-01-02", "download_url": "https://downloads.test/LUMORA-1.2.0.exe",
             "build": "stable", "features": ["Scenes", "Groups"],
             "comparison": "Update available: 1.2.0 > 1.1.1", "current_version": "1.1.1",
             "exe_downloads": [{"name": "LUMORA-v1.2.0.exe",
                                "download_url": "https://downloads.test/LUMORA-1.2.0.exe"}]})"},
        {"equal",
         R"({"latest_version": "1.1.1", "release_date": "2026-12-15", "download_url": "https://d.test/a",
             "build": "stable", "features": [], "release_notes": ["Same"]})",
         false, "You're up to date!",
         R"({"version": "1.1.1", "name": "LUMORA v1.1.1", "notes": "• Same",
             "release_date": "2026-12-15", "download_url": "https://d.test/a", "build": "stable",
             "features": [], "comparison": "Up to date: 1.1.1", "current_version": "1.1.1",
             "exe_downloads": [{"name": "LUMORA-v1.1.1.exe", "download_url": "https://d.test/a"}]})"},
        {"older", R"({"latest_version": "1.0.9", "release_notes": []})", false,
         "You're up to date!",
         R"({"version": "1.0.9", "name": "LUMORA v1.0.9", "notes": "No release notes available",
             "release_date": "", "download_url": "", "build": "", "features": [],
             "comparison": "Current version is newer: 1.1.1 > 1.0.9", "current_version": "1.1.1",
             "exe_downloads": []})"},
        {"invalid version", R"({"latest_version": "next", "download_url": "https://d.test/n"})",
         false, "You're up to date!",
         R"({"version": "next", "name": "LUMORA vnext", "notes": "No release notes available",
             "release_date": "", "download_url": "https://d.test/n", "build": "", "features": [],
             "comparison": "Error comparing versions: Invalid version: 'next'",
             "current_version": "1.1.1",
             "exe_downloads": [{"name": "LUMORA-vnext.exe", "download_url": "https://d.test/n"}]})"},
        {"every member missing", "{}", false, "You're up to date!",
         R"({"version": "", "name": "LUMORA v", "notes": "No release notes available",
             "release_date": "", "download_url": "", "build": "", "features": [],
             "comparison": "Error comparing versions: Invalid version: ''",
             "current_version": "1.1.1", "exe_downloads": []})"},
        {"null members count as missing",
         R"({"latest_version": "1.3", "release_notes": null, "download_url": null})", true,
         "Update available: v1.3",
         R"({"version": "1.3", "name": "LUMORA v1.3", "notes": "No release notes available",
             "release_date": "", "download_url": "", "build": "", "features": [],
             "comparison": "Update available: 1.3 > 1.1.1", "current_version": "1.1.1",
             "exe_downloads": []})"},
    };
    for (const auto& c : cases) {
        auto server = start_server(routes({{"/api/latest", {200, c.body, {}, {}}}}));
        auto checker = checker_for(server->base_url());
        const auto result = run_check(checker);
        EXPECT_EQ(result.available, c.available) << c.name;
        EXPECT_EQ(result.info.to_json(), Json::parse(c.expected_record)) << c.name;
        EXPECT_FALSE(result.info.error.has_value()) << c.name;
        // The closing message depends only on whether an update is available, so the answers with
        // an invalid or absent version also end with "You're up to date!".
        EXPECT_EQ(result.progress,
                  (std::vector<std::string>{"Checking for updates...", "Comparing versions...",
                                            c.last_progress}))
            << c.name;
    }
}

// ---- answers that are no release ---------------------------------------------------------------

struct FailureCase {
    const char* name;
    HttpReply reply;
    const char* error; // whole text, or the prefix when `error_is_prefix`
    bool error_is_prefix;
    bool error_logged; // ERROR record with the same text
    // 1 means that the check ended before "Comparing versions..." was reported, 2 that it got that
    // far.
    std::size_t progress_messages;
};

TEST_F(CheckerTest, StatusAndBodyFailuresGiveErrorRecords) {
    // A bad status gives an error without an ERROR record, while a bad body is logged too. The 500
    // case carries a valid newer version to show that the status decides before the body is looked
    // at, and 204 shows that a success status other than 200 is refused as well. In the last case
    // 100,000 brackets would cost a recursive parser its stack; the limit of 64 levels stops it
    // long before that.
    const FailureCase cases[] = {
        {"404", {404, "{}", {}, {}}, "Update API not found", false, false, 1},
        {"500", {500, R"({"latest_version": "9.0"})", {}, {}}, "API error: 500", false, false, 1},
        {"204", {204, "", {}, {}}, "API error: 204", false, false, 1},
        {"body not JSON",
         {200, "<html>busy</html>", {}, {}},
         "Update check failed: ",
         true,
         true,
         1},
        {"JSON list",
         {200, R"(["1.2.0"])", {}, {}},
         "Update check failed: the answer is not a JSON object",
         false,
         true,
         2},
        {"version not a string",
         {200, R"({"latest_version": 2})", {}, {}},
         "Update check failed: 'latest_version' is not a string",
         false,
         true,
         2},
        {"notes not strings",
         {200, R"({"latest_version": "2.0", "release_notes": [1]})", {}, {}},
         "Update check failed: 'release_notes' is not a list of strings",
         false,
         true,
         2},
        {"nested 100,000 levels",
         {200,
          R"({"latest_version": "2.0", "x": )" + std::string(100000, '[') +
              std::string(100000, ']') + "}",
          {},
          {}},
         "Update check failed: [json.exception.parse_error.190] parse error: nested deeper than "
         "64 levels",
         false,
         true,
         1},
    };
    for (const auto& c : cases) {
        auto server = start_server(routes({{"/api/latest", c.reply}}));
        auto checker = checker_for(server->base_url());
        LogCapture log;
        const auto result = run_check(checker);

        EXPECT_FALSE(result.available) << c.name;
        ASSERT_TRUE(result.info.error.has_value()) << c.name;
        const auto& error = *result.info.error;
        // The parser's own wording is left open: only the start is fixed, and the next check asks
        // that some detail follows it.
        if (c.error_is_prefix) {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
            EXPECT_GT(error.size(), std::string(c.error).size()) << c.name;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
        // Only `error`: no `offline`, no release members.
        EXPECT_EQ(result.info.to_json(), Json({{"error", error}})) << c.name;
        // Compared with the flag in both directions, so an ERROR record that should not be there
        // fails the case as well.
        EXPECT_EQ(has_record(log, spdlog::level::err, error), c.error_logged) << c.name << "\n"
                                                                              << log.text();
        EXPECT_EQ(result.progress.size(), c.progress_messages) << c.name;
    }
}

TEST_F(CheckerTest, ThrowingProgressCallbackIsCaught) {
    auto server =
        start_server(routes({{"/api/latest", {200, R"({"latest_version": "2.0"})", {}, {}}}}));
    auto checker = checker_for(server->base_url());
    LogCapture log;
    // The callback accepts the first message and throws on the second, so the exception comes from
    // the middle of a check whose answer was valid.
    const auto [available, info] = checker.check_for_updates([](const std::string& m) {
        if (m == "Comparing versions...") {
            throw std::runtime_error("window gone");
        }
    });
    EXPECT_FALSE(available);
    // Comparing the optional with a string also fails when no error is set.
    EXPECT_EQ(info.error, "Update check failed: window gone");
}

// ---- redirects ---------------------------------------------------------------------------------

TEST_F(CheckerTest, RedirectsAreFollowed) {
    // Two hops, a 302 and then a 301, with Location values that hold only a path and so have to be
    // resolved against the server's address.
    auto server = start_server(routes({
        {"/api/latest", {302, "", {{"Location", "/moved/latest"}}, {}}},
        {"/moved/latest", {301, "", {{"Location", "/v2/latest"}}, {}}},
        {"/v2/latest", {200, R"({"latest_version": "1.5.0"})", {}, {}}},
    }));
    auto checker = checker_for(server->base_url());
    const auto result = run_check(checker);
    EXPECT_TRUE(result.available);
    EXPECT_EQ(result.info.version, "1.5.0");
    std::vector<std::string> targets;
    for (const auto& r : server->requests()) {
        targets.push_back(r.target);
    }
    // The exact list shows the order of the hops and that none of them was asked for twice.
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/latest", "/moved/latest", "/v2/latest"}));
}

TEST_F(CheckerTest, RedirectToPlainHttpIsNotFollowed) {
    // The plain server offers version 9.0, so following the redirect would show up at once as an
    // available update.
    HttpsServer plain({false, {}},
                      routes({{"/api/latest", {200, R"({"latest_version": "9.0"})", {}, {}}}}));
    auto server = start_server(
        routes({{"/api/latest", {302, "", {{"Location", plain.base_url() + "/api/latest"}}, {}}}}));
    auto checker = checker_for(server->base_url());
    LogCapture log;
    const auto result = run_check(checker);
    EXPECT_FALSE(result.available);
    ASSERT_TRUE(result.info.error.has_value());
    EXPECT_EQ(result.info.error->rfind("Update check failed: ", 0), 0u) << *result.info.error;
    // A refused redirect is a failed check, not a lost connection, so it must not be marked
    // offline.
    EXPECT_FALSE(result.info.offline);
    // The error alone would not prove that the plain server was left alone; its empty request list
    // does.
    EXPECT_TRUE(plain.requests().empty());
}

// ---- what the service receives -----------------------------------------------------------------

TEST_F(CheckerTest, EveryEndpointIsAGetWithTheHeaders) {
    auto server = start_server(routes({
        {"/api/latest", {200, R"({"latest_version": "1.1.1"})", {}, {}}},
        {"/api/info", {200, R"({"name": "LUMORA"})", {}, {}}},
        {"/api/changelog", {200, R"({"1.1.1": ["x"]})", {}, {}}},
    }));
    // A trailing slash on the base address does not double the slash in the endpoints.
    auto checker = checker_for(server->base_url() + "/");
    // The outcome doesn't matter here, only the request that it makes.
    run_check(checker);
    ASSERT_TRUE(checker.get_app_info().has_value());
    ASSERT_TRUE(checker.get_changelog().has_value());

    const auto requests = server->requests();
    const char* targets[] = {"/api/latest", "/api/info", "/api/changelog"};
    // An assertion, because the loop below uses the index of each request to read from `targets`.
    ASSERT_EQ(requests.size(), std::size(targets));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, targets[i]);
        // at() throws when a header is absent, which fails the test instead of passing in silence.
        EXPECT_EQ(r.headers.at("accept"), "application/json") << r.target;
        // The version in the header is the running one from the fixture's version.json, not the
        // one the service offers.
        EXPECT_EQ(r.headers.at("user-agent"), "LUMORA/1.1.1") << r.target;
        EXPECT_EQ(r.headers.at("host"), "127.0.0.1:" + std::to_string(server->port()));
    }
}

// ---- network trouble ---------------------------------------------------------------------------

struct OfflineCase {
    const char* name;
    // Sets up the trouble and returns the address to check. Whatever has to stay alive during the
    // check is put into the vector; shared_ptr<void> can hold servers, listeners and authorities
    // alike and still destroys each by its real type.
    std::function<std::string(CheckerTest&, std::vector<std::shared_ptr<void>>&)> start;
    const char* error;
    // Shortened where the case waits for it; the other limit stays at 10 s so that a slow
    // (sanitizer) build never turns a refused certificate into a time-out.
    std::chrono::milliseconds connect_limit;
    std::chrono::milliseconds data_limit;
};

TEST_F(CheckerTest, NetworkTroubleIsOfflineWithAWarning) {
    // Returns a starter for a server that stops at the given point of its reply.
    auto stalled = [](HttpReply::Stall stall) {
        return [stall](CheckerTest& t, std::vector<std::shared_ptr<void>>& keep) {
            auto server = t.start_server(
                routes({{"/api/latest", {200, R"({"latest_version": "2.0"})", {}, stall}}}));
            // Read before the next line moves the server away and leaves the local pointer empty.
            auto url = server->base_url();
            keep.push_back(std::shared_ptr<void>(std::move(server)));
            return url;
        };
    };
    // Returns a starter for a server whose certificate has one chosen defect. The other authority
    // is created in either case, but it signs only when the issuer is to be untrusted.
    auto certified = [](bool trusted_issuer, std::vector<std::string> names,
                        std::vector<std::string> ips) {
        return [=](CheckerTest&, std::vector<std::shared_ptr<void>>& keep) {
            auto ca = std::make_shared<TestCertificateAuthority>("Somebody Else's CA");
            const auto& issuer = trusted_issuer ? *ca_ : *ca;
            auto server = std::make_shared<HttpsServer>(
                HttpsServer::Options{true, issuer.issue_server_certificate(names, ips)},
                routes({{"/api/latest", {200, R"({"latest_version": "2.0"})", {}, {}}}}));
            keep.push_back(ca);
            keep.push_back(server);
            return server->base_url();
        };
    };
    // The two stalled servers complete the connection, so the data limit of 400 ms ends the wait.
    // The silent listener accepts but does not take part in the TLS handshake, which still counts
    // as connecting, so there the connect limit is the short one. Each certificate case has a
    // single defect: the right names from the wrong authority, or the right authority with the
    // wrong names.
    const OfflineCase cases[] = {
        {"server never answers", stalled(HttpReply::Stall::before_reply),
         "Connection timeout - working offline", 10s, 400ms},
        {"answer stops after the headers", stalled(HttpReply::Stall::after_headers),
         "Connection timeout - working offline", 10s, 400ms},
        {"connection accepted, TLS never answered",
         [](CheckerTest&, std::vector<std::shared_ptr<void>>& keep) {
             auto listener = std::make_shared<SilentListener>();
             keep.push_back(listener);
             return "https://127.0.0.1:" + std::to_string(listener->port());
         },
         "Connection timeout - working offline", 400ms, 10s},
        {"connection refused",
         [](CheckerTest&, std::vector<std::shared_ptr<void>>&) {
             // Nothing listens on this port, so the system refuses the connection and neither
             // limit comes into play.
             return "https://127.0.0.1:" + std::to_string(unused_loopback_port());
         },
         "Connection error - working offline", 10s, 10s},
        {"certificate from an untrusted issuer", certified(false, {"localhost"}, {"127.0.0.1"}),
         "Connection error - working offline", 10s, 10s},
        {"certificate for another host", certified(true, {"updates.other.test"}, {"127.0.0.2"}),
         "Connection error - working offline", 10s, 10s},
    };
    for (const auto& c : cases) {
        // Declared inside the loop and ahead of the checker: the servers outlive the checker of
        // their own case and are gone before the next one starts.
        std::vector<std::shared_ptr<void>> keep;
        const auto url = c.start(*this, keep);
        auto settings = test_settings();
        settings.connect_timeout = c.connect_limit;
        settings.data_timeout = c.data_limit;
        auto checker = checker_for(url, settings);
        LogCapture log;
        const auto result = run_check(checker);

        EXPECT_FALSE(result.available) << c.name;
        // The whole record is compared, so offline answers carry the error and the flag and no
        // release members.
        EXPECT_EQ(result.info.to_json(), Json({{"error", c.error}, {"offline", true}})) << c.name;
        EXPECT_TRUE(has_record(log, spdlog::level::warn, c.error)) << c.name << "\n" << log.text();
        EXPECT_FALSE(has_record_starting(log, spdlog::level::err, "")) << c.name << "\n"
                                                                       << log.text();
        // The check ends while fetching, before it reports that it compares versions.
        EXPECT_EQ(result.progress, std::vector<std::string>{"Checking for updates..."}) << c.name;
        // A time-out costs the shortened limit, well short of the 10 s default.
        EXPECT_LT(result.elapsed, 8s) << c.name;
        if (std::string(c.error).find("timeout") != std::string::npos) {
            // The lower bound shows that the checker did wait. The smaller limit applies: min(10
            // s, 400 ms) = 400 ms.
            EXPECT_GE(result.elapsed, std::min(c.connect_limit, c.data_limit)) << c.name;
        }
    }
}

// A service that sends more than any answer needs is cut off at the cap (1 MiB), long before
// the time limits, and the check fails like any other.
TEST_F(CheckerTest, AnswersOverTheSizeCapFail) {
    // Sixteen of these 64 KiB blocks make up 1 MiB.
    const std::string block(64 * 1024, ' ');
    HttpReply endless{200, block, {}, {}};
    endless.endless = true;
    // The notes alone fill the cap of 1,048,576 bytes, so the JSON around them takes the answer
    // just over it.
    const std::string big_notes = R"({"latest_version": "2.0", "release_notes": [")" +
                                  std::string(1024 * 1024, 'n') + R"("]})";
    // 1,000,000 characters plus the few bytes around them stay below 1,048,576, so this answer
    // must be read in full.
    const std::string near_cap_notes = R"({"latest_version": "2.0", "release_notes": [")" +
                                       std::string(1000 * 1000, 'n') + R"("]})";
    const char* too_large = "Update check failed: the answer is larger than 1048576 bytes";
    struct Case {
        const char* name;
        HttpReply reply;
        const char* error; // none: a complete record
    } cases[] = {
        {"endless body", endless, too_large},
        {"announced length over the cap", {200, big_notes, {}, {}}, too_large},
        {"large answer under the cap", {200, near_cap_notes, {}, {}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = start_server(routes({{"/api/latest", c.reply}}));
        auto checker = checker_for(server->base_url());
        // The bodies and the expected message above are written for exactly this cap. When the
        // setting changes, this stops the test before the cases mislead.
        ASSERT_EQ(test_settings().max_answer_size, 1024u * 1024u);
        LogCapture log;
        const auto result = run_check(checker);
        // Half the 10 s limits, so the end must have come from the size and not from a time-out.
        EXPECT_LT(result.elapsed, 5s);
        if (c.error) {
            EXPECT_EQ(result.info.to_json(), Json({{"error", c.error}}));
            EXPECT_TRUE(has_record(log, spdlog::level::err, c.error)) << log.text();
        } else {
            // The streamed text is evaluated only when the check fails, and then the error is set,
            // so it can be dereferenced here.
            EXPECT_FALSE(result.info.error) << *result.info.error;
            EXPECT_EQ(result.info.version, "2.0");
        }
    }
    // The other endpoints share the cap.
    auto server = start_server(routes({{"/api/changelog", endless}}));
    auto checker = checker_for(server->base_url());
    LogCapture log;
    // This call has no error record to return, so the reason can only be seen in the log.
    EXPECT_EQ(checker.get_changelog(), std::nullopt);
    EXPECT_TRUE(has_record_starting(log, spdlog::level::err,
                                    "Error getting changelog: the answer is larger than"))
        << log.text();
}

// ---- change log and application information ----------------------------------------------------

struct FetchCase {
    const char* name;
    bool changelog;                 // else app info
    std::optional<HttpReply> reply; // no server at all when absent
    std::optional<Json> expected;
    const char* log_prefix; // ERROR record expected when not empty
};

TEST_F(CheckerTest, ChangelogAndAppInfoGiveTheParsedAnswerOrNothing) {
    // The change log is returned as parsed and need not be an object: a list of mixed values is
    // accepted too. A status other than 200 is logged with "Failed to get" and its number, while
    // an unreadable body or a failed connection is logged with "Error getting" and the reason.
    const FetchCase cases[] = {
        {"changelog object", true, HttpReply{200, R"({"1.2.0": ["a", "b"], "1.1.1": []})", {}, {}},
         Json::parse(R"({"1.2.0": ["a", "b"], "1.1.1": []})"), ""},
        {"changelog any JSON value", true, HttpReply{200, R"(["a", 1, null])", {}, {}},
         Json::parse(R"(["a", 1, null])"), ""},
        {"app info", false, HttpReply{200, R"({"name": "LUMORA", "latest": "1.1.1"})", {}, {}},
         Json::parse(R"({"name": "LUMORA", "latest": "1.1.1"})"), ""},
        {"changelog 404", true, HttpReply{404, "{}", {}, {}}, std::nullopt,
         "Failed to get changelog: 404"},
        {"app info 503", false, HttpReply{503, "{}", {}, {}}, std::nullopt,
         "Failed to get app info: 503"},
        {"changelog not JSON", true, HttpReply{200, "not json", {}, {}}, std::nullopt,
         "Error getting changelog: "},
        {"app info unreachable", false, std::nullopt, std::nullopt, "Error getting app info: "},
    };
    for (const auto& c : cases) {
        std::unique_ptr<HttpsServer> server;
        // Starts as an address where nothing listens. A case with a reply replaces it with that of
        // its server; one without keeps it and so tests the unreachable service.
        std::string url = "https://127.0.0.1:" + std::to_string(unused_loopback_port());
        if (c.reply) {
            // Both endpoints give the same reply, so the case's `changelog` flag alone decides
            // which call is tested.
            server = start_server(routes({{"/api/changelog", *c.reply}, {"/api/info", *c.reply}}));
            url = server->base_url();
        }
        auto checker = checker_for(url);
        LogCapture log;
        const auto value = c.changelog ? checker.get_changelog() : checker.get_app_info();
        EXPECT_EQ(value, c.expected) << c.name;
        if (*c.log_prefix == '\0') {
            // A successful call must log nothing at info level or above, the levels that the
            // capture keeps.
            EXPECT_TRUE(log.records().empty()) << c.name << "\n" << log.text();
        } else {
            EXPECT_TRUE(has_record_starting(log, spdlog::level::err, c.log_prefix))
                << c.name << "\n"
                << log.text();
        }
    }
}

// The version is the service's text and reaches the log when it is not a version; a line break
// in it must not start a record of its own.
TEST_F(CheckerTest, AVersionWithALineBreakCannotForgeALogRecord) {
    // Inside a raw literal \n stays as two characters, so the service sends a JSON escape, and
    // only the parser turns it into a real line break. The text after the break is shaped like a
    // complete log record.
    auto server = start_server(routes({{"/api/latest",
                                        {200,
                                         R"({"latest_version": "2.0\n2026-01-01 00:00:00,000 - )"
                                         R"(INFO - Update installed"})",
                                         {},
                                         {}}}}));
    auto checker = checker_for(server->base_url());
    const auto log_file = folder_->path() / "forged.log";
    // This test needs the real log file, because the format written there is what is checked; a
    // LogCapture would go around it. The default logger is kept here and put back after the check,
    // so later tests don't write to this file.
    const auto previous = spdlog::default_logger();
    setup_logging(log_file);
    const auto result = run_check(checker);
    spdlog::set_default_logger(previous);

    EXPECT_FALSE(result.available);
    std::ifstream in(log_file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::istringstream lines(text);
    // Looks at each line of the file: none may begin with the time stamp that the service sent.
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.rfind("2026-01-01 00:00:00,000", 0), 0u) << text;
    // In the file the break has to appear as a backslash and an n, written here as \\n, so the
    // sent text stays inside one ERROR record. The single \n at the end is the real end of that
    // record.
    EXPECT_NE(text.find(" - ERROR - Version comparison error: Invalid version: "
                        "'2.0\\n2026-01-01 00:00:00,000 - INFO - Update installed'\n"),
              std::string::npos)
        << text;
}

// ---- opening pages -----------------------------------------------------------------------------

struct OpenCase {
    const char* name;
    // The call to test, wrapped so that release pages and downloads can share one table.
    std::function<bool(UpdateChecker&)> call;
    std::function<bool(const std::string&)> opener;
    bool result;
    // The addresses that the opener must have received; none when the checker has to refuse before
    // calling it.
    std::vector<std::string> opened;
    const char* log_prefix;
};

TEST_F(CheckerTest, PagesAreHandedToTheOpener) {
    const std::string base = "https://updates.example.test";
    auto accept = [](const std::string&) { return true; };
    // The returned function holds its own copy of the address, so it can be stored in the table
    // and called later.
    auto open_page = [](std::optional<std::string> url) {
        return [url](UpdateChecker& c) { return c.open_release_page(url); };
    };
    auto download = [](std::string url) {
        return [url](UpdateChecker& c) { return c.download_release(url); };
    };
    // The first two cases fall back to the service address. When the opener refuses or throws, it
    // has still been given the address, but the result is false and an error is logged. A file
    // address, text that looks like an option, an empty download address and one with a line break
    // must all be stopped before the opener runs, so their lists are empty. Plain http is accepted
    // for a download.
    const OpenCase cases[] = {
        {"release page of the service", open_page(std::nullopt), accept, true, {base}, ""},
        {"empty release address means the service", open_page(""), accept, true, {base}, ""},
        {"given release page",
         open_page("https://example.test/r/1.2"),
         accept,
         true,
         {"https://example.test/r/1.2"},
         ""},
        {"download",
         download("http://dl.example.test/LUMORA-v1.2.exe"),
         accept,
         true,
         {"http://dl.example.test/LUMORA-v1.2.exe"},
         ""},
        {"opener refuses",
         download("https://dl.example.test/x.exe"),
         [](const std::string&) { return false; },
         false,
         {"https://dl.example.test/x.exe"},
         "Error opening download URL: "},
        {"opener throws",
         open_page("https://example.test/r"),
         [](const std::string&) -> bool { throw std::runtime_error("no browser"); },
         false,
         {"https://example.test/r"},
         "Error opening release page: no browser"},
        {"not a web address",
         download("file:///etc/passwd"),
         accept,
         false,
         {},
         "Error opening download URL: "},
        {"option-like text", download("--help"), accept, false, {}, "Error opening download URL: "},
        {"empty download address", download(""), accept, false, {}, "Error opening download URL: "},
        {"control character",
         download("https://example.test/a\nb"),
         accept,
         false,
         {},
         "Error opening download URL: "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        UpdateChecker checker(version_manager(), base, test_settings(),
                              [&](const std::string& url) {
                                  // Recorded before the case's opener is called, so an address
                                  // counts as handed over even when that opener throws.
                                  seen.push_back(url);
                                  return c.opener(url);
                              });
        LogCapture log;
        EXPECT_EQ(c.call(checker), c.result) << c.name;
        EXPECT_EQ(seen, c.opened) << c.name;
        if (*c.log_prefix != '\0') {
            EXPECT_TRUE(has_record_starting(log, spdlog::level::err, c.log_prefix))
                << c.name << "\n"
                << log.text();
        } else {
            EXPECT_TRUE(log.records().empty()) << c.name << "\n" << log.text();
        }
    }
}

// The default opener runs xdg-open without a shell; a stand-in on PATH records its arguments.
TEST_F(CheckerTest, DefaultOpenerPassesTheAddressAsOneArgument) {
    TempFolder bin;
    const auto record = bin.path() / "args";
    const auto script = bin.path() / "xdg-open";
    // The script writes the number of its arguments and then each of them on a line of its own,
    // replacing the previous record. It exits with FAKE_XDG_STATUS, or with 0 when that is not
    // set, so the test can choose the outcome from outside.
    write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() +
                           "'\nexit \"${FAKE_XDG_STATUS:-0}\"\n");
    ::chmod(script.c_str(), 0755);
    // Kept so that it can be put back at the end. Meanwhile PATH holds only the temporary folder;
    // the script can still run because it names its shell by full path and needs only what common
    // shells have built in.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.path().c_str(), 1);

    // The space, the semicolon, the quotes, $(id) and the & all have a meaning for a shell. If one
    // read this address, it would split it and run `touch`, which would create the file checked
    // for below.
    const std::string url =
        "https://example.test/a b;touch '" + (bin.path() / "pwned").string() + "'$(id)&x=1";
    // No opener is passed, so the checker uses its default one.
    UpdateChecker checker(version_manager(), "https://updates.example.test", test_settings());
    EXPECT_TRUE(checker.download_release(url));
    // Reading the record straight away relies on the opener having waited for the program to end.
    // The exit status expected further down needs that as well.
    std::ifstream in(record);
    std::string count, argument;
    std::getline(in, count);
    std::getline(in, argument);
    // One argument, equal to the whole address, shows that nothing was split, expanded or quoted
    // on the way.
    EXPECT_EQ(count, "1");
    EXPECT_EQ(argument, url);
    EXPECT_FALSE(std::filesystem::exists(bin.path() / "pwned"));

    ::setenv("FAKE_XDG_STATUS", "3", 1);
    LogCapture log;
    // The program starts but reports failure, so the result is false and its status is in the log.
    EXPECT_FALSE(checker.open_release_page());
    EXPECT_TRUE(has_record_starting(log, spdlog::level::err,
                                    "Error opening release page: xdg-open failed with status 3"))
        << log.text();
    ::unsetenv("FAKE_XDG_STATUS");

    ::setenv("PATH", (bin.path() / "empty").c_str(), 1);
    // PATH now names a folder that doesn't exist, so the program can't be started at all. That has
    // a message of its own, different from that of a program which ran and failed.
    EXPECT_FALSE(checker.open_release_page());
    EXPECT_TRUE(has_record_starting(log, spdlog::level::err,
                                    "Error opening release page: cannot start xdg-open"))
        << log.text();
    ::setenv("PATH", old_path.c_str(), 1);
}

// ---- the service address from config.json ------------------------------------------------------

TEST_F(CheckerTest, ServiceAddressFromConfigJsonOverridesTheDefault) {
    auto server =
        start_server(routes({{"/api/latest", {200, R"({"latest_version": "1.2"})", {}, {}}}}));
    TempFolder app;
    ::setenv("LUMORA_APP_DIR", app.path().c_str(), 1);

    // The application folder is still empty at this point, so without a config.json the default
    // address applies.
    UpdateChecker without_config(version_manager(), std::nullopt, test_settings());
    EXPECT_EQ(without_config.api_base_url(), default_update_service_url);

    // The address is stored with a slash at its end, while the check below expects the server's
    // address without it.
    write_text(app.path() / "config.json",
               R"({"device_ips": [], "update_service_url": ")" + server->base_url() + R"(/"})");
    // Built while LUMORA_APP_DIR is still set. The variable is removed before the address is read,
    // so the checker must have taken it over on construction.
    UpdateChecker checker(version_manager(), std::nullopt, test_settings());
    ::unsetenv("LUMORA_APP_DIR");

    EXPECT_EQ(checker.api_base_url(), server->base_url());
    const auto result = run_check(checker);
    EXPECT_TRUE(result.available) << result.info.error.value_or("");
    // Shows that the check really went to the configured server, and with a single request.
    EXPECT_EQ(server->requests().size(), 1u);

    // An explicit address wins over config.json.
    EXPECT_EQ(UpdateChecker(version_manager(), "https://explicit.test").api_base_url(),
              "https://explicit.test");
}

TEST(ConfiguredUpdateServiceUrl, OnlyAnHttpsAddressReplacesTheDefault) {
    const std::string fallback = default_update_service_url;
    const struct {
        const char* name;
        std::optional<std::string> config; // no file when absent
        std::string expected;
        bool warned;
    } cases[] = {
        {"no config.json", std::nullopt, fallback, false},
        {"member absent", R"({"device_ips": ["192.168.0.11"]})", fallback, false},
        {"https address", R"({"update_service_url": "https://mirror.test:8443//"})",
         "https://mirror.test:8443", false},
        {"upper-case scheme", R"({"update_service_url": "HTTPS://Mirror.test"})",
         "HTTPS://Mirror.test", false},
        {"plain http", R"({"update_service_url": "http://mirror.test"})", fallback, true},
        {"scheme only", R"({"update_service_url": "https://"})", fallback, true},
        {"not a string", R"({"update_service_url": 8443})", fallback, true},
        {"malformed config.json", R"({"update_service_url": "https://mirror.test")", fallback,
         false},
    };
    for (const auto& c : cases) {
        TempFolder app;
        const auto file = app.path() / "config.json";
        // Without a config text no file is written, so the function is given a path where nothing
        // exists.
        if (c.config) {
            write_text(file, *c.config);
        }
        LogCapture log;
        EXPECT_EQ(configured_update_service_url(file), c.expected) << c.name;
        // Compared with the flag in both directions: a warning about an address that is fine fails
        // the case just like one that does not come.
        EXPECT_EQ(has_record_starting(log, spdlog::level::warn, "Ignoring update_service_url"),
                  c.warned)
            << c.name;
    }
}

} // namespace
} // namespace lumora::test
