#pragma once

// An edit with an up-down control, as the settings editor, the simulator and the relay use for
// their numbers (ports, counts, seconds).
//
// The arrows (and the Up, Down, Page Up and Page Down keys) move the number within
// [minimum, maximum]: they stop at the ends instead of wrapping, and write the number without
// a thousands separator. The edit itself takes any text up to maxLength characters, including
// numbers beyond the arrows' range and text that is no number at all: the program checks the
// value when it is used (a port of 70000 is typed and then refused when OK is pressed). A text
// that is no number leaves the arrows where they last were.
//
// In a Designer form: a promoted widget of class TUpDownEdit, header "desktop/UpDownEdit.h",
// base QAbstractSpinBox; the properties minimum, maximum, maxLength and text can be set there.
//
// Main thread only.

#include <QAbstractSpinBox>
#include <QString>

namespace rv {

class TUpDownEdit : public QAbstractSpinBox {
  Q_OBJECT
  Q_PROPERTY(int minimum READ minimum WRITE setMinimum)
  Q_PROPERTY(int maximum READ maximum WRITE setMaximum)
  Q_PROPERTY(int maxLength READ maxLength WRITE setMaxLength)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged USER true)

 public:
  explicit TUpDownEdit(QWidget* parent = nullptr);

  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }
  void setMinimum(int value);
  void setMaximum(int value);
  void setRange(int minimum, int maximum);

  int maxLength() const;
  void setMaxLength(int length);

  QString text() const;
  // Sets the text as it is (cut to maxLength, as typing would).
  void setText(const QString& text);

  // The arrows' position: the text's number when it is one within the range, else where the
  // arrows last stood.
  int position() const;

  void stepBy(int steps) override;
  // Which arrows can move from the current text (public, unlike the base's, for the forms'
  // own checks and their tests).
  StepEnabled stepEnabled() const override;

 signals:
  // Every change of the text, typed or stepped or set.
  void textChanged(const QString& text);

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;

 private:
  int Clamp(long long value) const;

  int minimum_ = 0;
  int maximum_ = 100;
  int position_ = 0;
};

}  // namespace rv
