// Writes pictures of the startup screen in the middle of its scan and of the credentials window
// for the README. Run it on a display (xvfb-run works): app_screenshots <output folder>
// Nothing leaves the machine: the devices are simulated on loopback and the update check is
// answered in-process.
#include "app/credentials_setup.hpp"
#include "app/startup_fixtures.hpp"
#include "app/startup_screen.hpp"
#include "config/config_file.hpp"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTimer>
#include <filesystem>
#include <iostream>
#include <thread>
#include <tuple>

namespace {

// A picture that cannot be written is reported on stderr and the run goes on to the next one.
void save(QWidget& widget, const std::filesystem::path& file) {
    if (!widget.grab().save(QString::fromStdString(file.string()), "PNG"))
        std::cerr << "cannot write " << file << "\n";
}

// The picture is taken by timers set up before screen.show(), which fire while that call processes
// events.
void startup_screen_mid_scan(const std::filesystem::path& folder) {
    // A real scan of simulated devices on loopback; the slow one keeps the scan going.
    const auto port = lumora::test::free_port_on("127.0.9.11");
    lumora::sim::Config lab;
    lab.account = {"demo@example.com", "demo-password"};
    // Both devices use one port number on different loopback addresses, because the discovery
    // settings hold a single device_port.
    for (const auto& [host, model, nickname, delay] :
         {std::tuple{"127.0.9.11", "L530", "Lamp", 0},
          std::tuple{"127.0.9.21", "P110", "Kettle", 4000}}) {
        lumora::sim::DeviceConfig device;
        device.bind = std::string(host) + ":" + std::to_string(port);
        device.model = model;
        device.nickname = nickname;
        device.delay_ms = delay;
        lab.devices.push_back(device);
    }
    lumora::sim::Simulator simulator(lab);
    simulator.start();

    const auto config = folder / "screenshot-config.json";
    lumora::write_json_file(
        config, lumora::Json{{"tapo_credentials",
                              {{"username", "demo@example.com"}, {"password", "demo-password"}}},
                             {"device_ips", {"127.0.9.11"}},
                             {"device_names", {"Lamp (L530)"}}});
    lumora::StartupScreenSettings settings;
    settings.config_path = config.string();
    settings.check_for_updates = [](const lumora::UpdateChecker::ProgressCallback& progress) {
        progress("You're up to date!");
        lumora::ReleaseInfo info;
        info.version = "1.1.1";
        return std::pair{false, info};
    };
    settings.discovery_settings.network_base = "127.0.9";
    settings.discovery_settings.device_port = port;
    // Both limits lie above the kettle's 4000 ms delay, so it counts as slow and not as timed out.
    settings.discovery_settings.handle_timeout = std::chrono::milliseconds(6000);
    settings.discovery_settings.info_timeout = std::chrono::milliseconds(6000);
    // An empty table keeps the machine's real neighbours out of the picture.
    settings.discovery_settings.neighbour_table = [] { return lumora::NeighbourTableRead{}; };

    lumora::StartupScreen screen(settings);
    QTimer poll;
    bool taken = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Checked every 50 ms until the label shows a device being tested; `taken` then keeps
        // later ticks from taking a second picture.
        if (taken || !screen.message_label->text().startsWith("Testing "))
            return;
        taken = true;
        // With the screen as context object, the shot is dropped if the screen is destroyed first.
        QTimer::singleShot(700, &screen,
                           [&screen, folder] { save(screen, folder / "startup-screen.png"); });
    });
    poll.start(50);
    screen.show();
    std::filesystem::remove(config);
}

void credentials_window(const std::filesystem::path& folder) {
    lumora::CredentialsSetupWindow window({(folder / "no-config.json").string(), {}});
    QTimer::singleShot(300, &window, [&window, folder] {
        window.email_entry->setText("someone@example.com");
        window.password_entry->setText("hunter22");
        QTimer::singleShot(100, &window, [&window, folder] {
            save(window, folder / "credentials-window.png");
            window.hide();
            QApplication::exit(0);
        });
    });
    // Ends the loop even if the window's own timers do not get to it. The picture is due after
    // about 400 ms, before this limit.
    QTimer::singleShot(600, [] { QApplication::exit(0); });
    // The class has its own show(), which runs the window until it is closed; the plain QWidget
    // one returns at once, so the loop is started by hand.
    window.QWidget::show();
    QApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    // Comes first because widgets need it, and because it removes Qt's own options from argv
    // before the folder is read.
    QApplication app(argc, argv);
    const std::filesystem::path folder = argc > 1 ? argv[1] : ".";
    startup_screen_mid_scan(folder);
    credentials_window(folder);
    return 0;
}
