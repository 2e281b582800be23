// Runs a small program from copies placed in installed and portable layouts, since the
// locations depend on where the executable lies.
#include "config/temp_dir.hpp"
#include "config/utils.hpp"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <sys/wait.h>

namespace lumora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs the probe through the shell and turns its name=value lines into a map. env -i starts it
// with an empty environment, so the developer's own HOME or XDG_CONFIG_HOME cannot change the
// result. The separate working directory shows that locations come from the executable and not
// from where it was started.
std::map<std::string, std::string> run_probe(const fs::path& exe, const fs::path& cwd,
                                             const std::string& environment) {
    const std::string command =
        "cd '" + cwd.string() + "' && env -i " + environment + " '" + exe.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::map<std::string, std::string> values;
    std::array<char, 4096> line{};
    while (pipe && std::fgets(line.data(), line.size(), pipe)) {
        std::string text(line.data());
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        // Splits at the first equals sign only, so a value containing another one stays whole.
        const auto eq = text.find('=');
        if (eq != std::string::npos)
            values[text.substr(0, eq)] = text.substr(eq + 1);
    }
    if (pipe) {
        // pclose returns the shell's wait status, so a probe that crashes or exits with an error
        // fails here.
        EXPECT_EQ(::pclose(pipe), 0);
    }
    return values;
}

struct Layout {
    const char* name;
    const char* exe_dir; // relative to the temp folder
    bool share;          // <prefix>/share/lumora exists
    const char* icon_in; // folder (relative) holding lumora_ico.ico, "" for none
    const char* env;     // placeholders: @ = the temp folder
    const char* app;     // expected application directory, @ = the temp folder
    const char* icon;    // expected icon path
    bool packaged;
};

// The search restarts from the beginning after each replacement, so root itself must not contain
// @, or the loop would not end. With root /tmp/t, "HOME=@/home" becomes "HOME=/tmp/t/home".
std::string expand(std::string text, const fs::path& root) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@'))
        text.replace(at, 1, root.string());
    return text;
}

// A share/lumora folder beside the executable's folder makes a run packaged; a folder named bin is
// not enough, as opt/bin shows. LUMORA_APP_DIR moves the application directory but changes neither
// the packaged flag nor where an installed icon is found. Without an icon, a packaged run names a
// path in the application directory, a portable one the bare file name.
TEST(FileLocations, FollowTheExecutablesLayout) {
    const Layout layouts[] = {
        {"installed, XDG set", "usr/bin", true, "usr/share/lumora",
         "HOME=@/home XDG_CONFIG_HOME=@/xdg", "@/xdg/lumora", "@/usr/share/lumora/lumora_ico.ico",
         true},
        {"installed, no XDG", "usr/bin", true, "usr/share/lumora", "HOME=@/home",
         "@/home/.config/lumora", "@/usr/share/lumora/lumora_ico.ico", true},
        {"installed, relative XDG ignored", "usr/bin", true, "", "HOME=@/home XDG_CONFIG_HOME=rel",
         "@/home/.config/lumora", "@/home/.config/lumora/lumora_ico.ico", true},
        {"installed, override", "usr/bin", true, "usr/share/lumora",
         "HOME=@/home LUMORA_APP_DIR=@/mine", "@/mine", "@/usr/share/lumora/lumora_ico.ico", true},
        {"build tree with icon", "build/bin", false, "build/bin", "HOME=@/home", "@/build/bin",
         "@/build/bin/lumora_ico.ico", false},
        {"portable without icon", "portable", false, "", "HOME=@/home", "@/portable",
         "lumora_ico.ico", false},
        {"bin without share", "opt/bin", false, "", "HOME=@/home XDG_CONFIG_HOME=@/xdg",
         "@/opt/bin", "lumora_ico.ico", false},
        {"portable, override", "portable", false, "", "HOME=@/home LUMORA_APP_DIR=@/mine", "@/mine",
         "lumora_ico.ico", false},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        TempDir root;
        const auto exe_dir = root / l.exe_dir;
        fs::create_directories(exe_dir);
        fs::create_directories(root / "cwd");
        if (l.share)
            fs::create_directories(exe_dir.parent_path() / "share" / "lumora");
        // Comes after the folders are made, because opening a file for writing does not create its
        // parent.
        if (*l.icon_in)
            test::write_bytes(root / l.icon_in / "lumora_ico.ico", "icon");
        const auto exe = exe_dir / "probe";
        fs::copy_file(LUMORA_PATH_PROBE, exe);

        auto got = run_probe(exe, root / "cwd", expand(l.env, root.path()));
        const auto app = expand(l.app, root.path());
        EXPECT_EQ(got["app"], app);
        EXPECT_EQ(got["config"], app + "/config.json");
        EXPECT_EQ(got["saved"], app + "/saved_devices.json");
        EXPECT_EQ(got["icon"], expand(l.icon, root.path()));
        EXPECT_EQ(got["packaged"], l.packaged ? "1" : "0");
        EXPECT_EQ(got["resources"],
                  l.share ? (exe_dir.parent_path() / "share/lumora").string() : exe_dir.string());
        // In portable layouts the application directory is the executable's own folder, which
        // exists already. Elsewhere, as with @/xdg/lumora, it must still be absent after the probe
        // has run.
        if (app != exe_dir.string()) {
            EXPECT_FALSE(fs::exists(app)) << "locating files must not create folders";
        }
    }
}

// Runs inside the test process, unlike the layout cases, to reach the file name overload and a
// non-ASCII name.
TEST(FileLocations, FileNameJoinsTheApplicationDirectory) {
    TempDir dir;
    ::setenv("LUMORA_APP_DIR", dir.path().c_str(), 1);
    EXPECT_EQ(get_app_path(), dir.path().string());
    EXPECT_EQ(get_app_path("notes ş.txt"), (dir / "notes ş.txt").string());
    EXPECT_EQ(path_from_utf8(get_config_path()), dir / "config.json");
    ::unsetenv("LUMORA_APP_DIR");
    // Falling back to the executable's folder right after the variable is removed shows that the
    // override is looked up on each call and not remembered.
    EXPECT_EQ(get_app_path(), get_executable_path().parent_path().string());
}

} // namespace
} // namespace lumora
