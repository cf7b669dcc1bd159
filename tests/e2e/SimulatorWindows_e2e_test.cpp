// The simulator's windows, driven in this process, as the peer of the real service host's
// "DEMO:" adapter, with a protocol client of the server on 127.0.0.1: what the user does in the
// windows reaches the server's clients, and what the clients ask of the adapter's memory is
// answered from the memory window and shown there.

#include <gtest/gtest.h>
#include <signal.h>

#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>
#include <memory>
#include <string>

#include "common/WSStreamSock.h"
#include "desktop/QtMessageQueue.h"
#include "desktop/UpDownEdit.h"
#include "simulator/Main.h"
#include "simulator/MemForm.h"
#include "simulator/PortSetForm.h"
#include "simulator/SimMemoryModel.h"
#include "simulator/VComServer.h"
#include "support/E2eSupport.h"
#include "support/Wait.h"

namespace rv::e2e {
namespace {

using test::kWaitMs;

class SimulatorWindowsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.AddProgram("vanesvc");
    const uint16_t tcpPort = FreeTcpPort();

    // The start-up dialog binds the simulator's socket, as a user would choose it.
    TPortSettingForm dialog;
    dialog.show();
    dialog.findChild<TUpDownEdit*>("PortEdit")->setText(QString::number(FreeTcpPort()));
    QTest::mouseClick(dialog.findChild<QPushButton*>("OkButton"), Qt::LeftButton);
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    form_ = std::make_unique<TMainForm>(model_, dialog.TakeSocket());
    form_->show();

    std::string ini =
        "[Settings]\r\nlogDirName=logs\r\nlogLevel=4\r\nlogFileForcedWrites=false\r\n";
    ini += "[NumberDisplayAdaptors]\r\nadaptorCount=1\r\nconnRetryInterval=1\r\n";
    ini += "[NumberDisplayAdaptor.0]\r\ncommPortName=DEMO:127.0.0.1:" +
           std::to_string(form_->Server().LocalPort()) + "\r\n";
    ini += "[Dispatch.TCP]\r\nenabled=true\r\nbacklog=50\r\nbindAddr=127.0.0.1\r\nbindPort=" +
           std::to_string(tcpPort) +
           "\r\nkeepAliveTimeout=90\r\nmaxClients=20\r\nclientFilter=\r\nadminFilter=\r\n";
    ini +=
        "[Dispatch.Multicast]\r\nenabled=false\r\nbacklog=50\r\nbindAddr=127.0.0.1\r\n"
        "bindPort=0\r\nmcastAddr=239.255.82.88\r\nmcastPort=9876\r\nttl=0\r\n";
    dir_.WriteSettings(ini);
    server_ = std::make_unique<TChild>(dir_.Path() + "vanesvc", std::vector<std::string>{},
                                       dir_.Path() + "vanesvc");
    ASSERT_TRUE(WaitListening(tcpPort, kWaitMs, server_.get())) << server_->Stderr();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form_->Server().ClientCount() == 1; }, kWaitMs));
    ASSERT_TRUE(client_.Connect(tcpPort, kWaitMs));
    client_.SendLine("NOP");  // the client is registered once its first answer arrives
    ASSERT_TRUE(Response());
  }

  void TearDown() override {
    client_.Close();
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->WaitExit(kWaitMs), 0);
    }
  }

  // The server's answer to a command; the window thread keeps handling its events meanwhile
  // (the simulator answers memory reads there).
  std::optional<TServerMessage> Response() {
    std::optional<TServerMessage> answer;
    (void)QTest::qWaitFor([&] { return (answer = client_.Response(0)).has_value(); }, kWaitMs);
    return answer;
  }

  TProgramDir dir_;
  TQtMessageQueue queue_;
  TSimMemoryModel model_;
  std::unique_ptr<TMainForm> form_;  // stops the simulator server: its threads have ended
  std::unique_ptr<TChild> server_;
  TProtocolClient client_;
};

TEST_F(SimulatorWindowsE2e, CallReachesAClientAsOneEvent) {
  form_->findChild<QComboBox*>("CallNumberCombo")->setEditText("03-1234-5678");
  QTest::mouseClick(form_->findChild<QPushButton*>("CallButton"), Qt::LeftButton);
  auto event = client_.Next(kWaitMs);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Headers["Event"], "OnPhoneDetect");
  ASSERT_EQ(event->Data.size(), 1u);
  EXPECT_NE(event->Data[0].find(",0,\"0312345678\""), std::string::npos) << event->Data[0];
  EXPECT_FALSE(client_.Next(300));  // once
}

TEST_F(SimulatorWindowsE2e, ReadAnswersWhatTheMemoryWindowShows) {
  TMemoryForm& memory = form_->MemoryForm();
  QTest::keyClicks(memory.Number(3)->lineEdit(), "0451112222");
  memory.Date(3)->setDate(QDate(2026, 3, 15));  // a Sunday
  memory.Time(3)->setTime(QTime(9, 5));
  client_.SendLine("READ 0,3");
  auto answer = Response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Headers["Result"], "Succeeded");
  ASSERT_EQ(answer->Data.size(), 1u);
  // Index, year (the server infers it), month, day, weekday, hour, minute, kind, number.
  const std::string& data = answer->Data[0];
  const size_t afterYear = data.find(',', 2);
  ASSERT_NE(afterYear, std::string::npos) << data;
  EXPECT_EQ(data.substr(afterYear), ",3,15,0,9,5,0,\"0451112222\"") << data;

  // A cleared row is an empty entry: no number, no date.
  memory.Number(3)->lineEdit()->clear();
  client_.SendLine("READ 0,3");
  answer = Response();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->Data.size(), 1u);
  EXPECT_EQ(answer->Data[0], "0,-1,99,99,9,99,99,4,\"\"");
}

TEST_F(SimulatorWindowsE2e, WriteShowsItsText) {
  client_.SendLine("WRITE 0,\"0990001111\"");
  ASSERT_TRUE(Response());
  auto* edit = form_->MemoryForm().findChild<QLineEdit*>("WriteNumberEdit");
  EXPECT_TRUE(QTest::qWaitFor([&] { return edit->text() == "0990001111"; }, kWaitMs));
}

}  // namespace
}  // namespace rv::e2e
