/*
 * Puts up modal boxes and hands the caller the button that answered them. The short forms at the
 * end only choose a kind and a button set; ShowMessage does the work, settling the caption,
 * logging the text, then either answering by itself or running a box. The title and the unseen
 * flag are process-wide and have no lock.
 */
#include "desktop/MessageBox.h"

#include <QGuiApplication>

#include <cstdio>

namespace rv {
namespace {

QMessageBox::Icon IconOf(TMessageKind kind) {
  switch (kind) {
    case TMessageKind::Error:
      return QMessageBox::Critical;
    case TMessageKind::Warning:
      return QMessageBox::Warning;
    case TMessageKind::Information:
      return QMessageBox::Information;
    case TMessageKind::Confirmation:
      return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

// Kept apart from Qt's application display name: on X, Qt appends that name to every window
// title (" — name"), and the windows' titles are shown as the program writes them.
QString& Title() {
  // Built on the first call, so it is usable whatever the order of static initialisation.
  static QString title;
  return title;
}

bool g_answerUnseen = false;

bool Unseen() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

}  // namespace

void SetAnswerUnseenBoxes(bool answer) {
  g_answerUnseen = answer;
}

void SetApplicationTitle(const QString& title) {
  Title() = title;
}

QString ApplicationTitle() {
  return Title();
}

QMessageBox::StandardButton ShowMessage(TMessageKind kind, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        const QString& caption, QWidget* parent) {
  const QString title = caption.isEmpty() ? ApplicationTitle() : caption;
  // Written before the box opens, so the text is out while the box still waits.
  std::fprintf(stderr, "%s: %s\n", title.toUtf8().constData(), text.toUtf8().constData());
  std::fflush(stderr);

  if (g_answerUnseen && Unseen()) {
    // Cancel is tried before No: Yes|No|Cancel gives Cancel, Yes|No gives No, and Yes alone falls
    // through to NoButton.
    for (QMessageBox::StandardButton escape : {QMessageBox::Cancel, QMessageBox::No})
      if (buttons.testFlag(escape))
        return escape;
    return buttons.testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::NoButton;
  }
  QMessageBox box(IconOf(kind), title, text, buttons, parent);
  if (buttons.testFlag(QMessageBox::Yes))
    box.setDefaultButton(QMessageBox::Yes);
  else if (buttons.testFlag(QMessageBox::Ok))
    box.setDefaultButton(QMessageBox::Ok);
  // exec() runs a nested event loop, so timers and queued calls go on running before this returns;
  // callers must expect state to change meanwhile.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void ShowError(const QString& text, const QString& caption, QWidget* parent) {
  ShowMessage(TMessageKind::Error, text, QMessageBox::Ok, caption, parent);
}

void ShowWarning(const QString& text, const QString& caption, QWidget* parent) {
  ShowMessage(TMessageKind::Warning, text, QMessageBox::Ok, caption, parent);
}

void ShowInformation(const QString& text, const QString& caption, QWidget* parent) {
  ShowMessage(TMessageKind::Information, text, QMessageBox::Ok, caption, parent);
}

bool Confirm(const QString& text, const QString& caption, QWidget* parent) {
  // An unseen box answers No here, so an unattended program gets false.
  return ShowMessage(TMessageKind::Confirmation, text, QMessageBox::Yes | QMessageBox::No, caption,
                     parent) == QMessageBox::Yes;
}

}  // namespace rv
