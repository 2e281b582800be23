// The credentials window driven through its real widgets, saving into the real keyring.
#include "app/app_test_support.hpp"
#include "app/credentials_setup.hpp"
#include "config/config_file.hpp"
#include "config/credential_private_session.hpp"
#include "support/modal_box.hpp"

#include <QApplication>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace lumora::test {
namespace {

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder and no
// config.json.
class CredentialsWindowTest : public ::testing::Test {
protected:
    CredentialsSetupOptions options() const {
        return {(folder_ / "config.json").string(), {}, {}, {}};
    }
    std::filesystem::path config_file() const { return folder_ / "config.json"; }

    // Runs the window; `drive` acts on it once its loop is running.
    CredentialsSetupResult run_window(const std::function<void(CredentialsSetupWindow&)>& drive) {
        // The zero timer is queued before show() and fires once its loop runs. show() blocks until
        // the window closes, so `drive` must close it by some route or the test hangs; for the
        // same reason capturing `drive` by reference is fine.
        CredentialsSetupWindow window(options());
        QTimer::singleShot(0, &window, [&window, &drive] { drive(window); });
        return window.show();
    }

    ScratchFolder folder_;
};

// Does `act` (which opens one or more modal boxes) and answers each with `answer`; returns the
// boxes seen.
std::vector<SeenBox> answering(QMessageBox::StandardButton answer,
                               const std::function<void()>& act) {
    // A modal box blocks act() until it is answered, so the answerer has to be in place before the
    // call.
    ModalBoxAnswerer boxes(answer);
    act();
    return boxes.boxes();
}

// Sends key events instead of calling setText, so the entry's own key handling takes part. Text
// already in the entry is kept.
void type_into(QLineEdit* entry, const QString& text) {
    entry->setFocus();
    QTest::keyClicks(entry, text);
}

TEST_F(CredentialsWindowTest, OpensWithTheEmailEntryFocusedAndAMaskedPassword) {
    CredentialsSetupWindow window(options());
    // The plain QWidget::show returns at once, so the checks below run without the window's own
    // loop.
    window.QWidget::show();
    QApplication::setActiveWindow(&window);
    // focusWidget() reports the entry only once the window is active, and activation may need some
    // events to be processed first.
    ASSERT_TRUE(wait_until([&] { return window.isActiveWindow(); }));
    EXPECT_EQ(QApplication::focusWidget(), window.email_entry.data());
    EXPECT_EQ(window.password_entry->echoMode(), QLineEdit::Password);
    // Six letters in, six mask characters out; text() would still return the word itself.
    window.password_entry->setText("secret");
    EXPECT_EQ(window.password_entry->displayText(), "******");
    // The user reads an ampersand, not a mnemonic underline.
    const auto save_text = window.save_button->text();
    // Qt reads a single & in a button text as the mark of a mnemonic and && as a plain ampersand.
    // The stored text therefore has to be "Save && Continue", which the next check turns back into
    // what the user reads.
    EXPECT_TRUE(QKeySequence::mnemonic(save_text).isEmpty());
    EXPECT_EQ(QString(save_text).replace("&&", "&"), "Save & Continue");
    EXPECT_EQ(window.windowTitle(), "LUMORA - Tapo Credentials Setup");
    EXPECT_EQ(window.size(), QSize(500, 550));
}

// Draws the window into an image and compares one pixel per widget, so it tests the colours that
// really appear and not the style sheet text.
TEST_F(CredentialsWindowTest, KeepsItsOwnLightColoursOverTheDarkTheme) {
    CredentialsSetupWindow window(options());
    window.QWidget::show();
    // Maps a point 3 pixels inside the named widget to window coordinates. An unknown name gives
    // (-1, -1), which the bounds check below turns into a failure that names the sample.
    const auto inside = [&window](const char* name) {
        const auto* widget = window.findChild<QWidget*>(name);
        return widget ? widget->mapTo(&window, QPoint(3, 3)) : QPoint(-1, -1);
    };
    const QImage image = window.grab().toImage();
    const struct {
        const char* where;
        QPoint at;
        const char* colour;
    } samples[] = {
        {"window", {5, 5}, "#f0f4f8"},
        {"form panel", inside("formPanel"), "#ffffff"},
        {"email entry", inside("emailEntry"), "#ecf0f1"},
        {"password entry", inside("passwordEntry"), "#ecf0f1"},
        {"cancel button", inside("cancelButton"), "#95a5a6"},
        {"save button", inside("saveButton"), "#27ae60"},
        {"information panel", inside("infoPanel"), "#e8f5e8"},
    };
    for (const auto& s : samples) {
        // Must stop the test here, since a pixel outside the image has no valid colour to compare.
        ASSERT_TRUE(image.rect().contains(s.at)) << s.where;
        EXPECT_EQ(image.pixelColor(s.at).name().toStdString(), s.colour) << s.where;
    }
}

TEST_F(CredentialsWindowTest, EmptyOrBlankFieldsWarnAndKeepTheWindowOpen) {
    struct Case {
        const char* name;
        QString email;
        QString password;
    };
    // In the last two cases one field is filled in, which shows that a single blank field is
    // enough for the warning and that spaces do not count as input.
    const Case cases[] = {
        {"both empty", "", ""},
        {"email spaces only", "   ", "secret"},
        {"password spaces only", "user@example.test", "  \t "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SeenBox> warnings;
        std::vector<SeenBox> questions;
        const auto [ok, saved] = run_window([&](CredentialsSetupWindow& window) {
            type_into(window.email_entry, c.email);
            type_into(window.password_entry, c.password);
            // click() returns after the warning has been answered, so the checks that follow see
            // the window as the user would after pressing OK.
            warnings = answering(QMessageBox::Ok, [&] { window.save_button->click(); });
            // Still open with the fields as typed; then leave.
            EXPECT_TRUE(window.isVisible());
            EXPECT_EQ(window.email_entry->text(), c.email);
            // Yes to the exit question closes the window, which lets run_window return.
            questions = answering(QMessageBox::Yes, [&] { window.cancel_button->click(); });
        });
        EXPECT_FALSE(ok);
        EXPECT_FALSE(saved.has_value());
        // One warning is expected even when both fields are empty. The assertion also guards the
        // index below.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].title, "Missing Information");
        EXPECT_EQ(warnings[0].text, "Please enter both email and password.");
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0].title, "Exit Setup");
        EXPECT_FALSE(std::filesystem::exists(config_file()));
    }
}

