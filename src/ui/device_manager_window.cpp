/*
 * Runs the window that keeps the saved device list and config.json in step, together with the
 * results window its network scans fill. Scans, probes, tests and logins are coroutines started
 * with run_then on the window's own loop; their outcomes come back to handlers that drop them once
 * closing_ is set or, for probes, once the list was rebuilt. Adding, renaming and deleting all
 * take the same path: config.json first, the saved file only if that did not fail, then a rebuilt
 * table and a reload of the main app. Row i of each table stands for element i of the list behind
 * it, so a list and its rows must change together. Message boxes and dialogs run nested event
 * loops, which is why state is checked again after many of them.
 */
#include "ui/device_manager_window.hpp"

#include "config/saved_devices.hpp"
#include "config/utils.hpp"
#include "devices/all_at_once.hpp"
#include "log/logging.hpp"
#include "tapo/time_limit.hpp"
#include "ui/async_task.hpp"
#include "ui/device_card.hpp"
#include "ui/extra_networks_dialog.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"
#include "ui/theme.hpp"
#include "ui/ui_thread.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace lumora {
namespace asio = boost::asio;

namespace {

// std::string text is taken as UTF-8, which is what QString::fromStdString expects; the emoji in
// the literals rely on it.
QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

QFont arial(int point_size, bool bold = false) {
    QFont font = ui_font(point_size, bold);
    // Arial goes in front of the program's own families, which stay behind it as fallbacks for a
    // system without Arial or for glyphs it lacks.
    font.setFamilies(QStringList{"Arial"} + font_families());
    return font;
}

// The window's content frame: dark like the rest of the program; the window's own light
// background only shows before the frame is laid out.
QFrame* content_frame(QWidget* window, int margin) {
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(window);
    outer->addWidget(frame);
    // Both windows cast frame->layout() back to QVBoxLayout with a static_cast, so a layout of
    // another type here would break them without a compile error.
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(0);
    return frame;
}

QPushButton* role_button(const char* text, const QString& role, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    set_role(button, role);
    button->setAutoDefault(false);
    return button;
}

// Names and messages in these boxes come from devices and the network: shown as they are, never
// read as rich text.
QMessageBox::StandardButton plain_box(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                      const QString& text,
                                      QMessageBox::StandardButtons buttons = QMessageBox::Ok) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // exec() returns only when the user answers, but timers, queued scan reports and task outcomes
    // go on being delivered meanwhile. A caller must not assume that the lists, or the window
    // itself, are as they were before the box.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void add_record_row(QTreeWidget* tree, const QStringList& columns) {
    auto* item = new QTreeWidgetItem(columns);
    // Rows are only ever appended, so they keep the order in which the caller walks its records.
    // Row numbers are later used as indexes into those records.
    tree->addTopLevelItem(item);
}

// Display values of a record, with the fallbacks for what it lacks.
QString icon_of(const Json& record) {
    // Only a boolean true gives the colour icon; a missing field or one of another type, such as
    // the text "true", counts as no colour instead of throwing.
    const auto it = record.find("supports_color");
    return it != record.end() && it->is_boolean() && it->get<bool>() ? "🎨" : "💡";
}
QString text_or(const Json& record, const char* field, const char* fallback) {
    // The fallback stands in for a missing field or one that is not a string: a model stored as
    // the number 5 shows as "N/A". A string that is present but empty goes to shown_text, not to
    // the fallback.
    const auto it = record.find(field);
    return it != record.end() && it->is_string() ? shown_text(it->get<std::string>()) : fallback;
}

std::optional<std::string> ip_of(const Json& record) {
    const auto it = record.find("ip");
    // An empty string is still returned as an address, so a caller that needs a usable one has to
    // test for empty as well as for nullopt.
    if (it == record.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Scan progress reaches the window on the UI thread; reports after the scan ended (or the
// window went) are dropped. The hop goes to the application object, never to the window, which
// may be gone by the time the loop's thread reports.
ProgressCallback progress_to(QPointer<DeviceManagerWindow> guard) {
    return [guard](int current, int total, double percentage, const std::string& message) {
        // The message is copied into the closure because the reference is only good during this
        // call, while the closure runs later. The guard is tested inside it, on the UI thread
        // where the window is destroyed; a test before the hop could be out of date by the time of
        // delivery.
        auto deliver = [guard, current, total, percentage, message] {
            if (guard && !guard->is_closing() && guard->is_scanning())
                guard->_update_progress(current, total, percentage, message);
        };
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(deliver),
                                  Qt::QueuedConnection);
    };
}

// The addresses config.json lists, then the saved ones: a quiet or legacy device there is found
// even when the neighbour table forgot it or it does not answer the probe. A config file that
// cannot be read adds none.
std::vector<std::string> known_addresses(const std::filesystem::path& config_path,
                                         const std::vector<std::string>& saved_ips) {
    std::vector<std::string> ips;
    try {
        ips = configured_ips(read_json_object(config_path));
    } catch (const std::exception& e) {
        // The list is still empty here, so the scan goes on with the saved addresses alone. An
        // address found in both sources is listed twice; nothing here removes duplicates.
        spdlog::warn("Scan without the configured addresses: {}", e.what());
    }
    ips.insert(ips.end(), saved_ips.begin(), saved_ips.end());
    return ips;
}

// Each device the scan establishes reaches the window at once, on the UI thread.
FoundCallback found_to(QPointer<DeviceManagerWindow> guard) {
    return [guard](const DiscoveredDevice& device) {
        // The device is held by value, since the scan's own object need not outlive this call. As
        // with progress, the window is looked at only after the hop to the UI thread.
        auto deliver = [guard, device] {
            if (guard && !guard->is_closing() && guard->is_scanning())
                guard->_device_found(device);
        };
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(deliver),
                                  Qt::QueuedConnection);
    };
}

// A device that refused the account's sign-in is listed too, saying why, instead of being
// passed over in silence; only the user ticks it, and it is then asked once more.
void add_refusals(std::vector<DiscoveredDevice>& found,
                  const std::map<std::string, SignInProblem>& refusals) {
    for (const auto& [address, problem] : refusals) {
        const std::string& ip = address; // clang 14 cannot capture a structured binding
        // An address the scan already lists keeps that entry, with its name and model; a refusal
        // must not add a second row for it.
        if (std::any_of(found.begin(), found.end(),
                        [&](const DiscoveredDevice& device) { return device.ip == ip; }))
            continue;
        DiscoveredDevice refused;
        refused.ip = ip;
        refused.proof = tapo::AccountProof::none;
        // This flag decides what ticking does: add_selected_devices sends devices that are not
        // logged in through confirm_devices first, so a refused one cannot be added without a
        // successful login.
        refused.logged_in = false;
        refused.sign_in_problem = problem;
        found.push_back(std::move(refused));
    }
}

// One scan with a discovery object of its own; its failure to start is the scan's failure.
asio::awaitable<std::vector<DiscoveredDevice>>
scan_devices(Credentials credentials, DiscoverySettings settings, ProgressCallback progress,
             FoundCallback on_found, std::filesystem::path config_path,
             std::vector<std::string> known_ips) {
    // The networks are read from the config file at the start of each scan, so a change made in
    // the networks dialog counts from the next scan on. All parameters are taken by value because
    // the coroutine is still running long after start_discovery has returned.
    for (auto& network : read_extra_networks(config_path))
        settings.extra_networks.push_back(network);
    const TapoDiscovery discovery(credentials.username, credentials.password, std::move(settings));
    auto found = co_await scan_with_fallback(discovery, std::move(progress), std::move(known_ips),
                                             std::move(on_found));
    // The refusals are collected in the discovery object during the scan, so they can be read only
    // after the await. They are not passed to on_found here: the window first hears of them in the
    // final list.
    add_refusals(found, discovery.sign_in_refusals());
    co_return found;
}

// The user's explicit act for devices the scan could not log in to: the login now. Each pair
// holds the picked device and what the login gave.
using Confirmations = std::vector<std::pair<DiscoveredDevice, std::optional<DiscoveredDevice>>>;
asio::awaitable<Confirmations> confirm_devices(Credentials credentials, DiscoverySettings settings,
                                               std::vector<DiscoveredDevice> picked) {
    const TapoDiscovery discovery(credentials.username, credentials.password, std::move(settings));
    // Calling confirm_device for each pick only gathers the awaitables; all_at_once then awaits
    // them together. The discovery object lives in this coroutine's frame, so it stays valid until
    // the last login has ended.
    std::vector<asio::awaitable<std::optional<DiscoveredDevice>>> logins;
    for (const auto& device : picked)
        logins.push_back(discovery.confirm_device(device));
    auto confirmed = co_await all_at_once(std::move(logins));
    Confirmations outcome;
    // Results are paired by position: confirmed[i] belongs to picked[i]. An empty optional means
    // that login gave no device, and the picked entry is kept so the refusal can name its address.
    for (std::size_t i = 0; i < picked.size(); ++i)
        outcome.emplace_back(std::move(picked[i]), std::move(confirmed[i]));
    co_return outcome;
}

constexpr std::chrono::milliseconds no_limit{0}; // scans, probes and tests keep their own limits

} // namespace

