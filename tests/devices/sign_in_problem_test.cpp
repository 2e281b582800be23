// Which client failures are sign-in problems, and how a set of devices' outcomes is summed up:
// the singular and plural of the sum, and when the stored password counts as out of date.
#include "devices/sign_in_problem.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace lumora {
namespace {

using E = tapo::Error::Kind;
using K = SignInProblemKind;
using testing::HasSubstr;
using testing::Not;

// One row of the classification table: the kind and code a client error is built with, and what
// must come out.
struct ClassifyCase {
    E error;
    // For a locked error this is the number of minutes left and is carried into the problem; for
    // the other sign-in kinds it leaves the result unchanged.
    int code;
    std::optional<SignInProblem> problem;
    // Compared only when a problem is expected, so the rows with nullopt leave it empty.
    std::string card_word;
};

TEST(SignInProblem, OnlyRefusedSignInsAreProblemsAndEachHasItsWord) {
    // The error kind decides, not the code: 403 is a problem under credentials and access_denied
    // but not under http_status.
    const std::vector<ClassifyCase> cases = {
        {E::credentials, 0, SignInProblem{K::wrong_password}, "WRONG PASSWORD"},
        {E::credentials, 403, SignInProblem{K::wrong_password}, "WRONG PASSWORD"},
        {E::access_denied, 403, SignInProblem{K::access_off}, "ACCESS OFF"},
        {E::locked, 25, SignInProblem{K::locked, 25}, "LOCKED"},
        {E::locked, 0, SignInProblem{K::locked, 0}, "LOCKED"},
        {E::setup_mode, 0, SignInProblem{K::setup_mode}, "SETUP MODE"},
        {E::connection, 0, std::nullopt, ""},
        {E::timeout, 0, std::nullopt, ""},
        {E::http_status, 403, std::nullopt, ""},
        {E::device_error, -1501, std::nullopt, ""},
        {E::malformed, 0, std::nullopt, ""},
        {E::legacy_refused, 0, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const tapo::Error error(c.error, "text", c.code);
        // Passed as the base class, the way a general catch block would hold it, so the classifier
        // has to recognise the tapo::Error at run time.
        const auto problem = sign_in_problem_of(static_cast<const std::exception&>(error));
        EXPECT_EQ(problem, c.problem) << static_cast<int>(c.error);
        // A failed EXPECT_EQ does not end the test, so this check keeps an empty optional from
        // being dereferenced.
        if (problem)
            EXPECT_EQ(card_status_word(*problem), c.card_word);
    }
    // An exception that is not a tapo::Error gives no problem, even when its text speaks of
    // credentials.
    EXPECT_FALSE(sign_in_problem_of(std::runtime_error("no stored Tapo credentials")));
}

// Zero minutes means that the device gave no time, so the texts must leave the figure out instead
// of announcing 0 minutes.
TEST(SignInProblem, LockedSaysTheMinutesWhenTheDeviceToldThem) {
    EXPECT_THAT(advice({K::locked, 25}), HasSubstr("25 minutes"));
    // The trailing blank matters: "1 minutes" would contain "1 minute" and slip through without
    // it.
    EXPECT_THAT(advice({K::locked, 1}), HasSubstr("1 minute "));
    EXPECT_THAT(what_happened({K::locked, 25}), HasSubstr("25 minutes left"));
    // Leaving off the s makes this reject both "0 minute" and "0 minutes".
    EXPECT_THAT(advice({K::locked, 0}), Not(HasSubstr("0 minute")));
    EXPECT_THAT(log_text("192.168.0.21", {K::locked, 0}), HasSubstr("192.168.0.21"));
}

// Counts build up in one tally, and a kind with no devices adds no text, so an empty tally sums up
// to an empty string.
TEST(SignInTally, SumsEachKindInSingularOrPlural) {
    SignInTally tally;
    EXPECT_EQ(tally.summary(), "");
    tally.add_problem({K::wrong_password}, "Lamp");
    EXPECT_EQ(tally.summary(), "1 device did not accept the password");
    tally.add_problem({K::wrong_password}, "Desk");
    tally.add_problem({K::access_off}, "Fan");
    tally.add_problem({K::locked, 5}, "Hall");
    tally.add_problem({K::locked}, "Porch");
    tally.add_problem({K::setup_mode}, "New plug");
    // Hall with 5 minutes and Porch with none count as the same kind, which gives "2 devices are
    // locked".
    EXPECT_EQ(tally.summary(), "2 devices did not accept the password, 1 device has third-party "
                               "access off, 2 devices are locked, 1 device is in setup mode");
    // ElementsAre also fixes the order: names come back as they were added, and only for the kind
    // asked for.
    EXPECT_THAT(tally.names(K::wrong_password), testing::ElementsAre("Lamp", "Desk"));
    EXPECT_THAT(tally.names(K::access_off), testing::ElementsAre("Fan"));

    // A fresh tally, since the first one holds a single device for these two kinds and so shows
    // only their singular wording.
    SignInTally plural;
    plural.add_problem({K::access_off}, "A");
    plural.add_problem({K::access_off}, "B");
    plural.add_problem({K::setup_mode}, "C");
    plural.add_problem({K::setup_mode}, "D");
    EXPECT_EQ(plural.summary(),
              "2 devices have third-party access off, 2 devices are in setup mode");
}

// True needs at least one wrong password, no device signed in and no problem of another kind. An
// access-off or locked device also answered, so it is enough to make the result false.
TEST(SignInTally, ThePasswordIsOutOfDateOnlyWhenEveryDeviceThatAnsweredRejectedIt) {
    struct Case {
        const char* name;
        int connected;
        std::vector<SignInProblem> problems;
        bool rejected_by_all;
    };
    // Silent devices are never reported to the tally, so "one rejected, the others silent" looks
    // the same to it as a single device that rejected the password.
    const std::vector<Case> cases = {
        {"nobody answered", 0, {}, false},
        {"all rejected", 0, {{K::wrong_password}, {K::wrong_password}}, true},
        {"one rejected, the others silent", 0, {{K::wrong_password}}, true},
        {"one rejected, one signed in", 1, {{K::wrong_password}}, false},
        {"one rejected, one with access off", 0, {{K::wrong_password}, {K::access_off}}, false},
        {"one rejected, one locked", 0, {{K::wrong_password}, {K::locked}}, false},
        {"only access off", 0, {{K::access_off}}, false},
        {"all signed in", 2, {}, false},
    };
    for (const auto& c : cases) {
        SignInTally tally;
        for (int i = 0; i < c.connected; ++i)
            tally.add_connected();
        for (const auto& problem : c.problems)
            tally.add_problem(problem, "device");
        EXPECT_EQ(tally.password_rejected_by_all(), c.rejected_by_all) << c.name;
    }
}

// Entries must appear exactly as passed in, name and address together. Only fragments are matched,
// so the wording around them can change, but the menu path must keep its arrows and capitals.
TEST(SignInProblem, TheThirdPartyMessageNamesEveryDeviceAndTheSteps) {
    const auto text = access_off_message({"Kitchen (192.168.0.21)", "Desk (192.168.0.22)"});
    EXPECT_THAT(text, HasSubstr("Kitchen (192.168.0.21)"));
    EXPECT_THAT(text, HasSubstr("Desk (192.168.0.22)"));
    EXPECT_THAT(text, HasSubstr("Me → Third-Party Services → Third-Party Compatibility"));
    EXPECT_THAT(text, HasSubstr("after each firmware update"));
}

} // namespace
} // namespace lumora
