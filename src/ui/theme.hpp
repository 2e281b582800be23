#pragma once
// The dark theme: colour roles defined once in the style sheet, chosen per widget through the
// "role" property (labels, buttons, check boxes) and the "look" property (card frames).
#include <QFont>
#include <QIcon>
#include <QString>
#include <QStringList>

class QApplication;
class QWidget;

namespace lumora {

// "Segoe UI" is a Windows font; Noto fills in elsewhere, Noto Color Emoji draws the icons.
QStringList font_families();
QFont ui_font(int point_size, bool bold = false);

// The theme's style sheet (embedded resource). Throws std::runtime_error when it is missing.
QString dark_style_sheet();

// The sheet of the windows that keep their own colours over the dark theme (startup screen,
// credentials window, update dialog); each sets it on itself.
// Throws std::runtime_error when it is missing.
QString light_window_style_sheet();

// Fusion style, dark palette, style sheet and font for the whole application.
// Throws std::runtime_error when the style sheet cannot be loaded.
void apply_dark_theme(QApplication& app);

// Colour roles: primary, secondary, success, info, warning, danger, and "outline-<role>" for
// outlined buttons. Re-polishes so a change shows at once.
void set_role(QWidget* widget, const QString& role);
QString role_of(const QWidget* widget);

// The application's window icon (lumora_ico.ico in the resource folder), read once per path;
// a null icon when the file is missing or cannot be read as an icon. Every window takes it here.
QIcon window_icon();

// Card frame looks: "normal", "selected", "offline".
void set_look(QWidget* widget, const QString& look);

// Tk-like widths in characters of the widget's font ("0" width, as Tk measures).
void set_width_chars(QWidget* widget, int chars);

} // namespace lumora