asio::awaitable<std::vector<DiscoveredDevice>>
scan_with_fallback(const TapoDiscovery& discovery, ProgressCallback progress,
                   std::vector<std::string> known_ips, FoundCallback on_found) {
    // The error text is carried out of the handler because C++ forbids co_await inside a catch
    // block; the second attempt has to start after it. Only an exception leads there: a first scan
    // that ends normally with no devices is returned as it is.
    std::string smart_error;
    try {
        co_return co_await discovery.discover_devices("smart", progress, known_ips, on_found);
    } catch (const std::exception& e) {
        smart_error = e.what();
    }
    spdlog::error("❌ Professional discovery error: {}", smart_error);
    spdlog::info("🔄 Fallback to legacy discovery...");
    spdlog::info("🔄 Trying full network scan...");
    try {
        // The callbacks and addresses were passed above without std::move so that they are still
        // whole for this second attempt. It may report a device the first one already reported;
        // _device_found drops such repeats by address.
        co_return co_await discovery.discover_devices("full", progress, known_ips, on_found);
    } catch (const std::exception& e2) {
        log_failure_details(std::string("❌ Legacy discovery also failed: ") + e2.what(), e2);
        // The log gets the details, and the rethrown exception becomes the failed outcome that
        // start_discovery's handler shows to the user.
        throw;
    }
}

asio::awaitable<std::string> check_device_status(std::string ip, std::uint16_t port,
                                                 std::chrono::milliseconds limit) {
    // Text that needs no network is settled first: an empty address gives "No IP", and a host name
    // such as "plug.local" fails the parse and gives "Connection Error" without a connection
    // attempt.
    if (ip.empty())
        co_return "No IP";
    boost::system::error_code ec;
    asio::ip::make_address(ip, ec);
    if (ec)
        co_return "Connection Error";
    // A host that merely accepts the connection is not a device that answers.
    const bool answered = co_await answers_as_tapo_device(std::move(ip), port, limit);
    // row_status compares this result with the exact text "Connected", so the wording is more than
    // display text and has to change in both places.
    co_return answered ? "Connected" : "Connection Error";
}

// ---------------------------------------------------------------- results window

DiscoveryResultsWindow::DiscoveryResultsWindow(QWidget* parent, std::vector<DiscoveredDevice> found)
    : QWidget(parent, Qt::Window), devices(std::move(found)) {
    // Closing the window by any route destroys it, along with its device list. Whoever opened it
    // must test its pointer before use and take copies of the devices it needs.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("🎉 Found Devices");
    resize(600, 400);
    setObjectName("discoveryResultsWindow"); // the style sheet gives it its light background
    auto* frame = content_frame(this, 10);
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());

    title_label =
        new QLabel(qt("🎉 " + std::to_string(devices.size()) + " Tapo Devices Found!"), frame);
    title_label->setFont(arial(14, true));
    title_label->setTextFormat(Qt::PlainText);
    layout->addWidget(title_label);
    layout->addSpacing(20);

    tree = new QTreeWidget(frame);
    tree->setColumnCount(6);
    tree->setHeaderLabels({"", "Select", "Name", "Model", "IP", "Durum"});
    for (const auto& [column, width] :
         {std::pair{0, 30}, {1, 50}, {2, 150}, {3, 80}, {4, 120}, {5, 80}})
        tree->setColumnWidth(column, width);
    tree->setRootIsDecorated(false);
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Room for the header and ten rows at one and a half times the font height: with a font 16
    // pixels high that is 10 * 16 * 3 / 2 = 240 pixels plus the header. The multiplication comes
    // first so the integer division loses at most half a pixel.
    tree->setMinimumHeight(tree->header()->sizeHint().height() +
                           10 * tree->fontMetrics().height() * 3 / 2);
    // The list has to be emptied before it is shown: add_device skips an address already in
    // devices, so with the list left in place no device would get a row. The title label and the
    // tree must both exist by now, because add_device writes to them.
    const auto initial = std::move(devices);
    devices.clear();
    for (const auto& device : initial)
        add_device(device);
    layout->addWidget(tree, 1);
    // The tick glyph acts as a tick box: one click on it toggles its row. A double click there
    // began with that click, so only a double click elsewhere toggles the first selected row.
    connect(tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int column) {
        if (column == tick_column)
            toggle_tick(item);
    });
    connect(tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem*, int column) {
        if (column != tick_column)
            toggle_first_selected();
    });

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    select_all_btn = role_button("☑ Select All", "info", frame);
    add_selected_btn = role_button("➕ Add Selected", "success", frame);
    cancel_btn = role_button("❌ Cancel", "secondary", frame);
    buttons->addWidget(select_all_btn);
    buttons->addWidget(add_selected_btn);
    buttons->addStretch();
    buttons->addWidget(cancel_btn);
    layout->addSpacing(10);
    layout->addLayout(buttons);
    // The add button gets no handler here; show_discovery_results connects it, since adding needs
    // the manager's lists and account.
    connect(select_all_btn, &QPushButton::clicked, this, [this] { select_all(); });
    connect(cancel_btn, &QPushButton::clicked, this, [this] { close(); });
}

