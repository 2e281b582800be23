// libFuzzer target for the update service's latest-release answer, read against the running
// build's version.json.
#include "fuzz_support.hpp"
#include "update/update_checker.hpp"
#include "update/version_manager.hpp"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const lumora::VersionManager manager(
        fuzz::write_file("version.json", R"({"version": "1.1.1", "build": "stable"})").string());
    try {
        auto [newer, info] = lumora::read_release_answer(std::string(fuzz::as_text(data, size)),
                                                         manager, [](const std::string&) {});
        (void)newer;
        (void)info.to_json().dump();
    } catch (const std::exception&) {
    }
    return 0;
}
