// The manual add dialog with real widgets (offscreen) and the device simulator on loopback:
// address checks, the test worker's outcomes and texts, name handling and the result record.
#include "device_manager_test_support.hpp"
#include "support/refusing_client.hpp"
#include "ui/manual_add_dialog.hpp"
#include "ui/theme.hpp"
#include "ui_fixture.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::SimDevice;
using test::SimFixture;
using test::wait_until;

// Drives the dialog through its own widgets against three simulated devices. Each test gets a new
// simulator and a dialog that is already shown; test_address then runs one complete device test,
// and the tests read the labels, buttons, device_info and result it leaves behind. Tests that need
// other credentials or a clean dialog replace dialog_ and keep the simulator.
class ManualAdd : public testing::Test {
protected:
    ManualAdd()
        : sim_({SimDevice("127.0.0.31", "P110").with_nickname("Plug One"),
                SimDevice("127.0.0.32", "L630").with_nickname("Strip"),
                SimDevice("127.0.0.33", "L510").with_nickname("Slow").with_delay(100)}) {
        // A QApplication must exist before the first widget is created.
        test::qt_app();
        // Without a parent widget the dialog belongs to the unique_ptr alone, so a test can
        // destroy it whenever it likes.
        dialog_ = std::make_unique<ManualAddDialog>(
            nullptr, Credentials{test::test_account.username, test::test_account.password},
            test::loopback_discovery(sim_));
        dialog_->show();
    }

    // Types the address, chooses the type, presses "🔍 Test Et" and waits for the outcome.
    void test_address(const QString& typed, const QString& type = "L530") {
        // The test runs in the background, so this helper waits up to 10 s for it to end. A failed
        // ASSERT here leaves only the helper; the calling test goes on.
        dialog_->ip_entry->setText(typed);
        dialog_->type_combo->setCurrentText(type);
        dialog_->test_btn->click();
        ASSERT_TRUE(wait_until([&] { return !dialog_->test_running(); }, 10s));
    }

    // Declared before the dialog and so destroyed after it: the devices outlive the dialog that
    // talks to them.
    SimFixture sim_;
    std::unique_ptr<ManualAddDialog> dialog_;
};

TEST_F(ManualAdd, StartsEmptyWithAddDisabled) {
    EXPECT_EQ(dialog_->windowTitle(), "➕ Manual Device Add");
    EXPECT_TRUE(dialog_->isModal());
    EXPECT_EQ(dialog_->type_var(), "L530");
    // Collected in order, so the comparison covers the sequence of the entries as well as their
    // names.
    QStringList offered;
    for (int i = 0; i < dialog_->type_combo->count(); ++i)
        offered << dialog_->type_combo->itemText(i);
    EXPECT_EQ(offered, (QStringList{"L530", "L510", "P110"}));
    EXPECT_FALSE(dialog_->add_btn->isEnabled());
    EXPECT_EQ(dialog_->result_label->text(), "");
    EXPECT_EQ(role_of(dialog_->result_label), "primary");
}

TEST_F(ManualAdd, EmptyOrBlankAddressStartsNoTest) {
    // Spaces and tabs are trimmed before the check, so all three count as empty. The refusal comes
    // within the click itself and there is nothing to wait for.
    for (const char* typed : {"", "   ", "\t "}) {
        dialog_->ip_entry->setText(typed);
        dialog_->test_btn->click();
        EXPECT_FALSE(dialog_->test_running()) << '"' << typed << '"';
        EXPECT_TRUE(dialog_->test_btn->isEnabled());
        EXPECT_EQ(dialog_->result_label->text(), "❌ Enter IP address");
        EXPECT_EQ(role_of(dialog_->result_label), "danger");
    }
}

TEST_F(ManualAdd, TestOutcomes) {
    // A null model marks the row that finds nothing: no device is simulated at 127.0.0.40. The
    // first address has spaces around it to show that they are removed before the test.
    const struct {
        const char* typed;
        const char* chosen;
        const char* line;
        const char* role;
        bool can_add;
        const char* model;
    } table[] = {
        // The chosen type makes no difference; a family the box does not offer is found too.
        {" 127.0.0.31 ", "L530", "✅ P110 - Plug One", "success", true, "P110"},
        {"127.0.0.32", "P110", "✅ L630 - Strip", "success", true, "L630"},
        {"127.0.0.40", "L510", "❌ Connection error: No Tapo device found at IP 127.0.0.40...",
         "danger", false, nullptr},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.typed);
        // A failed test keeps the record of an earlier one, so it is cleared here; what a row
        // finds afterwards is its own.
        dialog_->device_info.reset();
        test_address(row.typed, row.chosen);
        EXPECT_EQ(dialog_->result_label->text(), QString::fromUtf8(row.line));
        EXPECT_EQ(role_of(dialog_->result_label), row.role);
        EXPECT_EQ(dialog_->add_btn->isEnabled(), row.can_add);
        EXPECT_EQ(dialog_->test_btn->text(), "🔍 Test Et");
        EXPECT_TRUE(dialog_->test_btn->isEnabled());
        if (row.model) {
            ASSERT_TRUE(dialog_->device_info);
            EXPECT_EQ(dialog_->device_info->model, row.model);
            // The record holds the trimmed address, not the text as typed.
            EXPECT_EQ(dialog_->device_info->ip, QString(row.typed).trimmed().toStdString());
        }
    }
}