// Each pass is a complete first start: type, press Return in one of the entries, then compare the
// result, the file and the keyring.
TEST_F(CredentialsWindowTest, ReturnInEitherEntrySavesTheTrimmedEmailAndThePasswordAsTyped) {
    struct Case {
        const char* name;
        bool return_in_password; // otherwise in the email entry
        const char* padding;     // around the e-mail
        QString password;
    };
    const Case cases[] = {
        {"return in email entry, padded email", false, "  ", "pa ss-word"},
        {"return in password entry", true, "", "pa ss-word"},
        {"password with spaces at both ends", true, " ", "  pa ss-word "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pass before has written this file; without the removal only the first pass would be
        // a first start.
        std::filesystem::remove(config_file());
        // Declared inside the loop so that its destructor removes the keyring entry after each
        // pass, also when an assertion leaves the test early.
        KeyringEntry account(unique_username("creds"));
        // Has to live across the whole run, because the success box opens while the window's loop
        // is still running.
        ModalBoxAnswerer boxes(QMessageBox::Ok);
        const auto [ok, saved] = run_window([&](CredentialsSetupWindow& window) {
            type_into(window.password_entry, c.password);
            type_into(window.email_entry,
                      QString::fromStdString(c.padding + account.account() + c.padding));
            QLineEdit* target = c.return_in_password ? window.password_entry : window.email_entry;
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Return);
        });
        ASSERT_TRUE(ok);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->username, account.account());
        // The e-mail loses its padding but the password keeps its spaces, as they may be part of
        // it.
        EXPECT_EQ(saved->password, c.password.toStdString());
        ASSERT_EQ(boxes.boxes().size(), 1u);
        EXPECT_EQ(boxes.boxes()[0].title, "Success");
        EXPECT_EQ(boxes.boxes()[0].text,
                  "Credentials saved successfully!\nLUMORA will now continue loading.");

        // First start: the file is created with the username; the secret is only in the keyring.
        const auto config = read_json_object(config_file());
        EXPECT_EQ(config["tapo_credentials"]["username"], account.account());
        EXPECT_EQ(config["tapo_credentials"]["password"], "");
        // Searches for the part that the three passwords share, so a password stored with or
        // without its outer spaces would be found.
        EXPECT_EQ(read_text(config_file()).find("pa ss-word"), std::string::npos);
        EXPECT_EQ(system_credential_store()->lookup(account.account()), c.password.toStdString());
    }
}