// Adds one row per address and ignores an address already listed. The device and its row are
// appended together, so devices[i] always describes row i; select_all and ticked_devices depend on
// that, and sorting or removing rows alone would tick one device and add another.
void DiscoveryResultsWindow::add_device(const DiscoveredDevice& device) {
    if (std::any_of(devices.begin(), devices.end(),
                    [&](const DiscoveredDevice& shown) { return shown.ip == device.ip; }))
        return;
    devices.push_back(device);
    const auto record = to_json(device);
    // An empty standing means there is nothing special to say, and the status column shows On or
    // Off. Any other standing takes that column's place and also keeps the device out of
    // select_all.
    const auto standing = standing_text(device);
    // A device that refused the sign-in told nothing of itself.
    const auto or_unknown = [](const std::string& text, const char* unknown) {
        return text.empty() ? QString(unknown) : shown_text(text);
    };
    add_record_row(tree, {icon_of(record), "☐", or_unknown(device.nickname, "Bilinmiyor"),
                          or_unknown(device.model, "N/A"), qt(device.ip),
                          standing.empty() ? (device.device_on ? "On" : "Off") : qt(standing)});
    if (!standing.empty()) {
        auto* item = tree->topLevelItem(tree->topLevelItemCount() - 1);
        // The column has room for a short word only, so the tooltip carries the longer advice for
        // a refused sign-in; for any other standing it repeats the text in full.
        item->setToolTip(status_column,
                         qt(device.sign_in_problem ? advice(*device.sign_in_problem) : standing));
        // Wide enough to read, however narrow the window opened.
        tree->resizeColumnToContents(status_column);
    }
    title_label->setText(qt("🎉 " + std::to_string(devices.size()) + " Tapo Devices Found!"));
}

// Both buttons stay disabled while logins run, so the same devices cannot be sent twice. Cancel
// remains usable, and ticks changed meanwhile have no effect on the running request, which works
// on a copy.
void DiscoveryResultsWindow::set_confirming(bool confirming) {
    add_selected_btn->setEnabled(!confirming);
    select_all_btn->setEnabled(!confirming);
    add_selected_btn->setText(confirming ? "🔐 Logging in..." : "➕ Add Selected");
}

void DiscoveryResultsWindow::toggle_first_selected() {
    const auto rows = tree->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return;
    // Qt does not promise selected rows from top to bottom, so the smallest row number is searched
    // for: with row 4 picked before row 1, row 1 is toggled.
    const int first = std::min_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
                          return a.row() < b.row();
                      })->row();
    toggle_tick(tree->topLevelItem(first));
}

void DiscoveryResultsWindow::toggle_tick(QTreeWidgetItem* item) {
    // The cell's glyph is the only record of the tick. ticked_devices and select_all use the same
    // two characters, so all of them have to change together.
    item->setText(tick_column, item->text(tick_column) == "☐" ? "☑" : "☐");
}

// Ticks rows but never clears one. Devices with a standing of their own, such as a refused
// sign-in, are passed over, because ticking them starts a login and that takes a click on the row
// itself.
void DiscoveryResultsWindow::select_all() {
    for (int row = 0; row < tree->topLevelItemCount(); ++row)
        if (standing_text(devices[static_cast<std::size_t>(row)]).empty())
            tree->topLevelItem(row)->setText(tick_column, "☑");
}

// Returns copies, in row order, so the result stays usable after the window has closed and
// destroyed its own list.
std::vector<DiscoveredDevice> DiscoveryResultsWindow::ticked_devices() const {
    std::vector<DiscoveredDevice> ticked;
    for (int row = 0; row < tree->topLevelItemCount(); ++row)
        if (tree->topLevelItem(row)->text(tick_column) == "☑")
            ticked.push_back(devices[static_cast<std::size_t>(row)]);
    return ticked;
}

// ---------------------------------------------------------------- construction

DeviceManagerWindow::DeviceManagerWindow(QWidget* parent, Credentials account,
                                         std::function<void()> on_close,
                                         DeviceManagerOptions options)
    : QWidget(parent, Qt::Window), parent_window(parent), credentials(std::move(account)),
      on_close_callback(std::move(on_close)), options_(std::move(options)),
      loop_(std::make_unique<BackgroundLoop>()) {
    // A path given in the options replaces the program's usual one; an empty one means the usual
    // one. The two files are chosen independently of each other.
    config_path_ =
        path_from_utf8(options_.config_path.empty() ? get_config_path() : options_.config_path);
    devices_storage_file =
        path_from_utf8(options_.saved_devices_path.empty() ? get_saved_devices_path()
                                                           : options_.saved_devices_path);
    saved_devices = load_saved_devices(devices_storage_file);

    setWindowTitle("🔧 LUMORA - Device Manager");
    resize(800, 600);
    setObjectName("deviceManagerWindow"); // the style sheet gives it its light background
    set_window_icon_logged();

    // The order matters: the tree must exist before refresh_device_list fills it, and the sync
    // runs before that fill so the first rows and their probes already belong to the reconciled
    // list.
    build_layout();
    if (const auto save_error = sync_with_main_config()) {
        // Told once the window is up: a box inside the constructor would come before it.
        QTimer::singleShot(0, this, [this, error = *save_error] {
            plain_box(QMessageBox::Critical, this, "Error",
                      qt("❌ Could not save device list: " + error));
        });
    }
    refresh_device_list();
}

DeviceManagerWindow::~DeviceManagerWindow() = default;

