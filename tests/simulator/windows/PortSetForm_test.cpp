#include "simulator/PortSetForm.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "SimWindowsSupport.h"
#include "common/WSStreamSock.h"

namespace rv::test {

class PortSetFormTest : public QObject {
  Q_OBJECT

 private slots:
  void Checks_data() {
    QTest::addColumn<QString>("addr");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("message");  // empty: accepted
    QTest::addColumn<int>("bound");
    const QString noAddr = "ＩＰアドレスを入力して下さい。";
    const QString badPort = "ポート番号が正しくありません。";
    QTest::newRow("default") << "127.0.0.1" << "9875" << "" << 9875;
    QTest::newRow("no address") << "" << "9875" << noAddr << 0;
    QTest::newRow("no address before a bad port") << "" << "x" << noAddr << 0;
    QTest::newRow("all ones") << "127.0.0.1" << "65535" << badPort << 0;
    QTest::newRow("all ones, negative") << "127.0.0.1" << "-1" << badPort << 0;
    QTest::newRow("letter") << "127.0.0.1" << "98a5" << badPort << 0;
    QTest::newRow("empty") << "127.0.0.1" << "" << badPort << 0;
    QTest::newRow("signs") << "127.0.0.1" << "+-5" << badPort << 0;
    QTest::newRow("low 16 bits") << "127.0.0.1" << "65536" << "" << 0;
    QTest::newRow("leading blank") << "127.0.0.1" << " 80" << "" << 80;
  }
  void Checks() {
    QFETCH(QString, addr);
    QFETCH(QString, port);
    QFETCH(QString, message);
    QFETCH(int, bound);
    uint16_t got = 0;
    auto refused = CheckPortSetting(addr.toStdString(), port.toStdString(), got);
    QCOMPARE(QString::fromStdString(refused.value_or("")), message);
    if (!refused)
      QCOMPARE(int(got), bound);
  }

  void OffersTheLoopbackAddressLast() {
    TPortSettingForm form;
    auto* combo = form.findChild<QComboBox*>("AddrCombo");
    QVERIFY(combo && combo->count() >= 1);
    QCOMPARE(combo->itemText(combo->count() - 1), QString("127.0.0.1"));
    QCOMPARE(combo->currentText(), QString("127.0.0.1"));
    QCOMPARE(form.findChild<QLineEdit*>("PortEdit")->text(), QString("9875"));
  }

  // A refused text or a failed bind is shown and the dialog stays open for a correction.
  void ErrorsKeepTheDialogOpen() {
    TWSStreamSock taken("127.0.0.1", 0);
    taken.Listen(1);
    TPortSettingForm form;
    form.show();
    auto* port = form.findChild<QLineEdit*>("PortEdit");
    auto* ok = form.findChild<QPushButton*>("OkButton");

    port->setText("65535");
    QString text;
    AnswerNextMessageBox(QMessageBox::Ok, &text);
    QTest::mouseClick(ok, Qt::LeftButton);
    QCOMPARE(text, QString("ポート番号が正しくありません。"));
    QVERIFY(form.isVisible());

    port->setText(QString::number(taken.LocalPort()));
    AnswerNextMessageBox(QMessageBox::Ok, &text);
    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY2(text.startsWith("バインドできません"), qPrintable(text));
    QVERIFY(form.isVisible());
    QVERIFY(!form.TakeSocket());

    // Port 0: the system picks a free one.
    port->setText("0");
    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Accepted));
    auto socket = form.TakeSocket();
    QVERIFY(socket);
    QCOMPARE(QString::fromStdString(socket->LocalAddr()), QString("127.0.0.1"));
    QVERIFY(socket->LocalPort() > 0);
  }

  void CloseEndsWithoutBinding() {
    TPortSettingForm form;
    form.show();
    form.findChild<QLineEdit*>("PortEdit")->setText("x");  // not checked on Cancel
    QTest::mouseClick(form.findChild<QPushButton*>("CloseButton"), Qt::LeftButton);
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QVERIFY(!form.isVisible());
    QVERIFY(!form.TakeSocket());
  }
};

}  // namespace rv::test

QObject* NewPortSetFormTest() {
  return new rv::test::PortSetFormTest;
}

#include "PortSetForm_test.moc"
