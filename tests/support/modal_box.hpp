#pragma once
// Answers the next modal message box for a Qt test: waits for it on the UI thread (while the
// code under test sits in the box's own event loop), records its title, text and icon, and
// presses the chosen button.
//
//   lumora::test::ModalBoxAnswerer answer(QMessageBox::Ok);
//   window.open_something();                  // shows a modal QMessageBox and returns
//   auto box = answer.wait();                 // the box seen, or nothing after the time limit
//   EXPECT_EQ(box->title, "Error");
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>
#include <vector>

namespace lumora::test {

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

class ModalBoxAnswerer {
public:
    explicit ModalBoxAnswerer(QMessageBox::StandardButton button = QMessageBox::Ok);
    ~ModalBoxAnswerer();
    ModalBoxAnswerer(const ModalBoxAnswerer&) = delete;
    ModalBoxAnswerer& operator=(const ModalBoxAnswerer&) = delete;

    // The first box answered, waiting (and processing events) up to `limit` for it.
    std::optional<SeenBox> wait(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Every box answered so far, in order.
    const std::vector<SeenBox>& boxes() const { return seen_; }

private:
    void poll();

    QMessageBox::StandardButton button_;
    QTimer timer_;
    std::vector<SeenBox> seen_;
};

} // namespace lumora::test
