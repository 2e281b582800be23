/*
 * A 10 ms timer looks for a modal message box, records it and presses a button. It fires inside
 * the box's own event loop, which is how a blocking call in the code under test gets to return.
 * wait() processes events only until a first entry exists.
 */
#include "support/modal_box.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QPointer>

namespace lumora::test {

ModalBoxAnswerer::ModalBoxAnswerer(QMessageBox::StandardButton button) : button_(button) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
}

ModalBoxAnswerer::~ModalBoxAnswerer() { timer_.stop(); }

void ModalBoxAnswerer::poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* candidate = qobject_cast<QMessageBox*>(widget);
            if (candidate != nullptr && candidate->isVisible() && candidate->isModal())
                box = candidate;
        }
    }
    if (box == nullptr || box->property("lumora_test_answered").toBool())
        return;
    // Marked before the click, since a box that outlives this tick would otherwise be recorded
    // again.
    box->setProperty("lumora_test_answered", true);
    seen_.push_back({box->windowTitle(), box->text(), box->icon()});
    QAbstractButton* chosen = box->button(button_);
    if (chosen != nullptr)
        chosen->click();
    else
        box->reject();
}

std::optional<SeenBox> ModalBoxAnswerer::wait(std::chrono::milliseconds limit) {
    const QDeadlineTimer deadline(limit.count());
    while (seen_.empty() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    if (seen_.empty())
        return std::nullopt;
    return seen_.front();
}

} // namespace lumora::test
