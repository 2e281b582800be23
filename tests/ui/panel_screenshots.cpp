// Draws the main window with its control panel, mini mode with four devices, and the update
// notification dialog, and saves them as PNG files for the README:
//   panel_screenshots <output folder>
// Run under Xvfb (QT_QPA_PLATFORM=xcb) in a test keyring session; every device it contacts is
// simulated on loopback.
#include "ui/device_card.hpp"
#include "ui/update_dialog.hpp"
#include "ui_fixture.hpp"
#include "update/update_checker.hpp"

#include <QPixmap>
#include <QPushButton>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;
using namespace lumora;
using namespace lumora::test;
using namespace std::chrono_literals;

namespace {

std::vector<SimDevice> devices() {
    auto bulb = [](std::string host, std::string name, std::string model, bool on, int level) {
        return SimDevice(std::move(host), std::move(model))
            .with_nickname(std::move(name))
            .with_state({{"device_on", on}, {"brightness", level}});
    };
    return {bulb("127.0.0.11", "Salon Lambası", "L530", true, 80),
            bulb("127.0.0.12", "Desk Lamp", "L630", false, 45),
            SimDevice("127.0.0.13", "P110")
                .with_nickname("Coffee Maker")
                .with_state({{"device_on", true}}),
            bulb("127.0.0.14", "Hallway", "L510", true, 30)};
}

bool save(QWidget* widget, const fs::path& file) {
    // This predicate is never true, so wait_until processes events for the full 400 ms and pending
    // layout and painting can finish before the widget is grabbed.
    wait_until([] { return false; }, 400ms);
    if (!widget->grab().save(QString::fromStdString(file.string()))) {
        std::cerr << "could not write " << file << "\n";
        return false;
    }
    std::cout << "wrote " << file.string() << "\n";
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Exit codes: 2 for wrong usage, 1 when the devices do not load or a picture cannot be saved,
    // 0 when all three files are written.
    if (argc != 2) {
        std::cerr << "usage: panel_screenshots <output folder>\n";
        return 2;
    }
    const fs::path out = argv[1];
    qt_app();
    const auto all = devices();
    SimFixture sim(all);
    AppDir dir;
    dir.configure_devices(all);
    // configure_devices builds its file from an empty object, so the brightness is added
    // afterwards by reading the file back; set earlier, it would be lost.
    Json config = dir.read_config();
    config["user_preferences"] = {{"last_brightness", 70}};
    dir.write_config(config);

    Window window(window_options(dir.config_path(), sim_controllers(sim, dir.config_path())));
    LumoraGUI& gui = window.gui();
    window.root()->show();
    gui.initialize_controller();
    wait_until([&] { return grid_loaded(gui.root_window()); }, 10s);
    // Stops with an error instead of saving a picture with cards missing: four devices must have
    // given four cards. grid_of throws if the window has no grid.
    if (grid_of(gui.root_window()).cards().size() != all.size()) {
        std::cerr << "the devices did not load\n";
        return 1;
    }
    card_of(gui.root_window(), "127.0.0.11")->set_selected(true);
    card_of(gui.root_window(), "127.0.0.14")->set_selected(true);
    if (!save(window.root(), out / "control-panel.png"))
        return 1;

    gui.toggle_mini_mode();
    // The rows follow the devices' answer.
    wait_until(
        [&] {
            return window.root()->findChildren<QWidget*>("miniRow").size() ==
                   static_cast<qsizetype>(all.size());
        },
        5s);
    if (!save(window.root(), out / "mini-mode.png"))
        return 1;
    gui.toggle_mini_mode();
    // The button is missing while mini mode is shown, so the pointer is tested before isEnabled;
    // both must hold before the full window counts as restored.
    wait_until(
        [&] {
            return button_of(gui.root_window(), "miniModeButton") &&
                   button_of(gui.root_window(), "miniModeButton")->isEnabled();
        },
        5s);

    ReleaseInfo release;
    release.version = "2.4.0";
    release.notes = "• Mini mode remembers the global brightness across restarts.\n"
                    "• Faster start-up discovery on busy networks.\n"
                    "• Renk sıcaklığı ön ayarları artık daha doğru.\n"
                    "• Fixes a crash when a plug answered without a nickname.";
    release.download_url = "https://downloads.example.test/lumora/2.4.0";
    // Reports success without starting a browser, so the program stays independent of the desktop.
    gui.set_url_opener([](const QUrl&) { return true; });
    gui.show_update_notification(release);
    // update_dialog is tested first because save dereferences the widget it is given.
    if (!gui.update_dialog() || !save(gui.update_dialog(), out / "update-dialog.png"))
        return 1;
    return 0;
}
