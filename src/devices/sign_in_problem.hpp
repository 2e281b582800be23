#pragma once
// Why a device refused to sign in, and every text the program says about it: the card's status
// word and tooltip, the status line's sum, the log line, the device manager's column, the manual
// add result and the command line. One place, so every window names a problem the same way.
#include "tapo/errors.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace lumora {

enum class SignInProblemKind {
    wrong_password, // the device did not accept the account's e-mail or password
    access_off,     // third-party access (local control) is switched off for the account
    locked,         // too many failed sign-ins; the device refuses all for a while
    setup_mode,     // the device has no owner yet
};

struct SignInProblem {
    SignInProblemKind kind = SignInProblemKind::wrong_password;
    int minutes_left = 0; // locked: as the device said; 0 when it did not say
    friend bool operator==(const SignInProblem&, const SignInProblem&) = default;
};

// The sign-in problem a failure stands for; absent for any other failure (silence, a refused
// connection, a broken answer).
std::optional<SignInProblem> sign_in_problem_of(const tapo::Error& error);
std::optional<SignInProblem> sign_in_problem_of(const std::exception& error);

// The card's status word in capitals: "WRONG PASSWORD", "ACCESS OFF", "LOCKED", "SETUP MODE".
std::string card_status_word(const SignInProblem& problem);
// The same words as a list column shows them ("Wrong Password", ...), beside "Connected".
std::string column_status_word(const SignInProblem& problem);
// One sentence on what to do (the card's tooltip).
std::string advice(const SignInProblem& problem);
// What happened, as a clause without a capital or full stop: "the device did not accept the
// TP-Link e-mail or password". Used after a name or address in longer texts.
std::string what_happened(const SignInProblem& problem);
// A test's one-line result: "Wrong Password: the device did not accept ... ." plus the advice.
std::string test_result_text(const SignInProblem& problem);
// The log line (logged at WARNING by the caller); carries the address, never a credential.
std::string log_text(const std::string& ip, const SignInProblem& problem);
// A stable key for machine-readable output: "wrong_password", "access_off", "locked",
// "setup_mode".
std::string json_key(const SignInProblem& problem);

// The sign-in outcomes of a set of devices, for the status line, the credentials prompt and
// the third-party message.
class SignInTally {
public:
    // A device that signed in.
    void add_connected() { ++connected_; }
    // A device that answered and refused; `name` is how the user knows it.
    void add_problem(const SignInProblem& problem, std::string name);

    int connected() const { return connected_; }
    int count(SignInProblemKind kind) const;
    const std::vector<std::string>& names(SignInProblemKind kind) const;
    bool any_problem() const;
    // At least one device answered, and every one that did rejected the password: the stored
    // password is out of date. Devices that never answered do not count.
    bool password_rejected_by_all() const;
    // "2 devices did not accept the password, 1 device is locked"; empty without problems.
    std::string summary() const;

private:
    static std::size_t index(SignInProblemKind kind) { return static_cast<std::size_t>(kind); }
    int connected_ = 0;
    std::array<std::vector<std::string>, 4> names_;
};

// The credentials window's line when it opens because the stored password was rejected.
std::string password_rejected_reason(int devices);
// The message box about third-party access: its title and its text naming the devices.
std::string access_off_title();
std::string access_off_message(const std::vector<std::string>& device_names);

} // namespace lumora
