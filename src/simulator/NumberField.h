#pragma once

// The editing rule of the simulator windows' number fields (the call number, the memory
// entries): a field holds what the adapter's packet holds (NumberFieldText of
// simulator/SimMemoryModel.h). The full-width digits, hyphens and blanks an input method types
// are shown in their ASCII forms as they are entered, and what is typed, pasted or committed by
// an input method is cut where the field is full (in bytes, so a kana takes three), as a field
// limited in characters cuts an insertion at its limit.
//
// Window thread only.

#include <QValidator>

class QComboBox;

namespace rv {

class TNumberFieldValidator final : public QValidator {
  Q_OBJECT

 public:
  explicit TNumberFieldValidator(QObject* parent = nullptr);

  // Puts `input` into its ASCII forms (each form is one character, as its ASCII one is, so the
  // cursor stays where it was) and, while it is too long, drops the characters just before the
  // cursor: the end of what was inserted there.
  State validate(QString& input, int& pos) const override;
};

// Gives the editable combo box the rule above.
void MakeNumberField(QComboBox* combo);

}  // namespace rv