// A device that answers but refuses the sign-in says why and what to do, whole, not cut.
TEST_F(ManualAdd, ARefusedSignInIsNamedWithWhatToDo) {
    using E = tapo::Error::Kind;
    // The first row has no refusal: its old password is turned down by the simulator itself. The
    // other rows use the right password and get their error from the client wrapper. The 25 in the
    // locked error comes back as the minutes in the text.
    const struct {
        const char* name;
        std::string password;
        std::optional<tapo::Error> refusal;
        std::string line;
    } table[] = {
        {"wrong password", "an old password", std::nullopt,
         "❌ Wrong Password: the device did not accept the TP-Link e-mail or password. Enter your "
         "TP-Link account's current e-mail and password, or check that the device belongs to "
         "that account."},
        {"access off", test::test_account.password,
         tapo::Error(E::access_denied, "local access refused", 403),
         "❌ Access Off: the device refuses local control: third-party access is off. In the Tapo "
         "app, open Me → Third-Party Services and switch on Third-Party Compatibility, then "
         "choose Refresh."},
        {"locked", test::test_account.password, tapo::Error(E::locked, "locked", 25),
         "❌ Locked: the device is locked after too many failed sign-ins (25 minutes left). Wait "
         "25 minutes for the device to unlock, then choose Refresh."},
        {"setup mode", test::test_account.password, tapo::Error(E::setup_mode, "setup mode"),
         "❌ Setup Mode: the device is in setup mode and has no owner yet. Finish setting the "
         "device up in the Tapo app, then choose Refresh."},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto settings = test::loopback_discovery(sim_);
        const auto options = sim_.client_options();
        const auto refusal = row.refusal;
        // The options and the refusal are captured by value, so the factory carries its own copies
        // for whenever the dialog calls it.
        settings.client_factory = [options, refusal](const std::string& u, const std::string& p) {
            auto client =
                std::make_shared<test::RefusingClient>(tapo::Client::create(u, p, options));
            client->refuse("127.0.0.31", refusal);
            return client;
        };
        // The credentials are given at construction, so each row needs a new dialog. The old one
        // is destroyed only after the new one has been built.
        dialog_ = std::make_unique<ManualAddDialog>(
            nullptr, Credentials{test::test_account.username, row.password}, settings);
        dialog_->show();
        test_address("127.0.0.31");
        // The full text is compared, which shows that these errors get neither the "Connection
        // error" prefix nor the cut at fifty characters.
        EXPECT_EQ(dialog_->result_label->text().toStdString(), row.line);
        EXPECT_EQ(role_of(dialog_->result_label), "danger");
        EXPECT_FALSE(dialog_->add_btn->isEnabled());
        EXPECT_TRUE(dialog_->test_btn->isEnabled());
    }
}

TEST_F(ManualAdd, WhileTestingNoSecondTestStarts) {
    // This device answers with a delay, which keeps the test running while the checks below look
    // at the busy state.
    dialog_->ip_entry->setText("127.0.0.33");
    // Return in the address field starts a test just as the button does. It is a second way in, so
    // disabling the button alone would not stop another test.
    QTest::keyClick(dialog_->ip_entry, Qt::Key_Return);
    ASSERT_TRUE(dialog_->test_running());
    EXPECT_EQ(dialog_->test_btn->text(), "Test ediliyor...");
    EXPECT_FALSE(dialog_->test_btn->isEnabled());
    EXPECT_EQ(dialog_->result_label->text(), "🔍 Test ediliyor...");
    EXPECT_EQ(role_of(dialog_->result_label), "primary");
    dialog_->ip_entry->setText("127.0.0.31");
    QTest::keyClick(dialog_->ip_entry, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return !dialog_->test_running(); }, 10s));
    // Only the first address was tested.
    EXPECT_EQ(dialog_->result_label->text(), "✅ L510 - Slow");
    // The label could be right by luck of timing; an empty request list proves that the second
    // address was never contacted.
    EXPECT_TRUE(sim_.requests("127.0.0.31").empty());
}

