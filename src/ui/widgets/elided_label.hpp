#pragma once
// A label of fixed width that keeps its whole text (text(), tool tip) but draws it shortened
// with an ellipsis when it does not fit.
#include <QLabel>

namespace lumora {

class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
    void setText(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace lumora
