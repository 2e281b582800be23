/*
 * Lets the user edit the extra_networks list of config.json as plain text, one entry per line, and
 * saves it as a whole. The constructor fills the text box from the file; save() sends the text
 * through parse_extra_network_lines and passes the parsed networks to write_extra_networks. The
 * dialog is accepted only after that write succeeded. A refused line or a failed write shows its
 * reason in problem_label and leaves the typed text in place.
 */
#include "ui/extra_networks_dialog.hpp"

#include "config/config_file.hpp"
#include "ui/theme.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <spdlog/spdlog.h>

namespace lumora {

namespace {

QStringList configured_entries(const std::filesystem::path& config_path) {
    QStringList lines;
    try {
        for (const auto& entry : string_list(read_json_object(config_path), "extra_networks"))
            lines << QString::fromStdString(entry);
    } catch (const std::exception&) {
        // No file yet, or one the program reports elsewhere: start empty.
    }
    return lines;
}

} // namespace

ExtraNetworksDialog::ExtraNetworksDialog(QWidget* parent, std::filesystem::path config_path)
    : QDialog(parent), config_path_(std::move(config_path)) {
    setWindowTitle("🌐 Other Networks");
    setObjectName("extraNetworksDialog");
    setModal(true);
    resize(420, 320);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 15, 15, 15);

    auto* hint =
        new QLabel("Devices on another network or VLAN do not hear the scan's broadcast.\n"
                   "One address (10.0.5.17) or network (192.168.20.0/24, at most /22) per line;\n"
                   "private ranges only.",
                   this);
    hint->setTextFormat(Qt::PlainText);
    layout->addWidget(hint);

    entries = new QPlainTextEdit(this);
    entries->setObjectName("extraNetworksEntries");
    // The path must come from the member, because the parameter has already been moved from.
    entries->setPlainText(configured_entries(config_path_).join("\n"));
    layout->addWidget(entries, 1);

    problem_label = new QLabel("", this);
    problem_label->setObjectName("extraNetworksProblem");
    // Messages can contain exception text; as plain text, any markup in it is shown literally.
    problem_label->setTextFormat(Qt::PlainText);
    problem_label->setWordWrap(true);
    set_role(problem_label, "danger");
    layout->addWidget(problem_label);

    auto* buttons = new QHBoxLayout;
    save_btn = new QPushButton("💾 Save", this);
    cancel_btn = new QPushButton("❌ Cancel", this);
    set_role(save_btn, "success");
    set_role(cancel_btn, "secondary");
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then
    // trigger one of them.
    save_btn->setAutoDefault(false);
    cancel_btn->setAutoDefault(false);
    buttons->addStretch();
    buttons->addWidget(save_btn);
    buttons->addWidget(cancel_btn);
    layout->addLayout(buttons);

    connect(save_btn, &QPushButton::clicked, this, [this] { save(); });
    connect(cancel_btn, &QPushButton::clicked, this, [this] { reject(); });
}

bool ExtraNetworksDialog::save() {
    std::vector<std::string> lines;
    // Splitting keeps empty parts, so blank lines reach the parser as empty strings and an empty
    // box gives one empty string.
    for (const auto& line : entries->toPlainText().split('\n'))
        lines.push_back(line.toStdString());
    const auto parsed = parse_extra_network_lines(lines);
    // The result holds either a reason or the networks. Returning on a reason is what makes the
    // std::get below valid.
    if (const auto* reason = std::get_if<std::string>(&parsed)) {
        problem_label->setText("❌ " + QString::fromStdString(*reason));
        return false;
    }
    const auto& networks = std::get<std::vector<ExtraNetwork>>(parsed);
    try {
        write_extra_networks(config_path_, networks);
    } catch (const std::exception& e) {
        spdlog::error("Could not save the extra networks: {}", e.what());
        problem_label->setText(QString("❌ Could not save: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
    spdlog::info("Extra networks saved: {}", networks.size());
    accept();
    return true;
}

} // namespace lumora
