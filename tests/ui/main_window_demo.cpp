// Shows the main window with six simulated devices (four bulbs, two plugs, one of the bulbs
// not answering), for screenshots and start-up measurements. Runs in a scratch folder and a
// test keyring session (scripts/with-test-session.sh).
//
//   main_window_demo [--png FILE] [--stay] [--preset KELVIN]
// --preset applies that white preset to the Living Room bulb before the picture is taken.
// Prints "shown_ns=<CLOCK_MONOTONIC ns>" when the window is first exposed, then writes the PNG
// (when asked) once the cards are loaded and quits, unless --stay keeps it open.
#include "support/modal_box.hpp"
#include "ui/device_card.hpp"
#include "ui_fixture.hpp"

#include <QLabel>
#include <QTimer>
#include <QWindow>
#include <ctime>
#include <iostream>
#include <string>

using namespace lumora;
using namespace lumora::test;

namespace {

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::vector<SimDevice> demo_devices() {
    auto bulb = [](std::string host, std::string name, std::string model, bool on, int level) {
        return SimDevice(std::move(host), std::move(model))
            .with_nickname(std::move(name))
            .with_state({{"device_on", on}, {"brightness", level}});
    };
    auto plug = [](std::string host, std::string name, bool on) {
        return SimDevice(std::move(host), "P110")
            .with_nickname(std::move(name))
            .with_state({{"device_on", on}});
    };
    return {bulb("127.0.0.11", "Living Room", "L530", true, 80),
            bulb("127.0.0.12", "Desk Lamp", "L630", false, 45),
            plug("127.0.0.13", "Coffee Maker", true),
            bulb("127.0.0.14", "Hallway", "L510", true, 30),
            plug("127.0.0.15", "Heater", false),
            bulb("127.0.0.16", "Balcony", "L530", false, 100)};
}

} // namespace

int main(int argc, char** argv) {
    std::string png;
    bool stay = false;
    int preset = 0;
    QSize size; // --size 1366x768: a small laptop screen
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--png" && i + 1 < argc)
            png = argv[++i];
        else if (arg == "--size" && i + 1 < argc) {
            const QStringList parts = QString(argv[++i]).split('x');
            if (parts.size() == 2)
                size = QSize(parts[0].toInt(), parts[1].toInt());
        } else if (arg == "--preset" && i + 1 < argc)
            preset = std::stoi(argv[++i]);
        else if (arg == "--stay")
            stay = true;
    }
    QApplication& app = qt_app();
    AppDir dir;
    const auto devices = demo_devices();
    dir.configure_devices(devices);

    // The simulator starts after the window is shown; the client looks its port up then.
    auto sim = std::make_shared<std::unique_ptr<SimFixture>>();
    const std::string config_path = dir.config_path();
    LumoraGUIOptions options;
    options.config_path = config_path;
    options.make_controller = [sim, config_path] {
        ControllerOptions controller_options;
        controller_options.client_factory = [sim](const std::string& user,
                                                  const std::string& pass) {
            return tapo::Client::create(user, pass, (*sim)->client_options());
        };
        return std::make_shared<LumoraController>(config_path, controller_options);
    };

    auto* root = new QWidget();
    auto* gui = new LumoraGUI(root, {}, options);
    if (size.isValid())
        root->resize(size);
    root->show();
    while (root->windowHandle() == nullptr || !root->windowHandle()->isExposed())
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::cout << "shown_ns=" << monotonic_ns() << std::endl;

    std::vector<SimDevice> answering(devices.begin(), devices.end() - 1); // Balcony is silent
    *sim = std::make_unique<SimFixture>(answering);

    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!grid_loaded(root))
            return;
        poll.stop();
        // One selected card, so the picture shows all three card looks.
        if (DeviceCard* card = card_of(root, "127.0.0.13"))
            card->set_selected(true);
        int settle_ms = 300;
        if (preset > 0) {
            card_of(root, "127.0.0.11")->set_selected(true);
            ModalBoxAnswerer answer;
            std::string name = "White";
            for (const KelvinPreset& known : ControlPanel::KELVIN_TO_RGB)
                if (known.kelvin == preset)
                    name = known.name;
            panel_of(root).apply_kelvin_color(preset, name);
            answer.wait();
            settle_ms = 1500; // the reading after the command
        }
        QTimer::singleShot(settle_ms, [&] {
            if (!png.empty())
                root->grab().save(QString::fromStdString(png));
            const auto* status = root->findChild<QLabel*>("statusLabel");
            std::cout << "loaded: " << status->text().toStdString() << std::endl;
            if (!stay)
                QApplication::quit();
        });
    });
    poll.start();
    app.exec();
    return 0;
}
