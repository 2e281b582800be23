#pragma once
// ManualAddDialog: adds one device by its address after a test that asks discovery what
// answers there.
#include "config/credentials.hpp"
#include "devices/tapo_discovery.hpp"

#include <QDialog>
#include <QPointer>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace lumora {

class BackgroundLoop;

// What a test found at an address: the device, or why there is none.
struct DeviceCheck {
    std::optional<DiscoveredDevice> device;
    std::string error; // "No Tapo device found at IP {ip}" or the failure's own text
    // The device answered but refused the sign-in: why.
    std::optional<SignInProblem> sign_in_problem;
};

// The test of one address, as the manual add dialog and the device manager's "Test" run it:
// discovery's verification with its own discovery object, logged as the manual test. Never
// throws; `device_type` only appears in the log.
boost::asio::awaitable<DeviceCheck> check_tapo_device(Credentials credentials,
                                                      DiscoverySettings settings, std::string ip,
                                                      std::string device_type);

class ManualAddDialog : public QDialog {
public:
    // Builds the dialog as a modal child of `parent`; the opener runs exec() and then reads
    // `result`. `discovery_settings` reach the test's TapoDiscovery (tests point it at loopback).
    ManualAddDialog(QWidget* parent, Credentials credentials,
                    DiscoverySettings discovery_settings = {});
    ~ManualAddDialog() override;

    void test_device();
    void add_device();
    void _test_success(const DiscoveredDevice& device);
    void _test_error(const std::string& error);
    // The device answered and refused the sign-in: the whole reason and what to do, not cut.
    void _test_refused(const SignInProblem& problem);

    QString type_var() const;
    bool test_running() const { return test_running_; }

    std::optional<DiscoveredDevice> result;
    std::optional<DiscoveredDevice> device_info;

    QPointer<QLineEdit> ip_entry;
    QPointer<QComboBox> type_combo;
    QPointer<QLineEdit> name_entry;
    QPointer<QPushButton> test_btn;
    QPointer<QPushButton> add_btn;
    QPointer<QPushButton> cancel_btn;
    QPointer<QLabel> result_label;

private:
    void build_layout();
    void set_result_line(const QString& text, const QString& role);

    Credentials credentials_;
    DiscoverySettings discovery_settings_;
    std::unique_ptr<BackgroundLoop> loop_; // the test's loop of its own
    bool test_running_ = false;
};

} // namespace lumora
