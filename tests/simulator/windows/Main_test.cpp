#include "simulator/Main.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "SimWindowsSupport.h"
#include "common/WSStreamSock.h"
#include "desktop/QtMessageQueue.h"
#include "desktop/support/DesktopTest.h"
#include "simulator/MemForm.h"
#include "simulator/SimMemoryModel.h"
#include "simulator/VComServer.h"
#include "support/Clocks.h"

namespace rv::test {
namespace {

using desktoptest::TMessageBoxAnswerer;

// Only a capital letter in first place selects a kind: "Private" shows as 非通知 just as "P" does,
// while "p" is shown as typed.
TEST(AdaptorDisplay, NumberLineByFirstCharacter) {
  struct {
    std::string number, shown;
  } rows[] = {
      {"C", "公衆電話"}, {"E", "エラー"},       {"O", "表示圏外"}, {"S", "表示圏外"},
      {"P", "非通知"},   {"Private", "非通知"}, {"p", "p"},        {"0312345678", "0312345678"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(AdaptorNumberText(row.number), row.shown) << row.number;
}

// The dates are given from year to minute only, so the weekday has to come from the date itself.
// The day is not padded, but hours and minutes take two digits (9:05 becomes 09:05).
TEST(AdaptorDisplay, DateLine) {
  EXPECT_EQ(AdaptorDateText({2026, 3, 21, 9, 5}), "3月 21日 (土) 09:05");
  EXPECT_EQ(AdaptorDateText({2026, 12, 6, 23, 59}), "12月 6日 (日) 23:59");
}

// Red at once, flipping at each tick, silver and stopped after the 17th.
TEST(AdaptorLamp, BlinksSeventeenTicks) {
  TAdaptorLamp lamp;
  EXPECT_FALSE(lamp.Red());
  lamp.Start();
  EXPECT_TRUE(lamp.Red());
  std::string seen;
  while (lamp.Blinking()) {
    lamp.Tick();
    seen += lamp.Red() ? 'R' : 's';
  }
  // Start() leaves the lamp red, so odd ticks turn it silver and even ticks red. The count being
  // odd is what makes the last tick end on silver.
  EXPECT_EQ(seen, "sRsRsRsRsRsRsRsRs");
  EXPECT_FALSE(lamp.Tick());
}

class MainFormTest : public ::testing::Test {
 protected:
  MainFormTest() {
    // Port 0 lets the system pick a free port, so tests must ask Server().LocalPort() for the real
    // one.
    form_ = std::make_unique<TMainForm>(model_, std::make_unique<TWSStreamSock>("127.0.0.1", 0),
                                        clock_);
    form_->show();
  }
  QComboBox* Combo() { return form_->findChild<QComboBox*>("CallNumberCombo"); }
  std::string Label(const char* name) {
    return form_->findChild<QLabel*>(name)->text().toStdString();
  }
  void Click(const char* button) {
    QTest::mouseClick(form_->findChild<QPushButton*>(button), Qt::LeftButton);
  }
  void Call(const QString& number) {
    Combo()->setEditText(number);
    Click("CallButton");
  }
  // A peer's connect can succeed before the server has counted it. Waiting here, with window
  // events still handled, keeps a call from being placed before there is a connection to send it
  // to.
  bool WaitConnections(int n) {
    return QTest::qWaitFor([&] { return form_->Server().ClientCount() == n; }, kWaitMs);
  }

  // Members are destroyed in reverse order, so the form goes before the model, clock and queue
  // declared above it.
  TQtMessageQueue queue_;
  TFakeClock clock_{TDateTime{2026, 3, 21, 9, 5, 30, 0, 6}};  // a Saturday
  TSimMemoryModel model_;
  std::unique_ptr<TMainForm> form_;
};

TEST_F(MainFormTest, CaptionShowsTheListeningSocket) {
  EXPECT_EQ(form_->windowTitle().toStdString(), "仮想ナンバーディスプレイアダプタ - 127.0.0.1:" +
                                                    std::to_string(form_->Server().LocalPort()));
}

// The pictures come from the program's resources through Qt's SVG support: without either the
// window would show an empty frame and a bare button.
TEST_F(MainFormTest, AdaptorPictureGlyphAndColour) {
  const QPixmap picture = form_->findChild<QLabel*>("Image1")->pixmap();
  EXPECT_FALSE(picture.isNull());
  EXPECT_FALSE(form_->findChild<QPushButton*>("CallButton")->icon().isNull());
  EXPECT_EQ(form_->palette().color(QPalette::Window), QColor(0x33, 0x33, 0x66));
}

// A call with hyphens is shown, recorded and sent without them.
TEST_F(MainFormTest, CallWithHyphens) {
  TAdaptorPeer peer(form_->Server().LocalPort());
  ASSERT_TRUE(WaitConnections(1));
  Call("03-1234-5678");
  EXPECT_EQ(Label("AdaptorNumberLabel"), "0312345678");
  EXPECT_EQ(Label("AdaptorDateLabel"), "3月 21日 (土) 09:05");
  EXPECT_EQ(form_->MemoryForm().Number(1)->currentText(), "0312345678");
  // The 32-byte response is a "*" followed by the packet. The fake clock's date stands still, so
  // Now() here gives the same date the call used.
  EXPECT_EQ(peer.Response(), "*" + Bytes(BuildCallPacket("0312345678", clock_.Now())));
}

// Typed with a Japanese input method, the number shows and goes out in ASCII.
TEST_F(MainFormTest, NumberTypedWithAnInputMethod) {
  TAdaptorPeer peer(form_->Server().LocalPort());
  ASSERT_TRUE(WaitConnections(1));
  CommitInput(Combo()->lineEdit(), QStringLiteral("０３－１２３４－５６７８"));
  // The field keeps its hyphens; they are dropped only when the call is placed.
  EXPECT_EQ(Combo()->currentText().toStdString(), "03-1234-5678");
  Click("CallButton");
  EXPECT_EQ(Label("AdaptorNumberLabel"), "0312345678");
  EXPECT_EQ(form_->MemoryForm().Number(1)->currentText().toStdString(), "0312345678");
  EXPECT_EQ(peer.Response(), "*" + Bytes(BuildCallPacket("0312345678", clock_.Now())));
}

// The kinds chosen from the list: shown by name, sent as their letter.
TEST_F(MainFormTest, ChosenKinds) {
  TAdaptorPeer peer(form_->Server().LocalPort());
  ASSERT_TRUE(WaitConnections(1));
  struct {
    int item;
    std::string shown;
  } rows[] = {{0, "非通知"}, {3, "エラー"}};
  for (const auto& row : rows) {
    Combo()->setCurrentIndex(row.item);
    Click("CallButton");
    EXPECT_EQ(Label("AdaptorNumberLabel"), row.shown);
    const std::string response = peer.Response();
    // Response() returns an empty string on a time-out, so the size must be asserted before a byte
    // is indexed.
    ASSERT_EQ(response.size(), 32u);
    // Byte 0 is the "*", so index 11 is byte 10 of the packet, where the number begins.
    EXPECT_EQ(response[11], Combo()->itemText(row.item).toStdString()[0]);
  }
}

TEST_F(MainFormTest, EmptyNumberIsRefused) {
  // The answerer must exist before the call, because the message box holds up the click until it
  // is answered.
  TMessageBoxAnswerer answerer;
  Call(" -- ");
  ASSERT_EQ(answerer.Seen().size(), 1u);
  EXPECT_EQ(answerer.Seen()[0].Text.toStdString(), "「発信元電話番号」を入力して下さい。");
  EXPECT_EQ(answerer.Seen()[0].Buttons, QMessageBox::Ok);
  EXPECT_TRUE(model_.IsEmpty(1));
  EXPECT_FALSE(form_->Lamp().Blinking());
  EXPECT_EQ(Label("AdaptorNumberLabel"), "");
}

TEST_F(MainFormTest, LampBlinksWithTheTimer) {
  Call("0312345678");
  auto* lamp = form_->findChild<QLabel*>("AdaptorLampLabel");
  EXPECT_TRUE(lamp->styleSheet().contains("red"));
  EXPECT_TRUE(form_->BlinkTimer()->isActive());
  EXPECT_EQ(form_->BlinkTimer()->interval(), 750);
  // The timer's handler is called directly, since 17 real ticks of 750 ms would take 12.75
  // seconds.
  for (int tick = 1; tick <= TAdaptorLamp::kBlinkTicks; ++tick) {
    ASSERT_TRUE(form_->BlinkTimer()->isActive()) << tick;
    form_->AdaptorBlinkTimerTimer();
  }
  EXPECT_FALSE(form_->BlinkTimer()->isActive());
  EXPECT_TRUE(lamp->styleSheet().contains("silver"));
}

// Row n shows call 32 - n: row 1 holds call 31, row 30 holds call 2, and call 1 has dropped out.
TEST_F(MainFormTest, ThirtyOneCallsKeepTheLastThirtyNewestFirst) {
  for (int i = 1; i <= 31; ++i)
    Call(QString::number(i));
  for (int n = 1; n <= 30; ++n)
    EXPECT_EQ(form_->MemoryForm().Number(n)->currentText(), QString::number(32 - n)) << n;
}

TEST_F(MainFormTest, MemoryWindowShowsModally) {
  QWidget* shown = nullptr;
  // The click below does not return until the modal window closes, so the step that closes it has
  // to be queued first.
  QTimer::singleShot(0, [&] {
    (void)QTest::qWaitFor([&] { return (shown = QApplication::activeModalWidget()); }, kWaitMs);
    if (shown)
      QTest::mouseClick(shown->findChild<QPushButton*>("CloseButton"), Qt::LeftButton);
  });
  Click("MemSettingButton");
  EXPECT_EQ(shown, static_cast<QWidget*>(&form_->MemoryForm()));
  EXPECT_FALSE(form_->MemoryForm().isVisible());
}

// The window goes only after every connection of its server has ended.
TEST_F(MainFormTest, DestroyEndsTheConnections) {
  TAdaptorPeer peer(form_->Server().LocalPort());
  ASSERT_TRUE(WaitConnections(1));
  form_.reset();
  // Closed() accepts only a receive of 0 bytes, the orderly end of the connection; pending data or
  // a time-out fails the test.
  EXPECT_TRUE(peer.Closed());
}

TEST_F(MainFormTest, CloseAsksWhileAServerIsConnected) {
  {
    TMessageBoxAnswerer answerer;
    EXPECT_TRUE(form_->close());  // nobody connected: no question
    EXPECT_TRUE(answerer.Seen().empty());
  }
  // The successful close above hid the window, so it is shown again before the case with a
  // connection.
  form_->show();
  TAdaptorPeer peer(form_->Server().LocalPort());
  ASSERT_TRUE(WaitConnections(1));
  // The answers are used in order: No to the first close, which leaves the window visible, then
  // Yes to the second.
  TMessageBoxAnswerer answerer({QMessageBox::No, QMessageBox::Yes});
  EXPECT_FALSE(form_->close());
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(form_->close());
  EXPECT_FALSE(form_->isVisible());
  ASSERT_EQ(answerer.Seen().size(), 2u);
  EXPECT_EQ(answerer.Seen()[0].Text.toStdString(),
            "接続しているホストがありますが終了してもよろしいですか？");
  EXPECT_EQ(answerer.Seen()[0].Buttons, QMessageBox::Yes | QMessageBox::No);
}

}  // namespace
}  // namespace rv::test
