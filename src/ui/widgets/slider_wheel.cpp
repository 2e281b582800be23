/*
 * Puts an event filter on a slider that holds wheel events back until the slider has keyboard
 * focus.
 */
#include "ui/widgets/slider_wheel.hpp"

#include <QEvent>
#include <QSlider>

namespace lumora {

namespace {

class WheelWhenFocused : public QObject {
public:
    explicit WheelWhenFocused(QSlider* slider) : QObject(slider), slider_(slider) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != slider_ || event->type() != QEvent::Wheel || slider_->hasFocus())
            return false;
        // Returning true hides the event from the slider; ignoring it first lets Qt offer it to
        // the parent widget.
        event->ignore();
        return true;
    }

private:
    QSlider* slider_;
};

} // namespace

void take_wheel_only_when_focused(QSlider* slider) {
    slider->setFocusPolicy(Qt::StrongFocus); // a click or Tab focuses it, a wheel does not
    slider->installEventFilter(new WheelWhenFocused(slider));
}

} // namespace lumora
