#include "simulator/MemForm.h"

#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QTest>
#include <QTimeEdit>

#include "SimWindowsSupport.h"
#include "simulator/SimMemoryModel.h"
#include "simulator/VComServer.h"

namespace rv::test {

class MemoryFormTest : public QObject {
  Q_OBJECT

  struct TFixture {
    TFixture() : Server(Model.Mailbox()) {
      Server.Start("127.0.0.1", 0);
      Form = std::make_unique<TMemoryForm>(Model, Server.LocalAddr(), Server.LocalPort());
      Form->show();
      Peer = std::make_unique<TAdaptorPeer>(Server.LocalPort());
    }
    std::string Read(int32_t entry) {
      Peer->Send(ReadRequest(entry));
      return Peer->Response();
    }
    TSimMemoryModel Model;
    TVComServer Server;
    std::unique_ptr<TMemoryForm> Form;
    std::unique_ptr<TAdaptorPeer> Peer;
  };

 private slots:
  void StartsEmpty() {
    TFixture f;
    QCOMPARE(f.Form->windowTitle(),
             QString("仮想ナンバーディスプレイアダプタのメモリ内容表示（設定） - 127.0.0.1:%1")
                 .arg(f.Server.LocalPort()));
    for (int n = 1; n <= 30; ++n) {
      QCOMPARE(f.Form->Number(n)->currentText(), QString());
      QVERIFY(!f.Form->Date(n)->isEnabled());
      QVERIFY(!f.Form->Time(n)->isEnabled());
      QCOMPARE(f.Form->Number(n)->property("tag").toInt(), n);
    }
    // Entries 1-15 in the left column, 16-30 in the right.
    QVERIFY(f.Form->Number(15)->x() < f.Form->Number(16)->x());
    QCOMPARE(f.Form->Number(1)->x(), f.Form->Number(15)->x());
  }

  // A read answers what the row shows, trimmed, with the date of the date picker and the time
  // of day of the time picker.
  void ReadAnswersTheRow() {
    TFixture f;
    QTest::keyClicks(f.Form->Number(5)->lineEdit(), " P ");
    QVERIFY(f.Form->Date(5)->isEnabled());
    f.Form->Date(5)->setDate(QDate(2026, 3, 15));
    f.Form->Time(5)->setTime(QTime(9, 5, 59));
    QCOMPARE(QString::fromStdString(f.Read(5)),
             QString::fromStdString("M" + Bytes(BuildCallPacket("P", {2026, 3, 15, 9, 5}))));
    QCOMPARE(f.Read(5)[6], '0');  // a Sunday
  }

  // A cleared row has its pickers disabled and is read as the empty packet.
  void ClearedRowIsEmpty() {
    TFixture f;
    f.Model.PushHistory("0312345678", {2026, 3, 21, 10, 0});
    QCOMPARE(f.Form->Number(1)->currentText(), QString("0312345678"));
    QVERIFY(f.Form->Time(1)->isEnabled());
    QCOMPARE(f.Form->Time(1)->time(), QTime(10, 0));
    f.Form->Number(1)->lineEdit()->clear();
    QVERIFY(!f.Form->Date(1)->isEnabled());
    QVERIFY(!f.Form->Time(1)->isEnabled());
    QCOMPARE(f.Read(1), "M" + Bytes(BuildEmptyPacket()));
    // Blanks only: the pickers stay usable, but the entry reads as empty.
    QTest::keyClicks(f.Form->Number(1)->lineEdit(), "  ");
    QVERIFY(f.Form->Date(1)->isEnabled());
    QCOMPARE(f.Read(1), "M" + Bytes(BuildEmptyPacket()));
  }

  void WriteShowsItsText() {
    TFixture f;
    f.Peer->Send(WriteRequest(" 0120333444 "));
    auto* edit = f.Form->findChild<QLineEdit*>("WriteNumberEdit");
    QVERIFY(edit->isReadOnly());
    QVERIFY(QTest::qWaitFor([&] { return edit->text() == "0120333444"; }, kWaitMs));
  }
};

}  // namespace rv::test

QObject* NewMemoryFormTest() {
  return new rv::test::MemoryFormTest;
}

#include "MemForm_test.moc"