// The icon is optional: a missing file, a file that is no image and an exception each end in a log
// line, and the window opens without it. The existence test comes first so the log can tell a
// missing file from an unreadable one.
void DeviceManagerWindow::set_window_icon_logged() {
    const auto icon_path = get_icon_path();
    try {
        if (!std::filesystem::exists(path_from_utf8(icon_path))) {
            spdlog::warn("⚠️ Device Manager: Icon file not found at: {}", icon_path);
            return;
        }
        const QIcon icon = window_icon();
        if (icon.isNull()) {
            spdlog::warn("⚠️ Failed to set Device Manager icon: {} is not an icon", icon_path);
            return;
        }
        setWindowIcon(icon);
        spdlog::info("📱 Device Manager icon set: {}", icon_path);
    } catch (const std::exception& e) {
        spdlog::warn("⚠️ Failed to set Device Manager icon: {}", e.what());
    }
}

void DeviceManagerWindow::build_layout() {
    auto* frame = content_frame(this, 10);
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());

    auto* title = new QLabel("🔧 Device Manager", frame);
    title->setFont(arial(16, true));
    layout->addWidget(title);
    layout->addSpacing(20);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    discover_btn = role_button("🔍 Scan Network", "primary", frame);
    manual_add_btn = role_button("➕ Add Manually", "success", frame);
    sync_btn = role_button("🔄 Sync with Config", "warning", frame);
    refresh_btn = role_button("🔄 Refresh", "secondary", frame);
    networks_btn = role_button("🌐 Networks", "secondary", frame);
    networks_btn->setToolTip("Networks the scan's broadcast does not reach");
    for (auto* button : {discover_btn.data(), manual_add_btn.data(), sync_btn.data(),
                         refresh_btn.data(), networks_btn.data()})
        buttons->addWidget(button);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addSpacing(20);

    progress_label = new QLabel("", frame);
    progress_label->setTextFormat(Qt::PlainText); // scan progress names what it finds
    layout->addWidget(progress_label);
    progress_bar = new QProgressBar(frame);
    // The range matches the percentage that _update_progress receives, so the value can be set
    // without scaling.
    progress_bar->setRange(0, 100);
    progress_bar->setTextVisible(false);
    progress_bar->hide();
    layout->addSpacing(5);
    layout->addWidget(progress_bar);
    layout->addSpacing(5);
    progress_detail = new QLabel("", frame);
    progress_detail->setTextFormat(Qt::PlainText);
    progress_detail->setFont(arial(8));
    layout->addWidget(progress_detail);
    layout->addSpacing(10);

    auto* saved_box = new QGroupBox("💾 Saved Devices", frame);
    auto* box_layout = new QVBoxLayout(saved_box);
    box_layout->setContentsMargins(10, 10, 10, 10);
    device_tree = new QTreeWidget(saved_box);
    device_tree->setColumnCount(6);
    device_tree->setHeaderLabels({"", "Name", "Model", "IP Address", "Status", "Actions"});
    for (const auto& [column, width] :
         {std::pair{0, 30}, {1, 150}, {2, 80}, {3, 120}, {4, 80}, {5, 100}})
        device_tree->setColumnWidth(column, width);
    device_tree->setRootIsDecorated(false);
    device_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    device_tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The same rule as in the results window, for twelve rows: a font 16 pixels high gives 12 * 16
    // * 3 / 2 = 288 pixels plus the header.
    device_tree->setMinimumHeight(device_tree->header()->sizeHint().height() +
                                  12 * device_tree->fontMetrics().height() * 3 / 2);
    // The menu acts on the selection: a right click must neither select nor deselect.
    device_tree->viewport()->installEventFilter(this);
    box_layout->addWidget(device_tree);
    layout->addWidget(saved_box, 1);
    layout->addSpacing(20);

    auto* bottom = new QHBoxLayout;
    close_btn = role_button("❌ Close", "danger", frame);
    bottom->addStretch();
    bottom->addWidget(close_btn);
    layout->addLayout(bottom);

    // One menu is built here and popped up again for each right click. Its actions carry no row:
    // each looks up the first selected row when it is triggered.
    context_menu = new QMenu(this);
    context_menu->setTearOffEnabled(false);
    context_menu->addAction("🔍 Test", this, [this] { test_selected_device(); });
    context_menu->addAction("✏️ Edit", this, [this] { edit_selected_device(); });
    context_menu->addSeparator();
    context_menu->addAction("🗑️ Delete", this, [this] { delete_selected_device(); });

    connect(discover_btn, &QPushButton::clicked, this, [this] { start_discovery(); });
    connect(manual_add_btn, &QPushButton::clicked, this, [this] { manual_add_device(); });
    connect(sync_btn, &QPushButton::clicked, this, [this] { sync_and_refresh(); });
    connect(refresh_btn, &QPushButton::clicked, this, [this] { refresh_device_list(); });
    connect(networks_btn, &QPushButton::clicked, this, [this] { edit_extra_networks(); });
    // The button calls the same function as closeEvent, so the close callback and the deferred
    // deletion are the same whichever way the window is closed.
    connect(close_btn, &QPushButton::clicked, this, [this] { _on_window_close(); });
}

// ---------------------------------------------------------------- saved list view

void DeviceManagerWindow::refresh_device_list() {
    // Rebuilds the table from saved_devices, one row per record in the same order. Test, edit and
    // delete use the row number as an index into that list, so this has to follow every change of
    // its length or order. The selection is lost with the old items.
    device_tree->clear();
    // Raised before the new probes start, since each probe remembers the value it started with. A
    // probe begun at 5 for row 2 that ends after this step finds 6 and leaves the new row 2 alone.
    ++probe_generation_;
    for (const auto& record : saved_devices) {
        const auto ip = ip_of(record).value_or("");
        add_record_row(device_tree, {icon_of(record), text_or(record, "nickname", "Bilinmiyor"),
                                     text_or(record, "model", "N/A"), text_or(record, "ip", ""),
                                     ip.empty() ? "No IP" : "Checking...", ""});
        // The row just appended is the last one. A record without an address keeps "No IP" and is
        // not probed.
        if (!ip.empty())
            probe_row(device_tree->topLevelItemCount() - 1, ip);
    }
}

void DeviceManagerWindow::probe_row(int row, const std::string& ip) {
    ++pending_probes_;
    auto apply = [this, row, ip,
                  generation = probe_generation_](AsyncOutcome<std::string> outcome) {
        // Counted down before the generation test, so that a probe whose result is dropped still
        // leaves the count; otherwise pending_probes_ would never return to zero after a rebuild.
        --pending_probes_;
        if (generation != probe_generation_)
            return; // the list was rebuilt meanwhile; a newer probe owns this row
        if (auto* item = device_tree->topLevelItem(row))
            item->setText(4, outcome.ok() ? row_status(ip, outcome.value()) : "Connection Error");
    };
    run_then(this, loop_->executor(),
             check_device_status(ip, options_.status_port, options_.status_timeout),
             std::move(apply), no_limit);
}

