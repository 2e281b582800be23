#pragma once
// Where the program's files live.
//
// Application directory (config.json, saved_devices.json):
//   LUMORA_APP_DIR when set; else, for an installed Linux build (executable under <prefix>/bin
//   with <prefix>/share/lumora beside it), $XDG_CONFIG_HOME/lumora (default ~/.config/lumora);
//   else the executable's folder (Windows, portable builds, the build tree).
// Resource directory (version.json, lumora_ico.ico, style sheet): <prefix>/share/lumora in an
//   installed build, else the executable's folder.
#include <filesystem>
#include <string>

namespace lumora {

// The running executable's path (empty when the system cannot tell).
std::filesystem::path get_executable_path();

// True when the running executable is an installed ("packaged") build.
bool is_packaged_run();

// The folder of read-only resources shipped with the program.
std::filesystem::path get_resource_dir();

std::string get_app_path(const std::string& filename = "");
std::string get_config_path();
std::string get_saved_devices_path();
std::string get_icon_path();

// The get_* paths are UTF-8 text; this turns one back into a path on every platform.
std::filesystem::path path_from_utf8(const std::string& text);

} // namespace lumora
