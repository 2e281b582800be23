// The Debian package CPack builds from this tree: its control fields and files, what Debian's
// own checkers (lintian, desktop-file-validate, appstreamcli) say about it, and the programs
// extracted from it into a scratch root running as an installed ("packaged") build.
// Nothing is installed into the real system.
#include "e2e/e2e_support.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

namespace lumora::e2e {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The release version.json of the source tree names; the package must carry the same.
std::string release_version() {
    return nlohmann::json::parse(read_file(LUMORA_SOURCE_DIR "/resources/version.json"))
        .at("version")
        .get<std::string>();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Option and environment variable names a text mentions ("--no-splash", "LUMORA_APP_DIR").
std::set<std::string> names_in(const std::string& text) {
    static const std::regex name(R"((--[a-z][a-z-]*|LUMORA_[A-Z_]+))");
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it)
        names.insert(it->str());
    return names;
}

// The words of a `local NAME="..."` list in the bash completion.
std::set<std::string> words_of_list(const std::string& script, const std::string& name) {
    const std::regex list("local " + name + "=\"([^\"]*)\"");
    std::smatch match;
    if (!std::regex_search(script, match, list))
        return {};
    std::istringstream in(match[1].str());
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// The commands lumora-cli --help lists under "Commands:", a line each ("  on, off   switch ...").
std::set<std::string> cli_commands(const std::string& help) {
    std::set<std::string> commands;
    const auto lines = lines_of(help);
    auto line = std::find(lines.begin(), lines.end(), "Commands:");
    if (line == lines.end())
        return commands;
    for (++line; line != lines.end() && line->starts_with("  "); ++line) {
        std::istringstream names(line->substr(2, line->find("  ", 2) - 2));
        for (std::string name; std::getline(names >> std::ws, name, ',');)
            commands.insert(name.substr(0, name.find(' ')));
    }
    return commands;
}

// A manual page as text: roff writes a hyphen as "\-".
std::string unescaped_roff(std::string roff) {
    for (std::size_t at; (at = roff.find("\\-")) != std::string::npos;)
        roff.erase(at, 1);
    return roff;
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
        if (!package_.empty())
            run_command({"dpkg-deb", "-x", package_.string(), extracted().string()});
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

    // The package's files, untouched (tests that change files extract a copy of their own).
    static fs::path extracted() { return *folder_ / "extracted"; }

    // Runs one of Debian's checkers; bootstrap.sh installs them, so a missing one fails.
    static CommandResult check_with(const std::vector<std::string>& argv) {
        auto result = run_command(argv);
        EXPECT_NE(result.status, 127)
            << argv.front() << " is not installed (scripts/bootstrap.sh installs it)";
        return result;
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
    const auto version = release_version();
    EXPECT_EQ(package_.filename().string().rfind("lumora_" + version + "_", 0), 0u) << package_;
    EXPECT_EQ(deb({"-f", package_.string(), "Package"}), "lumora\n");
    EXPECT_EQ(deb({"-f", package_.string(), "Version"}), version + "\n");
    const auto depends = deb({"-f", package_.string(), "Depends"});
    // Named by hand (loaded at run time) and found by dpkg-shlibdeps (linked).
    for (const auto* package : {"qt6-qpa-plugins", "libsecret-1-0", "ca-certificates",
                                "libqt6widgets6", "libcurl4", "libssl3"}) {
        EXPECT_TRUE(contains(depends, package)) << package << " missing from: " << depends;
    }
}

// A description made of several CMake strings came out as a list joined with ";".
TEST_F(DebianPackage, DescriptionIsASynopsisAndShortRealLines) {
    const auto lines = lines_of(deb({"-f", package_.string(), "Description"}));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(contains(lines[0], "Tapo")) << lines[0];
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 80u) << lines[i];
        EXPECT_FALSE(contains(lines[i], ";")) << lines[i];
        if (i > 0) {
            EXPECT_EQ(lines[i].rfind(" ", 0), 0u) << "continuation without its space: " << lines[i];
        }
    }
}

TEST_F(DebianPackage, HoldsTheProgramItsResourcesDocumentsAndMenuEntry) {
    const auto listing = deb({"-c", package_.string()});
    struct Expected {
        const char* path;
        const char* mode; // "" for any
    };
    for (const auto& [path, mode] : std::initializer_list<Expected>{
             {"./usr/bin/lumora", "-rwxr-xr-x"},
             {"./usr/bin/lumora-cli", "-rwxr-xr-x"},
             // Debian's mode for data; root owns them, so users cannot change them anyway.
             {"./usr/share/lumora/version.json", "-rw-r--r--"},
             {"./usr/share/lumora/lumora_ico.ico", "-rw-r--r--"},
             {"./usr/share/applications/lumora.desktop", "-rw-r--r--"},
             {"./usr/share/metainfo/net.lumora_app.Lumora.metainfo.xml", "-rw-r--r--"},
             {"./usr/share/icons/hicolor/48x48/apps/lumora.png", ""},
             {"./usr/share/icons/hicolor/256x256/apps/lumora.png", ""},
             {"./usr/share/man/man1/lumora.1.gz", "-rw-r--r--"},
             {"./usr/share/man/man1/lumora-cli.1.gz", "-rw-r--r--"},
             {"./usr/share/doc/lumora/copyright", "-rw-r--r--"},
             {"./usr/share/doc/lumora/changelog.gz", "-rw-r--r--"},
             {"./usr/share/bash-completion/completions/lumora-cli", "-rw-r--r--"},
         }) {
        const auto at = listing.find(std::string(" ") + path + "\n");
        ASSERT_NE(at, std::string::npos) << path << " missing from:\n" << listing;
        const auto line_start = listing.rfind('\n', at) + 1;
        EXPECT_EQ(listing.substr(line_start, std::string(mode).size()), mode) << path;
    }
    for (const auto* absent : {"tapo-sim", "_test", "config.json", "saved_devices.json"})
        EXPECT_FALSE(contains(listing, absent)) << absent << " is packaged:\n" << listing;
}

// Warnings lintian may still give, each with the reason it stays; every other warning and
// every error fails, and so does any note that a program lacks Debian's hardening. None
// remains today: fix a new one, or name it here with its reason.
struct AcceptedWarning {
    const char* tag;
    const char* reason;
};
constexpr std::array<AcceptedWarning, 0> accepted_lintian_warnings{};

TEST_F(DebianPackage, LintianFindsNoErrorsAndOnlyTheWarningsNamedHere) {
    const auto result = check_with({"lintian", "--allow-root", "--display-info",
                                    "--tag-display-limit", "0", package_.string()});
    static const std::regex finding(R"(^([EWI]): lumora[^:]*: (\S+))");
    for (const auto& line : lines_of(result.output)) {
        std::smatch match;
        if (!std::regex_search(line, match, finding))
            continue;
        const auto tag = match[2].str();
        if (match[1] == "I" && !tag.starts_with("hardening-"))
            continue;
        const bool accepted =
            match[1] == "W" &&
            std::any_of(accepted_lintian_warnings.begin(), accepted_lintian_warnings.end(),
                        [&](const AcceptedWarning& w) { return tag == w.tag; });
        EXPECT_TRUE(accepted) << line;
    }
    // Status 2 is lintian's own failure (a package it could not read), not a finding.
    EXPECT_NE(result.status, 2) << result.output;
}

TEST_F(DebianPackage, MenuEntryAndAppStreamMetadataPassTheirValidators) {
    const auto desktop = extracted() / "usr/share/applications/lumora.desktop";
    const auto entry = check_with({"desktop-file-validate", desktop.string()});
    EXPECT_EQ(entry.status, 0) << entry.output;
    EXPECT_EQ(entry.output, "") << "hints count too";

    const auto metainfo = extracted() / "usr/share/metainfo/net.lumora_app.Lumora.metainfo.xml";
    const auto appstream = check_with({"appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(appstream.status, 0) << appstream.output;
    const auto xml = read_file(metainfo);
    EXPECT_TRUE(contains(xml, "<launchable type=\"desktop-id\">lumora.desktop</launchable>"))
        << "software centres start the program through its menu entry";
}

TEST_F(DebianPackage, ChangelogAndAppStreamNameTheReleaseVersionJsonNames) {
    const auto version = release_version();
    const auto changelog =
        run_command({"gzip", "-dc", (extracted() / "usr/share/doc/lumora/changelog.gz").string()});
    ASSERT_EQ(changelog.status, 0) << changelog.output;
    EXPECT_EQ(changelog.output.rfind("lumora (" + version + ") ", 0), 0u) << changelog.output;
    const auto xml =
        read_file(extracted() / "usr/share/metainfo/net.lumora_app.Lumora.metainfo.xml");
    EXPECT_TRUE(contains(xml, "<release version=\"" + version + "\"")) << xml;
}

// Over SSH or in a script there is no display: Qt would abort at its start, so both options
// must be answered before it. They also leave no lumora.log behind.
TEST_F(DebianPackage, ProgramsAnswerHelpAndVersionWithoutADisplay) {
    const auto run = *folder_ / "no-display";
    fs::create_directories(run);
    const auto xdg = *folder_ / "no-display-xdg";
    const auto answer = [&](const std::string& program, const std::string& option) {
        const auto out = run / (program + option + ".txt");
        Process process(Launch{{(extracted() / "usr/bin" / program).string(), option},
                               {{"DISPLAY", ""},
                                {"WAYLAND_DISPLAY", ""},
                                {"QT_QPA_PLATFORM", ""},
                                {"LUMORA_APP_DIR", ""},
                                {"XDG_CONFIG_HOME", xdg.string()}},
                               run,
                               out,
                               out});
        const auto status = process.wait(10s);
        EXPECT_EQ(status, std::optional<int>(0)) << program << " " << option << ":\n"
                                                 << read_file(out);
        return read_file(out);
    };
    const auto version = release_version();
    EXPECT_EQ(answer("lumora", "--version"), "Lumora " + version + "\n");
    EXPECT_EQ(answer("lumora-cli", "--version"), "lumora-cli " + version + "\n");

    const auto help = answer("lumora", "--help");
    for (const auto& part :
         {std::string("--no-splash"), std::string("--version"), std::string("LUMORA_NO_SPLASH"),
          std::string("LUMORA_APP_DIR"), std::string("LUMORA_EXTRA_CA_FILE"),
          (xdg / "lumora/config.json").string(), (xdg / "lumora/saved_devices.json").string(),
          (extracted() / "usr/share/lumora/version.json").string(), std::string("lumora.log"),
          std::string("keyring")})
        EXPECT_TRUE(contains(help, part)) << part << " missing from:\n" << help;
    EXPECT_FALSE(fs::exists(run / "lumora.log"));
}

// The manual pages and the completion are written by hand: they must keep up with the options
// and commands the programs themselves list.
TEST_F(DebianPackage, ManPagesAndCompletionNameEverythingTheProgramsHelpNames) {
    const auto man_page = [&](const std::string& program) {
        const auto page = extracted() / ("usr/share/man/man1/" + program + ".1.gz");
        const auto text = run_command({"gzip", "-dc", page.string()});
        EXPECT_EQ(text.status, 0) << text.output;
        return unescaped_roff(text.output);
    };
    const auto help = [&](const std::string& program) {
        return run_command({(extracted() / "usr/bin" / program).string(), "--help"},
                           {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}})
            .output;
    };
    const auto lumora_page = man_page("lumora");
    for (const auto& name : names_in(help("lumora")))
        EXPECT_TRUE(contains(lumora_page, name)) << name << " missing from lumora.1";

    const auto cli_help = help("lumora-cli");
    const auto cli_page = man_page("lumora-cli");
    const auto completion =
        read_file(extracted() / "usr/share/bash-completion/completions/lumora-cli");
    const auto options = words_of_list(completion, "options");
    const auto commands = words_of_list(completion, "commands");
    ASSERT_TRUE(names_in(cli_help).contains("--host")) << cli_help;
    for (const auto& name : names_in(cli_help)) {
        EXPECT_TRUE(contains(cli_page, name)) << name << " missing from lumora-cli.1";
        if (name.starts_with("--")) {
            EXPECT_TRUE(options.contains(name)) << name << " missing from the completion";
        }
    }
    const auto listed = cli_commands(cli_help);
    ASSERT_TRUE(listed.contains("info")) << cli_help;
    for (const auto& command : listed) {
        // An entry of the COMMANDS list: ".B on" or ".BI brightness " N"".
        EXPECT_TRUE(contains(cli_page, "\n.B " + command + "\n") ||
                    contains(cli_page, "\n.BI " + command + " "))
            << command << " missing from lumora-cli.1";
        EXPECT_TRUE(commands.contains(command)) << command << " missing from the completion";
    }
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