// A device that takes connections may still refuse the sign-in: the main window knows why.
QString DeviceManagerWindow::row_status(const std::string& ip, const std::string& probed) const {
    // Only a successful probe can be refined into a sign-in problem; other results pass through
    // unchanged. Without a main window or a current controller there is nothing to ask, and the
    // probe's own word stands.
    if (probed == "Connected" && parent_gui) {
        if (const auto controller = parent_gui->current_controller()) {
            if (const auto problem = controller->sign_in_problem(ip))
                return qt(column_status_word(*problem));
        }
    }
    return qt(probed);
}

// Finds rows by the address in the IP column instead of by number, because the table may have been
// rebuilt while a test ran. Each row with that address gets the status; if none is left, nothing
// happens.
void DeviceManagerWindow::set_status_of(const std::string& ip, const QString& status) {
    for (int row = 0; row < device_tree->topLevelItemCount(); ++row)
        if (device_tree->topLevelItem(row)->text(3) == qt(ip))
            device_tree->topLevelItem(row)->setText(4, status);
}

int DeviceManagerWindow::first_selected_row() const {
    const auto rows = device_tree->selectionModel()->selectedRows();
    // No selection gives -1. Callers must test for it before the cast to std::size_t, where -1
    // would turn into a huge index.
    if (rows.isEmpty())
        return -1;
    return std::min_element(rows.begin(), rows.end(),
                            [](const auto& a, const auto& b) { return a.row() < b.row(); })
        ->row();
}

std::optional<std::string> DeviceManagerWindow::take(SavedUpdate update) {
    // The window adopts the new records even when writing them failed, so the screen and later
    // edits follow the change, while the returned error tells the caller that the file did not
    // take it.
    saved_devices = std::move(update.records);
    return update.error;
}

void DeviceManagerWindow::show_identified(const std::vector<Json>& records) {
    // The old list is kept for a comparison: when nothing changed, the table is left untouched,
    // and with it the selection and the statuses already probed.
    const auto before = saved_devices;
    take(refresh_placeholders(devices_storage_file, records, saved_devices));
    if (saved_devices == before)
        return;
    // Rows keep their status when the list kept its shape; otherwise they are rebuilt.
    if (device_tree->topLevelItemCount() != static_cast<int>(saved_devices.size())) {
        refresh_device_list();
        return;
    }
    for (std::size_t row = 0; row < saved_devices.size(); ++row) {
        auto* item = device_tree->topLevelItem(static_cast<int>(row));
        const auto& record = saved_devices[row];
        // The address ties a row to its record. At the first mismatch the whole table is rebuilt,
        // which also covers the rows already updated by this loop. In the normal case only icon,
        // name and model are written, and the status in column 4 stays.
        if (item->text(3) != text_or(record, "ip", "")) {
            refresh_device_list();
            return;
        }
        item->setText(0, icon_of(record));
        item->setText(1, text_or(record, "nickname", "Bilinmiyor"));
        item->setText(2, text_or(record, "model", "N/A"));
    }
}

void DeviceManagerWindow::confirm_or_report(const ConfigUpdate& update,
                                            const std::optional<std::string>& save_error,
                                            const char* config_error_prefix,
                                            const QString& success_text) {
    // All failures go into one box, and success is announced only when there are none. Callers
    // that skip the save after a failed config update pass an empty save_error, so the user reads
    // just the config error.
    QStringList failures;
    if (update.failed())
        failures << qt(config_error_prefix + update.error);
    if (save_error)
        failures << qt("❌ Could not save device list: " + *save_error);
    if (failures.isEmpty())
        plain_box(QMessageBox::Information, this, "Success", success_text);
    else
        plain_box(QMessageBox::Critical, this, "Error", failures.join("\n\n"));
}

// ---------------------------------------------------------------- scan

void DeviceManagerWindow::start_discovery() {
    if (scanning_)
        return;
    // Set before the task starts, because progress and device reports are dropped unless the
    // window says it is scanning. It also turns a second start into a no-op until end_scan_display
    // clears it.
    scanning_ = true;
    discover_btn->setEnabled(false);
    discover_btn->setText("Scanning...");
    progress_label->setText("🔍 Scanning network for Tapo devices...");
    progress_bar->setValue(0);
    progress_bar->show();
    progress_detail->show();
    // Forgetting the last scan's addresses lets the same devices be listed again. With
    // results_opened_ false, a results window left over from an earlier scan is closed and
    // replaced by the first find instead of taking new rows beside old ones.
    shown_in_results_.clear();
    results_opened_ = false;
    auto on_outcome = [this](AsyncOutcome<std::vector<DiscoveredDevice>> outcome) {
        // A window on its way out must not open boxes or result windows, so the outcome is dropped
        // whole.
        if (closing_)
            return;
        if (outcome.ok())
            _discovery_completed(outcome.value());
        else
            _discovery_error(outcome.error_text());
    };
    const QPointer<DeviceManagerWindow> guard(this);
    run_then(this, loop_->executor(),
             scan_devices(credentials, options_.discovery_settings, progress_to(guard),
                          found_to(guard), config_path_, scan_addresses()),
             std::move(on_outcome), no_limit);
}

std::vector<std::string> DeviceManagerWindow::scan_addresses() const {
    std::vector<std::string> saved_ips;
    for (const auto& record : saved_devices)
        if (auto ip = ip_of(record))
            saved_ips.push_back(std::move(*ip));
    return known_addresses(config_path_, saved_ips);
}

void DeviceManagerWindow::_device_found(const DiscoveredDevice& device) {
    // Devices are told apart by address for the length of one scan. Say A arrives and opens the
    // results window, and B adds a row to it; if the user closes it and C arrives, a new window
    // opens with C alone, while a repeat of A is ignored.
    if (shown_in_results_.contains(device.ip))
        return;
    if (discovery_results_window && results_opened_) {
        discovery_results_window->add_device(device);
        shown_in_results_.insert(device.ip);
        return;
    }
    show_discovery_results({device});
}

void DeviceManagerWindow::_update_progress(int current, int total, double percentage,
                                           const std::string& message) {
    // The cast drops the fraction, so 42.9 shows as 42. The message "Complete" is compared word
    // for word, so the scan's final report has to keep exactly that text.
    progress_bar->setValue(static_cast<int>(percentage));
    if (message == "Complete")
        progress_detail->setText("✅ Scan completed");
    else
        progress_detail->setText(qt("🔍 " + progress_text(current, total, message)));
}

