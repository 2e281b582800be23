/*
 * Draws a checkbox as a rounded track with a circular knob, taking the colours from the enabled
 * and checked states and the knob's side from the checked state.
 */
#include "ui/widgets/toggle_switch.hpp"

#include <QPainter>

namespace lumora {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QCheckBox(parent) {
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_TranslucentBackground);
}

QSize ToggleSwitch::sizeHint() const {
    return {40, 22};
}

// The whole rectangle takes clicks, because the style's own indicator and label areas do not match
// this drawing.
bool ToggleSwitch::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

void ToggleSwitch::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;
    const QColor on_colour = isEnabled() ? on_colour_ : disabled_on_colour_;
    const QColor off_colour = isEnabled() ? off_colour_ : disabled_off_colour_;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? on_colour : off_colour);
    painter.drawRoundedRect(track, radius, radius);

    // At the 40 by 22 size hint the track is 38 by 20, so the knob is 16 wide and starts at x 3
    // when off, 21 when on.
    const qreal knob = track.height() - 4;
    const qreal knob_x = isChecked() ? track.right() - knob - 2 : track.left() + 2;
    painter.setBrush(knob_colour_);
    painter.drawEllipse(QRectF(knob_x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(focus_colour_, 1));
        painter.drawRoundedRect(track, radius, radius);
    }
}

} // namespace lumora
