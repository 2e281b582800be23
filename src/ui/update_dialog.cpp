/*
 * Announces a new release in a small light-coloured window and acts on the user's answer.
 * show_update_notification first drops a version the user has skipped, then has
 * _create_update_dialog turn the release into display texts, build the window and connect its
 * buttons. UpdateDialog itself only lays out widgets; the decisions sit in the LumoraGUI methods,
 * which share the skipped_version entry of the config file. All three buttons can close the
 * window, and closing it also frees it.
 */
#include "ui/update_dialog.hpp"

#include "config/config_file.hpp"
#include "config/utils.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"
#include "ui/theme.hpp"
#include "update/update_checker.hpp"

#include <QDesktopServices>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <spdlog/spdlog.h>
#include <stdexcept>

namespace lumora {

namespace {

// Used for the fixed size and again for _center_dialog; the two must agree or the window sits off
// centre.
constexpr int dialog_width = 500;
constexpr int dialog_height = 400;

QPushButton* flat_button(const QString& text, const char* name, bool bold, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setFont(ui_font(10, bold));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

void set_icon_if_present(QWidget* window) {
    try {
        if (!QFileInfo::exists(QString::fromStdString(get_icon_path())))
            return;
        const QIcon icon = window_icon();
        if (!icon.isNull())
            window->setWindowIcon(icon);
    } catch (const std::exception&) {
        // The toolkit's default icon will do.
    }
}

// Halves rounding down, also below zero, where plain division rounds toward zero: 7 gives 3, and
// -5 gives -((5 + 1) / 2) = -3 rather than -2.
int floor_half(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

} // namespace

UpdateDialogTexts update_dialog_texts(const ReleaseInfo& update_info) {
    UpdateDialogTexts texts;
    // The fallback is only for the label; skipping compares and stores update_info.version itself,
    // so "Unknown" from here never reaches the config file.
    texts.version =
        update_info.version.empty() ? "Unknown" : QString::fromStdString(update_info.version);
    texts.notes = update_info.notes.empty() ? "No release notes available."
                                            : QString::fromStdString(update_info.notes);
    texts.download_url = QString::fromStdString(update_info.download_url);
    return texts;
}

// Control characters are turned away before parsing. What is left must parse strictly, have the
// scheme http or https in any letter case, and name a host, so a "file" or "ftp" address, or one
// with a tab in it, gives false.
bool is_web_address(const QString& url) {
    for (const QChar c : url) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    return parsed.isValid() && (scheme == "http" || scheme == "https") && !parsed.host().isEmpty();
}

UpdateDialog::UpdateDialog(QWidget* parent, const UpdateDialogTexts& texts) : QDialog(parent) {
    setObjectName("updateDialog");
    setWindowTitle("🚀 Update Available - LUMORA");
    // Its own light colours; this sheet wins over the application's dark theme.
    setStyleSheet(light_window_style_sheet());
    setFixedSize(dialog_width, dialog_height);
    setWindowModality(Qt::ApplicationModal);
    set_icon_if_present(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QFrame(this);
    header->setObjectName("updateHeader");
    header->setFixedHeight(80);
    auto* header_layout = new QVBoxLayout(header);
    header_label = new QLabel("🚀 New Version Available: v" + texts.version, header);
    header_label->setObjectName("updateHeaderText");
    header_label->setTextFormat(Qt::PlainText); // the version comes from the update service
    header_label->setFont(ui_font(14, true));
    header_label->setAlignment(Qt::AlignCenter);
    header_layout->addWidget(header_label);
    layout->addWidget(header);

    auto* content = new QWidget(this);
    content->setObjectName("updateContent");
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(20, 20, 20, 20);
    content_layout->setSpacing(0);
    auto* caption = new QLabel("Release Notes:", content);
    caption->setObjectName("updateNotesCaption");
    caption->setFont(ui_font(10, true));
    content_layout->addWidget(caption, 0, Qt::AlignLeft);
    content_layout->addSpacing(5);

    notes_box = new QPlainTextEdit(content);
    notes_box->setObjectName("updateNotes");
    notes_box->setFont(ui_font(9));
    notes_box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    notes_box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    notes_box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    notes_box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    notes_box->verticalScrollBar()->setStyleSheet(light_window_style_sheet());
    // Measured after setFont, so the sizes follow the 9-point font: a line spacing of 15 pixels
    // gives a minimum height of 60.
    const QFontMetrics metrics(notes_box->font());
    notes_box->setMinimumHeight(metrics.lineSpacing() * 4);
    notes_box->resize(metrics.horizontalAdvance(QLatin1Char('0')) * 50, metrics.lineSpacing() * 8);
    notes_box->setPlainText(texts.notes);
    notes_box->setReadOnly(true);
    content_layout->addWidget(notes_box, 1);
    content_layout->addSpacing(20);

    auto* buttons = new QWidget(content);
    buttons->setObjectName("updateButtons");
    auto* button_row = new QHBoxLayout(buttons);
    button_row->setContentsMargins(0, 10, 0, 0);
    button_row->setSpacing(0);
    download_btn = flat_button("📥 Download Now", "updateDownload", true, buttons);
    remind_btn = flat_button("⏰ Remind Later", "updateRemind", false, buttons);
    skip_btn = flat_button("❌ Skip Version", "updateSkip", false, buttons);
    button_row->addWidget(download_btn);
    button_row->addSpacing(10);
    button_row->addWidget(remind_btn);
    button_row->addStretch(1);
    button_row->addWidget(skip_btn);
    content_layout->addWidget(buttons);
    // The header is fixed at 80 pixels and the outer margins and spacing are zero, so the content
    // gets the other 320 of the 400.
    layout->addWidget(content, 1);
}

void LumoraGUI::show_update_notification(const ReleaseInfo& update_info) {
    try {
        if (_version_skipped(update_info.version)) {
            spdlog::info("Update {} was skipped by the user - not announced", update_info.version);
            return;
        }
        UpdateDialog* dialog = _create_update_dialog(update_info);
        m_update_dialog = dialog;
        // show() returns at once instead of waiting for an answer. Whatever std::exception the
        // building throws, such as for a missing style sheet, is logged below and no window
        // appears.
        dialog->show();
    } catch (const std::exception& e) {
        spdlog::error("Error showing update notification: {}", e.what());
    }
}

UpdateDialog* LumoraGUI::_create_update_dialog(const ReleaseInfo& update_info) {
    const UpdateDialogTexts texts = update_dialog_texts(update_info);
    auto* dialog = new UpdateDialog(m_root, texts);
    // Qt defers this deletion to the event loop, so a button handler that calls close() can still
    // return normally.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The handlers capture copies, because texts is gone and update_info may be gone by the time a
    // button is clicked.
    const std::string download_url = texts.download_url.toStdString();
    connect(dialog->download_btn, &QPushButton::clicked, dialog,
            [this, dialog, download_url] { _handle_update_download(dialog, download_url); });
    // Stores nothing, so the same version is announced again on the next call for it.
    connect(dialog->remind_btn, &QPushButton::clicked, dialog, &QDialog::close);
    const std::string version = update_info.version;
    connect(dialog->skip_btn, &QPushButton::clicked, dialog,
            [this, dialog, version] { _skip_version(dialog, version); });
    // Fires from the event loop, after this method has returned. The dialog is the timer's
    // context, so destroying it within the 50 ms drops the call.
    QTimer::singleShot(50, dialog,
                       [this, dialog] { _center_dialog(dialog, dialog_width, dialog_height); });
    return dialog;
}

// config.json's skipped_version: the release the user asked not to hear about again; a newer
// one is announced as usual.
bool LumoraGUI::_version_skipped(const std::string& version) const {
    try {
        const auto config = read_json_object(m_config_path);
        const auto skipped = config.find("skipped_version");
        // The order matters: is_string() must come before get, which throws on other types. The
        // match is on exact text, so a stored "1.2" does not silence "1.2.0", and an empty version
        // never counts as skipped.
        return !version.empty() && skipped != config.end() && skipped->is_string() &&
               skipped->get<std::string>() == version;
    } catch (const std::exception&) {
        return false; // an unreadable file announces, as before
    }
}

void LumoraGUI::_skip_version(QDialog* dialog, const std::string& version) {
    try {
        // The key holds one version, so skipping a second release replaces the first. An empty
        // version is not written.
        if (!version.empty())
            update_or_create_json_object(
                m_config_path, [&version](Json& config) { config["skipped_version"] = version; });
    } catch (const std::exception& e) {
        spdlog::error("Could not remember the skipped version: {}", e.what());
    }
    // Outside the try, so the window closes even when the choice could not be saved.
    dialog->close();
}

void LumoraGUI::_center_dialog(QWidget* dialog, int width, int height) {
    if (QLayout* layout = dialog->layout())
        layout->activate();
    const QScreen* screen = dialog->screen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    // The full screen area with its offset. On a 1920 x 1080 screen that starts at x = 1920, a 500
    // x 400 dialog goes to x = 1920 + 710 = 2630 and y = 340.
    const QRect area = screen->geometry();
    dialog->resize(width, height);
    dialog->move(area.x() + floor_half(area.width() - width),
                 area.y() + floor_half(area.height() - height));
}

void LumoraGUI::_handle_update_download(QDialog* dialog, const std::string& download_url) {
    try {
        if (!download_url.empty()) {
            const QString address = QString::fromStdString(download_url);
            // The desktop would pass another scheme to whatever program is registered for it, so
            // only web addresses go further.
            if (!is_web_address(address))
                throw std::runtime_error("only http and https addresses are opened");
            const QUrl url(address, QUrl::StrictMode);
            const bool opened =
                m_open_url_in_browser ? m_open_url_in_browser(url) : QDesktopServices::openUrl(url);
            if (!opened)
                throw std::runtime_error("the desktop did not accept the address");
        }
        // Reached when the address was opened or when there is none. Each failure above throws
        // past this line, so the window stays open and the user can choose again.
        dialog->close();
    } catch (const std::exception& e) {
        spdlog::error("Error opening download URL: {}", e.what());
    }
}

} // namespace lumora
