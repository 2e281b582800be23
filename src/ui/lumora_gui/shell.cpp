// The window shell: title, icon, styles, layout, category bar, the wheel rule and closing.
#include "config/utils.hpp"
#include "log/console.hpp"
#include "log/logging.hpp"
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
#include <QWheelEvent>
#include <array>
#include <spdlog/spdlog.h>

namespace lumora {

namespace {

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

// Pixels per scroll unit of the card area.
constexpr int scroll_unit = 40;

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
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(panel);
    scroll->setMinimumWidth(panel->sizeHint().width() +
                            scroll->verticalScrollBar()->sizeHint().width());
    return scroll;
}

} // namespace

void LumoraGUI::setup_ui() {
    try {
        spdlog::info("Setting window title...");
        root->setWindowTitle("LUMORA - Smart Home Control");
        spdlog::info("Window title set");
        set_window_icon(root);
        root->setObjectName("lumoraRoot"); // its background comes from the style sheet
        spdlog::info("Loading window position...");
        load_window_position();
        spdlog::info("Window position loaded");
        spdlog::info("Binding window close event...");
        root->removeEventFilter(this);
        root->installEventFilter(this);
        qApp->removeEventFilter(this);
        qApp->installEventFilter(this); // the wheel rule covers every window
        spdlog::info("Window close event bound");
    } catch (const std::exception& e) {
        spdlog::error("ERROR: setup_ui early stages failed: {}", e.what());
        log_failure_details("setup_ui exception:", e);
        throw;
    }
    apply_styles();

    if (root->layout() == nullptr) {
        auto* root_layout = new QVBoxLayout(root);
        root_layout->setContentsMargins(0, 0, 0, 0);
    }
    main_frame = new QFrame(root);
    root->layout()->addWidget(main_frame);
    auto* main_layout = new QVBoxLayout(main_frame);
    main_layout->setContentsMargins(20, 20, 20, 20);
    main_layout->setSpacing(0);
    main_layout->addWidget(create_header(main_frame));
    main_layout->addSpacing(20);

    auto* content = new QFrame(main_frame);
    auto* content_layout = new QHBoxLayout(content);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(0);
    content_layout->addWidget(create_devices_area(content), 1);
    control_panel_column = new QVBoxLayout();
    control_panel_column->addWidget(wrap_in_vertical_scroll(create_control_panel(content)));
    content_layout->addLayout(control_panel_column, 0);
    main_layout->addWidget(content, 1);
}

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

    mini_btn = make_button("Mini Mode", "info", 12, header);
    mini_btn->setEnabled(false);
    connect(mini_btn, &QPushButton::clicked, this, [this] { toggle_mini_mode(); });
    device_manager_btn = make_button("Device Manager", "success", 15, header);
    connect(device_manager_btn, &QPushButton::clicked, this, [this] { open_device_manager(); });
    refresh_btn = make_button("Refresh", "outline-primary", 12, header);
    refresh_btn->setObjectName("refreshButton");
    connect(refresh_btn, &QPushButton::clicked, this, [this] { force_refresh_from_config(); });
    title_row->addWidget(mini_btn, 0, Qt::AlignVCenter);
    title_row->addSpacing(10);
    title_row->addWidget(device_manager_btn, 0, Qt::AlignVCenter);
    title_row->addSpacing(10);
    title_row->addWidget(refresh_btn, 0, Qt::AlignVCenter);
    layout->addLayout(title_row);
    layout->addSpacing(20);

    status_label = new QLabel("Initializing...", header);
    status_label->setObjectName("statusLabel");
    status_label->setFont(ui_font(11));
    set_role(status_label, "info");
    layout->addWidget(status_label, 0, Qt::AlignLeft);
    layout->addSpacing(5);
    select_toggle_btn = make_button("Select All", "outline-primary", 12, header);
    select_toggle_btn->setObjectName("selectAllButton");
    connect(select_toggle_btn, &QPushButton::clicked, this, [this] { toggle_all_selection(); });
    layout->addWidget(select_toggle_btn, 0, Qt::AlignLeft);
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
    category_buttons.clear();
    for (std::size_t i = 0; i < category_bar.size(); ++i) {
        const std::string category = category_bar[i].category;
        auto* button =
            make_button(QString::fromUtf8(category_bar[i].label), "outline-secondary", 12, area);
        connect(button, &QPushButton::clicked, this,
                [this, category] { set_category_filter(category); });
        if (i > 0)
            bar->addSpacing(5);
        bar->addWidget(button);
        category_buttons[category] = button;
    }
    bar->addStretch(1);
    style_category_buttons();
    layout->addLayout(bar);
    layout->addSpacing(15);

    cards_canvas = new QScrollArea(area);
    cards_canvas->setObjectName("cardsCanvas");
    cards_canvas->setFrameShape(QFrame::NoFrame);
    cards_canvas->setFocusPolicy(Qt::NoFocus);
    cards_canvas->setWidgetResizable(false);
    cards_canvas->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    cards_canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    cards_canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    cards_canvas->verticalScrollBar()->setSingleStep(scroll_unit);
    cards_container = new QFrame();
    cards_container->setObjectName("cardsContainer");
    auto* grid = new QGridLayout(cards_container);
    grid->setSizeConstraint(QLayout::SetFixedSize); // natural size; the scroll range follows
    cards_canvas->setWidget(cards_container);
    layout->addWidget(cards_canvas, 1);
    return area;
}

void LumoraGUI::style_category_buttons() {
    for (auto& [category, button] : category_buttons) {
        if (button)
            set_role(button, category == current_category ? "primary" : "outline-secondary");
    }
}

void LumoraGUI::set_category_filter(const std::string& category) {
    current_category = category;
    style_category_buttons();
    // The last reading filters at once; a fresh one follows and updates the cards in place.
    if (devices_loaded)
        show_devices(last_status_map_, true, last_map_started_);
    refresh_devices(true);
    console_line("🔍 Category filter: " + category_console_text(category).toStdString());
}

void LumoraGUI::on_window_close() {
    try {
        save_window_position();
        QCoreApplication::quit();
        if (root)
            root->deleteLater(); // child windows (device manager, dialogs) go with it
    } catch (const std::exception& e) {
        console_line(std::string("Error during window close: ") + e.what());
        QCoreApplication::quit();
    }
}

bool LumoraGUI::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched == root.data()) {
        on_window_close();
        return false;
    }
    if (event->type() == QEvent::Wheel)
        return handle_wheel(watched, event);
    return false;
}

bool LumoraGUI::handle_wheel(QObject* watched, QEvent* event) {
    // The window-level copy of the event comes first; act on the widget deliveries only, and
    // once per event: Qt offers a real wheel event again, no longer spontaneous, to each
    // parent that ignores it.
    if (!watched->isWidgetType() || !cards_canvas)
        return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    const bool repeat = !event->spontaneous() && event == last_wheel_event_;
    if (event->spontaneous())
        last_wheel_event_ = event;
    auto* target = static_cast<QWidget*>(watched);
    const bool inside_canvas = target == cards_canvas || cards_canvas->isAncestorOf(target);
    if (repeat)
        return inside_canvas;
    const int units = -(wheel->angleDelta().y() / 120); // C++ division truncates toward zero
    QScrollBar* bar = cards_canvas->verticalScrollBar();
    bar->setValue(bar->value() + units * bar->singleStep());
    // Inside the card area our scroll replaces the scroll area's own; elsewhere the widget
    // under the pointer still gets its wheel as well.
    return inside_canvas;
}

} // namespace lumora
