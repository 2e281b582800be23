/*
 * Returns a fixed list, built anew on each call, blank account first.
 */
#include "tapo/default_accounts.hpp"

namespace tapo {

DefaultAccounts known_default_accounts() {
    return {
        {"blank", "", ""},
        {"tapo", "test@tp-link.net", "test"},
        {"kasa", "kasa@tp-link.net", "kasaSetup"},
    };
}

} // namespace tapo