void DeviceManagerWindow::end_scan_display() {
    // Clearing the flag first makes progress and device reports still waiting in the event queue
    // fall away instead of changing a display that has been reset.
    scanning_ = false;
    discover_btn->setEnabled(true);
    discover_btn->setText("🔍 Scan Network");
    progress_bar->hide();
    progress_detail->hide();
    progress_label->setText("");
}

void DeviceManagerWindow::_discovery_completed(const std::vector<DiscoveredDevice>& devices) {
    // The scan display ends before the outcome is shown, since that may open a box that waits for
    // the user with the progress bar still visible behind it. The set of shown addresses is
    // cleared only afterwards, because show_scan_outcome compares against it.
    end_scan_display();
    show_scan_outcome(devices);
    // The scan is over: what its windows showed says nothing about the next one's results.
    shown_in_results_.clear();
    results_opened_ = false;
}

void DeviceManagerWindow::show_scan_outcome(const std::vector<DiscoveredDevice>& devices) {
    // Placeholders of the saved list take the names of the devices the scan logged in to.
    std::vector<Json> identified;
    // Only a device the scan logged in to has given a name worth storing; the others must not
    // overwrite saved records.
    for (const auto& device : devices)
        if (device.logged_in)
            identified.push_back(to_json(device));
    if (!identified.empty())
        show_identified(identified);
    // The window of this scan shows its devices as they came; one the user already closed is
    // not opened again for them, only for devices it never showed.
    std::vector<DiscoveredDevice> unseen;
    // Usually these are the refused devices, which appear only in the final list: with A and B
    // reported during the scan and a refusal for C, just C is unseen and gets a row in the open
    // window.
    for (const auto& device : devices)
        if (!shown_in_results_.contains(device.ip))
            unseen.push_back(device);
    if (discovery_results_window && results_opened_) {
        for (const auto& device : unseen)
            discovery_results_window->add_device(device);
        return;
    }
    if (!unseen.empty()) {
        show_discovery_results(unseen);
        return;
    }
    // Everything found was already shown in a window the user has closed, so nothing is left to
    // say. The warning below is for a scan that truly returned no device.
    if (!devices.empty())
        return;
    plain_box(QMessageBox::Warning, this, "Result",
              "❌ No Tapo devices found.\n\nSystem automatically performs full scan "
              "when ARP table is empty.");
}

void DeviceManagerWindow::_discovery_error(const std::string& error_msg) {
    end_scan_display();
    plain_box(QMessageBox::Critical, this, "Error", qt("Discovery error:\n" + error_msg));
}

void DeviceManagerWindow::show_discovery_results(const std::vector<DiscoveredDevice>& devices) {
    // One results window exists at a time; the old one destroys itself when closed. Each new
    // window needs its own connection for the add button, as the earlier one ends with its window.
    if (discovery_results_window)
        discovery_results_window->close();
    discovery_results_window = new DiscoveryResultsWindow(this, devices);
    connect(discovery_results_window->add_selected_btn, &QPushButton::clicked, this,
            [this] { add_selected_devices(); });
    discovery_results_window->show();
    // From here on _device_found adds rows to this window. Its addresses are recorded at the same
    // time, so a later report of the same devices does not list them twice.
    results_opened_ = true;
    for (const auto& device : devices)
        shown_in_results_.insert(device.ip);
}

void DeviceManagerWindow::add_selected_devices() {
    if (!discovery_results_window)
        return;
    const auto ticked = discovery_results_window->ticked_devices();
    if (ticked.empty()) {
        plain_box(QMessageBox::Warning, discovery_results_window, "Warning",
                  "Please select at least one device.");
        return;
    }
    std::vector<DiscoveredDevice> ready;
    std::vector<DiscoveredDevice> to_confirm;
    for (const auto& device : ticked)
        (device.logged_in ? ready : to_confirm).push_back(device);
    // When the scan has logged in to all ticked devices, no network is needed and they are added
    // at once, with no refusals to report.
    if (to_confirm.empty()) {
        add_devices(ready, ticked.size(), {});
        return;
    }
    // Picking an old-firmware device is what allows its login; it happens now, off the UI thread.
    discovery_results_window->set_confirming(true);
    // The handler keeps its own pointer to the window that asked, because discovery_results_window
    // may name another one, or none, by the time the logins end. Only the asking window gets its
    // buttons back.
    auto on_confirmed = [this, ready, count = ticked.size(),
                         window = discovery_results_window](AsyncOutcome<Confirmations> outcome) {
        if (closing_)
            return;
        if (window)
            window->set_confirming(false);
        // Devices already logged in are added even if the whole confirmation failed. With three
        // ticked, one ready and one of two logins successful, devices ends with two entries and
        // refused with one line.
        auto devices = ready;
        QStringList refused;
        if (!outcome.ok()) {
            refused << qt("❌ " + outcome.error_text());
        } else {
            for (const auto& [picked, confirmed] : outcome.value()) {
                if (confirmed)
                    devices.push_back(*confirmed);
                else
                    refused << qt("❌ " + picked.ip + ": no answer, or the account was refused");
            }
        }
        add_devices(devices, count, refused);
    };
    run_then(this, loop_->executor(),
             confirm_devices(credentials, options_.discovery_settings, std::move(to_confirm)),
             std::move(on_confirmed), no_limit);
}

void DeviceManagerWindow::add_devices(const std::vector<DiscoveredDevice>& devices,
                                      std::size_t ticked, const QStringList& refused) {
    // Reached when none of the ticked devices was ready and no login succeeded. Nothing is
    // written, and the results window stays open for another try.
    if (devices.empty()) {
        plain_box(QMessageBox::Warning, this, "Warning",
                  "No device was added.\n\n" + refused.join("\n"));
        return;
    }
    std::vector<Json> records;
    for (const auto& device : devices)
        records.push_back(to_json(device));
    // config.json first: the saved list follows only what the main app really holds.
    const auto update = _add_to_main_config(records);
    std::optional<std::string> save_error;
    // After a failed config update the saved file, the table and the results window stay as they
    // are, so the ticks are still there when the user tries again.
    if (!update.failed()) {
        save_error = take(store_added_records(devices_storage_file, records, saved_devices));
        if (discovery_results_window)
            discovery_results_window->close();
        discovery_results_window = nullptr;
        _refresh_parent_gui();
        refresh_device_list();
    }
    // After a refusal only the devices that came through are counted: three ticked with one
    // refused reports two added and names the third below.
    const auto added = refused.isEmpty() ? ticked : devices.size();
    QString text = qt("✅ " + std::to_string(added) + " devices added and synced to main app!");
    if (!refused.isEmpty())
        text += "\n\nNot added:\n" + refused.join("\n");
    confirm_or_report(update, save_error, "❌ Config update error: ", text);
}

