#pragma once
// A round on/off switch. A QCheckBox underneath, so it behaves like one (checked state,
// clicked/toggled signals, keyboard) and is recognised as a tick box.
#include <QCheckBox>

namespace lumora {

class ToggleSwitch : public QCheckBox {
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};

} // namespace lumora
