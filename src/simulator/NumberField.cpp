/*
 * Keeps a combo box's text within kNumberFieldBytes of UTF-8 by rewriting it during validation, so
 * an edit that overflows is trimmed instead of refused outright.
 */
#include "simulator/NumberField.h"

#include <QComboBox>
#include <algorithm>

#include "common/TextUtil.h"
#include "simulator/SimMemoryModel.h"

namespace rv {

TNumberFieldValidator::TNumberFieldValidator(QObject* parent) : QValidator(parent) {}

QValidator::State TNumberFieldValidator::validate(QString& input, int& pos) const {
  QString text = QString::fromStdString(AsciiNumberForms(input.toStdString()));
  pos = std::clamp(pos, 0, static_cast<int>(text.size()));
  while (pos > 0 && static_cast<size_t>(text.toUtf8().size()) > kNumberFieldBytes) {
    // Beyond the BMP one character is two UTF-16 units; both go together, or half a pair would
    // remain.
    const bool pair = pos >= 2 && text[pos - 1].isLowSurrogate() && text[pos - 2].isHighSurrogate();
    const int n = pair ? 2 : 1;
    text.remove(pos - n, n);
    pos -= n;
  }
  // The cursor reached 0 and the text behind it alone is too long: input stays unmodified.
  if (static_cast<size_t>(text.toUtf8().size()) > kNumberFieldBytes)
    return Invalid;
  input = text;
  return Acceptable;
}

void MakeNumberField(QComboBox* combo) {
  combo->setValidator(new TNumberFieldValidator(combo));
}

}  // namespace rv
