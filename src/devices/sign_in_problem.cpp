/*
 * Maps a client error to one of four sign-in problems and supplies the wording for each place that
 * shows it. sign_in_problem_of makes the SignInProblem; the text functions switch on its kind, and
 * the longer texts are built from the shorter ones. SignInTally groups device names by kind, and
 * its counts, verdict and summary are all derived from those lists. Nothing here does input or
 * output.
 */
#include "devices/sign_in_problem.hpp"

#include <algorithm>

namespace lumora {

namespace {

using Kind = SignInProblemKind;

// Keeps a trailing blank so that a clause can follow directly: "1 device " or "3 devices ".
std::string devices_count(int n) {
    return std::to_string(n) + (n == 1 ? " device " : " devices ");
}

std::string minutes_text(int minutes) {
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

// The clause after "N device(s) " in a sum, singular or plural.
std::string sum_clause(Kind kind, bool one) {
    switch (kind) {
    case Kind::wrong_password:
        return "did not accept the password";
    case Kind::access_off:
        return one ? "has third-party access off" : "have third-party access off";
    case Kind::locked:
        return one ? "is locked" : "are locked";
    case Kind::setup_mode:
        return one ? "is in setup mode" : "are in setup mode";
    }
    // Reached only by a value outside the four kinds. The switches have no default, so a compiler
    // can warn when a new kind is left out.
    return {};
}

} // namespace

std::optional<SignInProblem> sign_in_problem_of(const tapo::Error& error) {
    using E = tapo::Error::Kind;
    // Only these four kinds mean that the device refused the sign-in; the default leaves other
    // errors, such as a silent device, without a problem.
    switch (error.kind()) {
    case E::credentials:
        return SignInProblem{Kind::wrong_password};
    case E::access_denied:
        return SignInProblem{Kind::access_off};
    case E::locked:
        // For a locked device the error code is taken as the minutes left: 12 gives 12, while a
        // negative code becomes 0, which the texts treat as unknown.
        return SignInProblem{Kind::locked, std::max(0, error.code())};
    case E::setup_mode:
        return SignInProblem{Kind::setup_mode};
    default:
        return std::nullopt;
    }
}

std::optional<SignInProblem> sign_in_problem_of(const std::exception& error) {
    // The pointer form of dynamic_cast gives null for other exceptions instead of throwing. The
    // dereferenced result has type tapo::Error, so the call below picks the other overload and
    // does not recurse.
    if (const auto* tapo_error = dynamic_cast<const tapo::Error*>(&error))
        return sign_in_problem_of(*tapo_error);
    return std::nullopt;
}

// Differs from column_status_word in capitals only; change the wording of both together.
std::string card_status_word(const SignInProblem& problem) {
    switch (problem.kind) {
    case Kind::wrong_password:
        return "WRONG PASSWORD";
    case Kind::access_off:
        return "ACCESS OFF";
    case Kind::locked:
        return "LOCKED";
    case Kind::setup_mode:
        return "SETUP MODE";
    }
    return {};
}

std::string column_status_word(const SignInProblem& problem) {
    switch (problem.kind) {
    case Kind::wrong_password:
        return "Wrong Password";
    case Kind::access_off:
        return "Access Off";
    case Kind::locked:
        return "Locked";
    case Kind::setup_mode:
        return "Setup Mode";
    }
    return {};
}

std::string advice(const SignInProblem& problem) {
    switch (problem.kind) {
    case Kind::wrong_password:
        return "Enter your TP-Link account's current e-mail and password, or check that the "
               "device belongs to that account.";
    case Kind::access_off:
        return "In the Tapo app, open Me → Third-Party Services and switch on Third-Party "
               "Compatibility, then choose Refresh.";
    case Kind::locked:
        // With 5 minutes left the text says "Wait 5 minutes"; with 0 the wait is given as about
        // half an hour.
        return problem.minutes_left > 0
                   ? "Wait " + minutes_text(problem.minutes_left) +
                         " for the device to unlock, then choose Refresh."
                   : "Wait until the device unlocks itself (about half an hour), then choose "
                     "Refresh.";
    case Kind::setup_mode:
        return "Finish setting the device up in the Tapo app, then choose Refresh.";
    }
    return {};
}

std::string what_happened(const SignInProblem& problem) {
    switch (problem.kind) {
    case Kind::wrong_password:
        return "the device did not accept the TP-Link e-mail or password";
    case Kind::access_off:
        return "the device refuses local control: third-party access is off";
    case Kind::locked:
        // The bracket with the remaining time is left out when the minutes are 0, so the text
        // never claims "0 minutes left".
        return problem.minutes_left > 0 ? "the device is locked after too many failed sign-ins (" +
                                              minutes_text(problem.minutes_left) + " left)"
                                        : "the device is locked after too many failed sign-ins";
    case Kind::setup_mode:
        return "the device is in setup mode and has no owner yet";
    }
    return {};
}

std::string test_result_text(const SignInProblem& problem) {
    // what_happened has no full stop, so one is added before the advice. Locked with 1 minute left
    // reads "Locked: the device is locked after too many failed sign-ins (1 minute left). Wait 1
    // minute for the device to unlock, then choose Refresh."
    return column_status_word(problem) + ": " + what_happened(problem) + ". " + advice(problem);
}

std::string log_text(const std::string& ip, const SignInProblem& problem) {
    return "Sign-in to " + ip + " failed: " + what_happened(problem);
}

// These keys are for programs to read, so keep them unchanged even when the display words change.
std::string json_key(const SignInProblem& problem) {
    switch (problem.kind) {
    case Kind::wrong_password:
        return "wrong_password";
    case Kind::access_off:
        return "access_off";
    case Kind::locked:
        return "locked";
    case Kind::setup_mode:
        return "setup_mode";
    }
    return {};
}

void SignInTally::add_problem(const SignInProblem& problem, std::string name) {
    // The kind's numeric value is the position in names_, which has four places; a fifth kind
    // needs a larger array. Names are not checked for duplicates, so a device added twice counts
    // twice.
    names_[index(problem.kind)].push_back(std::move(name));
}

int SignInTally::count(SignInProblemKind kind) const {
    return static_cast<int>(names_[index(kind)].size());
}

// Returns a reference into the tally: it must not outlive the tally, and a later add_problem
// changes what it shows.
const std::vector<std::string>& SignInTally::names(SignInProblemKind kind) const {
    return names_[index(kind)];
}

bool SignInTally::any_problem() const {
    return std::any_of(names_.begin(), names_.end(),
                       [](const auto& names) { return !names.empty(); });
}

bool SignInTally::password_rejected_by_all() const {
    const int rejected = count(Kind::wrong_password);
    // One connected device, or one refusal of another kind, makes this false: three wrong
    // passwords and one locked device do not count as rejected by all. An empty tally is false
    // too, because rejected is 0.
    return rejected > 0 && connected_ == 0 && count(Kind::access_off) == 0 &&
           count(Kind::locked) == 0 && count(Kind::setup_mode) == 0;
}

std::string SignInTally::summary() const {
    std::string text;
    // This list fixes the order of the clauses, whatever order the problems were added in. Three
    // devices with access off and one in setup mode give "3 devices have third-party access off, 1
    // device is in setup mode". A new kind must be added here to appear in the sum.
    for (Kind kind : {Kind::wrong_password, Kind::access_off, Kind::locked, Kind::setup_mode}) {
        const int n = count(kind);
        if (n == 0)
            continue;
        if (!text.empty())
            text += ", ";
        text += devices_count(n) + sum_clause(kind, n == 1);
    }
    return text;
}

std::string password_rejected_reason(int devices) {
    // The number is left out for a single device: "Your device" against "Your 3 devices".
    const std::string who =
        devices == 1 ? "Your device" : "Your " + std::to_string(devices) + " devices";
    return who + " did not accept the stored password. Enter your TP-Link account's current "
                 "e-mail and password.";
}

std::string access_off_title() {
    return "Third-Party Compatibility";
}

std::string access_off_message(const std::vector<std::string>& device_names) {
    // Only exactly one name gives the singular heading; an empty list gets the plural one with no
    // names below it.
    std::string text = device_names.size() == 1
                           ? "This device refuses local control because third-party access is "
                             "off:\n"
                           : "These devices refuse local control because third-party access is "
                             "off:\n";
    // Names appear in the order given, one to a line and unshortened, so the message grows with
    // the list.
    for (const auto& name : device_names)
        text += "  • " + name + "\n";
    text += "\nTo switch it on: in the Tapo app, open Me → Third-Party Services → Third-Party "
            "Compatibility and turn it on. Do this again after each firmware update of the "
            "device.\n\nThen choose Refresh.";
    return text;
}

} // namespace lumora
