/*
 * Keeps a number in `position_` beside the free text of the line edit and lets the arrows move it.
 * Text flows in through the textChanged handler, which takes over a number only when it lies
 * within the range; stepping flows the other way and writes the new number into the edit.
 * Validation accepts everything, so out-of-range text stays as typed.
 */
#include "desktop/UpDownEdit.h"

#include <QLineEdit>

#include <algorithm>

namespace rv {

TUpDownEdit::TUpDownEdit(QWidget* parent) : QAbstractSpinBox(parent) {
  setWrapping(false);
  setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  connect(lineEdit(), &QLineEdit::textChanged, this, [this](const QString& text) {
    bool ok = false;
    const long long value = text.trimmed().toLongLong(&ok);
    if (ok && value >= minimum_ && value <= maximum_)
      position_ = static_cast<int>(value);
    emit textChanged(text);
  });
}

// A minimum above the maximum drags the maximum along: 150 against 0..100 gives 150..150.
void TUpDownEdit::setMinimum(int value) {
  setRange(value, std::max(value, maximum_));
}

void TUpDownEdit::setMaximum(int value) {
  setRange(std::min(value, minimum_), value);
}

void TUpDownEdit::setRange(int minimum, int maximum) {
  minimum_ = minimum;
  maximum_ = std::max(minimum, maximum);
  position_ = Clamp(position_);
  update();
}

int TUpDownEdit::maxLength() const {
  return lineEdit()->maxLength();
}

void TUpDownEdit::setMaxLength(int length) {
  lineEdit()->setMaxLength(length);
}

QString TUpDownEdit::text() const {
  return lineEdit()->text();
}

void TUpDownEdit::setText(const QString& text) {
  lineEdit()->setText(text);
}

int TUpDownEdit::position() const {
  return position_;
}

// Needs minimum_ <= maximum_, which setRange keeps. The 64-bit argument lets a sum past the int
// range arrive here whole.
int TUpDownEdit::Clamp(long long value) const {
  return static_cast<int>(std::clamp<long long>(value, minimum_, maximum_));
}

void TUpDownEdit::stepBy(int steps) {
  // A typed number beyond the range steps from the nearest end, as if it had been clamped.
  bool ok = false;
  const long long typed = text().trimmed().toLongLong(&ok);
  const long long from = ok ? Clamp(typed) : position_;
  // With 0..100, a typed 70000 and one step down start at 100 and give 99.
  const int to = Clamp(from + steps);
  position_ = to;
  lineEdit()->setText(QString::number(to));
  lineEdit()->selectAll();
}

QAbstractSpinBox::StepEnabled TUpDownEdit::stepEnabled() const {
  bool ok = false;
  const long long typed = text().trimmed().toLongLong(&ok);
  const int at = ok ? Clamp(typed) : position_;
  StepEnabled enabled = StepNone;
  if (at < maximum_)
    enabled |= StepUpEnabled;
  if (at > minimum_)
    enabled |= StepDownEnabled;
  return enabled;
}

QValidator::State TUpDownEdit::validate(QString&, int&) const {
  return QValidator::Acceptable;  // the program checks the value where it uses it
}

void TUpDownEdit::fixup(QString&) const {}

}  // namespace rv
