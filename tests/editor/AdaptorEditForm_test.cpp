/*
 * Tests the dialog that edits one adapter entry, from the list of serial port names it can offer
 * to the port name it hands back. Modal runs go through the Show functions: an answerer is set up
 * first, acts on the dialog while it is open, and the test then compares the entry that comes
 * back. The round trips of each kind need no modal loop, so there the form is built directly,
 * filled by control name and read through its entry. Texts are compared exactly, so a changed
 * label or message in the form shows up here.
 */
#include "editor/AdaptorEditForm.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTest>

#include <utility>
#include <vector>

#include "desktop/UpDownEdit.h"
#include "desktop/support/DesktopTest.h"
#include "editor/DialogAnswerer.h"
#include "support/TempDir.h"
#include "ui_AdaptorEditForm.h"

namespace rv {
namespace {

using desktoptest::TMessageBoxAnswerer;
using editortest::TDialogAnswerer;

TEST(SerialPortNames, SortedWithoutRegardToCaseAndEachOnce) {
  // COM1 and com1 count as one name, and the spelling that came first in the input is the one
  // expected. The order is that of text, not of numbers, so COM10 stands before COM2.
  EXPECT_EQ(SortedPortNames({"COM2", "COM10", "COM1", "com1", "ttyUSB0", "COM2"}),
            (QStringList{"COM1", "COM10", "COM2", "ttyUSB0"}));
}

TEST(SerialPortNames, ComeFromTheServersPortDiscovery) {
  // A tty with a device behind it counts; one without (a virtual terminal) does not.
  const test::TTempDir sys("ringvane-sysfs");
  QDir root(QString::fromStdString(sys.Path()));
  ASSERT_TRUE(root.mkpath("ttyUSB0/device") && root.mkpath("tty1"));
  // A name already in the caller's list has to survive the search, which adds to the list rather
  // than replacing it.
  QStringList names{"kept"};
  GetSerialPortNames(names, sys.Path());
  EXPECT_EQ(names, (QStringList{"kept", "ttyUSB0"}));
}

// Types `text` over the combo's text and leaves the dialog with `key` (Enter or Esc).
TDialogAnswerer<TAdaptorEditForm>::TAction TypeAndPress(const char* text, Qt::Key key) {
  // The action keeps only the pointer, so the text must outlive the dialog's run; the callers pass
  // string literals.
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
  // Records what the dialog shows on opening, so it has to run before the typing. The comma in the
  // actions below guarantees that order.
  auto look = [&](TAdaptorEditForm& d) {
    title = d.windowTitle();
    shownText = d.Form().CommPortNameCombo->currentText();
  };
  {
    TDialogAnswerer<TAdaptorEditForm> answer(
        {[&](TAdaptorEditForm& d) { look(d), TypeAndPress("  COM3 \t", Qt::Key_Return)(d); }});
    TAdaptorEntry entry;
    EXPECT_TRUE(ShowAdaptorAddDialog(entry));
    EXPECT_EQ(entry.PortName, QStringLiteral("COM3"));
    EXPECT_EQ(title, QStringLiteral("ナンバーディスプレイアダプタの追加"));
    EXPECT_EQ(shownText, QString());
  }
  {
    // Esc after an edit leaves the name as it was.
    TDialogAnswerer<TAdaptorEditForm> answer(
        {[&](TAdaptorEditForm& d) { look(d), TypeAndPress("ttyS9", Qt::Key_Escape)(d); }});
    TAdaptorEntry entry{QStringLiteral("DEMO:127.0.0.1:9876")};
    EXPECT_FALSE(ShowAdaptorModifyDialog(entry));
    EXPECT_EQ(entry.PortName, QStringLiteral("DEMO:127.0.0.1:9876"));
    EXPECT_EQ(title, QStringLiteral("ナンバーディスプレイアダプタの変更"));
    EXPECT_EQ(shownText, QStringLiteral("DEMO:127.0.0.1:9876"));
  }
  {
    // An empty name confirmed with the OK button: automatic search.
    TDialogAnswerer<TAdaptorEditForm> answer({[](TAdaptorEditForm& d) {
      // The entry starts as ttyS0, so an empty result proves that the cleared text was taken over
      // and not ignored.
      d.Form().CommPortNameCombo->setEditText(QString());
      QTest::mouseClick(d.Form().OkButton, Qt::LeftButton);
    }});
    TAdaptorEntry entry{QStringLiteral("ttyS0")};
    EXPECT_TRUE(ShowAdaptorModifyDialog(entry));
    EXPECT_EQ(entry.PortName, QString());
  }
}

// Replaces what an entry of the dialog holds, as typing would.
void Put(QWidget* w, const char* text) {
  const QString t = QString::fromUtf8(text);
  // A null widget, or one of another class, fails all three casts and is left alone. A misspelt
  // control name therefore shows only in the checks that follow.
  if (auto* c = qobject_cast<QComboBox*>(w))
    c->setEditText(t);
  else if (auto* e = qobject_cast<QLineEdit*>(w))
    e->setText(t);
  else if (auto* u = qobject_cast<TUpDownEdit*>(w))
    u->setText(t);
}

using TFill = std::vector<std::pair<const char*, const char*>>;  // control name, text

// The pairs are applied in order, so a later text for the same control replaces an earlier one.
void Fill(TAdaptorEditForm& d, TAdaptorKind kind, const TFill& fill) {
  // The kind's enum value doubles as the index in the combo, so the two must keep the same order.
  d.Form().AdaptorKindCombo->setCurrentIndex(static_cast<int>(kind));
  for (const auto& [name, text] : fill)
    Put(d.findChild<QWidget*>(QString::fromUtf8(name)), text);
}

// Each kind's entries become the port name in the settings' syntax and the entry's keys, and an
// entry read back shows the same entries.
TEST(AdaptorEditForm, EachKindWritesTheSettingsSyntaxAndReadsItBack) {
  // Controls that a case doesn't name keep the dialog's initial content. With the port untouched
  // the name carries none (FRITZ:fritz.box), while 1013 is appended to it. A bare ttyACM0 gains
  // /dev/, a full path stays as it is.
  const struct {
    const char* Name;
    TAdaptorKind Kind;
    TFill Fill;
    TAdaptorEntry Expected;
  } cases[] = {
      {"serial port", TAdaptorKind::Serial, {{"CommPortNameCombo", " ttyUSB0 "}}, {"ttyUSB0"}},
      {"simulator",
       TAdaptorKind::Serial,
       {{"CommPortNameCombo", "DEMO:127.0.0.1:9875"}},
       {"DEMO:127.0.0.1:9875"}},
      {"modem, bare device name",
       TAdaptorKind::Modem,
       {{"ModemDeviceCombo", "ttyACM0"}, {"ModemInitEdit", " ATZ;AT+VCID=1 "}},
       {"MODEM:/dev/ttyACM0", "ATZ;AT+VCID=1"}},
      {"modem, path",
       TAdaptorKind::Modem,
       {{"ModemDeviceCombo", "/dev/serial/by-id/usb-x"}},
       {"MODEM:/dev/serial/by-id/usb-x"}},
      {"FRITZ!Box, usual port",
       TAdaptorKind::Fritz,
       {{"FritzHostEdit", "fritz.box"}},
       {"FRITZ:fritz.box"}},
      {"FRITZ!Box, other port",
       TAdaptorKind::Fritz,
       {{"FritzHostEdit", "192.168.178.1"}, {"FritzPortEdit", "1013"}},
       {"FRITZ:192.168.178.1:1013"}},
      {"Asterisk",
       TAdaptorKind::Ami,
       {{"AmiHostEdit", "pbx.example"},
        {"AmiUserEdit", "ringvane"},
        {"AmiSecretEdit", "s3cret"},
        {"AmiMatchEdit", "SIP/provider-*"}},
       {"AMI:pbx.example", "", "ringvane", "s3cret", "SIP/provider-*"}},
      {"Asterisk, other port",
       TAdaptorKind::Ami,
       {{"AmiHostEdit", "10.0.0.5"},
        {"AmiPortEdit", "15038"},
        {"AmiUserEdit", "u"},
        {"AmiSecretEdit", "p"}},
       {"AMI:10.0.0.5:15038", "", "u", "p", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TAdaptorEditForm d;
    Fill(d, c.Kind, c.Fill);
    EXPECT_EQ(d.Entry(), c.Expected) << d.Entry().PortName.toStdString();
    EXPECT_EQ(AdaptorKindOf(c.Expected.PortName), c.Kind);
    // A second, fresh dialog, so that nothing left over from the first can make the reading back
    // succeed.
    TAdaptorEditForm back;
    back.SetEntry(c.Expected);
    EXPECT_EQ(back.Form().AdaptorKindCombo->currentIndex(), static_cast<int>(c.Kind));
    // The page shown must follow the kind chosen, or the user would see another kind's entries.
    EXPECT_EQ(back.Form().AdaptorKindStack->currentIndex(), static_cast<int>(c.Kind));
    EXPECT_EQ(back.Entry(), c.Expected);
  }
  // Prefixes are read in any case; the port after the host's last colon.
  TAdaptorEditForm d;
  d.SetEntry({"fritz:box.local:2012"});
  EXPECT_EQ(d.Form().FritzHostEdit->text(), QStringLiteral("box.local"));
  EXPECT_EQ(d.Form().FritzPortEdit->text(), QStringLiteral("2012"));
  EXPECT_EQ(AdaptorKindText("ami:pbx"), QStringLiteral("Asterisk"));
  EXPECT_EQ(AdaptorKindText("Modem:/dev/ttyACM0"), QStringLiteral("モデム"));
  EXPECT_EQ(AdaptorKindText("FRITZ:fritz.box"), QStringLiteral("FRITZ!Box"));
  // A DEMO: name belongs to the serial kind in the cases above, yet it has a text of its own here,
  // as does the empty name.
  EXPECT_EQ(AdaptorKindText("DEMO:127.0.0.1:1"), QStringLiteral("シミュレータ使用"));
  EXPECT_EQ(AdaptorKindText(""), QStringLiteral("ポート自動設定"));
}

// OK checks the kind's entries in their order; the first that fails is named, takes the focus,
// and the dialog stays open.
TEST(AdaptorEditForm, OkChecksTheKindsEntriesInOrder) {
  const TFill goodAmi = {{"AmiHostEdit", "pbx"}, {"AmiUserEdit", "u"}, {"AmiSecretEdit", "p"}};
  // Takes the list by value, so goodAmi stays intact. The added pair is applied last and wins: the
  // host is first set to "pbx", then to " ", and only that entry is wrong.
  auto with = [](TFill fill, const char* name, const char* text) {
    fill.emplace_back(name, text);
    return fill;
  };
  // The case with an empty host and port 0 has two faults and expects the message for the host,
  // which fixes the order of the checks. Port 65536 is one above the highest possible. The host
  // fe80::1 has colons of its own, and the last colon is what separates host and port in a name.
  const struct {
    TAdaptorKind Kind;
    TFill Fill;
    const char* Focus;
    const char* Message;
  } cases[] = {
      {TAdaptorKind::Modem,
       {{"ModemDeviceCombo", "  "}},
       "ModemDeviceCombo",
       "「デバイス」を入力して下さい。"},
      {TAdaptorKind::Fritz,
       {{"FritzHostEdit", ""}, {"FritzPortEdit", "0"}},
       "FritzHostEdit",
       "「ホスト名」を入力して下さい。"},
      {TAdaptorKind::Fritz,
       {{"FritzHostEdit", "fe80::1"}},
       "FritzHostEdit",
       "「ホスト名」が正しくありません。"},
      {TAdaptorKind::Fritz,
       {{"FritzHostEdit", "fritz box"}},
       "FritzHostEdit",
       "「ホスト名」が正しくありません。"},
      {TAdaptorKind::Fritz,
       {{"FritzHostEdit", "fritz.box"}, {"FritzPortEdit", "65536"}},
       "FritzPortEdit",
       "「ポート番号」が正しくありません。"},
      {TAdaptorKind::Fritz,
       {{"FritzHostEdit", "fritz.box"}, {"FritzPortEdit", "x"}},
       "FritzPortEdit",
       "「ポート番号」が正しくありません。"},
      {TAdaptorKind::Ami, with(goodAmi, "AmiHostEdit", " "), "AmiHostEdit",
       "「ホスト名」を入力して下さい。"},
      {TAdaptorKind::Ami, with(goodAmi, "AmiPortEdit", "0"), "AmiPortEdit",
       "「ポート番号」が正しくありません。"},
      {TAdaptorKind::Ami, with(goodAmi, "AmiUserEdit", ""), "AmiUserEdit",
       "「ユーザー名」を入力して下さい。"},
      {TAdaptorKind::Ami, with(goodAmi, "AmiSecretEdit", ""), "AmiSecretEdit",
       "「シークレット」を入力して下さい。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    SCOPED_TRACE(c.Focus);
    QString focus;
    bool stayed = false;
    // Must exist before OK is clicked, because the message appears during that click.
    TMessageBoxAnswerer box;
    TDialogAnswerer<TAdaptorEditForm> answer({[&](TAdaptorEditForm& d) {
      Fill(d, c.Kind, c.Fill);
      d.Form().OkButton->click();
      stayed = d.isVisible();
      // Asks the dialog for its own focus child, which doesn't depend on the window being the
      // active one.
      focus = d.focusWidget() != nullptr ? d.focusWidget()->objectName() : QString();
      // The refused OK leaves the dialog open, so the action has to close it for the Show call
      // below to return.
      d.reject();
    }});
    TAdaptorEntry entry{QStringLiteral("ttyS0")};
    EXPECT_FALSE(ShowAdaptorAddDialog(entry));
    EXPECT_TRUE(stayed);
    // Exactly one message: the checks stop at the first entry that fails.
    ASSERT_EQ(box.Seen().size(), 1u);
    EXPECT_EQ(box.Seen()[0].Text, QString::fromUtf8(c.Message));
    EXPECT_EQ(focus, QString::fromUtf8(c.Focus));
    // The fields were changed before the dialog was left, yet the caller's entry must keep its old
    // name.
    EXPECT_EQ(entry.PortName, QStringLiteral("ttyS0"));
  }
  // The secret is typed and never shown back.
  TAdaptorEditForm d;
  EXPECT_EQ(d.Form().AmiSecretEdit->echoMode(), QLineEdit::Password);
}

}  // namespace
}  // namespace rv
