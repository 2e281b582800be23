// libFuzzer target for version.json: everything VersionManager reads from it.
#include "fuzz_support.hpp"
#include "update/version_manager.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::write_file("version.json", fuzz::as_text(data, size));
    const lumora::VersionManager manager(path.string()); // an absolute path is used as is
    (void)manager.get_version_info_formatted();
    (void)manager.get_features();
    (void)manager.get_changelog();
    (void)manager.get_changelog("1.1.0");
    (void)manager.compare_versions("1.2.0");
    (void)lumora::VersionManager::is_valid_version(manager.get_current_version());
    return 0;
}