// ---------------------------------------------------------------- manual add

void DeviceManagerWindow::manual_add_device() {
    spdlog::info("🔧 Opening manual device add dialog...");
    const QPointer<DeviceManagerWindow> self(this);
    QPointer<ManualAddDialog> dialog =
        new ManualAddDialog(this, credentials, options_.discovery_settings);
    // The dialog must outlive exec(), because its result is read from it afterwards; it is deleted
    // by hand once the result has been copied.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->exec();
    // The dialog is a child of this window and goes with it, so both pointers are guarded. This
    // test has to come before the first use of any member.
    if (!self)
        return; // the manager went away while the dialog was open
    std::optional<DiscoveredDevice> result;
    if (dialog) {
        result = dialog->result;
        delete dialog.data();
    }
    spdlog::info("Manual add dialog result: {}", result ? to_json(*result).dump() : "None");

    if (!result) {
        spdlog::info("❌ Manual add cancelled or failed");
        plain_box(QMessageBox::Information, this, "Info", "Device add cancelled.");
        return;
    }
    const auto record = to_json(*result);
    if (find_saved_record(saved_devices, record)) {
        spdlog::warn("⚠️ Device already exists: {}", result->ip);
        // A device that is already saved is not added again, but what the dialog just learned may
        // still fill in a placeholder record, so it is passed on before the warning.
        show_identified({record});
        plain_box(QMessageBox::Warning, this, "Warning",
                  qt("Device already exists in list: " + result->nickname));
        return;
    }
    const auto update = _add_to_main_config({record});
    std::optional<std::string> save_error;
    // The saved list grows only when config.json took the device. After a failure both lists are
    // unchanged, and the box below names the config error.
    if (!update.failed()) {
        save_error = take(store_added_records(devices_storage_file, {record}, saved_devices));
        refresh_device_list();
        _refresh_parent_gui();
    }
    confirm_or_report(update, save_error, "❌ Config update error: ",
                      qt("✅ " + result->nickname + " added and synced to main app!"));
}

// ---------------------------------------------------------------- extra networks

void DeviceManagerWindow::edit_extra_networks() {
    const QPointer<DeviceManagerWindow> self(this);
    // The dialog works on the config file itself and nothing is taken over here; the next scan
    // reads the file. If the window was destroyed meanwhile, the child dialog went with it and
    // must not be deleted again.
    QPointer<ExtraNetworksDialog> dialog = new ExtraNetworksDialog(this, config_path_);
    dialog->exec();
    if (self && dialog)
        delete dialog.data();
}

// ---------------------------------------------------------------- context menu

