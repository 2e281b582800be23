#pragma once
// CredentialsSetupWindow: the first-run window that asks for the Tapo account and stores it.
#include "config/credentials.hpp"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QCloseEvent;
class QEventLoop;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace lumora {

struct CredentialsSetupOptions {
    std::string config_path;                           // default: get_config_path()
    std::shared_ptr<CredentialStore> credential_store; // default: the system's store
    // Set when the window opens again because the devices rejected the stored password: shown
    // above the form, the stored e-mail is filled in, and Cancel goes back to the main window
    // instead of asking to exit.
    std::string reason;
    std::string username;
};

using CredentialsSetupResult = std::pair<bool, std::optional<Credentials>>;

class CredentialsSetupWindow : public QWidget {
public:
    explicit CredentialsSetupWindow(CredentialsSetupOptions options = {});
    ~CredentialsSetupWindow() override;
    CredentialsSetupWindow(const CredentialsSetupWindow&) = delete;
    CredentialsSetupWindow& operator=(const CredentialsSetupWindow&) = delete;

    // Shows the window and runs its loop until it closes: (setup_successful, credentials).
    CredentialsSetupResult show();

    void save_credentials();
    void cancel_setup();

    std::optional<Credentials> credentials;
    bool setup_successful = false;

    QPointer<QLineEdit> email_entry;
    QPointer<QLineEdit> password_entry;
    QPointer<QPushButton> cancel_button;
    QPointer<QPushButton> save_button;
    QPointer<QLabel> reason_label; // only with a reason

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void set_window_icon();
    void build_widgets();
    void close_window();

    void set_saving(bool saving);

    CredentialsSetupOptions options_;
    QEventLoop* loop_ = nullptr;
    bool closing_ = false;
    bool saving_ = false; // a save waits for the keyring; input is held until it ends
};

// Creates the window, runs it to its end and returns what it yielded.
CredentialsSetupResult show_credentials_setup(CredentialsSetupOptions options = {});

// The window again, with the reason it opens; true once new credentials are stored.
bool ask_for_credentials_again(const std::string& reason, CredentialsSetupOptions options = {});

// Runs a credential-store call on a background loop and returns when it has ended, rethrowing
// its failure. Meanwhile the UI thread goes on handling events in a nested loop: a locked
// keyring's unlock prompt may wait a minute for the user. Call on the UI thread.
void run_credential_store_call(const std::function<void()>& call);

} // namespace lumora
