#pragma once
// A slider under a turning wheel is usually on its way past, not being aimed at: every notch
// would be a device command or a config.json write. A guarded slider takes the wheel only once
// the user has focused it (a click or Tab); otherwise the wheel is left to the card area.
class QSlider;

namespace lumora {

void take_wheel_only_when_focused(QSlider* slider);

} // namespace lumora
