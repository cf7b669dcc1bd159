// The settings dialog's checks, driven through its real controls on the offscreen platform.

#include "relay/ServerSetForm.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <string>

#include "desktop/UpDownEdit.h"
#include "desktop/support/DesktopTest.h"

namespace rv {
namespace {

// One row of the table: four texts to type and the outcome expected. An empty Message marks a row
// the dialog must accept, and Focus is then not looked at.
struct TCheckCase {
  const char* Name;
  const char* ProxyAddr;
  const char* ProxyPort;
  const char* ServerAddr;
  const char* ServerPort;
  const char* Message;  // the error box's text; empty when the dialog closes
  const char* Focus;    // the control that has the focus after the box
};

class ServerSettingChecks : public ::testing::TestWithParam<TCheckCase> {};

// Replaces a field's content through key events, as a user would. The widget must be a QLineEdit
// or a TUpDownEdit, since the second cast is used unchecked. An empty text sends no keys and
// leaves the field cleared.
void Type(QWidget* edit, const char* text) {
  if (auto* line = qobject_cast<QLineEdit*>(edit))
    line->clear();
  else
    qobject_cast<TUpDownEdit*>(edit)->setText(QString());
  QTest::keyClicks(edit, QString::fromUtf8(text));
}

TEST_P(ServerSettingChecks, StartIsRefusedWithTheFirstFailingCheck) {
  const auto& c = GetParam();
  TServerSettingForm dialog;
  dialog.show();
  Type(dialog.findChild<QWidget*>("ProxyServerAddrEdit"), c.ProxyAddr);
  Type(dialog.findChild<QWidget*>("ProxyServerPortEdit"), c.ProxyPort);
  Type(dialog.findChild<QWidget*>("RVServerAddrEdit"), c.ServerAddr);
  Type(dialog.findChild<QWidget*>("RVServerPortEdit"), c.ServerPort);

  // Must exist before the click: the error box opens while mouseClick is still running, and a
  // modal box without an answer would keep that call from returning.
  desktoptest::TMessageBoxAnswerer boxes;
  QTest::mouseClick(dialog.findChild<QPushButton*>("OkButton"), Qt::LeftButton);

  if (std::string(c.Message).empty()) {
    EXPECT_TRUE(boxes.Seen().empty());
    // An open dialog's result is 0, the same as Rejected, so Accepted shows that the click really
    // closed it with success.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());
    return;
  }
  // Exactly one box, even when several fields are bad, shows that checking stops at the first
  // failure. The assertion also guards the index 0 used below.
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Seen()[0].Text.toStdString(), c.Message);
  EXPECT_EQ(boxes.Seen()[0].Icon, QMessageBox::Critical);
  EXPECT_EQ(boxes.Seen()[0].Buttons, QMessageBox::Ok);
  EXPECT_TRUE(dialog.isVisible());
  // For a window, focusWidget gives the child that has or would get the focus on activation, so
  // the check does not depend on the window being active.
  ASSERT_NE(dialog.focusWidget(), nullptr);
  EXPECT_EQ(dialog.focusWidget()->objectName().toStdString(), c.Focus);
}

// Ports 1 and 65535 pass while 0 and 70000 fail. Cut to 16 bits, 70000 would become 4464 and look
// valid, so that row catches a range check made after narrowing. In FirstCheckWins all four fields
// are bad, and only the relay address is reported.
INSTANTIATE_TEST_SUITE_P(
    Rows, ServerSettingChecks,
    ::testing::Values(
        TCheckCase{"Defaults", "127.0.0.1", "9877", "127.0.0.1", "9876", "", ""},
        TCheckCase{"PortsOutsideTheArrowsRange", "localhost", "65535", "127.0.0.1", "1", "", ""},
        TCheckCase{"RelayAddressBlank", "  ", "9877", "127.0.0.1", "9876",
                   "中継サーバの IP アドレスを入力して下さい。", "ProxyServerAddrEdit"},
        TCheckCase{"RelayPortZero", "127.0.0.1", "0", "127.0.0.1", "9876",
                   "中継サーバのポート番号が不正です。", "ProxyServerPortEdit"},
        TCheckCase{"RelayPort70000", "127.0.0.1", "70000", "127.0.0.1", "9876",
                   "中継サーバのポート番号が不正です。", "ProxyServerPortEdit"},
        TCheckCase{"RelayPortLetters", "127.0.0.1", "98x7", "127.0.0.1", "9876",
                   "中継サーバのポート番号が不正です。", "ProxyServerPortEdit"},
        TCheckCase{"ServerAddressEmpty", "127.0.0.1", "9877", "", "9876",
                   "Ringvane サーバの IP アドレスを入力して下さい。", "RVServerAddrEdit"},
        TCheckCase{"ServerPortZero", "127.0.0.1", "9877", "127.0.0.1", "0",
                   "Ringvane サーバのポート番号が不正です。", "RVServerPortEdit"},
        TCheckCase{"ServerPort70000", "127.0.0.1", "9877", "127.0.0.1", "70000",
                   "Ringvane サーバのポート番号が不正です。", "RVServerPortEdit"},
        TCheckCase{"ServerPortLetters", "127.0.0.1", "9877", "127.0.0.1", "abc",
                   "Ringvane サーバのポート番号が不正です。", "RVServerPortEdit"},
        TCheckCase{"FirstCheckWins", "", "0", "", "0", "中継サーバの IP アドレスを入力して下さい。",
                   "ProxyServerAddrEdit"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Follows the values from text to checked settings: the blanks around the relay address are
// dropped and the ports become numbers.
TEST(ServerSettingForm, AcceptedValuesAreTheCheckedSettings) {
  TServerSettingForm dialog;
  TRelaySettingsText text;
  text.ProxyAddr = " 0.0.0.0 ";
  text.ProxyPort = "65535";
  text.ServerPort = "1";
  dialog.SetValues(text);
  dialog.show();
  QTest::mouseClick(dialog.findChild<QPushButton*>("OkButton"), Qt::LeftButton);
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.Settings().ProxyAddr, "0.0.0.0");
  EXPECT_EQ(dialog.Settings().ProxyPort, 65535);
  // ServerAddr was never set in the text above, so this is the default of TRelaySettingsText,
  // carried through SetValues.
  EXPECT_EQ(dialog.Settings().ServerAddr, "127.0.0.1");
  EXPECT_EQ(dialog.Settings().ServerPort, 1);
}

}  // namespace
}  // namespace rv
