/*
 * Asks for the Tapo account in a window, stores what was typed through the credential store and
 * hands the outcome back as a pair. show() blocks in a nested event loop, and both saving and
 * cancelling leave it through close_window(). The store call runs on a background loop while a
 * second nested loop keeps the UI thread handling events, so a saving flag holds input back
 * meanwhile. A non-empty reason means the window was opened again over the main window, which
 * changes its texts and what cancelling does.
 */
#include "app/credentials_setup.hpp"

#include "config/config_file.hpp"
#include "config/utils.hpp"
#include "log/console.hpp"
#include "ui/async_task.hpp"
#include "ui/theme.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <filesystem>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace lumora {
namespace {

constexpr int window_width = 500;
constexpr int window_height = 550;

// Colours come from the window's sheet, chosen by the panel a widget sits in and its name.
QLabel* make_label(const QString& text, int point_size, bool bold, QWidget* parent,
                   const char* name = "") {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setFont(ui_font(point_size, bold));
    return label;
}

QLineEdit* make_entry(QWidget* parent, const char* name) {
    auto* entry = new QLineEdit(parent);
    entry->setObjectName(name);
    entry->setFont(ui_font(11));
    return entry;
}

QPushButton* make_button(const QString& text, bool bold, const char* name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFont(ui_font(11, bold));
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

CredentialsSetupWindow::CredentialsSetupWindow(CredentialsSetupOptions options)
    : QWidget(nullptr, Qt::Window), options_(std::move(options)) {
    // Settled once here, so that saving later writes to the file the caller named, or to the
    // default one when it named none.
    if (options_.config_path.empty())
        options_.config_path = get_config_path();
    setWindowTitle("LUMORA - Tapo Credentials Setup");
    set_window_icon();
    setObjectName("credentialsWindow");
    // A plain QWidget subclass paints the background from its style sheet only with this attribute
    // set.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(light_window_style_sheet());
    setFixedSize(window_width, window_height);
    // Centres the fixed-size window: on a 1920 by 1080 screen it goes to (1920 - 500) / 2 = 710
    // and (1080 - 550) / 2 = 265.
    const auto screen = QGuiApplication::primaryScreen()->geometry();
    move((screen.width() - window_width) / 2, (screen.height() - window_height) / 2);
    build_widgets();
    // Must follow build_widgets(), which creates the entry.
    email_entry->setText(QString::fromStdString(options_.username));
    email_entry->setFocus();
}

CredentialsSetupWindow::~CredentialsSetupWindow() = default;

// The icon is optional: each failure is reported on the console and the window opens without one.
// The error_code overload makes a failed lookup count as a missing file instead of throwing.
void CredentialsSetupWindow::set_window_icon() {
    const auto icon_path = get_icon_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path_from_utf8(icon_path), ec)) {
        console_line("⚠️ Login screen: Icon file not found at: " + icon_path);
        return;
    }
    const QIcon icon = window_icon();
    if (icon.isNull()) {
        console_line("⚠️ Failed to set login screen icon: cannot read " + icon_path);
        return;
    }
    setWindowIcon(icon);
    console_line("🔐 Login screen icon set: " + icon_path);
}