TEST_F(ManualAdd, FailureTextCutAtFiftyCharacters) {
    // The last row has 1 + 48 + 1 = 50 characters before "tail", so the emoji is the last one
    // kept. It takes two units in a QString and four bytes in UTF-8, and a cut counted in either
    // would break it or drop it.
    const struct {
        std::string error;
        QString shown;
    } table[] = {
        {std::string(70, 'x'), QString(50, 'x')},
        {"short", "short"},
        // Counted in characters: Turkish letters and an emoji are one each.
        {std::string("ğ") + std::string(48, 'a') + "🔥tail", "ğ" + QString(48, 'a') + "🔥"},
    };
    for (const auto& row : table) {
        // Called directly, so the exact error text can be chosen without a device that produces
        // it.
        dialog_->_test_error(row.error);
        // The dots are added even when nothing was cut, as the "short" row shows.
        EXPECT_EQ(dialog_->result_label->text(), "❌ Connection error: " + row.shown + "...");
        EXPECT_FALSE(dialog_->add_btn->isEnabled());
    }
}

TEST_F(ManualAdd, NameHandlingAndResultRecord) {
    // In the two typed columns a null pointer leaves the field alone, while an empty string clears
    // it.
    const struct {
        const char* name;
        const char* typed_before;
        const char* typed_after;
        const char* address_after; // the field edited after the test
        const char* nickname;
    } table[] = {
        {"TypedNameReplacedOnSuccess", "My Plug", nullptr, nullptr, "Plug One"},
        {"ClearedNameKeepsNickname", nullptr, "", nullptr, "Plug One"},
        {"BlankNameKeepsNickname", nullptr, "   ", nullptr, "Plug One"},
        {"TypedNameTrimmed", nullptr, "  Kettle  ", nullptr, "Kettle"},
        {"TestedAddressWins", nullptr, nullptr, "127.0.0.32", "Plug One"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Add closes the dialog, so each row starts with a fresh one.
        dialog_ = std::make_unique<ManualAddDialog>(
            nullptr, Credentials{test::test_account.username, test::test_account.password},
            test::loopback_discovery(sim_));
        dialog_->show();
        if (row.typed_before)
            dialog_->name_entry->setText(row.typed_before);
        test_address("127.0.0.31");
        // A successful test puts the device's nickname in the field, over a name typed before it.
        // A name of the user's own therefore counts only when typed after the test.
        EXPECT_EQ(dialog_->name_entry->text(), "Plug One");
        if (row.typed_after)
            dialog_->name_entry->setText(row.typed_after);
        if (row.address_after)
            dialog_->ip_entry->setText(row.address_after);
        dialog_->add_btn->click();
        ASSERT_TRUE(dialog_->result);
        EXPECT_EQ(dialog_->result->nickname, row.nickname);
        EXPECT_EQ(dialog_->result->ip, "127.0.0.31");
        EXPECT_EQ(dialog_->result->model, "P110");
        EXPECT_EQ(dialog_->result->device_type, "plug");
        EXPECT_FALSE(dialog_->result->supports_color);
        // The address of the network card is not known in advance here, so it is compared with the
        // record of the test.
        EXPECT_EQ(dialog_->result->mac, dialog_->device_info->mac);
        EXPECT_FALSE(dialog_->isVisible());
    }
}

TEST_F(ManualAdd, FailedRetestDisablesAddAndCancelGivesNoResult) {
    test_address("127.0.0.31");
    ASSERT_TRUE(dialog_->add_btn->isEnabled());
    // Nothing is simulated at this address, so the second test fails after a successful one.
    test_address("127.0.0.41");
    EXPECT_FALSE(dialog_->add_btn->isEnabled());
    // Because the record stays, it does not tell whether the latest test succeeded; the state of
    // the Add button does.
    ASSERT_TRUE(dialog_->device_info) << "a failed test keeps the earlier record";
    EXPECT_EQ(dialog_->device_info->ip, "127.0.0.31");
    dialog_->cancel_btn->click();
    // Cancelling gives no result even though a tested device is still on record.
    EXPECT_FALSE(dialog_->result);
    EXPECT_FALSE(dialog_->isVisible());
}

TEST_F(ManualAdd, ClosedDuringTestDropsOutcome) {
    dialog_->ip_entry->setText("127.0.0.33");
    dialog_->test_btn->click();
    ASSERT_TRUE(dialog_->test_running());
    // Watches the dialog without owning it, so it can tell that the object is gone.
    QPointer<ManualAddDialog> guard = dialog_.get();
    // Destroys the dialog while its worker is still busy. The wait that follows gives the late
    // outcome time to arrive, when using the destroyed dialog could crash the test.
    dialog_.reset();
    // The worker finishes after ~0.4 s and must find nothing to update.
    wait_until([] { return false; }, 1500ms);
    EXPECT_FALSE(guard);
}

} // namespace
} // namespace lumora
