// libFuzzer target for saved_devices.json and the device manager's synchronisation with
// config.json. One input holds both files (saved_devices.json, a "%%" line, config.json).
// Whatever the operations do, a file that cannot be read is never written over, nor a saved
// list whose device list is not a list: it may hold the only copy of the user's devices.
#include "config/device_list.hpp"
#include "config/saved_devices.hpp"
#include "fuzz_support.hpp"

#include <cstdlib>
#include <exception>

namespace {

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool config_damaged(const std::filesystem::path& path) {
    try {
        (void)lumora::read_json_object(path);
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

bool saved_list_damaged(const std::filesystem::path& path) {
    try {
        const auto file = lumora::read_json_file(path);
        return file.is_object() && file.contains("devices") && !file["devices"].is_array();
    } catch (const std::exception&) {
        return true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [saved_text, config_text] = fuzz::split_files(fuzz::as_text(data, size));
    const auto saved = fuzz::write_file("saved_devices.json", saved_text);
    const auto config = fuzz::write_file("config.json", config_text);
    const bool saved_was_damaged = saved_list_damaged(saved);
    const bool config_was_damaged = config_damaged(config);

    try {
        auto records = lumora::load_saved_devices(saved);
        records = lumora::sync_saved_with_config(config, saved, records).records;
        (void)lumora::add_to_main_config(config, records);
        if (!records.empty()) {
            (void)lumora::remove_from_main_config(config, records.front());
            (void)lumora::refresh_placeholders(saved, {records.front()}, records);
        }
        (void)lumora::store_added_records(saved, records, records);
        (void)lumora::merge_saved_devices(records, saved);
        (void)lumora::save_saved_devices(saved, records);
    } catch (const std::exception&) {
    }
    if (saved_was_damaged && contents(saved) != saved_text)
        std::abort(); // the only copy of the user's devices was written over
    if (config_was_damaged && contents(config) != config_text)
        std::abort(); // a damaged config.json was written over
    return 0;
}
