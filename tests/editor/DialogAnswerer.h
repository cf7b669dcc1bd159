#pragma once

// Answers the editor's own modal dialogs in tests, as the message box answerer does for message
// boxes: each time a dialog of class T has been shown, a zero-time timer runs the next action on
// it from inside its modal loop (the last action repeats).

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace rv::editortest {

template <class T>
class TDialogAnswerer : public QObject {
 public:
  using TAction = std::function<void(T&)>;
  explicit TDialogAnswerer(std::vector<TAction> actions) : actions_(std::move(actions)) {
    qApp->installEventFilter(this);
  }
  ~TDialogAnswerer() override { qApp->removeEventFilter(this); }

  int Shown() const { return shown_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      if (auto* dialog = qobject_cast<T*>(watched)) {
        QPointer<T> guarded(dialog);
        const size_t at = std::min(static_cast<size_t>(shown_), actions_.size() - 1);
        ++shown_;
        QTimer::singleShot(0, this, [this, guarded, at] {
          if (guarded)
            actions_[at](*guarded);
        });
      }
    }
    return false;
  }

 private:
  std::vector<TAction> actions_;
  int shown_ = 0;
};

}  // namespace rv::editortest
