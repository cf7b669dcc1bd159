#include "simulator/Main.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "SimWindowsSupport.h"
#include "common/FakeClock.h"
#include "common/WSStreamSock.h"
#include "simulator/MemForm.h"
#include "simulator/SimMemoryModel.h"
#include "simulator/VComServer.h"

namespace rv::test {

class MainFormTest : public QObject {
  Q_OBJECT

  struct TFixture {
    TFixture() {
      auto socket = std::make_unique<TWSStreamSock>("127.0.0.1", 0);
      Form = std::make_unique<TMainForm>(Model, std::move(socket), Clock);
      Form->show();
    }
    QComboBox* Combo() { return Form->findChild<QComboBox*>("CallNumberCombo"); }
    QString Label(const char* name) { return Form->findChild<QLabel*>(name)->text(); }
    void Call(const QString& number) {
      Combo()->setEditText(number);
      QTest::mouseClick(Form->findChild<QPushButton*>("CallButton"), Qt::LeftButton);
    }
    bool WaitConnections(int n) {
      return QTest::qWaitFor([&] { return Form->Server().ClientCount() == n; }, kWaitMs);
    }
    // A Saturday.
    FakeClock Clock{TDateTime{2026, 3, 21, 9, 5, 30, 0, 6}};
    TSimMemoryModel Model;
    std::unique_ptr<TMainForm> Form;
  };

 private slots:
  void Texts_data() {
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("shown");
    QTest::newRow("public phone") << "C" << "公衆電話";
    QTest::newRow("error") << "E" << "エラー";
    QTest::newRow("out of range") << "O" << "表示圏外";
    QTest::newRow("service") << "S" << "表示圏外";
    QTest::newRow("private") << "P" << "非通知";
    QTest::newRow("by first character") << "Private" << "非通知";
    QTest::newRow("lower case is a number") << "p" << "p";
    QTest::newRow("number") << "0312345678" << "0312345678";
  }
  void Texts() {
    QFETCH(QString, number);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdString(AdaptorNumberText(number.toStdString())), shown);
  }

  void DateAndNumberRules() {
    QCOMPARE(QString::fromStdString(AdaptorDateText({2026, 3, 21, 9, 5})),
             QString("3月 21日 (土) 09:05"));
    QCOMPARE(QString::fromStdString(AdaptorDateText({2026, 12, 6, 23, 59})),
             QString("12月 6日 (日) 23:59"));
    QCOMPARE(CallNumberText("  03-1234-5678 "), std::string("0312345678"));
    QCOMPARE(CallNumberText(" - - "), std::string(""));
  }

  void CaptionShowsTheListeningSocket() {
    TFixture f;
    QCOMPARE(f.Form->windowTitle(), QString("仮想ナンバーディスプレイアダプタ - 127.0.0.1:%1")
                                        .arg(f.Form->Server().LocalPort()));
  }

  // A call with hyphens is shown, recorded and sent without them.
  void CallWithHyphens() {
    TFixture f;
    TAdaptorPeer peer(f.Form->Server().LocalPort());
    QVERIFY(f.WaitConnections(1));
    f.Call("03-1234-5678");
    QCOMPARE(f.Label("AdaptorNumberLabel"), QString("0312345678"));
    QCOMPARE(f.Label("AdaptorDateLabel"), QString("3月 21日 (土) 09:05"));
    QCOMPARE(f.Form->MemoryForm().Number(1)->currentText(), QString("0312345678"));
    QCOMPARE(QString::fromStdString(peer.Response()),
             QString::fromStdString("*" + Bytes(BuildCallPacket("0312345678", f.Clock.Now()))));
  }

