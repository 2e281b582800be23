// The window shell: title, icon, styles, layout, header, category bar and closing.
#include "config/utils.hpp"
#include "log/console.hpp"
#include "log/logging.hpp"
#include "ui/device_grid.hpp"
#include "ui/lumora_gui/control_panel.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"
#include "ui/theme.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <array>
#include <spdlog/spdlog.h>

namespace lumora {

namespace {

// Builds the window's contents and handles its closing. setup_ui prepares the root widget, then
// puts the header above a row that holds the device area and the control panel. Buttons, grid and
// panel report back through Qt signals whose handlers call LumoraGUI methods. The grid has to
// exist before the control panel, which receives it as an option. A close event reaches
// on_window_close through the event filter on m_root.
struct CategoryButton {
    const char* category;
    const char* label;
};
constexpr std::array<CategoryButton, 4> category_bar = {{
    {"All", "🔘 All Devices"},
    {"Light", "💡 Lights"},
    {"Plug", "⚡ Plugs"},
    {"Switch", "🔌 Switches"},
}};

QPushButton* make_button(const QString& text, const QString& role, int width_chars,
                         QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFont(ui_font(10));
    button->setCursor(Qt::PointingHandCursor);
    set_role(button, role);
    set_width_chars(button, width_chars);
    return button;
}

QString category_console_text(const std::string& category) {
    if (category == "All")
        return "All devices";
    if (category == "Light")
        return "Light devices only";
    if (category == "Plug")
        return "Plug devices only";
    if (category == "Switch")
        return "Switch devices only";
    return QString::fromStdString(category);
}

// A missing or unreadable icon is only logged and the window keeps the icon it has. The file is
// looked for first so that the log tells these two cases apart.
void set_window_icon(QWidget* window) {
    const std::string icon_path = get_icon_path();
    if (!QFileInfo::exists(QString::fromStdString(icon_path))) {
        spdlog::warn("Icon file not found at: {}", icon_path);
        return;
    }
    const QIcon icon = window_icon();
    if (icon.isNull()) {
        spdlog::warn("Failed to set window icon: {} cannot be read as an icon", icon_path);
        return;
    }
    window->setWindowIcon(icon);
    spdlog::info("Window icon set: {}", icon_path);
}

// On a short screen (1366x768) the control panel scrolls instead of squeezing its buttons.
QScrollArea* wrap_in_vertical_scroll(QWidget* panel) {
    auto* scroll = new QScrollArea(panel->parentWidget());
    scroll->setObjectName("controlPanelScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    // The panel is stretched to the width of the scroll area; without this it would stay at its
    // own size.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(panel);
    // With the horizontal bar switched off, whatever is cut off at the side could not be reached,
    // so the width covers the panel and the vertical bar: a panel hint of 300 and a bar of 12 give
    // 312. The hint is read once, here, so the panel must already be filled.
    scroll->setMinimumWidth(panel->sizeHint().width() +
                            scroll->verticalScrollBar()->sizeHint().width());
    return scroll;
}

} // namespace

// Nothing here removes an earlier m_main_frame, so before a second run on the same m_root the old
// frame has to be gone, or both would sit in the root layout.
void LumoraGUI::setup_ui() {
    try {
        spdlog::info("Setting window title...");
        m_root->setWindowTitle("LUMORA - Smart Home Control");
        spdlog::info("Window title set");
        set_window_icon(m_root);
        m_root->setObjectName("lumoraRoot"); // its background comes from the style sheet
        spdlog::info("Loading window position...");
        // Works from m_window_prefs, so the preferences have to be loaded before. It catches its
        // own exceptions and falls back to the default size, so a bad saved placement does not end
        // the setup.
        load_window_position();
        spdlog::info("Window position loaded");
        spdlog::info("Binding window close event...");
        // Removing first keeps a single registration when the setup runs again; Qt ignores the
        // removal of a filter that is not installed.
        m_root->removeEventFilter(this);
        m_root->installEventFilter(this);
        spdlog::info("Window close event bound");
    } catch (const std::exception& e) {
        spdlog::error("ERROR: setup_ui early stages failed: {}", e.what());
        log_failure_details("setup_ui exception:", e);
        // Passed on after logging: the caller has to deal with it, and none of the widgets below
        // have been made by then.
        throw;
    }
    apply_styles();

    // A widget takes only one layout, so the one from an earlier run is used again.
    if (m_root->layout() == nullptr) {
        auto* root_layout = new QVBoxLayout(m_root);
        root_layout->setContentsMargins(0, 0, 0, 0);
    }
    m_main_frame = new QFrame(m_root);
    m_main_frame->setObjectName("mainFrame");
    m_root->layout()->addWidget(m_main_frame);
    auto* main_layout = new QVBoxLayout(m_main_frame);
    main_layout->setContentsMargins(20, 20, 20, 20);
    main_layout->setSpacing(0);
    main_layout->addWidget(create_header(m_main_frame));
    main_layout->addSpacing(20);

    auto* content = new QFrame(m_main_frame);
    auto* content_layout = new QHBoxLayout(content);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(0);
    // This call sets m_grid, which create_control_panel reads below, so the two cannot swap
    // places. Stretch 1 gives spare width to the devices, while the panel's column has stretch 0.
    content_layout->addWidget(create_devices_area(content), 1);
    m_control_panel_column = new QVBoxLayout();
    m_control_panel_column->addWidget(wrap_in_vertical_scroll(create_control_panel(content)));
    content_layout->addLayout(m_control_panel_column, 0);
    main_layout->addWidget(content, 1);
}

QWidget* LumoraGUI::create_control_panel(QWidget* parent) {
    ControlPanelOptions options;
    options.grid = m_grid;
    // Executor and controller are passed as functions, so the panel gets the value current when it
    // asks, not the one from now. They hold a bare this, so the panel must not call them once the
    // LumoraGUI is gone.
    options.executor = [this] { return background_executor(); };
    options.controller = [this] { return m_controller; };
    options.brightness = m_last_brightness;
    m_control_panel = new ControlPanel(parent, std::move(options));
    connect(m_control_panel, &ControlPanel::brightnessChanged, this,
            [this](int brightness) { update_brightness_preference(brightness); });
    connect(m_control_panel, &ControlPanel::commandFinished, this,
            [this] { refresh_devices(true); });
    return m_control_panel;
}

// The header makes the button before the grid exists, hence both checks. The grid supplies the
// wording.
void LumoraGUI::update_selection_count() {
    if (m_select_toggle_btn && m_grid)
        m_select_toggle_btn->setText(m_grid->selection_button_text());
}

// Applies to the whole application, not just this window. A failure costs only the looks: it is
// logged and the setup goes on.
void LumoraGUI::apply_styles() {
    spdlog::info("Setting up styles...");
    try {
        apply_dark_theme(*qApp);
        spdlog::info("Dark theme styles configured");
    } catch (const std::exception& e) {
        spdlog::warn("Style configuration failed, using plain widget styling: {}", e.what());
        spdlog::info("Styles skipped for compatibility");
    }
}

QWidget* LumoraGUI::create_header(QWidget* parent) {
    auto* header = new QFrame(parent);
    auto* layout = new QVBoxLayout(header);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* title_row = new QHBoxLayout();
    auto* titles = new QVBoxLayout();
    titles->setSpacing(0);
    auto* title = new QLabel("LUMORA", header);
    title->setFont(ui_font(28, true));
    titles->addWidget(title);
    titles->addSpacing(5);
    auto* subtitle = new QLabel("Smart Home Control Center", header);
    subtitle->setFont(ui_font(14));
    set_role(subtitle, "secondary");
    titles->addWidget(subtitle);
    title_row->addLayout(titles);
    title_row->addStretch(1);

    m_mini_btn = make_button("Mini Mode", "info", 12, header);
    m_mini_btn->setObjectName("miniModeButton");
    // Starts disabled, so no click can reach toggle_mini_mode until the button is enabled.
    m_mini_btn->setEnabled(false);
    connect(m_mini_btn, &QPushButton::clicked, this, [this] { toggle_mini_mode(); });
    m_device_manager_btn = make_button("Device Manager", "success", 15, header);
    m_device_manager_btn->setObjectName("deviceManagerButton");
    connect(m_device_manager_btn, &QPushButton::clicked, this, [this] { open_device_manager(); });
    m_refresh_btn = make_button("Refresh", "outline-primary", 12, header);
    m_refresh_btn->setObjectName("refreshButton");
    connect(m_refresh_btn, &QPushButton::clicked, this, [this] { force_refresh_from_config(true); });
    title_row->addWidget(m_mini_btn, 0, Qt::AlignVCenter);
    title_row->addSpacing(10);
    title_row->addWidget(m_device_manager_btn, 0, Qt::AlignVCenter);
    title_row->addSpacing(10);
    title_row->addWidget(m_refresh_btn, 0, Qt::AlignVCenter);
    layout->addLayout(title_row);
    layout->addSpacing(20);

    m_status_label = new QLabel("Initializing...", header);
    m_status_label->setObjectName("statusLabel");
    m_status_label->setFont(ui_font(11));
    set_role(m_status_label, "info");
    layout->addWidget(m_status_label, 0, Qt::AlignLeft);
    layout->addSpacing(5);
    m_select_toggle_btn = make_button("Select All", "outline-primary", 12, header);
    m_select_toggle_btn->setObjectName("selectAllButton");
    // m_grid is read at the time of the click, because the grid is made only after this header.
    connect(m_select_toggle_btn, &QPushButton::clicked, this, [this] {
        if (m_grid)
            m_grid->toggle_all_selection();
    });
    layout->addWidget(m_select_toggle_btn, 0, Qt::AlignLeft);
    layout->addSpacing(15);
    return header;
}

QWidget* LumoraGUI::create_devices_area(QWidget* parent) {
    auto* area = new QFrame(parent);
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(0, 0, 20, 0);
    layout->setSpacing(0);

    auto* bar = new QHBoxLayout();
    bar->setSpacing(0);
    auto* bar_label = new QLabel("Device Categories:", area);
    bar_label->setFont(ui_font(12, true));
    bar->addWidget(bar_label);
    bar->addSpacing(15);
    m_category_buttons.clear();
    for (std::size_t i = 0; i < category_bar.size(); ++i) {
        // Each button's handler captures its own copy, since the click comes long after this loop
        // has ended. "Light" gives the object name "categoryLightButton" and is also the key in
        // m_category_buttons.
        const std::string category = category_bar[i].category;
        auto* button =
            make_button(QString::fromUtf8(category_bar[i].label), "outline-secondary", 12, area);
        button->setObjectName(QString::fromStdString("category" + category + "Button"));
        connect(button, &QPushButton::clicked, this,
                [this, category] { set_category_filter(category); });
        if (i > 0)
            bar->addSpacing(5);
        bar->addWidget(button);
        m_category_buttons[category] = button;
    }
    bar->addStretch(1);
    // Needs the filled map; it marks the button of m_category, so a rebuilt bar shows the category
    // still in force.
    style_category_buttons();
    layout->addLayout(bar);
    layout->addSpacing(15);

    m_grid = new DeviceGrid(area);
    m_grid->set_category(m_category); // kept when mini mode builds the layout anew
    // Connected after set_category, so anything the grid emits during that call does not reach
    // these handlers.
    connect(m_grid, &DeviceGrid::selectionChanged, this, [this] { update_selection_count(); });
    connect(m_grid, &DeviceGrid::countsChanged, this, &LumoraGUI::set_status);
    connect(m_grid, &DeviceGrid::devicesShown, this, [this] { on_devices_shown(); });
    connect(m_grid, &DeviceGrid::powerToggleRequested, this,
            [this](const QString& ip, bool on) { on_card_power_request(ip.toStdString(), on); });
    layout->addWidget(m_grid, 1);
    return area;
}

// Sets the role of each button, not just the newly chosen one, so the previous choice loses its
// highlight.
void LumoraGUI::style_category_buttons() {
    for (auto& [category, button] : m_category_buttons) {
        if (button)
            set_role(button, category == m_category ? "primary" : "outline-secondary");
    }
}

void LumoraGUI::set_category_filter(const std::string& category) {
    // Stored first because style_category_buttons compares the buttons with m_category.
    m_category = category;
    // The last reading filters at once; a fresh one follows and updates the cards in place.
    if (m_grid)
        m_grid->set_category(category);
    style_category_buttons();
    refresh_devices(true);
    console_line("🔍 Category filter: " + category_console_text(category).toStdString());
}

void LumoraGUI::on_window_close() {
    if (m_closed)
        return;
    // Set before the work starts, so another close event, even one arriving during this call,
    // returns at once and the placement is saved only once.
    m_closed = true;
    try {
        // Has to come before m_root is given up, as it reads the position and size from it.
        save_window_position();
        QCoreApplication::quit();
        if (m_root)
            m_root->deleteLater(); // child windows (device manager, dialogs) go with it
    } catch (const std::exception& e) {
        console_line(std::string("Error during window close: ") + e.what());
        // The application still ends when a step above has thrown.
        QCoreApplication::quit();
    }
}

// Acts only on the root's own close event. Returning false lets Qt deliver the event as usual, so
// the window itself still handles it.
bool LumoraGUI::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched == m_root.data())
        on_window_close();
    return false;
}

} // namespace lumora
