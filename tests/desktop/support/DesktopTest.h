#pragma once

// Support for tests of windows inside the test process, on Qt's offscreen platform: the main
// of such test programs (QtTestMain.cpp) makes the QApplication with the form font before the
// first case; this header adds what the cases use.

#include <QMessageBox>
#include <QObject>
#include <QString>

#include <vector>

class QWidget;

namespace rv::desktoptest {

// What a test saw of one message box.
struct TSeenBox {
  QString Title;
  QString Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons Buttons;
  QMessageBox::StandardButton Default = QMessageBox::NoButton;
};

// Answers every message box that opens while it lives, in its modal loop: when a box has been
// shown, a zero-time QTimer presses the next of `answers` on it (the last answer repeats). A
// box without that button is closed with its escape button and recorded all the same, so a
// test fails on what it sees instead of hanging.
class TMessageBoxAnswerer : public QObject {
 public:
  explicit TMessageBoxAnswerer(std::vector<QMessageBox::StandardButton> answers = {
                                   QMessageBox::Ok});
  ~TMessageBoxAnswerer() override;

  const std::vector<TSeenBox>& Seen() const { return seen_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Answer(QMessageBox* box);

  std::vector<QMessageBox::StandardButton> answers_;
  std::vector<TSeenBox> seen_;
};

// Saves what `widget` shows (rendered offscreen) as a PNG; false when it could not be written.
bool SaveWidgetShot(QWidget* widget, const QString& pngPath);

}  // namespace rv::desktoptest
