#pragma once
// `lumora-cli discover [--timeout S] [--json]`: the devices that answer the discovery probe on
// this computer's networks. No address, account or password: the probe carries none.

namespace lumora::cli {

// argv[1] is "discover". Returns the exit status (2 for a usage error).
int run_discover_command(int argc, char** argv);

} // namespace lumora::cli
