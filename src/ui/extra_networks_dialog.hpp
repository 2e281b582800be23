#pragma once
// The networks the discovery probe's broadcast does not reach (config.json's extra_networks):
// one address or CIDR network per line, every line checked before anything is saved.
#include <QDialog>
#include <QPointer>
#include <filesystem>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace lumora {

class ExtraNetworksDialog : public QDialog {
public:
    // Shows the entries config.json holds now, refused ones included so they can be corrected.
    ExtraNetworksDialog(QWidget* parent, std::filesystem::path config_path);

    // Checks every line; writes config.json (its other members kept) and accepts when all are
    // good, otherwise names the first bad line and stays open.
    bool save();

    QPointer<QPlainTextEdit> entries;
    QPointer<QLabel> problem_label;
    QPointer<QPushButton> save_btn;
    QPointer<QPushButton> cancel_btn;

private:
    std::filesystem::path config_path_;
};

} // namespace lumora
