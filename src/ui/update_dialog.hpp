#pragma once
// The update notification: a light-coloured modal dialog that announces a newer release, shows
// its notes and offers its download page in the default browser. Built and driven by
// LumoraGUI::show_update_notification.
#include <QDialog>
#include <QPointer>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace lumora {

struct ReleaseInfo;

// What the dialog shows of a release record, with the fallbacks for missing fields.
struct UpdateDialogTexts {
    QString version;      // "Unknown" when missing
    QString notes;        // "No release notes available." when missing or empty
    QString download_url; // empty when missing
};
UpdateDialogTexts update_dialog_texts(const ReleaseInfo& update_info);

// Only web addresses are handed to the browser: the address comes from the network.
bool is_web_address(const QString& url);

class UpdateDialog : public QDialog {
public:
    UpdateDialog(QWidget* parent, const UpdateDialogTexts& texts);

    QPointer<QLabel> header_label;
    QPointer<QPlainTextEdit> notes_box;
    QPointer<QPushButton> download_btn;
    QPointer<QPushButton> remind_btn;
    QPointer<QPushButton> skip_btn;
};

} // namespace lumora
