/*
 * Tests one typed address for a Tapo device and, once a test has found one, hands it to whoever
 * opened the dialog. Control starts in test_device, which gives check_tapo_device to the dialog's
 * own background loop; the outcome comes back to one of _test_success, _test_refused or
 * _test_error. These three share test_running_, the result line and the state of the add button,
 * and each of them ends the running test. A success fills device_info, and add_device copies that
 * into result, which stays empty when the dialog is cancelled.
 */
#include "ui/manual_add_dialog.hpp"

#include "config/utils.hpp"
#include "ui/async_task.hpp"
#include "ui/theme.hpp"

#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>
#include <spdlog/spdlog.h>

namespace lumora {

namespace {

QString text_of(const std::string& text) {
    return QString::fromStdString(text);
}

std::string describe(const DiscoveredDevice& device) {
    // Compact one-line output with non-ASCII letters kept. The replace handler swaps invalid UTF-8
    // for a replacement character; the default handler would throw, and in add_device that would
    // stop the dialog before accept().
    return to_json(device).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void set_dialog_icon(QWidget* dialog) {
    try {
        // A missing file returns silently, while a file that exists but yields a null icon is
        // logged. An exception from these calls ends as a warning too, so the dialog still opens,
        // just without its icon.
        const auto icon_path = get_icon_path();
        if (!std::filesystem::exists(path_from_utf8(icon_path)))
            return;
        const QIcon icon = window_icon();
        if (icon.isNull()) {
            spdlog::warn("⚠️ Failed to set Manual Add Dialog icon: {} is not an icon",
                         icon_path);
            return;
        }
        dialog->setWindowIcon(icon);
        spdlog::info("➕ Manual Add Dialog icon set: {}", icon_path);
    } catch (const std::exception& e) {
        spdlog::warn("⚠️ Failed to set Manual Add Dialog icon: {}", e.what());
    }
}

} // namespace

namespace {

// The verification with a discovery object of its own; its failure to start is the test's.
boost::asio::awaitable<DeviceCheck>
verify_with_own_discovery(Credentials credentials, DiscoverySettings settings, std::string ip) {
    // Lives in the coroutine's frame, so it outlasts the co_await below. The parameters are taken
    // by value for the same reason: the caller's arguments may be gone before the check resumes.
    const TapoDiscovery discovery(credentials.username, credentials.password, std::move(settings));
    // A test is the user's own act: a sign-in the device refused before is tried once more.
    tapo::ContactOptions how;
    how.user_asked = true;
    DeviceCheck check;
    check.device = co_await discovery.verify_tapo_device(ip, std::nullopt, how);
    if (!check.device) {
        // Read only after the verification came back without a device, and looked up by address.
        // No entry for this ip leaves sign_in_problem empty, which check_tapo_device then reports
        // as no Tapo device.
        const auto refusals = discovery.sign_in_refusals();
        if (const auto found = refusals.find(ip); found != refusals.end())
            check.sign_in_problem = found->second;
    }
    co_return check;
}

} // namespace

boost::asio::awaitable<DeviceCheck> check_tapo_device(Credentials credentials,
                                                      DiscoverySettings settings, std::string ip,
                                                      std::string device_type) {
    spdlog::info("🔍 Manual test starting: {} ({})", ip, device_type);
    DeviceCheck check;
    try {
        // ip is copied, not moved, because the messages below still need it.
        check = co_await verify_with_own_discovery(std::move(credentials), std::move(settings), ip);
        if (check.device) {
            spdlog::info("✅ Manual test successful: {}", check.device->nickname);
        } else if (check.sign_in_problem) {
            spdlog::info("❌ Manual test failed: {} refused the sign-in", ip);
            check.error = test_result_text(*check.sign_in_problem);
        } else {
            spdlog::info("❌ Manual test failed: {} not a Tapo device", ip);
            check.error = "No Tapo device found at IP " + ip;
        }
    } catch (const std::exception& e) {
        spdlog::error("❌ Manual test error: {}", e.what());
        check.error = e.what();
    }
    co_return check;
}

ManualAddDialog::ManualAddDialog(QWidget* parent, Credentials credentials,
                                 DiscoverySettings discovery_settings)
    : QDialog(parent), credentials_(std::move(credentials)),
      discovery_settings_(std::move(discovery_settings)),
      loop_(std::make_unique<BackgroundLoop>()) {
    spdlog::info("🔧 ManualAddDialog started");
    setWindowTitle("➕ Manual Device Add");
    setObjectName("manualAddDialog"); // the style sheet gives it its light background
    resize(400, 300);
    setWindowModality(Qt::ApplicationModal);
    setModal(true);
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    set_dialog_icon(this);
    build_layout();
    ip_entry->setFocus();
}

// Defined here rather than in the header, where BackgroundLoop is only forward-declared: the
// unique_ptr needs the complete type to delete its loop.
ManualAddDialog::~ManualAddDialog() = default;

void ManualAddDialog::build_layout() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(this);
    outer->addWidget(frame);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(20, 20, 20, 20);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);

