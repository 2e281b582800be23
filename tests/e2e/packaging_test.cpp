// The Debian package CPack builds from this tree: its control fields and files, and the
// program extracted from it into a scratch root running as an installed ("packaged") build.
// Nothing is installed into the real system.
#include "e2e/e2e_support.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class DebianPackage : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder("package");
        const auto result =
            run_command({"cpack", "-G", "DEB", "--config", LUMORA_BINARY_DIR "/CPackConfig.cmake",
                         "-B", (*folder_ / "out").string()});
        build_output_ = result.output;
        for (const auto& entry : fs::directory_iterator(*folder_ / "out")) {
            if (entry.path().extension() == ".deb")
                package_ = entry.path();
        }
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        if (run_command({"dpkg-deb", "--version"}).status != 0)
            GTEST_SKIP() << "dpkg-deb is not installed (scripts/bootstrap.sh installs dpkg-dev)";
        ASSERT_FALSE(package_.empty()) << "cpack made no package:\n" << build_output_;
    }

    static std::string deb(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"dpkg-deb"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto result = run_command(argv);
        EXPECT_EQ(result.status, 0) << result.output;
        return result.output;
    }

    static TempFolder* folder_;
    static std::string build_output_;
    static fs::path package_;
};

TempFolder* DebianPackage::folder_ = nullptr;
std::string DebianPackage::build_output_;
fs::path DebianPackage::package_;

TEST_F(DebianPackage, NamesItsVersionAndTheLibrariesItNeeds) {
    EXPECT_EQ(package_.filename().string().rfind("lumora_1.1.1_", 0), 0u) << package_;
    EXPECT_EQ(deb({"-f", package_.string(), "Package"}), "lumora\n");
    EXPECT_EQ(deb({"-f", package_.string(), "Version"}), "1.1.1\n");
    const auto depends = deb({"-f", package_.string(), "Depends"});
    // Named by hand (loaded at run time) and found by dpkg-shlibdeps (linked).
    for (const auto* package : {"qt6-qpa-plugins", "libsecret-1-0", "ca-certificates",
                                "libqt6widgets6", "libcurl4", "libssl3"}) {
        EXPECT_TRUE(contains(depends, package)) << package << " missing from: " << depends;
    }
}

TEST_F(DebianPackage, HoldsTheProgramItsReadOnlyResourcesAndMenuEntry) {
    const auto listing = deb({"-c", package_.string()});
    struct Expected {
        const char* path;
        const char* mode; // "" for any
    };
    for (const auto& [path, mode] : std::initializer_list<Expected>{
             {"./usr/bin/lumora", "-rwxr-xr-x"},
             {"./usr/bin/lumora-cli", "-rwxr-xr-x"},
             {"./usr/share/lumora/version.json", "-r--r--r--"},
             {"./usr/share/lumora/lumora_ico.ico", "-r--r--r--"},
             {"./usr/share/applications/lumora.desktop", ""},
             {"./usr/share/icons/hicolor/48x48/apps/lumora.png", ""},
             {"./usr/share/icons/hicolor/256x256/apps/lumora.png", ""},
         }) {
        const auto at = listing.find(std::string(" ") + path + "\n");
        ASSERT_NE(at, std::string::npos) << path << " missing from:\n" << listing;
        const auto line_start = listing.rfind('\n', at) + 1;
        EXPECT_EQ(listing.substr(line_start, std::string(mode).size()), mode) << path;
    }
    for (const auto* absent : {"tapo-sim", "_test", "config.json", "saved_devices.json"})
        EXPECT_FALSE(contains(listing, absent)) << absent << " is packaged:\n" << listing;
}

TEST_F(DebianPackage, ExtractedProgramReadsItsInstalledFilesAndTheUsersConfigFolder) {
    const auto root = *folder_ / "root";
    deb({"-x", package_.string(), root.string()});
    const auto desktop = read_file(root / "usr/share/applications/lumora.desktop");
    EXPECT_TRUE(contains(desktop, "\nExec=lumora\n")) << desktop;
    EXPECT_TRUE(contains(desktop, "\nIcon=lumora\n")) << desktop;

    // A version only this extracted file carries proves which version.json is read.
    const auto version_file = root / "usr/share/lumora/version.json";
    fs::permissions(version_file, fs::perms::owner_write, fs::perm_options::add);
    write_file(version_file, R"({"version": "9.8.7", "build": "extracted"})");
    // The user's config folder names one device; a damaged config.json beside the executable
    // (where a development run would look) must go unread.
    const auto xdg = *folder_ / "xdg";
    fs::create_directories(xdg / "lumora");
    write_file(xdg / "lumora/config.json",
               R"j({"device_ips": ["127.0.0.1"], "device_names": ["Probe (L530)"]})j");
    write_file(root / "usr/bin/config.json", "not json");
    const auto run = *folder_ / "run";
    fs::create_directories(run);
    fs::create_directories(*folder_ / "home");

    const auto executable = (root / "usr/bin/lumora").string();
    Process lumora(Launch{{executable, "--no-splash"},
                          {{"HOME", (*folder_ / "home").string()},
                           {"XDG_CONFIG_HOME", xdg.string()},
                           {"LUMORA_APP_DIR", ""},
                           {"LUMORA_NO_SPLASH", ""},
                           {"QT_QPA_PLATFORM", "offscreen"}},
                          run,
                          run / "stdout.txt",
                          run / "stderr.txt"});
    const auto log = [&] { return read_file(run / "lumora.log"); };
    const auto out = [&] { return read_file(run / "stdout.txt"); };
    // No account is stored, so loading the configured device stops before any connection.
    const bool loaded = eventually(
        [&] {
            return contains(log(), "Starting main application loop...") &&
                   contains(out(), "❌ Başlatma hatası");
        },
        60s);
    lumora.signal(SIGINT);
    const auto status = lumora.wait(20s);
    ASSERT_TRUE(loaded) << log() << "\n--- stdout\n" << out();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << log();

    EXPECT_TRUE(contains(log(), " - INFO - Launching LUMORA v9.8.7\n")) << log();
    EXPECT_TRUE(contains(log(), " - INFO - Executable: " + executable + "\n")) << log();
    EXPECT_TRUE(
        contains(log(), "Window icon set: " + (root / "usr/share/lumora/lumora_ico.ico").string()))
        << log();
    EXPECT_FALSE(contains(out(), "Config yükleme hatası")) << out();
}

} // namespace
} // namespace lumora::e2e
