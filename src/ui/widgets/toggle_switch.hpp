#pragma once
// A round on/off switch. A QCheckBox underneath, so it behaves like one (checked state,
// clicked/toggled signals, keyboard) and is recognised as a tick box.
#include <QCheckBox>
#include <QColor>

namespace lumora {

// Its colours come from the style sheet (qproperty-onColor and the others); the defaults below
// only serve a switch drawn without the theme.
class ToggleSwitch : public QCheckBox {
    Q_OBJECT
    Q_PROPERTY(QColor onColor MEMBER on_colour_)
    Q_PROPERTY(QColor offColor MEMBER off_colour_)
    Q_PROPERTY(QColor disabledOnColor MEMBER disabled_on_colour_)
    Q_PROPERTY(QColor disabledOffColor MEMBER disabled_off_colour_)
    Q_PROPERTY(QColor knobColor MEMBER knob_colour_)
    Q_PROPERTY(QColor focusColor MEMBER focus_colour_)

public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QColor on_colour_{Qt::darkGreen};
    QColor off_colour_{Qt::darkGray};
    QColor disabled_on_colour_{Qt::darkGreen};
    QColor disabled_off_colour_{Qt::gray};
    QColor knob_colour_{Qt::white};
    QColor focus_colour_{Qt::blue};
};

} // namespace lumora