  void ChosenKinds_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<QString>("shown");
    QTest::newRow("P") << 0 << "非通知";
    QTest::newRow("E") << 3 << "エラー";
  }
  void ChosenKinds() {
    QFETCH(int, item);
    QFETCH(QString, shown);
    TFixture f;
    TAdaptorPeer peer(f.Form->Server().LocalPort());
    QVERIFY(f.WaitConnections(1));
    f.Combo()->setCurrentIndex(item);
    QTest::mouseClick(f.Form->findChild<QPushButton*>("CallButton"), Qt::LeftButton);
    QCOMPARE(f.Label("AdaptorNumberLabel"), shown);
    const std::string response = peer.Response();
    QCOMPARE(response.size(), size_t(32));
    QCOMPARE(response[11], f.Combo()->itemText(item).toStdString()[0]);
  }

  void EmptyNumberIsRefused() {
    TFixture f;
    QString text;
    AnswerNextMessageBox(QMessageBox::Ok, &text);
    f.Call(" -- ");
    QCOMPARE(text, QString("「発信元電話番号」を入力して下さい。"));
    QVERIFY(f.Model.IsEmpty(1));
    QVERIFY(!f.Form->Lamp().Blinking());
    QCOMPARE(f.Label("AdaptorNumberLabel"), QString());
  }

  // Red at once, flipping at each tick, silver with the timer stopped after the 17th.
  void LampBlinks() {
    TFixture f;
    f.Call("0312345678");
    QVERIFY(f.Form->Lamp().Red());
    QVERIFY(f.Form->BlinkTimer()->isActive());
    QCOMPARE(f.Form->BlinkTimer()->interval(), 750);
    for (int tick = 1; tick <= TAdaptorLamp::kBlinkTicks; ++tick) {
      QVERIFY(f.Form->BlinkTimer()->isActive());
      f.Form->AdaptorBlinkTimerTimer();
      if (tick < TAdaptorLamp::kBlinkTicks)
        QCOMPARE(f.Form->Lamp().Red(), tick % 2 == 0);
    }
    QVERIFY(!f.Form->Lamp().Red());
    QVERIFY(!f.Form->BlinkTimer()->isActive());
    auto* lamp = f.Form->findChild<QLabel*>("AdaptorLampLabel");
    QVERIFY(lamp->styleSheet().contains("silver"));
  }

  void ThirtyOneCallsKeepTheLastThirty() {
    TFixture f;
    for (int i = 1; i <= 31; ++i)
      f.Call(QString::number(i));
    TMemoryForm& memory = f.Form->MemoryForm();
    for (int n = 1; n <= 30; ++n)
      QCOMPARE(memory.Number(n)->currentText(), QString::number(32 - n));
  }

  void MemoryWindowShowsModally() {
    TFixture f;
    QWidget* shown = nullptr;
    QTimer::singleShot(0, [&] {
      (void)QTest::qWaitFor([&] { return (shown = QApplication::activeModalWidget()); }, kWaitMs);
      if (shown)
        QTest::mouseClick(shown->findChild<QPushButton*>("CloseButton"), Qt::LeftButton);
    });
    QTest::mouseClick(f.Form->findChild<QPushButton*>("MemSettingButton"), Qt::LeftButton);
    QCOMPARE(shown, static_cast<QWidget*>(&f.Form->MemoryForm()));
    QVERIFY(!f.Form->MemoryForm().isVisible());
  }

  // The window goes only after every connection of its server has ended.
  void DestroyEndsTheConnections() {
    TFixture f;
    TAdaptorPeer peer(f.Form->Server().LocalPort());
    QVERIFY(f.WaitConnections(1));
    f.Form.reset();
    QVERIFY(peer.Closed());
  }

  void CloseAsksWhileAServerIsConnected() {
    TFixture f;
    // Nobody connected: no question.
    QVERIFY(f.Form->close());
    f.Form->show();
    TAdaptorPeer peer(f.Form->Server().LocalPort());
    QVERIFY(f.WaitConnections(1));
    QString text;
    AnswerNextMessageBox(QMessageBox::No, &text);
    QVERIFY(!f.Form->close());
    QCOMPARE(text, QString("接続しているホストがありますが終了してもよろしいですか？"));
    QVERIFY(f.Form->isVisible());
    AnswerNextMessageBox(QMessageBox::Yes, &text);
    QVERIFY(f.Form->close());
    QVERIFY(!f.Form->isVisible());
  }
};

}  // namespace rv::test

QObject* NewMainFormTest() {
  return new rv::test::MainFormTest;
}

#include "Main_test.moc"
