/*
 * Checks how an address and port are accepted for binding, first as plain texts and then through
 * the dialog as a user drives it. The first test runs CheckPortSetting over a table in which each
 * row names the expected message or the expected port. The dialog tests set PortEdit, click
 * OkButton or CloseButton, and then look at visibility, the result and TakeSocket, which must give
 * a socket only after a successful bind.
 */
#include "simulator/PortSetForm.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include "common/WSStreamSock.h"
#include "desktop/UpDownEdit.h"
#include "desktop/support/DesktopTest.h"

namespace rv::test {
namespace {

using desktoptest::TMessageBoxAnswerer;

const std::string kNoAddr = "ＩＰアドレスを入力して下さい。";
const std::string kBadPort = "ポート番号が正しくありません。";

TEST(PortSettingCheck, AddressAndPortTexts) {
  struct {
    const char* name;
    std::string addr, port;
    std::string message;  // empty: accepted
    // Compared only in accepted rows, so the 0 of a refused row is never looked at. The 0 of
    // "65536" is a real expectation: 65536 is 0x10000, whose low 16 bits are 0.
    int bound;
  } rows[] = {
      {"default", "127.0.0.1", "9875", "", 9875},
      {"no address", "", "9875", kNoAddr, 0},
      {"no address before a bad port", "", "x", kNoAddr, 0},
      {"all ones", "127.0.0.1", "65535", kBadPort, 0},
      {"all ones, negative", "127.0.0.1", "-1", kBadPort, 0},
      {"letter", "127.0.0.1", "98a5", kBadPort, 0},
      {"empty", "127.0.0.1", "", kBadPort, 0},
      {"two signs", "127.0.0.1", "+-5", kBadPort, 0},
      {"low 16 bits", "127.0.0.1", "65536", "", 0},
      {"leading blank", "127.0.0.1", " 80", "", 80},
  };
  for (const auto& row : rows) {
    uint16_t port = 0;
    auto refused = CheckPortSetting(row.addr, row.port, port);
    EXPECT_EQ(refused.value_or(""), row.message) << row.name;
    if (!refused) {
      EXPECT_EQ(port, row.bound) << row.name;
    }
  }
}

TEST(PortSettingForm, OffersTheLoopbackAddressLast) {
  TPortSettingForm form;
  auto* combo = form.findChild<QComboBox*>("AddrCombo");
  // The combo box must hold an entry before the last one, at count() - 1, is read.
  ASSERT_TRUE(combo && combo->count() >= 1);
  EXPECT_EQ(combo->itemText(combo->count() - 1), "127.0.0.1");
  EXPECT_EQ(combo->currentText(), "127.0.0.1");
  auto* port = form.findChild<TUpDownEdit*>("PortEdit");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->text(), "9875");
  EXPECT_EQ(port->maxLength(), 5);
  EXPECT_EQ(port->minimum(), 0);
  EXPECT_EQ(port->maximum(), 32767);
}

// A refused text or a failed bind is shown and the dialog stays open for a correction.
TEST(PortSettingForm, ErrorsKeepTheDialogOpen) {
  // Holds a port chosen by the system for the whole test, so that the dialog's bind to the same
  // address and port fails on the second click.
  TWSStreamSock taken("127.0.0.1", 0);
  taken.Listen(1);
  TPortSettingForm form;
  form.show();
  auto* port = form.findChild<TUpDownEdit*>("PortEdit");
  auto* ok = form.findChild<QPushButton*>("OkButton");
  {
    // Lives across both clicks and records what each one showed: entry 0 is the refused text,
    // entry 1 the failed bind.
    TMessageBoxAnswerer answerer;
    port->setText("65535");
    QTest::mouseClick(ok, Qt::LeftButton);
    port->setText(QString::number(taken.LocalPort()));
    QTest::mouseClick(ok, Qt::LeftButton);
    ASSERT_EQ(answerer.Seen().size(), 2u);
    EXPECT_EQ(answerer.Seen()[0].Text.toStdString(), kBadPort);
    EXPECT_EQ(answerer.Seen()[0].Icon, QMessageBox::Critical);
    EXPECT_TRUE(answerer.Seen()[1].Text.startsWith("バインドできません"))
        << answerer.Seen()[1].Text.toStdString();
  }
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.TakeSocket());

  // Port 0: the system picks a free one.
  port->setText("0");
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.result(), QDialog::Accepted);
  auto socket = form.TakeSocket();
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->LocalAddr(), "127.0.0.1");
  // The port must be the one the system picked, not the 0 that was typed.
  EXPECT_GT(socket->LocalPort(), 0);
}

TEST(PortSettingForm, CloseEndsWithoutBinding) {
  TPortSettingForm form;
  form.show();
  form.findChild<TUpDownEdit*>("PortEdit")->setText("x");  // not checked on Cancel
  QTest::mouseClick(form.findChild<QPushButton*>("CloseButton"), Qt::LeftButton);
  EXPECT_EQ(form.result(), QDialog::Rejected);
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(form.TakeSocket());
}

}  // namespace
}  // namespace rv::test
