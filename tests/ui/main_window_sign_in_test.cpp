// Devices that refuse to sign in, as the main window shows them: each card names why, the status
// line sums it up, a rejected password everywhere asks for the account again (and a save reloads),
// and third-party access off is explained once per start. Devices answer at Wi-Fi speed.
#include "config/credentials.hpp"
#include "support/modal_box.hpp"
#include "support/refusing_client.hpp"
#include "ui/device_card.hpp"
#include "ui_fixture.hpp"

#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumora::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr sim::Latency wifi{50, 300};

SimDevice device(std::string host, std::string nickname, std::string model = "L530") {
    return SimDevice(std::move(host), std::move(model))
        .with_nickname(std::move(nickname))
        .with_state({{"device_on", true}})
        .with_latency(wifi);
}

// The main window over simulated devices; `refusals` are answered by the client wrapper before
// the simulator is reached, `sim_account` is what the devices accept.
class SignInWindow {
public:
    SignInWindow(std::vector<SimDevice> devices, sim::Account sim_account,
                 std::map<std::string, tapo::Error> refusals = {},
                 std::vector<std::string> absent = {})
        : refusals_(std::move(refusals)) {
        std::vector<SimDevice> configured = devices;
        for (const auto& host : absent)
            configured.push_back(SimDevice(host, "L530").with_nickname("Gone"));
        sim = std::make_unique<SimFixture>(devices, std::move(sim_account));
        dir.configure_devices(configured);
        LumoraGUIOptions options = window_options(dir.config_path(), controllers());
        options.ask_for_credentials = [this](const std::string& reason) {
            reasons.push_back(reason);
            return answer_credentials ? answer_credentials() : false;
        };
        window = std::make_unique<Window>(std::move(options));
    }

    ControllerFactory controllers() {
        const auto client_options = sim->client_options();
        const auto config_path = dir.config_path();
        return [this, client_options, config_path] {
            ControllerOptions options;
            options.client_factory = [this, client_options](const std::string& user,
                                                            const std::string& password) {
                auto client = std::make_shared<RefusingClient>(
                    tapo::Client::create(user, password, client_options));
                for (const auto& [ip, error] : refusals_)
                    client->refuse(ip, error);
                return client;
            };
            return std::make_shared<LumoraController>(config_path, options);
        };
    }

    LumoraGUI& gui() { return window->gui(); }
    QWidget* root() { return window->root(); }
    std::string status() { return part<QLabel>(root(), "statusLabel")->text().toStdString(); }
    QLabel* card_status(const std::string& ip) {
        DeviceCard* card = card_of(root(), ip);
        if (card == nullptr)
            throw std::runtime_error("no card for " + ip);
        return part<QLabel>(card, "cardStatusLabel");
    }
    bool wait_for_status(const std::string& text, std::chrono::milliseconds limit = 8s) {
        return wait_until([&] { return status() == text; }, limit);
    }

    AppDir dir;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<Window> window;
    std::vector<std::string> reasons;
    std::function<bool()> answer_credentials;
    ConsoleCapture console;

private:
    std::map<std::string, tapo::Error> refusals_;
};

const sim::Account changed_password{test_account.username, "changed at the Tapo app"};

