#pragma once
// Accounts a device may answer with instead of its owner's: devices never bound to a cloud
// account, or ones whose vendor set-up swapped in a factory account. They are public, not
// secrets; the client tries them only after the owner's digest did not match.
#include <string>
#include <vector>

namespace tapo {

struct DefaultAccount {
    std::string name; // shown in the log line, never the e-mail or password
    std::string username;
    std::string password;
};

using DefaultAccounts = std::vector<DefaultAccount>;

// The one place that lists them: the blank account and the two factory accounts.
DefaultAccounts known_default_accounts();

} // namespace tapo
