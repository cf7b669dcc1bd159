// The main window's start-up and running state on the offscreen platform, with a listening
// socket of the test standing for the server and raw clients of the relay, all on 127.0.0.1.

#include "relay/Main.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/WSStreamSock.h"
#include "desktop/QtMessageQueue.h"
#include "desktop/UpDownEdit.h"
#include "desktop/support/DesktopTest.h"
#include "relay/RelayClient.h"
#include "relay/ServerSetForm.h"
#include "support/Wait.h"

namespace rv {
namespace {

using test::kWaitMs;

// Plays the user of the settings dialog: each time a dialog is shown, the next step runs on it
// from the dialog's own event loop.
class TDialogUser : public QObject {
 public:
  using TStep = std::function<void(TServerSettingForm&)>;
  explicit TDialogUser(std::deque<TStep> steps) : steps_(std::move(steps)) {
    qApp->installEventFilter(this);
  }
  ~TDialogUser() override { qApp->removeEventFilter(this); }
  size_t Left() const { return steps_.size(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* dialog = qobject_cast<TServerSettingForm*>(watched);
    if (dialog && event->type() == QEvent::Show && !steps_.empty()) {
      TStep step = std::move(steps_.front());
      steps_.pop_front();
      QTimer::singleShot(0, dialog, [dialog, step] { step(*dialog); });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::deque<TStep> steps_;
};

void SetPorts(TServerSettingForm& d, uint16_t relayPort, uint16_t serverPort) {
  d.findChild<TUpDownEdit*>("ProxyServerPortEdit")->setText(QString::number(relayPort));
  d.findChild<TUpDownEdit*>("RVServerPortEdit")->setText(QString::number(serverPort));
}
void Press(TServerSettingForm& d, const char* button) {
  QTest::mouseClick(d.findChild<QPushButton*>(button), Qt::LeftButton);
}

// A port on 127.0.0.1 that nobody uses (at the moment of asking).
uint16_t UnusedPort() {
  TWSStreamSock probe("127.0.0.1", 0);
  return static_cast<uint16_t>(probe.LocalPort());
}

bool PortFree(uint16_t port) {
  try {
    TWSStreamSock s("127.0.0.1", port);
    s.Listen();
    return true;
  } catch (const EWSockError&) {
    return false;
  }
}

class MainForm : public ::testing::Test {
 protected:
  // On a port of its own (not 0), so that it can listen there again while the connection it
  // ended waits out its time.
  MainForm() : server_(std::make_unique<TWSStreamSock>("127.0.0.1", UnusedPort())) {
    server_->Listen();
    serverPort_ = static_cast<uint16_t>(server_->LocalPort());
    relayPort_ = UnusedPort();
  }
  bool ServerHasConnection() { return server_->WaitEvent(weRead, 0, 0); }
  QString Log() const { return form_->findChild<QPlainTextEdit*>("LogMemo")->toPlainText(); }
  bool WaitLog(const std::string& line) {
    return QTest::qWaitFor([&] { return Log().contains(QString::fromStdString(line)); }, kWaitMs);
  }

  TQtMessageQueue queue_;                  // before the window: its relay posts to this queue
  std::unique_ptr<TWSStreamSock> server_;  // stands for the Ringvane server
  uint16_t serverPort_ = 0;
  uint16_t relayPort_ = 0;
  std::unique_ptr<TMainForm> form_ = std::make_unique<TMainForm>();
};

TEST_F(MainForm, CancellingTheDialogEndsWithoutOpeningASocket) {
  TDialogUser user({[&](TServerSettingForm& d) {
    SetPorts(d, relayPort_, serverPort_);
    Press(d, "CancelButton");
  }});
  EXPECT_FALSE(form_->StartUp());
  EXPECT_EQ(user.Left(), 0u);
  EXPECT_FALSE(form_->Relay().Running());
  EXPECT_FALSE(ServerHasConnection());
  EXPECT_TRUE(PortFree(relayPort_));
}

TEST_F(MainForm, AFailedStartShowsItsErrorAndTheDialogAgainWithTheValuesEntered) {
  const uint16_t closedPort = UnusedPort();
  TRelaySettingsText second;
  TDialogUser user({[&](TServerSettingForm& d) {
                      SetPorts(d, relayPort_, closedPort);
                      Press(d, "OkButton");
                    },
                    [&](TServerSettingForm& d) {
                      second = d.Values();
                      Press(d, "CancelButton");
                    }});
  desktoptest::TMessageBoxAnswerer boxes;
  EXPECT_FALSE(form_->StartUp());

  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_TRUE(boxes.Seen()[0].Text.startsWith("Ringvane サーバに接続できません。（"))
      << boxes.Seen()[0].Text.toStdString();
  EXPECT_EQ(boxes.Seen()[0].Icon, QMessageBox::Critical);
  EXPECT_EQ(second.ProxyPort, std::to_string(relayPort_));
  EXPECT_EQ(second.ServerPort, std::to_string(closedPort));
  // The listening socket of the failed start is gone with it.
  EXPECT_TRUE(PortFree(relayPort_));
}

TEST_F(MainForm, RunningWindowShowsBothEndsTheLogAndTheNoticeWhileTheServerIsLost) {
  form_->Relay().SetReconnectDelays(10, 40);
  TDialogUser user({[&](TServerSettingForm& d) {
    SetPorts(d, relayPort_, serverPort_);
    Press(d, "OkButton");
  }});
  ASSERT_TRUE(form_->StartUp());
  form_->show();
  EXPECT_EQ(form_->findChild<QLabel*>("ProxyAddrPortLabel")->text().toStdString(),
            "127.0.0.1 (" + std::to_string(relayPort_) + ")");
  EXPECT_EQ(form_->findChild<QLabel*>("RVAddrPortLabel")->text().toStdString(),
            "127.0.0.1 (" + std::to_string(serverPort_) + ")");
  auto* notice = form_->findChild<QLabel*>("RVCloseMsgLabel");
  EXPECT_FALSE(notice->isVisible());

  auto connection = TWSStreamSock::CreateFromHandle(server_->Accept());
  test::TRelayClient client;
  ASSERT_TRUE(client.Connect(relayPort_));
  ASSERT_TRUE(
      WaitLog("[127.0.0.1 (" + std::to_string(client.LocalPort()) + ")] クライアント接続開始"))
      << Log().toStdString();

  const std::string event =
      "Event: OnPhoneDetect\r\nResult: Succeeded\r\n\r\n"
      "0,2026,12,18,5,10,41,0,\"03&1\"\r\n\r\n\r\n";
  connection->Send(event.data(), static_cast<int32_t>(event.size()));
  ASSERT_TRUE(WaitLog("電話着信 [03&1]")) << Log().toStdString();
  auto messages = client.Read(1, kWaitMs);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("<number>03&amp;1</number></number-display-data>"), std::string::npos);

  // The server goes away for a while: the notice stands while the relay tries again.
  server_.reset();
  connection.reset();
  ASSERT_TRUE(WaitLog("Ringvane サーバから接続切断されました。")) << Log().toStdString();
  ASSERT_TRUE(WaitLog("Ringvane サーバに再接続できません。（")) << Log().toStdString();
  EXPECT_TRUE(notice->isVisible());
  EXPECT_FALSE(client.WaitClosed(0));

  // Back on its port: the relay connects again, the notice goes, the calls come again.
  server_ = std::make_unique<TWSStreamSock>("127.0.0.1", serverPort_);
  server_->Listen();
  ASSERT_TRUE(WaitLog("Ringvane サーバに再接続しました。")) << Log().toStdString();
  EXPECT_FALSE(notice->isVisible());
  connection = TWSStreamSock::CreateFromHandle(server_->Accept());
  connection->Send(event.data(), static_cast<int32_t>(event.size()));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return Log().count(QStringLiteral("電話着信 [03&1]")) == 2; }, kWaitMs))
      << Log().toStdString();
  EXPECT_EQ(client.Read(1, kWaitMs).size(), 1u);

  form_.reset();  // closing the window ends the relay and its clients
  EXPECT_TRUE(client.WaitClosed(kWaitMs));
}

}  // namespace
}  // namespace rv