void CredentialsSetupWindow::build_widgets() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(40, 20, 40, 20);
    outer->setSpacing(0);

    auto* title = make_label("LUMORA Setup", 20, true, this, "setupTitle");
    title->setAlignment(Qt::AlignCenter);
    outer->addWidget(title);
    outer->addSpacing(20);
    // Without a reason the label is not created and reason_label stays null, so code that uses it
    // has to test it first.
    if (!options_.reason.empty()) {
        reason_label =
            make_label(QString::fromStdString(options_.reason), 10, true, this, "reasonLabel");
        reason_label->setWordWrap(true);
        reason_label->setAlignment(Qt::AlignCenter);
        outer->addWidget(reason_label);
        outer->addSpacing(10);
    }

    auto* form = new QFrame(this);
    form->setObjectName("formPanel");
    auto* form_layout = new QVBoxLayout(form);
    form_layout->setContentsMargins(20, 20, 20, 20);
    form_layout->setSpacing(0);

    form_layout->addSpacing(15);
    form_layout->addWidget(make_label("TP-Link Account Email:", 10, true, form));
    form_layout->addSpacing(5);
    email_entry = make_entry(form, "emailEntry");
    form_layout->addWidget(email_entry);
    form_layout->addSpacing(8);

    form_layout->addSpacing(8);
    form_layout->addWidget(make_label("TP-Link Account Password:", 10, true, form));
    form_layout->addSpacing(5);
    // The sheet shows every character as "*".
    password_entry = make_entry(form, "passwordEntry");
    password_entry->setEchoMode(QLineEdit::Password);
    // The entry reads the character only when its style changes, and the sheet's rule only
    // counts once the entry is polished under its name: tell it the style changed.
    password_entry->ensurePolished();
    // sendEvent() delivers before it returns and does not take ownership, so an event on the stack
    // is enough.
    QEvent style_changed(QEvent::StyleChange);
    QCoreApplication::sendEvent(password_entry, &style_changed);
    form_layout->addWidget(password_entry);
    form_layout->addSpacing(15);

    // Created without a parent; addLayout() below hands it to the form's layout, which then owns
    // it.
    auto* buttons = new QHBoxLayout;
    cancel_button = make_button("Cancel", false, "cancelButton", form);
    // "&&" is a literal ampersand; a single one would mark a mnemonic and vanish.
    save_button = make_button("Save && Continue", true, "saveButton", form);
    buttons->addWidget(cancel_button);
    buttons->addStretch(1);
    buttons->addWidget(save_button);
    form_layout->addLayout(buttons);
    // Passing the window as context ends both connections with it, so the captured pointer cannot
    // outlive it.
    connect(cancel_button, &QPushButton::clicked, this, [this] { cancel_setup(); });
    connect(save_button, &QPushButton::clicked, this, [this] { save_credentials(); });

    auto* form_row = new QHBoxLayout;
    form_row->setContentsMargins(10, 0, 10, 0);
    form_row->addWidget(form);
    outer->addLayout(form_row);
    outer->addSpacing(10);

    auto* info = new QFrame(this);
    info->setObjectName("infoPanel");
    auto* info_layout = new QVBoxLayout(info);
    info_layout->setContentsMargins(15, 10, 15, 10);
    info_layout->setSpacing(0);
    auto* heading = make_label("Privacy & Security Information", 10, true, info, "infoHeading");
    heading->setAlignment(Qt::AlignCenter);
    info_layout->addWidget(heading);
    info_layout->addSpacing(5);
    auto* text =
        make_label("• Your credentials are stored locally on your computer only (config.json)\n"
                   "• No data is sent to remote servers or stored in our systems\n"
                   "• Tapo devices require your TP-Link credentials for authentication\n"
                   "• You can change or remove these credentials anytime",
                   9, false, info);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setWordWrap(true);
    info_layout->addWidget(text);

    auto* info_row = new QHBoxLayout;
    info_row->setContentsMargins(5, 0, 5, 0);
    info_row->addWidget(info);
    outer->addLayout(info_row);
    // Takes up the spare height, which keeps the panels together at the top.
    outer->addStretch(1);
}

// Hides the base class's show(), hence the qualified call. closing_ is not cleared again once set,
// so one window object serves one run.
CredentialsSetupResult CredentialsSetupWindow::show() {
    QWidget::show();
    raise();
    activateWindow();
    email_entry->setFocus();
    // If the window has already closed by now, close_window() found no loop to quit, and a loop
    // started here would have nothing left to end it.
    if (!closing_) {
        QEventLoop loop;
        loop_ = &loop;
        loop.exec();
        // The loop lives on this stack frame, so the pointer is cleared as soon as exec() returns
        // and close_window() cannot reach a dead object.
        loop_ = nullptr;
    }
    return {setup_successful, credentials};
}

// Runs for the button and for Enter. The result members are set only after the store call has
// succeeded, so missing input or a failure leaves the window open, with the typed text in place,
// for another try.
void CredentialsSetupWindow::save_credentials() {
    const auto username = email_entry->text().trimmed().toStdString();
    // A password may begin or end with a space: it is stored as typed. Only a blank one counts
    // as missing.
    const auto password = password_entry->text().toStdString();
    if (username.empty() || password_entry->text().trimmed().isEmpty()) {
        QMessageBox::warning(this, "Missing Information", "Please enter both email and password.");
        return;
    }
    try {
        // The call below goes on handling events, so input is locked first; otherwise a second
        // click or Enter would start another save inside this one. Both ways out unlock it before
        // showing a message box.
        set_saving(true);
        // Capturing by reference works because the call returns only once the background work has
        // ended. The qualified name picks the free function over this method.
        run_credential_store_call([&] {
            lumora::save_credentials(username, password, path_from_utf8(options_.config_path),
                                     options_.credential_store);
        });
        set_saving(false);
    } catch (const std::exception& e) {
        set_saving(false);
        spdlog::error("ERROR: Failed to save credentials: {}", e.what());
        QMessageBox::critical(
            this, "Error",
            QString::fromStdString(fmt::format("Failed to save credentials: {}", e.what())));
        return;
    }
    credentials = Credentials{username, password};
    setup_successful = true;
    QMessageBox::information(this, "Success",
                             options_.reason.empty()
                                 ? "Credentials saved successfully!\nLUMORA will now continue "
                                   "loading."
                                 : "Credentials saved successfully!\nLUMORA will now reload "
                                   "your devices.");
    close_window();
}