TEST_F(CredentialsWindowTest, EscapeAsksAndNoKeepsTheFields) {
    std::vector<SeenBox> boxes;
    // Copied out of the window during the run, because the window no longer exists when run_window
    // returns.
    QString email_after_no;
    QString password_after_no;
    bool open_after_no = false;
    const auto [ok, saved] = run_window([&](CredentialsSetupWindow& window) {
        type_into(window.email_entry, "someone@example.test");
        type_into(window.password_entry, "typed");
        // The first question is answered with No, so the window must survive Escape with its
        // fields intact.
        boxes = answering(QMessageBox::No,
                          [&] { QTest::keyClick(window.password_entry, Qt::Key_Escape); });
        email_after_no = window.email_entry->text();
        password_after_no = window.password_entry->text();
        open_after_no = window.isVisible();
        // The close button asks the same question.
        const auto more = answering(QMessageBox::Yes, [&] { window.close(); });
        // Joins the box from Escape and the one from closing, so that the loop below can hold both
        // to the same title and text.
        boxes.insert(boxes.end(), more.begin(), more.end());
    });
    EXPECT_TRUE(open_after_no);
    EXPECT_EQ(email_after_no, "someone@example.test");
    EXPECT_EQ(password_after_no, "typed");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(saved.has_value());
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& box : boxes) {
        EXPECT_EQ(box.title, "Exit Setup");
        EXPECT_EQ(box.text, "Without TP-Link credentials, LUMORA cannot connect to Tapo "
                            "devices.\n\nDo you want to exit the application?");
    }
}

TEST_F(CredentialsWindowTest, AFailedSaveShowsTheReasonAndLeavesTheFileAlone) {
    // The array is not closed, so the file is not valid JSON and the save has to fail on it.
    const std::string damaged = "{\"device_ips\": [";
    write_text(config_file(), damaged);
    const auto username = unique_username("damaged");
    // Cleans up in case the save stored the password in the keyring before it failed.
    KeyringEntry account(username);
    std::vector<SeenBox> errors;
    bool open_after_error = false;
    const auto [ok, saved] = run_window([&](CredentialsSetupWindow& window) {
        type_into(window.email_entry, QString::fromStdString(username));
        type_into(window.password_entry, "secret");
        errors = answering(QMessageBox::Ok, [&] { window.save_button->click(); });
        open_after_error = window.isVisible();
        // Leaves the window through the exit question, as run_window would not return otherwise.
        answering(QMessageBox::Yes, [&] { QTest::keyClick(window.email_entry, Qt::Key_Escape); });
    });
    EXPECT_TRUE(open_after_error);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(saved.has_value());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, "Error");
    EXPECT_TRUE(errors[0].text.startsWith("Failed to save credentials: "))
        << errors[0].text.toStdString();
    // The password typed above is "secret", and the error text must not repeat it.
    EXPECT_FALSE(errors[0].text.contains("secret"));
    // Compared as raw text: a failed save must neither repair nor replace a file it could not
    // read.
    EXPECT_EQ(read_text(config_file()), damaged);
}

