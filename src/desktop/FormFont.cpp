#include "desktop/FormFont.h"

#include <QApplication>

namespace rv {

QFont FormFont() {
  QFont font(QString::fromLatin1(kFormFontFamily));
  font.setPixelSize(kFormFontPixelSize);
  font.setStyleHint(QFont::SansSerif);  // if the face is missing, a sans face and not a serif
  return font;
}

void ApplyFormFont() {
  QApplication::setFont(FormFont());
}

}  // namespace rv
