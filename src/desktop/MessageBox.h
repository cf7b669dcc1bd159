#pragma once

// The message boxes of the windowed programs: error, warning, information and confirmation,
// each with the system's icon for its kind and a modal loop of its own. The caption is the
// application's title unless the caller names one.
//
// Every box's text also goes to standard error ("caption: text"), so a program that cannot
// show a window, or is watched by a script, still says why it stopped.
//
// Main thread only.

#include <QMessageBox>
#include <QString>

class QWidget;

namespace rv {

enum class TMessageKind { Error, Warning, Information, Confirmation };

// The title a program gives itself at start ("Ringvane サーバ"); the caption of its boxes.
void SetApplicationTitle(const QString& title);
QString ApplicationTitle();

// Shows a modal box and returns the button pressed (Escape or the close box give the
// escape button Qt picks: Cancel or No when present, else the only button).
QMessageBox::StandardButton ShowMessage(TMessageKind kind, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        const QString& caption = {}, QWidget* parent = nullptr);

// The usual forms: OK only.
void ShowError(const QString& text, const QString& caption = {}, QWidget* parent = nullptr);
void ShowWarning(const QString& text, const QString& caption = {}, QWidget* parent = nullptr);
void ShowInformation(const QString& text, const QString& caption = {}, QWidget* parent = nullptr);
// Yes and No, Yes the default; true only when Yes was pressed.
bool Confirm(const QString& text, const QString& caption = {}, QWidget* parent = nullptr);

// Whether boxes that nobody can see return at once: on a platform that shows no window
// (offscreen, minimal) a program's box would wait for a click that cannot come. Set, such a box
// writes its text to standard error as always and returns its escape button (No when there is
// one, else OK) without waiting. Off until a program sets it (TDesktopProgram does).
void SetAnswerUnseenBoxes(bool answer);

}  // namespace rv
