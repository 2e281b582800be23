#pragma once
// The program-wide VersionManager and UpdateChecker, created on first use.
#include "update/update_checker.hpp"
#include "update/version_manager.hpp"

namespace lumora {

VersionManager& shared_version_manager();
UpdateChecker& shared_update_checker();

} // namespace lumora
