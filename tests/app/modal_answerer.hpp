#pragma once
// Answers modal message boxes as they appear: records each box's title and text and presses
// the next answer in line (Ok once the list is used up).
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>
#include <vector>

namespace lumora::test {

struct SeenBox {
    QString title;
    QString text;
};

class ModalAnswerer : public QObject {
public:
    explicit ModalAnswerer(std::deque<QMessageBox::StandardButton> answers = {});

    const std::vector<SeenBox>& seen() const { return seen_; }
    std::vector<QString> titles() const;

private:
    void poll();

    std::deque<QMessageBox::StandardButton> answers_;
    std::vector<SeenBox> seen_;
    QTimer timer_;
};

} // namespace lumora::test
