/*
 * Checks every 10 ms, from the Qt event loop, for an active modal message box, records it and
 * clicks a button, so code blocked in the box's own event loop carries on without a user.
 */
#include "app/modal_answerer.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>

namespace lumora::test {

ModalAnswerer::ModalAnswerer(std::deque<QMessageBox::StandardButton> answers)
    : answers_(std::move(answers)) {
    connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
    timer_.start(10);
}

std::vector<QString> ModalAnswerer::titles() const {
    std::vector<QString> out;
    for (const auto& box : seen_)
        out.push_back(box.title);
    return out;
}

void ModalAnswerer::poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->property("lumora_answered").toBool())
        return;
    // Set before the click: a box still visible at the next tick would otherwise be recorded twice
    // and use up two answers.
    box->setProperty("lumora_answered", true);
    seen_.push_back({box->windowTitle(), box->text()});
    auto answer = QMessageBox::Ok;
    if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
    }
    QAbstractButton* button = box->button(answer);
    if (!button)
        button = box->defaultButton();
    if (button)
        button->click();
    else
        box->reject();
}

} // namespace lumora::test
