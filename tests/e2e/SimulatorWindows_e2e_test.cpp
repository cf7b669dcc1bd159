// The simulator's windows, driven in this process, as the peer of the real service host's
// "DEMO:" adapter, with a protocol client of the server on 127.0.0.1: what the user does in the
// windows reaches the server's clients, and what the clients ask of the adapter's memory is
// answered from the memory window and shown there.

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>
#include <memory>
#include <signal.h>
#include <string>

#include "common/WSStreamSock.h"
#include "e2e/E2eSupport.h"
#include "simulator/Main.h"
#include "simulator/MemForm.h"
#include "simulator/PortSetForm.h"
#include "simulator/SimMemoryModel.h"
#include "simulator/VComServer.h"

namespace rv::e2e {

constexpr int kWaitMs = 15000;  // upper bound for what normally takes milliseconds

class SimulatorWindowsE2e : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    cleanup();  // what a failed start left
    dir_ = std::make_unique<TProgramDir>();
    dir_->AddProgram("vanesvc");
    tcpPort_ = FreeTcpPort();

    // The start-up dialog binds the simulator's socket, as a user would choose it.
    TPortSettingForm dialog;
    dialog.show();
    dialog.findChild<QLineEdit*>("PortEdit")->setText(QString::number(FreeTcpPort()));
    QTest::mouseClick(dialog.findChild<QPushButton*>("OkButton"), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    model_ = std::make_unique<TSimMemoryModel>();
    form_ = std::make_unique<TMainForm>(*model_, dialog.TakeSocket());
    form_->show();

    std::string ini =
        "[Settings]\r\nlogDirName=logs\r\nlogLevel=4\r\nlogFileForcedWrites=false\r\n";
    ini += "[NumberDisplayAdaptors]\r\nadaptorCount=1\r\nconnRetryInterval=1\r\n";
    ini += "[NumberDisplayAdaptor.0]\r\ncommPortName=DEMO:127.0.0.1:" +
           std::to_string(form_->Server().LocalPort()) + "\r\n";
    ini += "[Dispatch.TCP]\r\nenabled=true\r\nbacklog=50\r\nbindAddr=127.0.0.1\r\nbindPort=" +
           std::to_string(tcpPort_) +
           "\r\nkeepAliveTimeout=90\r\nmaxClients=20\r\nclientFilter=\r\nadminFilter=\r\n";
    ini +=
        "[Dispatch.Multicast]\r\nenabled=false\r\nbacklog=50\r\nbindAddr=127.0.0.1\r\n"
        "bindPort=0\r\nmcastAddr=239.255.82.88\r\nmcastPort=9876\r\nttl=0\r\n";
    dir_->WriteSettings(ini);
    server_ = std::make_unique<TChild>(dir_->Path() + "vanesvc", std::vector<std::string>{},
                                       dir_->Path() + "vanesvc");
    QVERIFY2(WaitListening(tcpPort_, kWaitMs, server_.get()), server_->Stderr().c_str());
    QVERIFY(QTest::qWaitFor([&] { return form_->Server().ClientCount() == 1; }, kWaitMs));
    QVERIFY(client_.Connect(tcpPort_, kWaitMs));
    client_.SendLine("NOP");  // the client is registered once its first answer arrives
    QVERIFY(Response());
  }

  void cleanup() {
    client_.Close();
    std::optional<int> status = 0;
    if (server_) {
      server_->Signal(SIGTERM);
      status = server_->WaitExit(kWaitMs);
    }
    server_.reset();
    form_.reset();  // stops the simulator server: its threads have ended
    model_.reset();
    dir_.reset();
    QCOMPARE(status, std::optional<int>(0));
  }

  void CallReachesAClientAsOneEvent() {
    form_->findChild<QComboBox*>("CallNumberCombo")->setEditText("03-1234-5678");
    QTest::mouseClick(form_->findChild<QPushButton*>("CallButton"), Qt::LeftButton);
    auto event = client_.Next(kWaitMs);
    QVERIFY(event);
    QCOMPARE(event->Headers["Event"], std::string("OnPhoneDetect"));
    QCOMPARE(event->Data.size(), size_t(1));
    QVERIFY2(event->Data[0].find(",0,\"0312345678\"") != std::string::npos,
             event->Data[0].c_str());
    QVERIFY(!client_.Next(300));  // once
  }

  void ReadAnswersWhatTheMemoryWindowShows() {
    TMemoryForm& memory = form_->MemoryForm();
    QTest::keyClicks(memory.Number(3)->lineEdit(), "0451112222");
    memory.Date(3)->setDate(QDate(2026, 3, 15));  // a Sunday
    memory.Time(3)->setTime(QTime(9, 5));
    client_.SendLine("READ 0,3");
    auto answer = Response();
    QVERIFY(answer);
    QCOMPARE(answer->Headers["Result"], std::string("Succeeded"));
    QCOMPARE(answer->Data.size(), size_t(1));
    // Index, year (inferred by the server), month, day, weekday, hour, minute, kind, number.
    const std::string& data = answer->Data[0];
    QVERIFY2(data.size() > 27 && data.substr(data.find(',', 2)) == ",3,15,0,9,5,0,\"0451112222\"",
             data.c_str());

    memory.Number(3)->lineEdit()->clear();
    client_.SendLine("READ 0,3");
    answer = Response();
    QVERIFY(answer);
    // A cleared row is an empty entry: no number, no date.
    QCOMPARE(answer->Data.size(), size_t(1));
    QCOMPARE(answer->Data[0], std::string("0,-1,99,99,9,99,99,4,\"\""));
  }

  void WriteShowsItsText() {
    client_.SendLine("WRITE 0,\"0990001111\"");
    QVERIFY(Response());
    auto* edit = form_->MemoryForm().findChild<QLineEdit*>("WriteNumberEdit");
    QVERIFY(QTest::qWaitFor([&] { return edit->text() == "0990001111"; }, kWaitMs));
  }

 private:
  // The server's answer to a command; the window thread keeps handling its events meanwhile
  // (the simulator answers memory reads there).
  std::optional<TServerMessage> Response() {
    std::optional<TServerMessage> answer;
    (void)QTest::qWaitFor([&] { return (answer = client_.Response(0)).has_value(); }, kWaitMs);
    return answer;
  }

  std::unique_ptr<TProgramDir> dir_;
  uint16_t tcpPort_ = 0;
  std::unique_ptr<TSimMemoryModel> model_;
  std::unique_ptr<TMainForm> form_;
  std::unique_ptr<TChild> server_;
  TProtocolClient client_;
};

}  // namespace rv::e2e

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // TEMPORARY until the desktop foundation's carrier lands.
  auto queue = rv::TMessageQueue::Current();
  queue->SetPostHook([queue] {
    QMetaObject::invokeMethod(qApp, [queue] { queue->Pump(); }, Qt::QueuedConnection);
  });
  rv::e2e::SimulatorWindowsE2e test;
  return QTest::qExec(&test, argc, argv);
}

#include "SimulatorWindows_e2e_test.moc"