// The entries become read-only instead of disabled. The flag covers what the widgets' state does
// not: Enter, Escape and the window's close button, which keyPressEvent() and closeEvent() handle.
void CredentialsSetupWindow::set_saving(bool saving) {
    saving_ = saving;
    save_button->setEnabled(!saving);
    cancel_button->setEnabled(!saving);
    email_entry->setReadOnly(saving);
    password_entry->setReadOnly(saving);
}

// Reached from the Cancel button, Escape and the window's close button. Both ways out clear the
// result, so show() returns false with no credentials. Without a reason the user is asked first,
// and any answer but Yes keeps the window open.
void CredentialsSetupWindow::cancel_setup() {
    if (!options_.reason.empty()) {
        // The main window is open behind: leaving here changes nothing there.
        credentials.reset();
        setup_successful = false;
        close_window();
        return;
    }
    const auto answer = QMessageBox::question(
        this, "Exit Setup",
        "Without TP-Link credentials, LUMORA cannot connect to Tapo devices.\n\nDo you want to "
        "exit the application?",
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    credentials.reset();
    setup_successful = false;
    close_window();
}

// The one way out of the window. closing_ is set first, so that closeEvent() accepts from here on
// and show() starts no loop. The window is only hidden, because show() still has to read the
// result from it.
void CredentialsSetupWindow::close_window() {
    closing_ = true;
    hide();
    if (loop_)
        loop_->quit();
}

// Receives the keys the focused child did not use. A line edit passes Return on to its parent,
// which is how Enter in either field saves. During a save keys are dropped here.
void CredentialsSetupWindow::keyPressEvent(QKeyEvent* event) {
    if (saving_)
        return;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        save_credentials();
        return;
    case Qt::Key_Escape:
        cancel_setup();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void CredentialsSetupWindow::closeEvent(QCloseEvent* event) {
    if (closing_) {
        event->accept();
        return;
    }
    // Accepting would hide the window while the loop in show() went on running. The event is
    // therefore refused, and the window goes through cancel_setup() and close_window() instead.
    event->ignore();
    if (saving_)
        return;
    // The close button asks first, like Cancel.
    cancel_setup();
}

namespace {
// Takes the function by value so that the coroutine frame holds its own copy; a reference could
// dangle, as an awaitable's body starts only later. There is no co_await, so the call occupies the
// background loop until it returns.
boost::asio::awaitable<void> run_blocking(std::function<void()> call) {
    call();
    co_return;
}
} // namespace

// The completion handler refers to these locals. They stay valid because the function waits in the
// nested loop until the handler has stored the outcome and called quit().
void run_credential_store_call(const std::function<void()>& call) {
    BackgroundLoop loop;
    QEventLoop waiting;
    QObject context;
    std::exception_ptr failure;
    run_then(
        &context, loop.executor(), run_blocking(call),
        [&](AsyncOutcome<Done> outcome) {
            failure = outcome.error();
            waiting.quit();
        },
        std::chrono::milliseconds(0)); // waited for as long as the user takes at a prompt
    // The outcome is queued to this thread, so it cannot arrive before the loop runs.
    waiting.exec();
    // Rethrown only here, after the nested loop has ended, because Qt does not support exceptions
    // passing through its event handling. After a success the pointer is null.
    if (failure)
        std::rethrow_exception(failure);
}

bool ask_for_credentials_again(const std::string& reason, CredentialsSetupOptions options) {
    options.reason = reason;
    // An e-mail given by the caller takes precedence over the one in the file.
    if (options.username.empty()) {
        try {
            // Only the e-mail from the file: the keyring is not asked for a password it is about
            // to replace.
            const auto config = read_json_object(path_from_utf8(
                options.config_path.empty() ? get_config_path() : options.config_path));
            // A missing section or username leaves the field empty. A username that is not a
            // string makes value() throw, and the handler below has the same effect.
            if (auto found = config.find("tapo_credentials");
                found != config.end() && found->is_object())
                options.username = found->value("username", "");
        } catch (const std::exception&) {
            // An empty field then.
        }
    }
    spdlog::info("Asking for the Tapo account again: the devices rejected the stored password");
    return show_credentials_setup(std::move(options)).first;
}

CredentialsSetupResult show_credentials_setup(CredentialsSetupOptions options) {
    CredentialsSetupWindow window(std::move(options));
    return window.show();
}

} // namespace lumora
