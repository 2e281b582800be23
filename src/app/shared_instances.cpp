#include "app/shared_instances.hpp"

namespace lumora {

VersionManager& shared_version_manager() {
    static VersionManager manager;
    return manager;
}

UpdateChecker& shared_update_checker() {
    static UpdateChecker checker(shared_version_manager());
    return checker;
}

} // namespace lumora