TEST(MainWindowSignIn, EveryCardNamesItsRefusalAndTheStatusLineSumsThem) {
    using E = tapo::Error::Kind;
    // Third-party access off is the simulator's own (KLAP handshake refused); locked and setup
    // mode come from the client wrapper.
    SignInWindow w({device("127.0.0.11", "Hall"),
                    device("127.0.0.12", "Fan", "P110").with_fault("local_access_off"),
                    device("127.0.0.13", "Porch"), device("127.0.0.14", "Desk"),
                    device("127.0.0.15", "Stairs")},
                   test_account,
                   {{"127.0.0.13", tapo::Error(E::locked, "locked", 25)},
                    {"127.0.0.14", tapo::Error(E::setup_mode, "setup mode")},
                    {"127.0.0.15", tapo::Error(E::locked, "locked", 0)}},
                   {"127.0.0.16"});
    ModalBoxAnswerer answer(QMessageBox::Ok);
    ASSERT_TRUE(load_devices(w.gui()));
    ASSERT_TRUE(w.wait_for_status("WARNING: 1 active, 5 offline — 1 device has third-party access "
                                  "off, 2 devices are locked, 1 device is in setup mode"))
        << w.status();

    struct CardCase {
        std::string ip;
        std::string word;
        std::string tooltip_part;
    };
    const std::vector<CardCase> cards = {
        {"127.0.0.11", "ON", ""},
        {"127.0.0.12", "ACCESS OFF", "Third-Party Compatibility"},
        {"127.0.0.13", "LOCKED", "25 minutes"},
        {"127.0.0.14", "SETUP MODE", "Tapo app"},
        {"127.0.0.15", "LOCKED", "about half an hour"},
        {"127.0.0.16", "OFFLINE", ""},
    };
    for (const auto& c : cards) {
        QLabel* label = w.card_status(c.ip);
        EXPECT_EQ(label->text().toStdString(), c.word) << c.ip;
        EXPECT_THAT(label->toolTip().toStdString(), HasSubstr(c.tooltip_part)) << c.ip;
    }

    // Access off is explained once, naming the device; the rest do not ask for the password.
    const auto box = answer.wait();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->title, "Third-Party Compatibility");
    EXPECT_THAT(box->text.toStdString(), HasSubstr("Fan (P110) (127.0.0.12)"));
    EXPECT_THAT(box->text.toStdString(),
                HasSubstr("Me → Third-Party Services → Third-Party Compatibility"));
    EXPECT_TRUE(w.reasons.empty());

    // Refresh meets the same refusal: no second box in this start.
    w.gui().force_refresh_from_config();
    ASSERT_TRUE(w.wait_for_status("Reloading devices..."));
    ASSERT_TRUE(w.wait_for_status("WARNING: 1 active, 5 offline — 1 device has third-party access "
                                  "off, 2 devices are locked, 1 device is in setup mode"));
    QTest::qWait(500);
    EXPECT_EQ(answer.boxes().size(), 1u);

    // A category counts only the cards it shows.
    w.gui().set_category_filter("Plug");
    EXPECT_TRUE(w.wait_for_status(
        "WARNING: 0 active, 1 offline (plugs) — 1 device has third-party access off"))
        << w.status();
}

// The password was changed in the Tapo app: every device that answers rejects the stored one.
TEST(MainWindowSignIn, APasswordEveryDeviceRejectsAsksForTheAccountAndASaveReloads) {
    SignInWindow w({device("127.0.0.11", "Hall"), device("127.0.0.12", "Kettle", "P110")},
                   changed_password, {}, {"127.0.0.13"});
    // Cancelled: the window stays as it was.
    ASSERT_TRUE(load_devices(w.gui()));
    ASSERT_TRUE(
        w.wait_for_status("WARNING: 0 active, 3 offline — 2 devices did not accept the password"))
        << w.status();
    ASSERT_TRUE(wait_until([&] { return w.reasons.size() == 1; }, 3s));
    EXPECT_EQ(w.reasons[0], "Your 2 devices did not accept the stored password. Enter your "
                            "TP-Link account's current e-mail and password.");
    EXPECT_EQ(w.card_status("127.0.0.11")->text(), "WRONG PASSWORD");
    EXPECT_EQ(w.card_status("127.0.0.12")->text(), "WRONG PASSWORD");
    EXPECT_EQ(w.card_status("127.0.0.13")->text(), "OFFLINE"); // never answered
    QTest::qWait(300);
    EXPECT_EQ(w.status(), "WARNING: 0 active, 3 offline — 2 devices did not accept the password");

    // Refresh asks again; this time the user saves the new password, and the devices reload.
    w.answer_credentials = [&w] {
        save_credentials(changed_password.username, changed_password.password, w.dir.config_path());
        return true;
    };
    w.gui().force_refresh_from_config();
    ASSERT_TRUE(wait_until([&] { return w.reasons.size() == 2; }, 8s));
    ASSERT_TRUE(w.wait_for_status("WARNING: 2 active, 1 offline")) << w.status();
    EXPECT_EQ(w.card_status("127.0.0.11")->text(), "ON");
    EXPECT_EQ(w.card_status("127.0.0.12")->text(), "ON");
    EXPECT_EQ(w.reasons.size(), 2u);
    EXPECT_FALSE(w.console.contains(changed_password.password));
}

// One device signs in: the password is not out of date, only that device's account differs.
TEST(MainWindowSignIn, OneDeviceAcceptingThePasswordMeansNoQuestion) {
    SignInWindow w(
        {device("127.0.0.11", "Hall"), device("127.0.0.12", "Kettle", "P110")}, test_account,
        {{"127.0.0.12", tapo::Error(tapo::Error::Kind::credentials, "wrong e-mail or password")}});
    ASSERT_TRUE(load_devices(w.gui()));
    ASSERT_TRUE(
        w.wait_for_status("WARNING: 1 active, 1 offline — 1 device did not accept the password"))
        << w.status();
    QTest::qWait(500);
    EXPECT_TRUE(w.reasons.empty());
    EXPECT_THAT(w.card_status("127.0.0.12")->toolTip().toStdString(),
                HasSubstr("belongs to that account"));
}

} // namespace
} // namespace lumora::test
