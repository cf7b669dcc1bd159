#include "editor/AdaptorEditForm.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTest>

#include "editor/DialogAnswerer.h"
#include "support/TempDir.h"
#include "ui_AdaptorEditForm.h"

namespace rv {
namespace {

using editortest::TDialogAnswerer;

TEST(SerialPortNames, SortedWithoutRegardToCaseAndEachOnce) {
  EXPECT_EQ(SortedPortNames({"COM2", "COM10", "COM1", "com1", "ttyUSB0", "COM2"}),
            (QStringList{"COM1", "COM10", "COM2", "ttyUSB0"}));
}

TEST(SerialPortNames, ComeFromTheServersPortDiscovery) {
  // A tty with a device behind it counts; one without (a virtual terminal) does not.
  const test::TTempDir sys("ringvane-sysfs");
  QDir root(QString::fromStdString(sys.Path()));
  ASSERT_TRUE(root.mkpath("ttyUSB0/device") && root.mkpath("tty1"));
  QStringList names{"kept"};
  GetSerialPortNames(names, sys.Path());
  EXPECT_EQ(names, (QStringList{"kept", "ttyUSB0"}));
}

// Types `text` over the combo's text and leaves the dialog with `key` (Enter or Esc).
TDialogAnswerer<TAdaptorEditForm>::TAction TypeAndPress(const char* text, Qt::Key key) {
  return [text, key](TAdaptorEditForm& d) {
    QLineEdit* edit = d.Form().CommPortNameCombo->lineEdit();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, QString::fromUtf8(text));
    QTest::keyClick(edit, key);
  };
}

TEST(AdaptorEditForm, ReturnsTheTrimmedNameOnOkAndNothingOnCancel) {
  QString title, shownText;
  auto look = [&](TAdaptorEditForm& d) {
    title = d.windowTitle();
    shownText = d.Form().CommPortNameCombo->currentText();
  };
  {
    TDialogAnswerer<TAdaptorEditForm> answer(
        {[&](TAdaptorEditForm& d) { look(d), TypeAndPress("  COM3 \t", Qt::Key_Return)(d); }});
    QString name;
    EXPECT_TRUE(ShowAdaptorAddDialog(name));
    EXPECT_EQ(name, QStringLiteral("COM3"));
    EXPECT_EQ(title, QStringLiteral("ナンバーディスプレイアダプタの追加"));
    EXPECT_EQ(shownText, QString());
  }
  {
    // Esc after an edit leaves the name as it was.
    TDialogAnswerer<TAdaptorEditForm> answer(
        {[&](TAdaptorEditForm& d) { look(d), TypeAndPress("ttyS9", Qt::Key_Escape)(d); }});
    QString name = QStringLiteral("DEMO:127.0.0.1:9876");
    EXPECT_FALSE(ShowAdaptorModifyDialog(name));
    EXPECT_EQ(name, QStringLiteral("DEMO:127.0.0.1:9876"));
    EXPECT_EQ(title, QStringLiteral("ナンバーディスプレイアダプタの変更"));
    EXPECT_EQ(shownText, QStringLiteral("DEMO:127.0.0.1:9876"));
  }
  {
    // An empty name confirmed with the OK button: automatic search.
    TDialogAnswerer<TAdaptorEditForm> answer({[](TAdaptorEditForm& d) {
      d.Form().CommPortNameCombo->setEditText(QString());
      QTest::mouseClick(d.Form().OkButton, Qt::LeftButton);
    }});
    QString name = QStringLiteral("ttyS0");
    EXPECT_TRUE(ShowAdaptorModifyDialog(name));
    EXPECT_EQ(name, QString());
  }
}

}  // namespace
}  // namespace rv
