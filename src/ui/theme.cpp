/*
 * Supplies the application's look: fonts, palette, embedded style sheets, the window icon and
 * colour roles per widget. apply_dark_theme sets the application-wide part; after that a widget
 * changes its colours through set_role or set_look, which store a property and make the style
 * evaluate its rules again. The light sheet and the icons are kept in function-level statics after
 * the first read.
 */
#include "ui/theme.hpp"

#include "config/utils.hpp"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <map>
#include <stdexcept>
#include <string>

namespace lumora {

QStringList font_families() {
    return {"Segoe UI", "Noto Sans", "Noto Color Emoji"};
}

QFont ui_font(int point_size, bool bold) {
    QFont font;
    font.setFamilies(font_families());
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

namespace {

QString read_style_sheet(const QString& resource) {
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw std::runtime_error("style sheet not found: " + file.fileName().toStdString());
    return QString::fromUtf8(file.readAll());
}

} // namespace

QString dark_style_sheet() {
    return read_style_sheet(":/lumora/lumora_dark.qss");
}

// If the read throws, the static stays uninitialised and the next call tries again.
QString light_window_style_sheet() {
    // Read once: each of these windows, and the update dialog's scroll bar, sets it again.
    static const QString sheet = read_style_sheet(":/lumora/lumora_light_windows.qss");
    return sheet;
}

namespace {

QPalette dark_palette() {
    QPalette p;
    const QColor window("#222222"), base("#2b2b2b"), text("#ffffff");
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor("#444444"));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Highlight, QColor("#0d6efd"));
    p.setColor(QPalette::HighlightedText, text);
    // setColor without a group writes all groups, so the greys for Disabled must come after the
    // general colours or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::Text, QColor("#777777"));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#777777"));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor("#777777"));
    return p;
}

void repolish(QWidget* widget) {
    // A widget not polished yet takes the property when it is; polishing twice costs time.
    if (!widget->testAttribute(Qt::WA_WState_Polished))
        return;
    // Property selectors in a style sheet are matched when a widget is polished, so a changed
    // property shows only after this unpolish and polish.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace

void apply_dark_theme(QApplication& app) {
    if (QStyle* fusion = QStyleFactory::create("Fusion"))
        app.setStyle(fusion);
    app.setPalette(dark_palette());
    app.setFont(ui_font(10));
    // This may throw; the style, palette and font set above then stay in place.
    app.setStyleSheet(dark_style_sheet());
}

void set_role(QWidget* widget, const QString& role) {
    if (widget->property("role").toString() == role)
        return; // re-polishing is what costs: cards take their state again on every reading
    widget->setProperty("role", role);
    repolish(widget);
}

QString role_of(const QWidget* widget) {
    return widget->property("role").toString();
}

void set_look(QWidget* widget, const QString& look) {
    if (widget->property("look").toString() == look)
        return;
    widget->setProperty("look", look);
    repolish(widget);
}

QIcon window_icon() {
    // Only the UI thread creates windows, so the cache needs no lock.
    static std::map<std::string, QIcon> loaded;
    const std::string path = get_icon_path();
    const auto found = loaded.find(path);
    if (found != loaded.end())
        return found->second;
    QIcon icon;
    const QString file = QString::fromStdString(path);
    if (QFileInfo::exists(file)) {
        // A QIcon built from an unreadable file need not be null, so the empty size list is what
        // reveals it. Swapping in a null icon lets callers rely on isNull().
        icon = QIcon(file);
        if (icon.availableSizes().isEmpty())
            icon = QIcon();
    }
    // A null icon is cached too, so a file that appears later at the same path is not picked up.
    loaded.emplace(path, icon);
    return icon;
}

void set_width_chars(QWidget* widget, int chars) {
    const QFontMetrics metrics(widget->font());
    // With a "0" 7 pixels wide, 30 characters give 7 * 30 + 16 = 226 pixels.
    widget->setMinimumWidth(metrics.horizontalAdvance(QLatin1Char('0')) * chars + 16);
}

} // namespace lumora
