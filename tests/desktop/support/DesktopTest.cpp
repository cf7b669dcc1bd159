/*
 * Records and closes message boxes that would otherwise block a test. An event filter on the whole
 * application notices a box being shown, and a zero-time timer then calls Answer inside its modal
 * loop. The QApplication must exist before an answerer is made.
 */
#include "desktop/support/DesktopTest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>

#include <utility>

namespace rv::desktoptest {

TMessageBoxAnswerer::TMessageBoxAnswerer(std::vector<QMessageBox::StandardButton> answers)
    : answers_(std::move(answers)) {
  // Answer indexes this list without a check, so it must not be empty.
  if (answers_.empty())
    answers_.push_back(QMessageBox::Ok);
  qApp->installEventFilter(this);
}

TMessageBoxAnswerer::~TMessageBoxAnswerer() {
  qApp->removeEventFilter(this);
}

bool TMessageBoxAnswerer::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show) {
    if (auto* box = qobject_cast<QMessageBox*>(watched)) {
      // Shown, but its modal loop starts only after this event: answer from inside it.
      QPointer<QMessageBox> guarded(box);
      // With this as context the timer is dropped if the answerer goes first.
      QTimer::singleShot(0, this, [this, guarded] {
        if (guarded)
          Answer(guarded);
      });
    }
  }
  return false;
}

void TMessageBoxAnswerer::Answer(QMessageBox* box) {
  TSeenBox seen;
  seen.Title = box->windowTitle();
  seen.Text = box->text();
  seen.Icon = box->icon();
  seen.Buttons = box->standardButtons();
  seen.Default =
      box->defaultButton() ? box->standardButton(box->defaultButton()) : QMessageBox::NoButton;
  seen_.push_back(seen);

  // Counts the box just recorded: with two answers, box three takes index min(3, 2) - 1 = 1.
  const auto answer = answers_[std::min(seen_.size(), answers_.size()) - 1];
  if (QAbstractButton* button = box->button(answer)) {
    button->click();
  } else if (QAbstractButton* escape = box->escapeButton()) {
    escape->click();
  } else {
    box->reject();
  }
}

bool SaveWidgetShot(QWidget* widget, const QString& pngPath) {
  return widget->grab().save(pngPath, "PNG");
}

}  // namespace rv::desktoptest
