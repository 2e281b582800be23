// libFuzzer target for config.json: the strict reader, the members the program reads from it
// (device lists, account, preferences, update service), and the atomic rewrite. A file that
// reads must read back the same after a rewrite; one that does not must be left as it is.
#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "fuzz_support.hpp"
#include "update/update_checker.hpp"

#include <cstdlib>
#include <exception>
#include <map>

namespace {

// The keyring is not what is read here; a map stands in for it.
class MemoryStore : public lumora::CredentialStore {
public:
    void store(const std::string& account, const std::string& secret) override {
        secrets_[account] = secret;
    }
    std::optional<std::string> lookup(const std::string& account) override {
        auto it = secrets_.find(account);
        return it == secrets_.end() ? std::nullopt : std::optional(it->second);
    }

private:
    std::map<std::string, std::string> secrets_;
};

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What the controller, the main window and the startup screen take from the file.
void read_members(const lumora::Json& config) {
    std::string problem;
    (void)lumora::string_list(config, "device_ips", problem);
    (void)lumora::string_list(config, "device_names");
    (void)lumora::optional_string_list(config, "device_macs");
    (void)lumora::string_member(config, "update_service_url");
    const auto prefs = lumora::object_member(config, "user_preferences");
    (void)lumora::integer_member(prefs, "last_brightness");
    (void)lumora::integer_member(lumora::object_member(prefs, "main_window"), "width");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto path = fuzz::write_file("config.json", text);
    auto store = std::make_shared<MemoryStore>();

    std::optional<lumora::Json> first;
    try {
        first = lumora::read_json_object(path);
        read_members(*first);
        (void)lumora::load_credentials(path, store);
    } catch (const std::exception&) {
    }
    (void)lumora::configured_update_service_url(path);

    try {
        lumora::update_or_create_json_object(path, [](lumora::Json&) {});
    } catch (const std::exception&) {
    }
    if (!first) {
        if (contents(path) != text)
            std::abort(); // a file the reader refused was written over
        return 0;
    }
    if (lumora::read_json_object(path) != *first)
        std::abort(); // the rewrite changed what the file says
    try {
        lumora::save_credentials("user@example.com", "secret", path, store);
    } catch (const std::exception&) {
    }
    return 0;
}
