#pragma once
// Running a function on the UI thread from any thread.
#include <functional>

class QObject;

namespace lumora {

// Runs `fn` on the receiver's (UI) thread `delay_ms` after the call. If the receiver is destroyed
// first, the call is dropped.
void schedule_on_ui(QObject* receiver, int delay_ms, std::function<void()> fn);

} // namespace lumora
