#include "app/shared_instances.hpp"

#include "config/utils.hpp"

#include <cstdlib>

namespace lumora {

namespace {

// LUMORA_EXTRA_CA_FILE names a PEM file of trust anchors added to the system's (a company's
// own CA in front of an update mirror, or a test's CA); certificates are still checked.
UpdateCheckerSettings update_checker_settings() {
    UpdateCheckerSettings settings;
    if (const char* extra = std::getenv("LUMORA_EXTRA_CA_FILE"); extra && *extra)
        settings.extra_ca_file = path_from_utf8(extra);
    return settings;
}

} // namespace

VersionManager& shared_version_manager() {
    static VersionManager manager;
    return manager;
}

UpdateChecker& shared_update_checker() {
    static UpdateChecker checker(shared_version_manager(), std::nullopt, update_checker_settings());
    return checker;
}

} // namespace lumora
