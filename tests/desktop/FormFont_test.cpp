#include "desktop/FormFont.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>

namespace rv {
namespace {

// The face is installed and matched (not a fallback), and every widget inherits it.
TEST(FormFont, WidgetsGetTheInstalledGothicFaceAtTwelvePixels) {
  QLabel label(QStringLiteral("Ringvane サーバを起動しています..."));
  const QFontInfo info(label.font());
  EXPECT_EQ(info.family(), QStringLiteral("IPAPGothic"));
  EXPECT_EQ(info.pixelSize(), 12);
  EXPECT_TRUE(info.exactMatch());
}

}  // namespace
}  // namespace rv