    const auto add_row = [&](int row, const char* label, QWidget* field) {
        grid->addWidget(new QLabel(label, frame), row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        grid->addWidget(field, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
    };
    ip_entry = new QLineEdit(frame);
    set_width_chars(ip_entry, 30);
    type_combo = new QComboBox(frame);
    type_combo->addItems({"L530", "L510", "P110"});
    type_combo->setCurrentIndex(0);
    type_combo->setEditable(false);
    name_entry = new QLineEdit(frame);
    set_width_chars(name_entry, 30);
    add_row(0, "IP Address:", ip_entry);
    add_row(1, "Device Type:", type_combo);
    add_row(2, "Device Name:", name_entry);

    test_btn = new QPushButton("🔍 Test Et", frame);
    set_role(test_btn, "primary");
    grid->addWidget(test_btn, 3, 0, 1, 2);

    result_label = new QLabel(frame);
    result_label->setTextFormat(Qt::PlainText); // the device's own name and model
    result_label->setWordWrap(true);            // a refused sign-in says what to do
    set_role(result_label, "primary");
    grid->addWidget(result_label, 4, 0, 1, 2);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    add_btn = new QPushButton("➕ Ekle", frame);
    set_role(add_btn, "success");
    // Stays off until _test_success turns it on.
    add_btn->setEnabled(false);
    cancel_btn = new QPushButton("❌ Cancel", frame);
    set_role(cancel_btn, "secondary");
    buttons->addStretch();
    buttons->addWidget(add_btn);
    buttons->addWidget(cancel_btn);
    buttons->addStretch();
    grid->addLayout(buttons, 5, 0, 1, 2);
    // Row 6 holds nothing and takes the spare height, which keeps rows 0 to 5 together at the top.
    grid->setRowStretch(6, 1);

    // No default button: Return in the address field starts a test, never "Ekle".
    for (auto* button : {test_btn.data(), add_btn.data(), cancel_btn.data()}) {
        // Push buttons in a QDialog are auto-default unless told otherwise, so clearing only the
        // default flag would still let Return press one of them.
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    connect(test_btn, &QPushButton::clicked, this, [this] { test_device(); });
    connect(ip_entry, &QLineEdit::returnPressed, this, [this] { test_device(); });
    connect(add_btn, &QPushButton::clicked, this, [this] { add_device(); });
    connect(cancel_btn, &QPushButton::clicked, this, [this] { reject(); });
}

QString ManualAddDialog::type_var() const {
    return type_combo->currentText();
}

void ManualAddDialog::set_result_line(const QString& text, const QString& role) {
    result_label->setText(text);
    set_role(result_label, role);
}

void ManualAddDialog::test_device() {
    // Needed although the button is disabled during a test: Return in the address field calls this
    // method too.
    if (test_running_)
        return;
    const auto ip = ip_entry->text().trimmed().toStdString();
    if (ip.empty()) {
        set_result_line("❌ Enter IP address", "danger");
        return;
    }
    // Set before the test is launched and cleared by whichever of the three _test_ methods
    // receives the outcome.
    test_running_ = true;
    test_btn->setEnabled(false);
    test_btn->setText("Test ediliyor...");
    set_result_line("🔍 Test ediliyor...", "primary");
    // The outcome is dropped with the dialog: closing it during a test discards the test.
    auto on_outcome = [this](AsyncOutcome<DeviceCheck> outcome) {
        if (outcome.ok() && outcome.value().device)
            _test_success(*outcome.value().device);
        else if (outcome.ok() && outcome.value().sign_in_problem)
            _test_refused(*outcome.value().sign_in_problem);
        else
            _test_error(outcome.ok() ? outcome.value().error : outcome.error_text());
    };
    // check_tapo_device takes its arguments by value, so the coroutine works on copies and does
    // not read the dialog's members or widgets while it runs. The combo box is read here, before
    // the launch.
    run_then(this, loop_->executor(),
             check_tapo_device(credentials_, discovery_settings_, ip, type_var().toStdString()),
             std::move(on_outcome), std::chrono::milliseconds(0));
}

void ManualAddDialog::_test_success(const DiscoveredDevice& device) {
    test_running_ = false;
    device_info = device;
    test_btn->setEnabled(true);
    test_btn->setText("🔍 Test Et");
    // The fallbacks are for display, and device_info keeps the empty strings. The nickname
    // fallback still goes into the name field, so a device without a nickname shows "Device"
    // there, and add_device stores that name unless the user edits it.
    const auto model = device.model.empty() ? std::string("Bilinmiyor") : device.model;
    const auto nickname = device.nickname.empty() ? std::string("Device") : device.nickname;
    set_result_line(text_of("✅ " + model + " - " + nickname), "success");
    name_entry->setText(text_of(nickname));
    add_btn->setEnabled(true);
    spdlog::info("✅ Test successful UI updated: {} - {}", model, nickname);
}

void ManualAddDialog::_test_error(const std::string& error) {
    test_running_ = false;
    test_btn->setEnabled(true);
    test_btn->setText("🔍 Test Et");
    // Cut by characters, not bytes, so a multi-byte letter is never split.
    const auto shown =
        QString::fromStdU32String(QString::fromStdString(error).toStdU32String().substr(0, 50));
    set_result_line("❌ Connection error: " + shown + "...", "danger");
    add_btn->setEnabled(false);
}

void ManualAddDialog::_test_refused(const SignInProblem& problem) {
    test_running_ = false;
    test_btn->setEnabled(true);
    test_btn->setText("🔍 Test Et");
    set_result_line(text_of("❌ " + test_result_text(problem)), "danger");
    add_btn->setEnabled(false);
}

void ManualAddDialog::add_device() {
    // device_info alone is not enough: if one address passes and a second one then fails, it still
    // holds the first device, and only the disabled button tells that the last test found nothing.
    if (!device_info || !add_btn->isEnabled())
        return;
    const auto name = name_entry->text().trimmed().toStdString();
    // A blank name, or one made of spaces, leaves the nickname the device reported; " Desk " is
    // stored as "Desk".
    if (!name.empty())
        device_info->nickname = name;
    result = device_info;
    spdlog::info("✅ Manual add confirmed: {}", describe(*device_info));
    spdlog::info("✅ Result set edildi: {}", describe(*result));
    accept();
}

} // namespace lumora