bool DeviceManagerWindow::eventFilter(QObject* watched, QEvent* event) {
    // Right-button presses, releases and double clicks are all consumed, since the tree could
    // react to any of them with a change of selection. The menu opens on the press alone, so one
    // click opens it once. Other buttons go through to the tree.
    if (device_tree && watched == device_tree->viewport() &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease ||
         event->type() == QEvent::MouseButtonDblClick)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton) {
            if (event->type() == QEvent::MouseButtonPress)
                show_context_menu(mouse->globalPosition().toPoint());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void DeviceManagerWindow::show_context_menu(const QPoint& global_pos) {
    // Every entry of the menu works on a selected row, so without one the menu does not open.
    if (first_selected_row() < 0)
        return;
    context_menu->popup(global_pos);
}

void DeviceManagerWindow::test_selected_device() {
    const int row = first_selected_row();
    if (row < 0)
        return;
    // A copy, because the box below lets other events run, and these may change or shorten
    // saved_devices before the test starts.
    const Json device = saved_devices[static_cast<std::size_t>(row)];
    const auto ip = ip_of(device).value_or("");
    const auto nickname = text_or(device, "nickname", "Bilinmiyor").toStdString();
    const QPointer<DeviceManagerWindow> self(this);
    plain_box(QMessageBox::Information, this, "Test",
              qt("🔍 " + nickname + " (" + ip + ") test ediliyor..."));
    // The self test comes first: closing_ is a member and may only be read while the window still
    // exists. Closing the window during the box cancels the test.
    if (!self || closing_)
        return;
    if (ip.empty()) {
        show_test_result(ip, nickname, DeviceCheck{std::nullopt, "No IP", std::nullopt});
        return;
    }
    ++running_tests_;
    auto on_outcome = [this, ip, nickname](AsyncOutcome<DeviceCheck> outcome) {
        // Counted down before the closing test, so the number of running tests is right even when
        // the result is no longer shown.
        --running_tests_;
        if (closing_)
            return;
        show_test_result(ip, nickname,
                         outcome.ok()
                             ? outcome.value()
                             : DeviceCheck{std::nullopt, outcome.error_text(), std::nullopt});
    };
    run_then(this, loop_->executor(),
             check_tapo_device(credentials, options_.discovery_settings, ip,
                               text_or(device, "model", "N/A").toStdString()),
             std::move(on_outcome), no_limit);
}

void DeviceManagerWindow::show_test_result(const std::string& ip, const std::string& nickname,
                                           const DeviceCheck& check) {
    if (ip.empty()) {
        plain_box(QMessageBox::Warning, this, "Test", qt("❌ " + nickname + ": No IP"));
        return;
    }
    if (check.sign_in_problem) {
        // The row is updated before the box opens, as the box waits for the user and the table
        // behind it would otherwise show the old status until then.
        set_status_of(ip, qt(column_status_word(*check.sign_in_problem)));
        plain_box(
            QMessageBox::Warning, this, "Test",
            qt("❌ " + nickname + " (" + ip + ")\n" + test_result_text(*check.sign_in_problem)));
        return;
    }
    set_status_of(ip, check.device ? "Connected" : "Connection Error");
    // A device that answered may give a saved placeholder its name and model. This can rebuild the
    // table, in which case its row is probed afresh.
    if (check.device)
        show_identified({to_json(*check.device)});
    if (check.device) {
        const auto& found = *check.device;
        plain_box(QMessageBox::Information, this, "Test",
                  qt("✅ " + found.model + " - " + found.nickname + " (" + ip + ")"));
    } else {
        plain_box(QMessageBox::Warning, this, "Test", qt("❌ Connection error: " + check.error));
    }
}

void DeviceManagerWindow::edit_selected_device() {
    const int row = first_selected_row();
    if (row < 0)
        return;
    const auto index = static_cast<std::size_t>(row);
    bool ok = false;
    // The input starts from an empty text when the record has no name, instead of the fallback
    // word shown in the table, so that word is not stored as a name by accident.
    const QString answer =
        QInputDialog::getText(this, "Edit", "New name:", QLineEdit::Normal,
                              text_or(saved_devices[index], "nickname", ""), &ok);
    // Cancelling and an empty answer both leave the name alone. The index is checked again because
    // the list may have become shorter while the input was open.
    if (!ok || answer.isEmpty() || index >= saved_devices.size())
        return;
    const Json device = saved_devices[index];
    const std::string name = answer.toStdString();
    // The main app's entry first, so its card takes the name at the reload.
    // Both lists keep one name: nothing is renamed when config.json cannot be.
    const auto update = rename_in_main_config(config_path_, device, name);
    if (update.failed()) {
        plain_box(QMessageBox::Critical, this, "Error",
                  qt("❌ Config update error: " + update.error));
        return;
    }
    const auto save_error =
        take(rename_saved_record(devices_storage_file, device, name, saved_devices));
    refresh_device_list();
    // The main app reloads only if its file was really written. An update can succeed without
    // writing, and then just the saved list takes the new name.
    if (update.outcome == ConfigUpdate::Outcome::written)
        _refresh_parent_gui();
    if (save_error)
        plain_box(QMessageBox::Critical, this, "Error",
                  qt("❌ Could not save device list: " + *save_error));
}

void DeviceManagerWindow::delete_selected_device() {
    const int row = first_selected_row();
    if (row < 0)
        return;
    const auto index = static_cast<std::size_t>(row);
    // Copied before the question, so the device removed is the one named in it, whatever happens
    // to the list while the question is open.
    const Json device = saved_devices[index];
    const auto answer =
        plain_box(QMessageBox::Question, this, "Delete",
                  "Are you sure you want to delete '" + text_or(device, "nickname", "Bilinmiyor") +
                      "'?\n\nThis will also remove the device from the main app.",
                  QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes || index >= saved_devices.size())
        return;
    // The saved record goes only once the main app no longer lists the device.
    const auto update = _remove_from_main_config(device);
    std::optional<std::string> save_error;
    // If config.json still lists the device, its saved record stays too, and the user can repeat
    // the deletion from the same row.
    if (!update.failed()) {
        save_error = take(remove_saved_record(devices_storage_file, device, saved_devices));
        refresh_device_list();
        _refresh_parent_gui();
    }
    confirm_or_report(update, save_error,
                      "❌ Config removal error: ", "✅ Device also removed from main app!");
}

// ---------------------------------------------------------------- closing

void DeviceManagerWindow::_on_window_close() {
    if (closing_)
        return;
    // Set before the callback runs, so a callback that closes the window again returns at once and
    // neither the callback nor the deletion happens twice. Outcomes of running scans, tests and
    // logins also look at this flag.
    closing_ = true;
    if (on_close_callback) {
        try {
            on_close_callback();
        } catch (const std::exception& e) {
            // A std::exception from the callback is logged and goes no further; otherwise the
            // window would stay visible with closing_ set and could not be closed any more.
            spdlog::error("Error in close callback: {}", e.what());
        }
    }
    hide();
    // Deletion waits for the event loop, because this may be running inside the close button's own
    // click or inside closeEvent, where the object is still in use.
    deleteLater();
}

void DeviceManagerWindow::closeEvent(QCloseEvent* event) {
    _on_window_close();
    event->accept();
}

// ---------------------------------------------------------------- config.json

ConfigUpdate DeviceManagerWindow::_add_to_main_config(const std::vector<Json>& devices) {
    return add_to_main_config(config_path_, devices);
}

ConfigUpdate DeviceManagerWindow::_remove_from_main_config(const Json& device) {
    return remove_from_main_config(config_path_, device);
}

std::optional<std::string> DeviceManagerWindow::sync_with_main_config() {
    // Only the save error is returned; sync_and_refresh calls the same function but also keeps the
    // sync error. Neither this call nor take touches a widget, so the caller has to refresh the
    // table.
    return take(sync_saved_with_config(config_path_, devices_storage_file, saved_devices));
}

void DeviceManagerWindow::sync_and_refresh() {
    auto update = sync_saved_with_config(config_path_, devices_storage_file, saved_devices);
    // Copied out before update is moved into take, which hands back only the save error.
    const auto sync_error = update.sync_error;
    const auto save_error = take(std::move(update));
    // The table is rebuilt whatever the result, since take has already replaced the records. If
    // both errors are present, the sync error is the one shown.
    refresh_device_list();
    if (sync_error)
        plain_box(QMessageBox::Critical, this, "Error",
                  qt("❌ Synchronization with main config failed:\n" + *sync_error));
    else if (save_error)
        plain_box(QMessageBox::Critical, this, "Error",
                  qt("❌ Could not save device list: " + *save_error));
    else
        plain_box(QMessageBox::Information, this, "Sync",
                  "✅ Synchronization with main config completed!");
}

void DeviceManagerWindow::_refresh_parent_gui() {
    if (!parent_gui) {
        spdlog::warn("⚠️ Main GUI reference not found, manual refresh may be needed");
        return;
    }
    try {
        // The main window receives the scheduled call if there is one, otherwise the GUI object
        // does. The lambda holds its own guarded pointer and tests it again, since the GUI may be
        // gone when the call is due.
        QObject* receiver = parent_gui->root_window()
                                ? static_cast<QObject*>(parent_gui->root_window())
                                : static_cast<QObject*>(parent_gui.data());
        schedule_on_ui(receiver, 100, [gui = parent_gui] {
            if (gui)
                gui->force_refresh_from_config();
        });
    } catch (const std::exception& e) {
        spdlog::error("❌ Main GUI refresh error: {}", e.what());
        spdlog::warn("⚠️ Press manual 'Refresh' button in main app");
    }
}

// ---------------------------------------------------------------- entry point

DeviceManagerWindow* open_device_manager(QWidget* parent_window, const Credentials& credentials,
                                         LumoraGUI* parent_gui,
                                         std::function<void()> on_close_callback,
                                         DeviceManagerOptions options) {
    // The window belongs to itself: _on_window_close schedules its deletion, so a caller that
    // keeps the returned pointer must expect it to end. parent_gui is set after construction,
    // which means code run by the constructor cannot rely on it.
    auto* manager = new DeviceManagerWindow(parent_window, credentials,
                                            std::move(on_close_callback), std::move(options));
    if (parent_gui)
        manager->parent_gui = parent_gui;
    manager->show();
    return manager;
}

} // namespace lumora
