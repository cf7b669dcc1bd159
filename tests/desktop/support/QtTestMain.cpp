// The main of every test program of windows: the offscreen platform (no display needed), no
// session bus (so nothing reaches a desktop's services), one QApplication with the form font
// for all cases, then GoogleTest.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "desktop/FormFont.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  QApplication app(argc, argv);
  rv::ApplyFormFont();
  return RUN_ALL_TESTS();
}