// Saving into a locked keyring whose unlock prompt is dismissed (no display here, so it fails
// at once): the window says the keyring is locked and stays open with the fields as typed.
TEST_F(CredentialsWindowTest, ALockedKeyringIsNamedAsTheReasonTheSaveFailed) {
    // Outside a private keyring session the test ends here, before anything is locked.
    if (!in_private_keyring_session())
        return;
    lock_default_collection();
    const auto username = unique_username("locked");
    std::vector<SeenBox> errors;
    QString password_after;
    bool save_enabled_after = false;
    const auto [ok, saved] = run_window([&](CredentialsSetupWindow& window) {
        type_into(window.email_entry, QString::fromStdString(username));
        // The outer spaces let the check after the run show that the field was not trimmed.
        type_into(window.password_entry, " secret ");
        errors = answering(QMessageBox::Ok, [&] { window.save_button->click(); });
        password_after = window.password_entry->text();
        // The button must be usable again after the failure, so the user can unlock the keyring
        // and retry.
        save_enabled_after = window.save_button->isEnabled();
        answering(QMessageBox::Yes, [&] { QTest::keyClick(window.email_entry, Qt::Key_Escape); });
    });
    EXPECT_FALSE(ok);
    EXPECT_FALSE(saved.has_value());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, "Error");
    EXPECT_TRUE(errors[0].text.startsWith("Failed to save credentials: "));
    EXPECT_TRUE(errors[0].text.contains("keyring is locked")) << errors[0].text.toStdString();
    EXPECT_FALSE(errors[0].text.contains("secret"));
    EXPECT_EQ(password_after, " secret ");
    EXPECT_TRUE(save_enabled_after);
    // A save that the keyring refuses must not leave a config file with the username behind.
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

// Opened again because the devices rejected the stored password: it says so, offers the stored
// e-mail, Cancel goes back without the exit question, and a save stores the new password.
TEST_F(CredentialsWindowTest, AskedAgainItSaysWhyAndCancelGoesBackWithoutAskingToExit) {
    KeyringEntry account(unique_username("again"));
    // Stores a login first, giving the window an e-mail to offer and the keyring an old password
    // to keep or replace.
    lumora::save_credentials(account.account(), "old password", config_file());
    const std::string reason = "Your 2 devices did not accept the stored password.";

    struct Case {
        const char* name;
        bool save;
    };
    // Cancel has to come first: it expects "old password" to be still in the keyring, which the
    // save pass replaces.
    for (const Case c : {Case{"cancel", false}, Case{"save", true}}) {
        SCOPED_TRACE(c.name);
        QString shown_reason;
        QString shown_email;
        std::vector<SeenBox> boxes;
        // The window is the function's own: find it once its loop runs.
        QTimer::singleShot(0, [&] {
            // The search matches on object name and visibility. The cast gives null both when
            // nothing was found and when the widget is of another type, so one check covers both.
            auto* window = dynamic_cast<CredentialsSetupWindow*>([] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->objectName() == "credentialsWindow" && w->isVisible())
                        return w;
                return static_cast<QWidget*>(nullptr);
            }());
            if (window == nullptr) {
                ADD_FAILURE() << "no credentials window";
                return;
            }
            // The label can be null; an empty text then fails the comparison below instead of
            // crashing the test.
            shown_reason = window->reason_label ? window->reason_label->text() : QString();
            shown_email = window->email_entry->text();
            if (c.save) {
                // The e-mail is already filled in, so typing the new password is enough to save.
                type_into(window->password_entry, "new password");
                boxes = answering(QMessageBox::Ok, [&] { window->save_button->click(); });
            } else {
                // No box is expected here. The answerer is still needed: an exit question would
                // otherwise block the test, whereas now it is answered and shows up in `boxes`.
                boxes = answering(QMessageBox::Yes, [&] { window->cancel_button->click(); });
            }
        });
        // Blocks until the window is closed, so the timer queued above runs inside this call and
        // the locals it captured by reference are still alive.
        const bool saved = ask_for_credentials_again(reason, options());
        EXPECT_EQ(shown_reason.toStdString(), reason);
        EXPECT_EQ(shown_email.toStdString(), account.account());
        EXPECT_EQ(saved, c.save);
        if (c.save) {
            // Stops before the index below if the success box did not appear.
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text,
                      "Credentials saved successfully!\nLUMORA will now reload your devices.");
            EXPECT_EQ(system_credential_store()->lookup(account.account()), "new password");
        } else {
            EXPECT_TRUE(boxes.empty()); // no "Exit Setup" question
            EXPECT_EQ(system_credential_store()->lookup(account.account()), "old password");
        }
    }
}

} // namespace
} // namespace lumora::test

int main(int argc, char** argv) {
    // The tests build widgets, which need a QApplication, so this program has its own main. The
    // object is created before the tests start and outlives them.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
