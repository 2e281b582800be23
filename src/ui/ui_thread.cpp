#include "ui/ui_thread.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

namespace lumora {

void schedule_on_ui(QObject* receiver, int delay_ms, std::function<void()> fn) {
    // The queued hop moves us onto the receiver's thread; the timer then lives there, and both
    // are bound to the receiver so a destroyed receiver drops the call.
    auto start_timer = [receiver, delay_ms, fn = std::move(fn)]() mutable {
        QTimer::singleShot(delay_ms, receiver, std::move(fn));
    };
    QMetaObject::invokeMethod(receiver, std::move(start_timer), Qt::QueuedConnection);
}

} // namespace lumora
