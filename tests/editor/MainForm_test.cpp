/*
 * Drives the editor's real window on settings files in a temporary directory and checks what it
 * shows, what it asks and what reaches the disk. EditorTest makes that directory the program
 * directory, Open writes a file and shows a window on it, and tests change entries by typing or
 * clicking before they press OK or Cancel. Modal boxes and dialogs block the click that raises
 * them, so the object that answers them has to exist before that click. Results are read back as
 * raw text or through a freshly loaded TRingvaneEnviron.
 */
#include "editor/MainForm.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/InstanceNames.h"
#include "common/PasswordHash.h"
#include "common/RingvaneEnv.h"
#include "desktop/UpDownEdit.h"
#include "desktop/support/DesktopTest.h"
#include "e2e/NetworkNamespace.h"
#include "editor/AdaptorEditForm.h"
#include "editor/BrokerPage.h"
#include "editor/CallLogPage.h"
#include "editor/DialogAnswerer.h"
#include "editor/PhonebookPage.h"
#include "editor/UserEditForm.h"
#include "editor/WebPage.h"
#include "platform/NamedEvent.h"
#include "platform/ProgramDir.h"
#include "server/MqttTestSupport.h"
#include "support/E2eSupport.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "ui_AdaptorEditForm.h"
#include "ui_BrokerPage.h"
#include "ui_CallLogPage.h"
#include "ui_MainForm.h"
#include "ui_PhonebookPage.h"
#include "ui_UserEditForm.h"
#include "ui_WebPage.h"

namespace rv {
namespace {

using desktoptest::TMessageBoxAnswerer;
using desktoptest::TSeenBox;
using editortest::TDialogAnswerer;
using test::TMosquittoBroker;
using Button = QMessageBox::StandardButton;

// Reads the bytes without translating line ends, which the comparisons of CR LF files rely on. A
// file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadText(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly))
    return {};
  return f.readAll().toStdString();
}

// Writes the bytes as given, without translating line ends. The ASSERT leaves this function alone:
// the calling test goes on with a failure recorded, and the function has to return void for the
// macro to compile.
void WriteText(const std::string& path, const std::string& text) {
  QFile f(QString::fromStdString(path));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text.data(), static_cast<qint64>(text.size()));
}

// Replaces what an entry holds by typing, as a user would.
void Type(QWidget* w, const QString& text) {
  // Keys for a combo box have to go to the line edit inside it, so that becomes the target. This
  // expects an editable combo box, as lineEdit() is null for others.
  QWidget* target = w;
  if (auto* c = qobject_cast<QComboBox*>(w))
    target = c->lineEdit();
  // These classes share no base class that declares selectAll, so each is tried in turn.
  if (auto* e = qobject_cast<QLineEdit*>(target)) {
    e->selectAll();
  } else if (auto* u = qobject_cast<TUpDownEdit*>(target)) {
    u->selectAll();
  } else if (auto* m = qobject_cast<QPlainTextEdit*>(target)) {
    m->selectAll();
  }
  // With the whole content selected, Delete empties the entry. This is why Type with an empty
  // string clears an entry: the loop below then has one empty line and types nothing.
  QTest::keyClick(target, Qt::Key_Delete);
  const QStringList lines = text.split(QLatin1Char('\n'));
  // Line breaks are typed as Return between the lines, so n lines take n-1 presses. For example
  // "a\n\nb" splits into three parts, giving a, Return, Return, b.
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (i > 0)
      QTest::keyClick(target, Qt::Key_Return);
    QTest::keyClicks(target, lines[i]);
  }
}

// The usual starting file, which loads without errors. Its empty multicast bindPort is shown as 0,
// and [Broker] is a section without a page that a save has to keep. Other texts are made from this
// one by searching for pieces such as "adaptorCount=2", "logLevel=3\n" and "[hosts.deny]", and one
// test counts on [hosts.deny] being the last section, so check those places when changing a line.
const std::string kFile =
    "[Settings]\nlogDirName=/var/log/rv/\nlogLevel=3\nlogFileForcedWrites=true\n"
    "[NumberDisplayAdaptors]\nadaptorCount=2\nconnRetryInterval=30\n"
    "[NumberDisplayAdaptor.0]\ncommPortName=COM1\n"
    "[NumberDisplayAdaptor.1]\ncommPortName=DEMO:127.0.0.1:9875\n"
    "[Dispatch.TCP]\nenabled=true\nbacklog=20\nbindAddr=127.0.0.1\nbindPort=9000\n"
    "keepAliveTimeout=60\nmaxClients=5\nclientFilter=local\nadminFilter=localhost\n"
    "[Dispatch.Multicast]\nenabled=true\nbacklog=30\nbindAddr=\nbindPort=\n"
    "mcastAddr=239.1.2.3\nmcastPort=9001\nttl=0\n"
    "[Broker]\nhost=mq.example\nport=1883\n"
    "[hosts.allow]\na.example=\n"
    "[hosts.deny]\nb.example=\n";

// A settings file in a directory of its own, which the editor takes for its program directory.
class EditorTest : public ::testing::Test {
 protected:
  // Runs before the test body, so the windows and environments made there already see the
  // temporary directory.
  void SetUp() override { SetProgramDirForTesting(Dir()); }
  // The program directory, GlobalEnviron and IgnoreEnvironErrors belong to the process and not to
  // the fixture. They are put back here so that one test's settings do not reach the next one in
  // the same run.
  void TearDown() override {
    SetProgramDirForTesting("");
    GlobalEnviron.reset();
    IgnoreEnvironErrors = false;
  }
  std::string Dir() const { return dir_.Path(); }
  // The name is appended without a separator, so Dir() has to end with a slash. Tests that build
  // paths such as Dir() + "names.csv" rely on the same.
  std::string File() const { return Dir() + kSettingsFileName; }

  // The window on `text` (no file when nullptr), shown.
  std::unique_ptr<TMainForm> Open(const char* text = kFile.c_str()) {
    // With nullptr nothing is written or removed, so a file that is there already stays, with its
    // mode. Tests use this to open a file they prepared themselves or one that an earlier window
    // saved.
    if (text != nullptr)
      WriteText(File(), text);
    // When the file is missing the constructor itself asks a question, so a caller expecting that
    // needs its answerer in place before this point.
    auto form = std::make_unique<TMainForm>();
    form->show();
    return form;
  }

  // Googletest builds a new fixture object for each test, so each test gets a directory of its
  // own.
  test::TTempDir dir_{"ringvane-editor"};
};

// Works in three steps: compare the entries with kFile, change entries on the pages and press OK,
// then load the file into a new environment and compare that with what was typed. Many of the
// numbers are the greatest accepted ones: ValidateTable shows 2147484 refused for the retry
// interval, 65536 for the group port and 256 for the TTL.
TEST_F(EditorTest, ShowsTheFileAndSavesEveryPageAsTheModelReadsItBack) {
  auto form = Open();
  Ui::MainForm& ui = form->Form();
  EXPECT_EQ(ui.LogDirEdit->text(), QStringLiteral("/var/log/rv/"));
  EXPECT_EQ(ui.LogLevelEdit->text(), QStringLiteral("3"));
  EXPECT_TRUE(ui.LogFileFW1Radio->isChecked());
  ASSERT_EQ(ui.AdaptorListView->topLevelItemCount(), 2);
  EXPECT_EQ(ui.AdaptorListView->topLevelItem(1)->text(0), QStringLiteral("1"));
  EXPECT_EQ(ui.AdaptorListView->topLevelItem(0)->text(2), QStringLiteral("ポート指定"));
  EXPECT_EQ(ui.AdaptorListView->topLevelItem(1)->text(2), QStringLiteral("シミュレータ使用"));
  EXPECT_EQ(ui.AdaptorRetryEdit->text(), QStringLiteral("30"));
  EXPECT_TRUE(ui.TcpOnRadio->isChecked());
  EXPECT_EQ(ui.TcpKeepAliveTimeoutEdit->text(), QStringLiteral("60"));
  EXPECT_EQ(ui.TcpAdminFilterCombo->currentText(), QStringLiteral("localhost"));
  // The file has "bindPort=" with no value here, and the window shows that as 0.
  EXPECT_EQ(ui.MCastBindPortEdit->text(), QStringLiteral("0"));
  EXPECT_EQ(ui.MCastAddrEdit->text(), QStringLiteral("239.1.2.3"));
  EXPECT_EQ(ui.TcpFilterAllowMemo->toPlainText(), QStringLiteral("a.example"));
  EXPECT_EQ(ui.TcpFilterDenyMemo->toPlainText(), QStringLiteral("b.example"));

  // 動作環境
  Type(ui.LogDirEdit, QStringLiteral("/srv/logs/"));
  // The arrow key steps the number up by one, from the 3 in the file to the 4 expected after
  // loading.
  QTest::keyClick(ui.LogLevelEdit, Qt::Key_Up);
  ui.LogFileFW0Radio->click();
  // ナンバーディスプレイアダプタ: one more entry, automatic search; a retry beyond the arrows.
  {
    // The dialog is accepted untouched. This gives an entry with an empty port name, which stands
    // for automatic search and is read back below as Item(2).
    TDialogAnswerer<TAdaptorEditForm> answer(
        {[](TAdaptorEditForm& d) { d.Form().OkButton->click(); }});
    ui.AdaptorAddButton->click();
  }
  Type(ui.AdaptorRetryEdit, QStringLiteral("2147483"));
  // TCP/IP 通信
  Type(ui.TcpBacklogEdit, QStringLiteral("255"));
  Type(ui.TcpBindAddrCombo, QStringLiteral("host.example"));
  Type(ui.TcpBindPortEdit, QStringLiteral("65535"));
  Type(ui.TcpMaxClientsEdit, QStringLiteral("1234567890"));
  Type(ui.TcpKeepAliveTimeoutEdit, QStringLiteral("2147483"));
  Type(ui.TcpClientFilterCombo, QStringLiteral("allow"));
  Type(ui.TcpAdminFilterCombo, QString());
  // IP マルチキャスト通信
  Type(ui.MCastBacklogEdit, QStringLiteral("1"));
  Type(ui.MCastBindAddrCombo, QStringLiteral("127.0.0.1"));
  Type(ui.MCastBindPortEdit, QStringLiteral("5000"));
  Type(ui.MCastAddrEdit, QStringLiteral("224.0.0.9"));
  Type(ui.MCastPortEdit, QStringLiteral("65000"));
  Type(ui.MCastTtlEdit, QStringLiteral("255"));
  // TCP/IP フィルタ
  Type(ui.TcpFilterAllowMemo, QStringLiteral("  c.example \n\nd.example"));
  Type(ui.TcpFilterDenyMemo, QString());

  // Made after the adapter dialog has been dealt with, so the list it keeps holds only the boxes
  // raised by OK.
  TMessageBoxAnswerer answer({Button::Yes});
  ui.OkButton->click();
  ASSERT_EQ(answer.Seen().size(), 1u);  // the question only: no server runs
  EXPECT_EQ(answer.Seen()[0].Text, QStringLiteral("設定ファイルを更新してもよろしいですか？"));
  EXPECT_FALSE(form->isVisible());

  // A separate environment reads the file from disk, so the checks below test what was written and
  // not what the window still holds in memory.
  TRingvaneEnviron back(Dir());
  ASSERT_NO_THROW(back.Load());
  EXPECT_EQ(back.Settings.LogDirName, "/srv/logs/");
  EXPECT_EQ(back.Settings.LogLevel, 4);
  EXPECT_FALSE(back.Settings.LogFileForcedWrites);
  // The declared count and the number of entries read are checked separately, because a file can
  // declare more entries than it holds.
  EXPECT_EQ(back.Adaptors.AdaptorCount, 3);
  ASSERT_EQ(back.Adaptors.Count(), 3);
  EXPECT_EQ(back.Adaptors.Item(2).CommPortName, "");
  EXPECT_EQ(back.Adaptors.ConnRetryInterval, 2147483);
  EXPECT_TRUE(back.Tcp.Enabled);
  EXPECT_EQ(back.Tcp.Backlog, 255);
  EXPECT_EQ(back.Tcp.BindAddr, "host.example");
  EXPECT_EQ(back.Tcp.BindPort, 65535);
  EXPECT_EQ(back.Tcp.MaxClients, 1234567890);
  EXPECT_EQ(back.Tcp.KeepAliveTimeout, 2147483);
  EXPECT_EQ(back.Tcp.ClientFilter, "allow");
  EXPECT_EQ(back.Tcp.AdminFilter, "");
  EXPECT_EQ(back.Multicast.Backlog, 1);
  EXPECT_EQ(back.Multicast.BindAddr, "127.0.0.1");
  EXPECT_EQ(back.Multicast.BindPort, 5000);
  EXPECT_EQ(back.Multicast.MCastAddr, "224.0.0.9");
  EXPECT_EQ(back.Multicast.MCastPort, 65000);
  EXPECT_EQ(back.Multicast.Ttl, 255);
  // The typed text was "  c.example \n\nd.example": the blanks around a host are trimmed and the
  // empty line is dropped, leaving two hosts.
  EXPECT_EQ(ReadHostList(File(), kHostsAllowSection),
            (std::vector<std::string>{"c.example", "d.example"}));
  EXPECT_TRUE(ReadHostList(File(), kHostsDenySection).empty());
  // The section no page shows is kept as it was, and the host lists come after the others.
  const std::string text = ReadText(File());
  EXPECT_NE(text.find("[Broker]\nhost=mq.example\nport=1883\n"), std::string::npos);
  EXPECT_LT(text.find("[Dispatch.Multicast]"), text.find("[hosts.allow]"));
}

// A page that is switched off is still written out, but its bad values stop neither the save nor a
// later load. The multicast page stays on, and its cleared bind port has to count as 0 and not as
// an error.
TEST_F(EditorTest, DisabledPagesAreReadLikeTheOthersAndAnEmptyBindPortIsZero) {
  auto form = Open();
  Ui::MainForm& ui = form->Form();
  ui.TcpOffRadio->click();
  EXPECT_FALSE(ui.TcpBacklogEdit->isEnabled());
  EXPECT_FALSE(ui.TcpAdminFilterLabel->isEnabled());
  EXPECT_TRUE(ui.TcpOnRadio->isEnabled());
  // A disabled entry takes no keys, so Type would have no effect here and the text is set
  // directly.
  ui.TcpBacklogEdit->setText(QStringLiteral("abc"));
  Type(ui.MCastBindPortEdit, QString());
  TMessageBoxAnswerer answer({Button::Yes});
  ui.OkButton->click();
  ASSERT_EQ(answer.Seen().size(), 1u);
  TRingvaneEnviron back(Dir());
  ASSERT_NO_THROW(back.Load());  // the server ignores the disabled section's values
  EXPECT_FALSE(back.Tcp.Enabled);
  // "abc" is no number and is written as 0. The raw text is searched because the load does not
  // judge the values of a section that is switched off.
  EXPECT_NE(ReadText(File()).find("[Dispatch.TCP]\nenabled=false\nbacklog=0\n"), std::string::npos);
  EXPECT_EQ(back.Multicast.BindPort, 0);
}

// One bad input and the error expected for it. Page and Focus are object names of widgets,
// compared with the current tab and the focus widget after OK.
struct TValidateCase {
  const char* Name;
  std::function<void(Ui::MainForm&)> Enter;
  const char* Page;
  const char* Focus;  // empty: none named
  const char* Message;
};

// Joins the EditorTest fixture with one TValidateCase for each run, so every row gets a fresh
// directory and window.
class ValidateTable : public EditorTest, public ::testing::WithParamInterface<TValidateCase> {};

// Enters one bad value, presses OK and expects a single error box, after which the window is still
// open and the file is byte for byte the old one.
TEST_P(ValidateTable, BringsThePageAndEntryForwardAndWritesNothing) {
  const TValidateCase& c = GetParam();
  auto form = Open();
  Ui::MainForm& ui = form->Form();
  // Starts on the filter page, which no row of the table expects. The page found in front
  // afterwards must therefore have been brought there by the check.
  ui.SectionPageControl->setCurrentWidget(ui.TcpFilterTabSheet);
  c.Enter(ui);
  TMessageBoxAnswerer answer({Button::Ok});
  ui.OkButton->click();
  // The count matters as much as the text: a second box would mean that the save question was
  // asked although the check had failed.
  ASSERT_EQ(answer.Seen().size(), 1u);  // the error, and no question after it
  EXPECT_EQ(answer.Seen()[0].Icon, QMessageBox::Critical);
  EXPECT_EQ(answer.Seen()[0].Text, QString::fromUtf8(c.Message));
  EXPECT_EQ(ui.SectionPageControl->currentWidget()->objectName(), QString::fromUtf8(c.Page));
  // Only the case of the unselected radio buttons leaves Focus empty, as no single entry is
  // expected to get the focus there.
  if (*c.Focus != '\0') {
    ASSERT_NE(form->focusWidget(), nullptr);
    EXPECT_EQ(form->focusWidget()->objectName(), QString::fromUtf8(c.Focus));
  }
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(ReadText(File()), kFile);
}

// Looks a widget up by object name, starting from the top-level window. That also reaches the
// controls of pages with a form class of their own, which are no members of Ui::MainForm. An
// unknown name gives nullptr, so the names in the tables have to match the forms.
QWidget* W(Ui::MainForm& ui, const char* name) {
  return ui.SectionPageControl->window()->findChild<QWidget*>(QString::fromUtf8(name));
}

// Makes the Enter step of a table row. The lambda keeps the two pointers and runs much later than
// the table is built, so the arguments have to be string literals or live as long.
std::function<void(Ui::MainForm&)> Enter(const char* control, const char* text) {
  return [control, text](Ui::MainForm& ui) { Type(W(ui, control), QString::fromUtf8(text)); };
}

// The numbers lie mostly one step outside the range, such as 65536 for a port or 256 for the TTL.
// "0x10" shows that a typed number has to be decimal, although the file may hold a hexadecimal
// one: kHandKept has 0x3C for the retry interval. The row names become part of the test names, so
// they have to be unique and may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Checks, ValidateTable,
    ::testing::Values(
        TValidateCase{"LogLevel", Enter("LogLevelEdit", "9"), "SettingsTabSheet", "LogLevelEdit",
                      "「ログ出力レベル」が正しくありません。"},
        TValidateCase{"NoWriteRadio",
                      [](Ui::MainForm& ui) {
                        // A checked button in an exclusive group cannot be unchecked by itself, so
                        // the exclusiveness is lifted first. This reaches a state that clicking
                        // cannot produce.
                        for (QRadioButton* r : {ui.LogFileFW0Radio, ui.LogFileFW1Radio}) {
                          r->setAutoExclusive(false);
                          r->setChecked(false);
                        }
                      },
                      "SettingsTabSheet", "",
                      "「ログファイル書き出し動作指定」が選択されていません。"},
        TValidateCase{"RetryInterval", Enter("AdaptorRetryEdit", "2147484"), "AdaptorTabSheet",
                      "AdaptorRetryEdit", "「リトライ間隔」が正しくありません。"},
        TValidateCase{"TcpBacklog", Enter("TcpBacklogEdit", "0"), "TcpTabSheet", "TcpBacklogEdit",
                      "「バックログ容量」が正しくありません。"},
        TValidateCase{"TcpBindPort", Enter("TcpBindPortEdit", "0"), "TcpTabSheet",
                      "TcpBindPortEdit", "「バインドするポート番号」が正しくありません。"},
        TValidateCase{"MaxClientsComesBeforeKeepAlive",
                      [](Ui::MainForm& ui) {
                        // Both entries are bad, and the one that is expected second is typed
                        // first. The error has to follow the window's own order of checks and not
                        // the order of typing.
                        Type(ui.TcpKeepAliveTimeoutEdit, QStringLiteral("0"));
                        Type(ui.TcpMaxClientsEdit, QStringLiteral("-1"));
                      },
                      "TcpTabSheet", "TcpMaxClientsEdit",
                      "「同時接続クライアントの最大数」が正しくありません。"},
        TValidateCase{"KeepAlive", Enter("TcpKeepAliveTimeoutEdit", "2147484"), "TcpTabSheet",
                      "TcpKeepAliveTimeoutEdit",
                      "「接続継続のためのデータ受信待ち時間」が正しくありません。"},
        TValidateCase{"MCastBacklogNoNumber", Enter("MCastBacklogEdit", "x"), "MCastTabSheet",
                      "MCastBacklogEdit", "「バックログ容量」が正しくありません。"},
        TValidateCase{"MCastBindPortDecimalOnly", Enter("MCastBindPortEdit", "0x10"),
                      "MCastTabSheet", "MCastBindPortEdit",
                      "「バインドするポート番号」が正しくありません。"},
        TValidateCase{"BlankGroup", Enter("MCastAddrEdit", "   "), "MCastTabSheet", "MCastAddrEdit",
                      "「マルチキャストアドレス」を入力して下さい。"},
        TValidateCase{"GroupPort", Enter("MCastPortEdit", "65536"), "MCastTabSheet",
                      "MCastPortEdit",
                      "「マルチキャストパケットの宛先ポート番号」が正しくありません。"},
        TValidateCase{"Ttl", Enter("MCastTtlEdit", "256"), "MCastTabSheet", "MCastTtlEdit",
                      "「TTL」が正しくありません。"}),
    [](const auto& info) { return std::string(info.param.Name); });

// One way to reach the Cancel button, and whether the window then has to ask. File is the content
// to open, and Do may be empty when nothing is to happen before closing.
struct TCloseCase {
  const char* Name;
  std::string File;
  std::function<void(Ui::MainForm&, const std::string& file)> Do;
  bool Asks;
};

// Each row runs on a file of its own, so a row may even remove it.
class CloseTable : public EditorTest, public ::testing::WithParamInterface<TCloseCase> {};

// The question depends on whether the values in the window differ from the file on disk at the
// moment of closing, not on whether something was typed.
TEST_P(CloseTable, AsksOnlyWhenSomethingWouldBeLost) {
  const TCloseCase& c = GetParam();
  auto form = Open(c.File.c_str());
  // A row with nullptr gives an empty std::function, and calling that would throw.
  if (c.Do)
    c.Do(form->Form(), File());
  {
    // No keeps the window open; closing again with Yes closes it.
    TMessageBoxAnswerer answer({Button::No, Button::Yes});
    form->Form().CancelButton->click();
    EXPECT_EQ(answer.Seen().size(), c.Asks ? 1u : 0u);
    // The first answer is No, so a window that asked is still open here, while one that did not
    // ask has closed on the Cancel button.
    EXPECT_EQ(form->isVisible(), c.Asks);
    if (c.Asks) {
      EXPECT_EQ(answer.Seen()[0].Text,
                QStringLiteral("設定ファイルを更新しないで終了してもよろしいですか？"));
      // Closing the window itself has to pass through the same question as the Cancel button; this
      // time it gets the second answer, Yes.
      form->close();
      EXPECT_FALSE(form->isVisible());
    }
  }
}

// Gives kFile with another number of declared adapters, while its two adapter sections stay. The
// 14 is the length of "adaptorCount=2". With "3" the file declares one entry more than it holds.
std::string WithCount(const char* count) {
  std::string f = kFile;
  f.replace(f.find("adaptorCount=2"), 14, std::string("adaptorCount=") + count);
  return f;
}

// The rows pin down what counts as a change. Names of filters are compared with their case and
// names of ports without it, and an input that OK would refuse still counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseTable,
    ::testing::Values(
        TCloseCase{"Unchanged", kFile, nullptr, false},
        TCloseCase{"ChangedAndChangedBack", kFile,
                   [](Ui::MainForm& ui, const std::string&) {
                     // The file has 20. Going to 21 and back has to leave the window unchanged,
                     // which a mere "was edited" flag would get wrong.
                     Type(ui.TcpBacklogEdit, QStringLiteral("21"));
                     Type(ui.TcpBacklogEdit, QStringLiteral("20"));
                   },
                   false},
        TCloseCase{"FileDeclaresMoreEntriesThanItHolds", WithCount("3"), nullptr, true},
        TCloseCase{"InvalidEntry", kFile,
                   [](Ui::MainForm& ui, const std::string&) {
                     // 9 is refused as a log level, so it could not be saved as it stands, yet
                     // leaving now would still lose what was typed.
                     Type(ui.LogLevelEdit, QStringLiteral("9"));
                   },
                   true},
        TCloseCase{"FilterNameCase", kFile,
                   [](Ui::MainForm& ui, const std::string&) {
                     Type(ui.TcpClientFilterCombo, QStringLiteral("Local"));
                   },
                   true},
        TCloseCase{"PortNameCaseIsNoChange", kFile,
                   [](Ui::MainForm& ui, const std::string&) {
                     // Sets the list's port column directly and so goes around the dialog. COM1
                     // and com1 are the same port, so there is nothing to ask about.
                     ui.AdaptorListView->topLevelItem(0)->setText(1, QStringLiteral("com1"));
                   },
                   false},
        TCloseCase{"EmptyLastHostLine", kFile,
                   [](Ui::MainForm& ui, const std::string&) {
                     // The cursor goes to the end and Return adds an empty line after the last
                     // host. The text differs from the file's list, and that is enough for the
                     // question.
                     ui.TcpFilterAllowMemo->moveCursor(QTextCursor::End);
                     QTest::keyClick(ui.TcpFilterAllowMemo, Qt::Key_Return);
                   },
                   true},
        TCloseCase{"FileGone", kFile,
                   [](Ui::MainForm&, const std::string& file) { std::filesystem::remove(file); },
                   true}),
    [](const auto& info) { return std::string(info.param.Name); });

// Both halves use the same missing file: after No it must still be missing, so that the second
// window asks again.
TEST_F(EditorTest, MissingFileIsCreatedFromDefaultsOnlyWhenTheUserSaysYes) {
  {
    TMessageBoxAnswerer answer({Button::No});
    // The question comes from inside the constructor, so the answerer above has to exist first.
    // Created() then tells whether there is a file to edit.
    TMainForm form;
    EXPECT_FALSE(form.Created());
    ASSERT_EQ(answer.Seen().size(), 1u);
    EXPECT_EQ(answer.Seen()[0].Text,
              QString::fromStdString(File()) +
                  QStringLiteral(" ファイルが存在しません。\n新規に作成しますか？"));
    EXPECT_FALSE(std::filesystem::exists(File()));
  }
  TMessageBoxAnswerer answer({Button::Yes});
  TMainForm form;
  EXPECT_TRUE(form.Created());
  // back is loaded from the new file and defaults is left as constructed, so comparing the two
  // shows that the file was written from the model's own initial values.
  TRingvaneEnviron back(Dir()), defaults(Dir());
  ASSERT_NO_THROW(back.Load());
  EXPECT_TRUE(back.SameAs(defaults));
  // What was just written counts as unchanged.
  EXPECT_FALSE(form.IsModified());
}

// Walks one list through adding, changing, moving and deleting. Each step starts from the rows
// that the one before left behind, so a change to an early step shifts the rows expected later.
TEST_F(EditorTest, AdapterListAddsChangesMovesAndDeletes) {
  auto form = Open();
  Ui::MainForm& ui = form->Form();
  QTreeWidget* list = ui.AdaptorListView;
  // Renders the rows as "number=port", so that one comparison covers their order as well as the
  // renumbering. The display text in the third column is left out.
  auto ports = [list] {
    QStringList p;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      p << list->topLevelItem(i)->text(0) + "=" + list->topLevelItem(i)->text(1);
    return p;
  };
  // Returns the answerer as an unnamed object, which C++17 constructs directly in the caller's
  // variable. That is needed here: a QObject cannot be copied or moved, and its address is already
  // registered as the event filter.
  auto dialogAnswers = [](const char* text) {
    return TDialogAnswerer<TAdaptorEditForm>({[text](TAdaptorEditForm& d) {
      d.Form().CommPortNameCombo->setEditText(QString::fromUtf8(text));
      d.Form().OkButton->click();
    }});
  };
  // Nothing is selected yet, so there is no entry that the button could change.
  EXPECT_FALSE(ui.AdaptorModifyButton->isEnabled());
  {
    // A port listed already, in other case: refused with the name.
    auto dialog = dialogAnswers("com1");
    // The entry is refused by a message box raised after the dialog was accepted, so both kinds of
    // answerer have to be in place at once.
    TMessageBoxAnswerer answer;
    ui.AdaptorAddButton->click();
    ASSERT_EQ(answer.Seen().size(), 1u);
    EXPECT_EQ(answer.Seen()[0].Text, QStringLiteral("com1 は既に登録されています。"));
  }
  // An empty name stands for automatic search. It is added twice, and the simulator's name is in
  // the file already, so all three additions are repeats that have to pass without a message.
  for (const char* again : {"", "", "DEMO:127.0.0.1:9875"}) {
    // Automatic search and the simulator may be listed again.
    auto dialog = dialogAnswers(again);
    TMessageBoxAnswerer answer;
    ui.AdaptorAddButton->click();
    EXPECT_TRUE(answer.Seen().empty()) << again;
  }
  EXPECT_EQ(ports(),
            (QStringList{"0=COM1", "1=DEMO:127.0.0.1:9875", "2=", "3=", "4=DEMO:127.0.0.1:9875"}));

  // The buttons follow the selection.
  list->setCurrentItem(list->topLevelItem(0));
  // Row 0 is selected: it can be changed and moved down, but there is no row above it to move to.
  EXPECT_TRUE(ui.AdaptorModifyButton->isEnabled());
  EXPECT_FALSE(ui.AdaptorUpButton->isEnabled());
  EXPECT_TRUE(ui.AdaptorDownButton->isEnabled());
  {
    // The same port in other case is no duplicate of itself.
    auto dialog = dialogAnswers("com1");
    // Row 0 is COM1 and becomes com1. The check for duplicates has to leave out the row being
    // changed, and the new spelling is kept, as the later lists show.
    TMessageBoxAnswerer answer;
    ui.AdaptorModifyButton->click();
    EXPECT_TRUE(answer.Seen().empty());
  }
  list->setCurrentItem(list->topLevelItem(2));
  {
    auto dialog = dialogAnswers("COM1");
    TMessageBoxAnswerer answer;
    // Row 2 is an automatic entry and asks for COM1, which row 0 already holds as com1. The change
    // is refused and the row keeps its empty name.
    ui.AdaptorModifyButton->click();
    ASSERT_EQ(answer.Seen().size(), 1u);
    EXPECT_EQ(answer.Seen()[0].Text, QStringLiteral("COM1 は既に登録されています。"));
  }
  EXPECT_EQ(list->topLevelItem(2)->text(1), QString());
  // Moves keep the selection on the moved entry and renumber.
  ui.AdaptorDownButton->click();
  // The second click works without selecting again because the selection moves with the entry. The
  // entry goes from row 2 over 3 to 4, the last row, where the Down button switches off.
  ui.AdaptorDownButton->click();
  EXPECT_FALSE(ui.AdaptorDownButton->isEnabled());
  EXPECT_EQ(list->indexOfTopLevelItem(list->currentItem()), 4);
  list->setCurrentItem(list->topLevelItem(0));
  ui.AdaptorUpButton->click();  // disabled at the top: nothing moves
  ui.AdaptorDownButton->click();
  // Before the last click the ports were com1, DEMO, empty, DEMO, empty. Moving row 0 down swaps
  // the first two, and the numbers are handed out anew from 0.
  EXPECT_EQ(ports(),
            (QStringList{"0=DEMO:127.0.0.1:9875", "1=com1", "2=", "3=DEMO:127.0.0.1:9875", "4="}));
  list->setCurrentItem(list->topLevelItem(4));
  {
    // The answers are used in order: the first click on Delete gets No and leaves the row, the
    // second gets Yes and removes it.
    TMessageBoxAnswerer answer({Button::No, Button::Yes});
    ui.AdaptorDeleteButton->click();  // No: kept
    ui.AdaptorDeleteButton->click();
    ASSERT_EQ(answer.Seen().size(), 2u);
    // An entry for automatic search has no port name to show, so the question uses a fixed text in
    // its place.
    EXPECT_EQ(answer.Seen()[0].Text,
              QStringLiteral("(ポート自動設定) を削除してもよろしいですか？"));
  }
  list->setCurrentItem(list->topLevelItem(0));
  {
    TMessageBoxAnswerer answer({Button::Yes});
    ui.AdaptorDeleteButton->click();
    EXPECT_EQ(answer.Seen()[0].Text,
              QStringLiteral("DEMO:127.0.0.1:9875 を削除してもよろしいですか？"));
  }
  // Of the five rows the last and then the first were deleted. What remains has moved up and is
  // numbered from 0 again.
  EXPECT_EQ(ports(), (QStringList{"0=com1", "1=", "2=DEMO:127.0.0.1:9875"}));
}

// An entry of a new kind goes into the file with its keys, and keeps them while the list
// changes around it; its secret shows nowhere in the list.
TEST_F(EditorTest, AdapterEntriesOfTheNewKindsAreSavedWithTheirKeys) {
  // Starts with the file's two entries, so the ones added below become rows 2 and 3.
  auto form = Open();
  Ui::MainForm& ui = form->Form();
  {
    TDialogAnswerer<TAdaptorEditForm> dialog({[](TAdaptorEditForm& d) {
      // The combo box is set by number, so its items have to stand in the order of the
      // TAdaptorKind values.
      d.Form().AdaptorKindCombo->setCurrentIndex(static_cast<int>(TAdaptorKind::Ami));
      d.Form().AmiHostEdit->setText(QStringLiteral("pbx.example"));
      d.Form().AmiUserEdit->setText(QStringLiteral("ringvane"));
      d.Form().AmiSecretEdit->setText(QStringLiteral("s3cret-ami"));
      d.Form().AmiMatchEdit->setText(QStringLiteral("from-pstn"));
      d.Form().OkButton->click();
    }});
    ui.AdaptorAddButton->click();
  }
  {
    TDialogAnswerer<TAdaptorEditForm> dialog({[](TAdaptorEditForm& d) {
      d.Form().AdaptorKindCombo->setCurrentIndex(static_cast<int>(TAdaptorKind::Modem));
      // Given without a directory; the saved name is expected further down as MODEM:/dev/ttyACM0.
      d.Form().ModemDeviceCombo->setEditText(QStringLiteral("ttyACM0"));
      d.Form().ModemInitEdit->setText(QStringLiteral("ATZ;AT+VCID=1"));
      d.Form().OkButton->click();
    }});
    ui.AdaptorAddButton->click();
  }
  QTreeWidget* list = ui.AdaptorListView;
  ASSERT_EQ(list->topLevelItemCount(), 4);
  EXPECT_EQ(list->topLevelItem(2)->text(2), QStringLiteral("Asterisk"));
  EXPECT_EQ(list->topLevelItem(3)->text(2), QStringLiteral("モデム"));
  // Goes through each column of each row, so the secret would be found wherever in the list it
  // turned up.
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    for (int column = 0; column < list->columnCount(); ++column)
      EXPECT_FALSE(list->topLevelItem(i)->text(column).contains(QStringLiteral("s3cret")));
  }
  // Up to the top, past the others; the first entry goes.
  list->setCurrentItem(list->topLevelItem(2));
  // The rows are COM1, DEMO, AMI, MODEM. Two moves up make them AMI, COM1, DEMO, MODEM, and
  // deleting row 1 then leaves AMI, DEMO, MODEM as entries 0 to 2.
  ui.AdaptorUpButton->click();
  ui.AdaptorUpButton->click();
  list->setCurrentItem(list->topLevelItem(1));
  {
    TMessageBoxAnswerer answer({Button::Yes});
    ui.AdaptorDeleteButton->click();
  }
  TMessageBoxAnswerer answer({Button::Yes});
  ui.OkButton->click();
  ASSERT_EQ(answer.Seen().size(), 1u);
  TRingvaneEnviron back(Dir());
  ASSERT_NO_THROW(back.Load());
  ASSERT_EQ(back.Adaptors.Count(), 3);
  const TNDAdaptor& ami = back.Adaptors.Item(0);
  EXPECT_EQ(ami.CommPortName, "AMI:pbx.example");
  EXPECT_EQ(ami.AmiUser, "ringvane");
  EXPECT_EQ(ami.AmiSecret, "s3cret-ami");
  EXPECT_EQ(ami.AmiMatch, "from-pstn");
  EXPECT_EQ(back.Adaptors.Item(1).CommPortName, "DEMO:127.0.0.1:9875");
  // The simulator's entry now has a number that other entries held before, and it must not have
  // picked up a key from any of them.
  EXPECT_EQ(back.Adaptors.Item(1).AmiUser, "");
  EXPECT_EQ(back.Adaptors.Item(2).CommPortName, "MODEM:/dev/ttyACM0");
  EXPECT_EQ(back.Adaptors.Item(2).ModemInit, "ATZ;AT+VCID=1");
  // The keys travel with their entry: none is left behind in the section it moved from.
  const std::string text = ReadText(File());
  // Compares positions: the first amiUser line has to begin right after the header of section 0
  // and its commPortName line. A match anywhere else in the file would give another offset and
  // fail.
  EXPECT_EQ(text.find("amiUser=ringvane"),
            text.find("[NumberDisplayAdaptor.0]\n") +
                std::string("[NumberDisplayAdaptor.0]\n").size() +
                std::string("commPortName=AMI:pbx.example\n").size());
}

// Hosts are stored as "name=" lines under a section header, so "a=b" would read back as the host
// a, and "[hosts.allow]" would open a section. Such lines have to be caught when OK is pressed,
// before the save question, with the filter page in front and the file untouched.
TEST_F(EditorTest, HostLinesThatWouldNotReadBackAreRefusedBeforeTheQuestion) {
  // Lines of 9,003 bytes in the file: the 932nd takes the list past what a reader takes.
  std::string many;
  // Adding 1000 keeps the number at four digits, so each host has 8996 + 4 = 9000 characters and
  // the lines are equally long in the file. The first one that does not fit has i = 931 and so
  // ends in 1931, the number in the message below.
  for (int i = 0; i < 1000; ++i)
    many += std::string(8996, 'h') + std::to_string(1000 + i) + "\n";
  const std::string tooMany =
      "「拒否するホスト群の設定」の \"" + std::string(8996, 'h') +
      "1931\" から後は設定ファイルに書き込めません。（ホストの数が多すぎます。）";
  // Memo is a pointer to a member of the form class, because the table is built before the windows
  // exist. It is applied to each window's form inside the loop.
  const struct {
    QPlainTextEdit* Ui::MainForm::*Memo;
    std::string Text;
    std::string Message;
  } cases[] = {
      {&Ui::MainForm::TcpFilterAllowMemo, "ok.example\n  a=b  ",
       "「許可するホスト群の設定」の \"a=b\" は設定ファイルに書き込めません。（\"=\" を含むもの、"
       "\"[\" または \";\" で始まるものはホストとして使えません。）"},
      {&Ui::MainForm::TcpFilterDenyMemo, "[hosts.allow]",
       "「拒否するホスト群の設定」の \"[hosts.allow]\" は設定ファイルに書き込めません。（\"=\" "
       "を含むもの、\"[\" または \";\" で始まるものはホストとして使えません。）"},
      {&Ui::MainForm::TcpFilterDenyMemo, many, tooMany},
  };
  for (const auto& c : cases) {
    // Writes kFile again and opens a new window, so no case sees the text left by the one before.
    auto form = Open();
    Ui::MainForm& ui = form->Form();
    (ui.*c.Memo)->setPlainText(QString::fromStdString(c.Text));
    TMessageBoxAnswerer answer({Button::Ok});
    ui.OkButton->click();
    // Only the first 20 characters go into the failure message, since one of the texts is about
    // nine million characters long.
    ASSERT_EQ(answer.Seen().size(), 1u) << c.Text.substr(0, 20);
    EXPECT_EQ(answer.Seen()[0].Text, QString::fromStdString(c.Message));
    EXPECT_EQ(ui.SectionPageControl->currentWidget(), ui.TcpFilterTabSheet);
    EXPECT_EQ(ReadText(File()), kFile);
    // Hidden instead of closed: the window has unsaved changes, so closing it would bring up the
    // question about leaving, which this test has no answer for.
    form->hide();
  }
}

// The long list is in the file from the start and the change is made on another page. The list
// therefore has to survive both being shown and a save that it did not cause.
TEST_F(EditorTest, ALongHostListIsShownAndSavedWhole) {
  // 2,000 hosts (about 30 KB of names), then 127.0.0.1: the window holds every one of them, and
  // saving writes every one back.
  std::vector<std::string> hosts;
  for (int i = 0; i < 2000; ++i)
    hosts.push_back("host" + std::to_string(i) + ".example");
  hosts.push_back("127.0.0.1");
  // Cuts kFile before its last section and writes the header again, so the hosts added below
  // replace b.example.
  std::string text = kFile.substr(0, kFile.find("[hosts.deny]")) + "[hosts.deny]\n";
  QStringList lines;
  for (const std::string& h : hosts) {
    text += h + "=\n";
    lines.append(QString::fromStdString(h));
  }
  auto form = Open(text.c_str());
  Ui::MainForm& ui = form->Form();
  EXPECT_EQ(ui.TcpFilterDenyMemo->toPlainText(), lines.join(QLatin1Char('\n')));
  // The list shown in the memo has to compare equal to the one in the file. Had the window dropped
  // a host, the window would count as modified right after opening.
  EXPECT_FALSE(form->IsModified());
  Type(ui.LogLevelEdit, QStringLiteral("4"));
  TMessageBoxAnswerer answer({Button::Yes});
  ui.OkButton->click();
  ASSERT_EQ(answer.Seen().size(), 1u);
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(ReadHostList(File(), kHostsDenySection), hosts);
}

// The window can read this file, but saving has to fail. The error has to follow the Yes, and the
// user's change has to stay in the open window for another try.
TEST_F(EditorTest, AFailedSaveShowsTheWriteErrorKeepsTheOldFileAndStaysUnsaved) {
  // A file the writer will not replace: larger than it reads whole.
  const std::string huge = kFile + std::string(TIniFile::kMaxFileBytes, ';');
  auto form = Open(huge.c_str());
  Ui::MainForm& ui = form->Form();
  Type(ui.LogLevelEdit, QStringLiteral("4"));
  {
    // The first answer is for the save question, the second for the error that follows it.
    TMessageBoxAnswerer answer({Button::Yes, Button::Ok});
    ui.OkButton->click();
    ASSERT_EQ(answer.Seen().size(), 2u);
    EXPECT_EQ(answer.Seen()[1].Text,
              QString::fromStdString(File()) + QStringLiteral(" に書き込めません"));
  }
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(ReadText(File()), huge);
  EXPECT_TRUE(form->IsModified());
}

// Two separate checks share one window: the button with the note, and the choice of a log
// directory in a file dialog.
TEST_F(EditorTest, NoteButtonAndFolderDialog) {
  auto form = Open();
  Ui::MainForm& ui = form->Form();
  {
    TMessageBoxAnswerer answer;
    ui.EditNoteButton->click();
    ASSERT_EQ(answer.Seen().size(), 1u);
    EXPECT_EQ(answer.Seen()[0].Icon, QMessageBox::Warning);
    EXPECT_TRUE(answer.Seen()[0].Text.contains(QStringLiteral("32767")));
  }
  // The folder dialog starts in the current log directory; its choice replaces the directory,
  // a cancelled one leaves it.
  const QString current = QString::fromStdString(Dir()) + QStringLiteral("current");
  const QString chosen = QString::fromStdString(Dir()) + QStringLiteral("logs");
  QDir().mkpath(current);
  QDir().mkpath(chosen);
  ui.LogDirEdit->setText(current);
  // The cancelled run comes first, so the entry still holds the starting directory when the
  // accepted run begins.
  for (bool accept : {false, true}) {
    // The captures by reference are good for as long as the click below lasts, and the dialog is
    // finished by then.
    TDialogAnswerer<QFileDialog> dialog({[&](QFileDialog& d) {
      EXPECT_EQ(d.windowTitle(), QStringLiteral("ログファイル出力先ディレクトリの選択"));
      EXPECT_EQ(d.fileMode(), QFileDialog::Directory);
      EXPECT_EQ(d.directory().absolutePath(), current);
      if (accept) {
        d.setDirectory(chosen);
        d.selectFile(chosen);
        // QFileDialog declares accept() as protected while QDialog has it public. The call through
        // the base class is allowed and still reaches the file dialog's own version, because the
        // function is virtual.
        static_cast<QDialog&>(d).accept();
      } else {
        d.reject();
      }
    }});
    ui.LogDirSelButton->click();
    // The expectations inside the action count only if it ran, so the test also checks that one
    // dialog came up.
    EXPECT_EQ(dialog.Shown(), 1);
    EXPECT_EQ(ui.LogDirEdit->text(), accept ? chosen : current);
  }
}

// A file kept partly by hand, CR LF as the editor writes it: sections without a page (bad values,
// comments, odd spacing, unknown keys and sections), and in the pages' own sections values
// spelled in ways that read as what the window shows.
const std::string kHandKept =
    "; Ringvane server, kept by hand\r\n"
    "[Settings]\r\nlogDirName=/var/log/ringvane/\r\nlogLevel=2\r\nlogFileForcedWrites=FALSE\r\n"
    "\r\n"
    "[NumberDisplayAdaptors]\r\nadaptorCount=1\r\nconnRetryInterval = 0x3C\r\n"
    "[NumberDisplayAdaptor.0]\r\ncommPortName=DEMO:127.0.0.1:9875\r\n"
    "[Dispatch.TCP]\r\nenabled = true\r\nbacklog=10\r\nbindAddr=127.0.0.1\r\nbindPort=9876\r\n"
    "keepAliveTimeout=90\r\nmaxClients=10\r\nclientFilter=\r\nadminFilter=\r\n"
    "; not one of the window's\r\nwatchdog=on\r\n"
    "[Dispatch.Multicast]\r\nenabled=false\r\nbacklog=10\r\nbindAddr=\r\nbindPort=\r\n"
    "mcastAddr=226.0.0.1\r\nmcastPort=9876\r\nttl=1\r\n"
    "[hosts.allow]\r\n127.0.0.1=\r\n"
    "[hosts.deny]\r\n192.0.2.9=\r\n"
    "\r\n"
    "; calls to the home broker\r\n"
    "[Dispatch.MQTT]\r\n"
    "  enabled   =  true  \r\n"
    "brokerHost=broker.example\r\n"
    "brokerPort=eighteen\r\n"
    "qos=7\r\n"
    ";retain stays at its default\r\n"
    "[Phonebook]\r\nfileName = names.csv\r\n"
    "[Vendor.Extra]\r\n; another tool's\r\ncolour=blue\r\n";

// Replaces the first place where from occurs, so from has to be long enough to name the right
// line. A text that is not found is recorded as a failure and the input comes back unchanged. It
// uses EXPECT because ASSERT cannot be used in a function that returns a value.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

// Compares the whole file with kHandKept after one or two replaced lines, so a touched comment,
// blank line, unknown key or line end would show up as a difference.
TEST_F(EditorTest, ASaveRewritesOnlyTheLinesOfChangedValues) {
  const struct {
    const char* Name;
    std::function<void(Ui::MainForm&)> Change;
    std::string Expected;
  } cases[] = {
      {"LogLevel", [](Ui::MainForm& ui) { Type(ui.LogLevelEdit, QStringLiteral("3")); },
       Replaced(kHandKept, "logLevel=2\r\n", "logLevel=3\r\n")},
      // A changed host list is written anew after the others; what stood above the next
      // header stays where it was.
      {"DenyList",
       [](Ui::MainForm& ui) {
         Type(ui.LogLevelEdit, QStringLiteral("3"));
         Type(ui.TcpFilterDenyMemo, QStringLiteral("192.0.2.10"));
       },
       Replaced(Replaced(kHandKept, "logLevel=2\r\n", "logLevel=3\r\n"),
                "[hosts.deny]\r\n192.0.2.9=\r\n", "") +
           "[hosts.deny]\r\n192.0.2.10=\r\n"},
  };
  for (const auto& c : cases) {
    auto form = Open(kHandKept.c_str());
    // The file spells some values in other ways, such as FALSE, "0x3C" and "enabled = true". They
    // have to compare equal to what the window shows, or the window would count as changed before
    // anyone touched it.
    EXPECT_FALSE(form->IsModified()) << c.Name;
    c.Change(form->Form());
    TMessageBoxAnswerer answer({Button::Yes});
    form->Form().OkButton->click();
    ASSERT_EQ(answer.Seen().size(), 1u) << c.Name;
    EXPECT_EQ(ReadText(File()), c.Expected) << c.Name;
  }
}

// The colour is read from the palette of each entry and compared with the application's own
// palette, so the test does not depend on a particular colour scheme.
TEST_F(EditorTest, EntriesTakeTheEntryColourWhileTheirPageIsOn) {
  auto form = Open();
  Ui::MainForm& ui = form->Form();
  const QPalette standard = QApplication::palette();
  // If the scheme used one colour for entries and for the background or buttons, the comparisons
  // below would pass without showing anything, so the test stops here instead.
  ASSERT_NE(standard.color(QPalette::Base), standard.color(QPalette::Window));
  ASSERT_NE(standard.color(QPalette::Base), standard.color(QPalette::Button));
  const struct {
    QRadioButton* On;
    QRadioButton* Off;
    std::vector<QWidget*> Entries;
  } pages[] = {
      {ui.TcpOnRadio,
       ui.TcpOffRadio,
       {ui.TcpBacklogEdit, ui.TcpBindAddrCombo, ui.TcpBindPortEdit, ui.TcpMaxClientsEdit,
        ui.TcpKeepAliveTimeoutEdit, ui.TcpClientFilterCombo, ui.TcpAdminFilterCombo}},
      {ui.MCastOnRadio,
       ui.MCastOffRadio,
       {ui.MCastBacklogEdit, ui.MCastBindAddrCombo, ui.MCastBindPortEdit, ui.MCastAddrEdit,
        ui.MCastPortEdit, ui.MCastTtlEdit}},
  };
  // Both pages are on in the file; off and on again must come back to the entry colour.
  for (const auto& page : pages) {
    // The first click goes to a button that is already checked and tests the state after loading.
    // The other two switch the page off and on again.
    for (QRadioButton* r : {page.On, page.Off, page.On}) {
      r->click();
      const bool on = r == page.On;
      for (QWidget* w : page.Entries) {
        // Qt keeps separate colours for enabled and disabled widgets, so the group has to match
        // the state. A page that is on is expected to show Base, one that is off to show Button.
        const QPalette::ColorGroup group = on ? QPalette::Active : QPalette::Disabled;
        EXPECT_EQ(w->palette().color(group, QPalette::Base),
                  standard.color(group, on ? QPalette::Base : QPalette::Button))
            << w->objectName().toStdString() << (on ? " on" : " off");
      }
    }
  }
}

TEST_F(EditorTest, KeepAliveHintAsksForMoreThanTheClientsInterval) {
  auto form = Open();
  // Compares the end of the hint only, so text in front of the range may change without touching
  // this test.
  EXPECT_TRUE(form->Form().TcpKeepAliveTimeoutEdit->toolTip().endsWith(QStringLiteral(
      "設定値範囲: 1 ～ 2147483\n"
      "※ クライアントは 60 秒間送信がないと NOP コマンドを送信しますので、\n"
      "　 60 秒より長い時間を指定して下さい。（60 秒以下ではクライアントとの接続が切れます。）")));
}

// Where a window stands, frame included, as its centre.
QPoint Centre(const QRect& r) {
  // QRect::center() works with the last pixel inside and gives 1 for a width of 4 starting at 0,
  // where this gives 0 + 4 / 2 = 2. Both sides of a comparison have to use the same rule.
  return {r.x() + r.width() / 2, r.y() + r.height() / 2};
}

// The positions are measured while the box or dialog is open, from inside its modal loop, and
// compared after it has closed.
TEST_F(EditorTest, TheMissingFileQuestionAndTheDialogsComeUpOverTheWindow) {
  {
    // Before the window shows, it already stands centred on the screen, and the question is put
    // over it (within the frame the toolkit allows for when no window has one).
    QPoint formCentre, boxCentre;
    // Uses the general dialog answerer with QMessageBox because the test needs the box itself, for
    // its frame and its parent, and not just its text.
    TDialogAnswerer<QMessageBox> question({[&](QMessageBox& box) {
      boxCentre = Centre(box.frameGeometry());
      // A box without a parent leaves formCentre at (0, 0), and the comparison with the screen's
      // centre then fails.
      if (QWidget* form = box.parentWidget())
        formCentre = Centre(form->window()->frameGeometry());
      box.button(Button::Yes)->click();
    }});
    TMainForm form;
    ASSERT_EQ(question.Shown(), 1);
    EXPECT_EQ(formCentre, Centre(form.screen()->availableGeometry()));
    // manhattanLength adds the distances across and down, so the two together may come to 60
    // pixels.
    EXPECT_LE((boxCentre - formCentre).manhattanLength(), 60);
  }
  // The adapter dialog over the window, wherever the window was moved to.
  auto form = Open();
  // Moves the window off the centre of the screen. Otherwise a dialog centred on the screen would
  // pass as one centred over the window.
  form->move(form->pos() + QPoint(37, -23));
  // Both functions take an entry and a parent, so one loop covers adding and changing.
  for (auto show : {&ShowAdaptorAddDialog, &ShowAdaptorModifyDialog}) {
    QPoint dialogCentre;
    TDialogAnswerer<TAdaptorEditForm> dialog({[&](TAdaptorEditForm& d) {
      dialogCentre = Centre(d.frameGeometry());
      // Rejecting ends the modal loop, and show() returns to the loop body, where the position is
      // checked.
      d.reject();
    }});
    TAdaptorEntry entry;
    show(entry, form.get());
    // Halves of odd sizes round either way.
    EXPECT_LE((dialogCentre - Centre(form->frameGeometry())).manhattanLength(), 2)
        << dialogCentre.x() << "," << dialogCentre.y();
  }
}

// ---- the named objects, which live in the test program's own network namespace

TEST_F(EditorTest, RestartNoticeOnlyWhileAServerRuns) {
  if (!e2e::InOwnNetworkNamespace())
    GTEST_SKIP() << "no network namespace of our own: the names would be the machine's";
  for (bool serverRuns : {false, true}) {
    // Stands in for a running server: what counts is that an object with the server's name exists.
    // It is made anew in each pass, and in the first one it is left without a name.
    TNamedEvent server;
    if (serverRuns) {
      ASSERT_EQ(server.Create(kServerInstanceName), TNamedEvent::TCreateResult::Created);
    }
    EXPECT_EQ(IsServerRunning(), serverRuns);
    auto form = Open();
    // Both passes prepare two answers, but without a server only the first is used and the count
    // below is 1.
    TMessageBoxAnswerer answer({Button::Yes, Button::Ok});
    form->Form().OkButton->click();
    ASSERT_EQ(answer.Seen().size(), serverRuns ? 2u : 1u);
    if (serverRuns) {
      EXPECT_EQ(answer.Seen()[1].Icon, QMessageBox::Information);
      EXPECT_EQ(answer.Seen()[1].Text,
                QStringLiteral("変更内容を反映させるためには Ringvane サーバを再起動して下さい。\n"
                               "（Windows を再起動する必要はありません。）"));
    }
    EXPECT_FALSE(form->isVisible());
  }
}

// ---- the broker and phonebook pages

// A [Dispatch.MQTT] section that the server loads, switched on; each key on a line of its own.
const std::string kMqttSection =
    "[Dispatch.MQTT]\nenabled=true\nbacklog=10\nbrokerHost=localhost\nbrokerPort=1883\n"
    "clientId=ringvane-pc1\ntopicPrefix=ringvane\nqos=1\nretain=true\nusername=\npassword=\n"
    "caFile=\nkeepAlive=60\ndiscovery=true\ndiscoveryPrefix=homeassistant\n"
    "reconnectMaxDelay=60\n";

// A [Dispatch.HTTP] section that the server loads, switched on.
const std::string kHttpSection =
    "[Dispatch.HTTP]\nenabled=true\nbacklog=16\nbindAddr=127.0.0.1\nbindPort=8080\n"
    "certFile=\nkeyFile=\nusers=\nmaxClients=256\nwebRoot=\n";

// A [CallLog] section that the server loads, switched on.
const std::string kCallLogSection =
    "[CallLog]\nenabled=true\nfileName=calls.sqlite\nkeepDays=365\nmaxCalls=100000\n";

// Every bad value of an entry of the pages that came later fails in the window with the text
// the server's load gives for it, on the entry's page with the focus on the entry, and the file
// stays as it was.
TEST_F(EditorTest, LaterPagesChecksAgreeWithTheServersLoadOnEveryBadValue) {
  // The section names are variables because the table's rows hold references to them, so they have
  // to outlive the table.
  const std::string mqtt = "Dispatch.MQTT";
  const std::string callLog = "CallLog";
  const std::string http = "Dispatch.HTTP";
  // One row for each bad value: the key in the file, the entry that shows it, and the value that
  // is given to the server through the file and to the window by typing.
  const struct {
    const std::string& Section;
    const char* Key;
    const char* Control;
    const char* Value;
  } cases[] = {
      {mqtt, "brokerHost", "MqttBrokerHostEdit", "   "},
      {mqtt, "brokerPort", "MqttBrokerPortEdit", "0"},
      {mqtt, "brokerPort", "MqttBrokerPortEdit", "65536"},
      {mqtt, "brokerPort", "MqttBrokerPortEdit", "mqtt"},
      {mqtt, "clientId", "MqttClientIdEdit", " "},
      {mqtt, "topicPrefix", "MqttTopicPrefixEdit", ""},
      {mqtt, "topicPrefix", "MqttTopicPrefixEdit", "home/+/calls"},
      {mqtt, "topicPrefix", "MqttTopicPrefixEdit", "calls/#"},
      {mqtt, "qos", "MqttQosEdit", "3"},
      {mqtt, "qos", "MqttQosEdit", "-1"},
      {mqtt, "keepAlive", "MqttKeepAliveEdit", "4"},
      {mqtt, "keepAlive", "MqttKeepAliveEdit", "65536"},
      {mqtt, "discoveryPrefix", "MqttDiscoveryPrefixEdit", "ha#"},
      {mqtt, "reconnectMaxDelay", "MqttReconnectMaxDelayEdit", "0"},
      {mqtt, "reconnectMaxDelay", "MqttReconnectMaxDelayEdit", "2147484"},
      {mqtt, "backlog", "MqttBacklogEdit", "0"},
      {mqtt, "backlog", "MqttBacklogEdit", "256"},
      {callLog, "fileName", "CallLogFileEdit", "  "},
      {callLog, "keepDays", "CallLogKeepDaysEdit", "-1"},
      {callLog, "keepDays", "CallLogKeepDaysEdit", "100001"},
      {callLog, "keepDays", "CallLogKeepDaysEdit", "year"},
      {callLog, "maxCalls", "CallLogMaxCallsEdit", "-1"},
      {callLog, "maxCalls", "CallLogMaxCallsEdit", "2147483648"},
      {http, "bindAddr", "HttpBindAddrEdit", "web.example"},
      {http, "bindAddr", "HttpBindAddrEdit", "127.0.0.256"},
      {http, "bindPort", "HttpBindPortEdit", "0"},
      {http, "bindPort", "HttpBindPortEdit", "65536"},
      {http, "maxClients", "HttpMaxClientsEdit", "0"},
      {http, "maxClients", "HttpMaxClientsEdit", "65536"},
      {http, "backlog", "HttpBacklogEdit", "256"},
  };
  // These sections load without errors as they stand, so each replaced value accounts for exactly
  // one error.
  const std::string sections = kMqttSection + kCallLogSection + kHttpSection;
  const std::string good = kFile + sections;
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.Section + "] " + c.Key + "=" + c.Value);
    const std::string line = std::string(c.Key) + "=";
    // Finds the section's header first, since keys such as backlog occur in more than one section.
    // The leading line break makes the match start at the beginning of a line, and the 1 added
    // skips it. For qos with the value 3, at points to the q of "qos=1", and the text up to the
    // line's end becomes "qos=3".
    const size_t at = sections.find("\n" + line, sections.find("[" + c.Section + "]")) + 1;
    std::string bad = sections;
    bad.replace(at, bad.find('\n', at) - at, line + c.Value);
    // The server's side comes first, on a file that holds the bad value. Open below then
    // overwrites it with the good text.
    WriteText(File(), kFile + bad);
    TRingvaneEnviron server(Dir());
    const std::vector<std::string> errors = server.LoadCollectingErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], ErrorText(c.Section, c.Key));
    // The web page's keys have texts of the window's own, as the first pages' keys do.
    const TKeyRow* row = FindKey(kHttpKeys, c.Key);
    const std::string message =
        c.Section == http && !row->Message.empty() ? std::string(row->Message) : errors[0];

    // The window starts from valid values, so the error can come only from what is typed next.
    auto form = Open(good.c_str());
    Ui::MainForm& ui = form->Form();
    QWidget* control = W(ui, c.Control);
    Type(control, QString::fromUtf8(c.Value));
    TMessageBoxAnswerer answer({Button::Ok});
    ui.OkButton->click();
    ASSERT_EQ(answer.Seen().size(), 1u);
    EXPECT_EQ(answer.Seen()[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(answer.Seen()[0].Text, QString::fromStdString(message));
    // Asks whether the page in front contains the entry, which spares the table a column with page
    // names.
    EXPECT_TRUE(ui.SectionPageControl->currentWidget()->isAncestorOf(control));
    ASSERT_NE(form->focusWidget(), nullptr);
    EXPECT_EQ(form->focusWidget()->objectName(), QString::fromUtf8(c.Control));
    EXPECT_EQ(ReadText(File()), good);
  }
  // Two bad values: the window names the first in its own order, as on its other pages.
  auto form = Open(good.c_str());
  // Typed in the reverse of the order in which the window checks them. The error has to be about
  // the host, which was typed second.
  Type(W(form->Form(), "MqttReconnectMaxDelayEdit"), QStringLiteral("0"));
  Type(W(form->Form(), "MqttBrokerHostEdit"), QString());
  TMessageBoxAnswerer answer({Button::Ok});
  form->Form().OkButton->click();
  ASSERT_EQ(answer.Seen().size(), 1u);
  EXPECT_EQ(answer.Seen()[0].Text,
            QString::fromStdString(ErrorText("Dispatch.MQTT", "brokerHost")));
}

// Runs the switch both ways. Switching off greys the entries and lifts the checks on them, and
// switching on at the end has to enable them again.
TEST_F(EditorTest, BrokerEntriesFollowTheSectionsSwitch) {
  auto form = Open((kFile + kMqttSection).c_str());
  Ui::BrokerPage& b = form->BrokerPage().Form();
  EXPECT_TRUE(b.MqttOnRadio->isChecked());
  EXPECT_EQ(b.MqttBrokerHostEdit->text(), QStringLiteral("localhost"));
  EXPECT_TRUE(b.MqttRetainCheck->isChecked());
  b.MqttOffRadio->click();
  // The list's type is spelled out because it mixes several widget classes, from which no common
  // type can be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{
           b.MqttBrokerHostEdit, b.MqttBrokerPortEdit, b.MqttClientIdEdit, b.MqttTopicPrefixEdit,
           b.MqttQosEdit, b.MqttRetainCheck, b.MqttKeepAliveEdit, b.MqttUsernameEdit,
           b.MqttPasswordEdit, b.MqttCaFileEdit, b.MqttCaFileSelButton, b.MqttDiscoveryCheck,
           b.MqttDiscoveryPrefixEdit, b.MqttReconnectMaxDelayEdit, b.MqttBacklogEdit,
           b.MqttBrokerHostLabel})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  // The switch and the test stay usable.
  EXPECT_TRUE(b.MqttOnRadio->isEnabled());
  EXPECT_TRUE(b.MqttTestButton->isEnabled());
  // Switched off, a bad value is no obstacle: the server does not read it either.
  Type(b.MqttKeepAliveEdit, QStringLiteral("1"));
  TMessageBoxAnswerer answer({Button::Yes});
  form->Form().OkButton->click();
  ASSERT_EQ(answer.Seen().size(), 1u);
  TRingvaneEnviron back(Dir());
  // The saved section still holds a keepAlive of 1, which is below the least accepted value, as 4
  // is refused too. It loads without an error because the section is off.
  EXPECT_TRUE(back.LoadCollectingErrors().empty());
  EXPECT_FALSE(back.Mqtt.Enabled);
  // Saving has closed the window, but the object still exists and its controls still react.
  b.MqttOnRadio->click();
  EXPECT_TRUE(b.MqttBrokerHostEdit->isEnabled());
}

// Shows that a section missing from the file appears with default values, and that switching it on
// writes it in full.
TEST_F(EditorTest, CallLogEntriesFollowTheSectionsSwitch) {
  auto form = Open();  // no call log: off
  Ui::CallLogPage& c = form->CallLogPage().Form();
  EXPECT_TRUE(c.CallLogOffRadio->isChecked());
  // kFile has no [CallLog], so these three are the defaults that the page falls back on.
  EXPECT_EQ(c.CallLogFileEdit->text(), QStringLiteral("calls.sqlite"));
  EXPECT_EQ(c.CallLogKeepDaysEdit->text(), QStringLiteral("365"));
  EXPECT_EQ(c.CallLogMaxCallsEdit->text(), QStringLiteral("100000"));
  for (QWidget* w : std::initializer_list<QWidget*>{c.CallLogFileEdit, c.CallLogFileSelButton,
                                                    c.CallLogKeepDaysEdit, c.CallLogMaxCallsEdit})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  c.CallLogOnRadio->click();
  for (QWidget* w : std::initializer_list<QWidget*>{c.CallLogFileEdit, c.CallLogFileSelButton,
                                                    c.CallLogKeepDaysEdit, c.CallLogMaxCallsEdit})
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  // Switched on in a file without it, the section gains every key the server needs.
  Type(c.CallLogKeepDaysEdit, QStringLiteral("0"));
  TMessageBoxAnswerer answer({Button::Yes});
  form->Form().OkButton->click();
  ASSERT_EQ(answer.Seen().size(), 1u);
  // Only the switch and keepDays were changed, yet the file name and the call limit are written
  // too, as the section was not there before. The rest of the file has to stay byte for byte the
  // same.
  EXPECT_EQ(ReadText(File()), kFile +
                                  "[CallLog]\nenabled=true\nfileName=calls.sqlite\n"
                                  "keepDays=0\nmaxCalls=100000\n");
  TRingvaneEnviron back(Dir());
  EXPECT_TRUE(back.LoadCollectingErrors().empty());
  EXPECT_TRUE(back.CallLog.Enabled);
  EXPECT_EQ(back.CallLog.KeepDays, 0);
  EXPECT_EQ(back.CallLog.FileName, "calls.sqlite");
  // So does the broker's.
  auto again = Open(nullptr);
  again->BrokerPage().Form().MqttOnRadio->click();
  again->Form().OkButton->click();
  // The answerer above is still in place and answers this question as well, so its count goes on
  // from 1 to 2.
  ASSERT_EQ(answer.Seen().size(), 2u);
  TRingvaneEnviron withBroker(Dir());
  EXPECT_TRUE(withBroker.LoadCollectingErrors().empty());
  EXPECT_TRUE(withBroker.Mqtt.Enabled);
}

// What a save writes into the sections that came after the first five pages: only the keys the
// user changed, each in its line; what the window could not read stays as the file has it.
TEST_F(EditorTest, ASaveWritesOnlyTheChangedKeysOfTheBrokerAndPhonebook) {
  // Change takes the whole window because the cases reach into several pages. The broker section
  // of kHandKept is on and has a port that is no number, the kind of value the window refuses when
  // it is typed; left alone, it has to pass the save as it is.
  const struct {
    const char* Name;
    std::string File;
    std::function<void(TMainForm&)> Change;
    std::string Expected;
  } cases[] = {
      {"nothing", kHandKept, [](TMainForm&) {}, kHandKept},
      {"broker host", kHandKept,
       [](TMainForm& f) {
         Type(f.BrokerPage().Form().MqttBrokerHostEdit, QStringLiteral("mq.example"));
       },
       Replaced(kHandKept, "brokerHost=broker.example\r\n", "brokerHost=mq.example\r\n")},
      // A key the section lacks follows its last key; the bad port and QoS stay.
      {"password", kHandKept,
       [](TMainForm& f) { Type(f.BrokerPage().Form().MqttPasswordEdit, QStringLiteral("pw")); },
       Replaced(kHandKept, "qos=7\r\n", "qos=7\r\npassword=pw\r\n")},
      {"retain", kHandKept, [](TMainForm& f) { f.BrokerPage().Form().MqttRetainCheck->click(); },
       Replaced(kHandKept, "qos=7\r\n", "qos=7\r\nretain=false\r\n")},
      {"phonebook", kHandKept,
       [](TMainForm& f) {
         // The changed line loses the blanks around its equals sign, because it is written anew,
         // while the lines around it keep their spacing.
         Type(f.PhonebookPage().Form().PhonebookFileEdit, QStringLiteral("other.csv"));
       },
       Replaced(kHandKept, "fileName = names.csv\r\n", "fileName=other.csv\r\n")},
      {"call log", kHandKept + kCallLogSection,
       [](TMainForm& f) {
         // The section is added with LF ends to a file that otherwise has CR LF. The changed line
         // is expected to keep the LF it had, so line ends are preserved line by line.
         Type(f.CallLogPage().Form().CallLogMaxCallsEdit, QStringLiteral("500"));
       },
       Replaced(kHandKept + kCallLogSection, "maxCalls=100000\n", "maxCalls=500\n")},
      // A file with LF ends keeps them, and gains a section in them.
      {"LF file", kFile,
       [](TMainForm& f) {
         Type(f.Form().LogLevelEdit, QStringLiteral("4"));
         // kFile has no [Phonebook], so the section is added at the end, while the log level is
         // changed within its own line.
         Type(f.PhonebookPage().Form().PhonebookFileEdit, QStringLiteral("book.csv"));
       },
       Replaced(kFile, "logLevel=3\n", "logLevel=4\n") + "[Phonebook]\nfileName=book.csv\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto form = Open(c.File.c_str());
    c.Change(*form);
    TMessageBoxAnswerer answer({Button::Yes});
    form->Form().OkButton->click();
    ASSERT_EQ(answer.Seen().size(), 1u);
    // Compares the whole text, so the first case also shows that a save without changes gives back
    // the same bytes.
    EXPECT_EQ(ReadText(File()), c.Expected);
  }
}

// The password is shown masked and nowhere else: no entry shows it in the clear, no label,
// hint or message holds it. The notice about a file that others can read comes and goes with
// the file's mode and the password.
TEST_F(EditorTest, ThePasswordIsNeverShownAndAReadableFileIsNoticed) {
  const std::string password = "Geheim-0815";
  // The broker expects another password than the one in the file, so the connection test below
  // ends in a refusal and its message can be searched.
  TMosquittoBroker broker(test::TBrokerOptions{"ringvane", "other-" + password});
  ASSERT_TRUE(broker.Start()) << broker.Output();
  // Each replacement hits the first match in the combined text. It works because kFile itself has
  // none of these four lines; its [Broker] section uses other key names.
  std::string text = Replaced(kFile + kMqttSection, "password=\n", "password=" + password + "\n");
  text = Replaced(text, "username=\n", "username=ringvane\n");
  text = Replaced(text, "brokerHost=localhost\n", "brokerHost=127.0.0.1\n");
  text = Replaced(text, "brokerPort=1883\n", "brokerPort=" + std::to_string(broker.Port()) + "\n");
  WriteText(File(), text);
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  // Opened with nullptr so that the prepared file and its mode are left as they are.
  auto form = Open(nullptr);
  Ui::BrokerPage& b = form->BrokerPage().Form();
  EXPECT_EQ(b.MqttPasswordEdit->echoMode(), QLineEdit::Password);
  // Refused: the answer names the broker, never the password.
  TMessageBoxAnswerer answer({Button::Ok});
  b.MqttTestButton->click();
  ASSERT_EQ(answer.Seen().size(), 1u);
  EXPECT_TRUE(answer.Seen()[0].Text.contains(QStringLiteral("が接続を拒否しました。")))
      << answer.Seen()[0].Text.toStdString();
  const QString secret = QString::fromStdString(password);
  for (const TSeenBox& box : answer.Seen())
    EXPECT_FALSE(box.Text.contains(secret));
  // Entries that mask their text are passed over, since one of them has to hold the password.
  for (QLineEdit* e : form->findChildren<QLineEdit*>()) {
    if (e->echoMode() == QLineEdit::Normal) {
      EXPECT_FALSE(e->text().contains(secret)) << e->objectName().toStdString();
    }
  }
  // Looks at the hints of all widgets in the window, and at the text of labels and multi-line
  // entries, whichever page they are on.
  for (QWidget* w : form->findChildren<QWidget*>()) {
    EXPECT_FALSE(w->toolTip().contains(secret));
    if (auto* l = qobject_cast<QLabel*>(w)) {
      EXPECT_FALSE(l->text().contains(secret)) << l->objectName().toStdString();
    }
    if (auto* m = qobject_cast<QPlainTextEdit*>(w)) {
      EXPECT_FALSE(m->toPlainText().contains(secret)) << m->objectName().toStdString();
    }
  }

  const auto warning = QString::fromStdString(
      "設定ファイル " + File() +
      " は他のユーザーも読めます。パスワードを守るため、ファイルのモードを 0600 にして下さい。");
  // Uses isHidden(), which tells whether the label itself was hidden. isVisible() would also be
  // false just because another page is in front.
  EXPECT_FALSE(b.MqttPasswordNoticeLabel->isHidden());
  EXPECT_EQ(b.MqttPasswordNoticeLabel->text(), warning);
  // Without a password there is nothing in the file to protect, so the notice goes although the
  // mode is still 0644. Typing one character brings it back.
  Type(b.MqttPasswordEdit, QString());
  EXPECT_TRUE(b.MqttPasswordNoticeLabel->isHidden());
  Type(b.MqttPasswordEdit, QStringLiteral("x"));
  EXPECT_FALSE(b.MqttPasswordNoticeLabel->isHidden());
  ASSERT_EQ(::chmod(File().c_str(), 0600), 0);
  // The entry is edited after the mode was changed, and the notice is expected to follow the new
  // mode from then on.
  Type(b.MqttPasswordEdit, secret);
  EXPECT_TRUE(b.MqttPasswordNoticeLabel->isHidden());
}

// "Test connection" with what the page holds: checked first as a save would check it, then one
// connection whose answer is shown.
TEST_F(EditorTest, TestConnectionChecksTheValuesAndShowsTheBrokersAnswer) {
  // One window goes through three answers: a value refused before connecting, an accepted
  // connection, and no broker at all.
  TMosquittoBroker broker(test::TBrokerOptions{"ringvane", "right"});
  ASSERT_TRUE(broker.Start()) << broker.Output();
  auto form = Open();  // no broker section: switched off, the defaults
  Ui::BrokerPage& b = form->BrokerPage().Form();
  b.MqttOnRadio->click();
  Type(b.MqttBrokerHostEdit, QStringLiteral("127.0.0.1"));
  Type(b.MqttBrokerPortEdit, QStringLiteral("0"));
  {
    TMessageBoxAnswerer answer({Button::Ok});
    // The port 0 fails the same check as on saving, so the single box holds that error and there
    // is no second one about a connection.
    b.MqttTestButton->click();
    ASSERT_EQ(answer.Seen().size(), 1u);
    EXPECT_EQ(answer.Seen()[0].Text,
              QString::fromStdString(ErrorText("Dispatch.MQTT", "brokerPort")));
  }
  const QString port = QString::number(broker.Port());
  Type(b.MqttBrokerPortEdit, port);
  Type(b.MqttUsernameEdit, QStringLiteral("ringvane"));
  Type(b.MqttPasswordEdit, QStringLiteral("right"));
  {
    TMessageBoxAnswerer answer({Button::Ok});
    b.MqttTestButton->click();
    ASSERT_EQ(answer.Seen().size(), 1u);
    EXPECT_EQ(answer.Seen()[0].Icon, QMessageBox::Information);
    EXPECT_TRUE(answer.Seen()[0].Text.contains(QStringLiteral("127.0.0.1:") + port +
                                               QStringLiteral(" に接続できました。")))
        << answer.Seen()[0].Text.toStdString();
  }
  // Ends the broker while the page keeps its values, so the same port now has nothing listening on
  // it.
  broker.Kill();
  {
    TMessageBoxAnswerer answer({Button::Ok});
    b.MqttTestButton->click();
    ASSERT_EQ(answer.Seen().size(), 1u);
    EXPECT_EQ(answer.Seen()[0].Icon, QMessageBox::Critical);
    EXPECT_TRUE(answer.Seen()[0].Text.contains(QStringLiteral(" に接続できません。")))
        << answer.Seen()[0].Text.toStdString();
  }
}

TEST_F(EditorTest, PhonebookPageCountsTheEntriesNamesTheFirstProblemAndOpensTheFile) {
  WriteText(Dir() + "names.csv", "number,name\n03-1234-5678,山田太郎\nnot a number,x\n0120,a\n");
  auto form = Open((kFile + "[Phonebook]\nfileName=names.csv\n").c_str());
  Ui::PhonebookPage& p = form->PhonebookPage().Form();
  EXPECT_EQ(p.PhonebookFileEdit->text(), QStringLiteral("names.csv"));
  const QString status = p.PhonebookStatusLabel->text();
  EXPECT_TRUE(status.startsWith(QStringLiteral("2 件の電話番号が登録されています。")))
      << status.toStdString();
  EXPECT_TRUE(status.contains(QStringLiteral("使えない行が 1 行あります。最初は 3 行目です")))
      << status.toStdString();
  Type(p.PhonebookFileEdit, QStringLiteral("missing.csv"));
  // The entry holds a bare file name, and the message shows it with the program directory in
  // front.
  EXPECT_TRUE(p.PhonebookStatusLabel->text().startsWith(
      QString::fromStdString(Dir()) + QStringLiteral("missing.csv を読めません。")))
      << p.PhonebookStatusLabel->text().toStdString();
  // An empty name means that no phonebook is used, which is a valid choice and not an error, and
  // it leaves nothing to open.
  Type(p.PhonebookFileEdit, QString());
  EXPECT_EQ(p.PhonebookStatusLabel->text(), QStringLiteral("電話帳を使いません。"));
  EXPECT_FALSE(p.PhonebookOpenButton->isEnabled());

  // The button hands the file to xdg-open, which here is a stand-in that notes what it got.
  test::TTempDir bin("ringvane-xdg");
  const std::string opened = bin.File("opened");
  // The script writes to a temporary name and then renames the file, so once the awaited file
  // exists its content is complete. printf ends each argument with a bar, so "names.csv|" at the
  // end also shows that there was just one argument.
  WriteText(bin.File("xdg-open"), "#!/bin/sh\nprintf '%s|' \"$@\" > '" + opened + ".tmp'\nmv '" +
                                      opened + ".tmp' '" + opened + "'\n");
  ASSERT_EQ(::chmod(bin.File("xdg-open").c_str(), 0755), 0);
  const QByteArray path = qgetenv("PATH");
  // The script's directory goes in front, so it is found before a real xdg-open. PATH is put back
  // right after the click, so later steps are not affected.
  qputenv("PATH", QByteArray::fromStdString(bin.Path()) + ":" + path);
  Type(p.PhonebookFileEdit, QStringLiteral("names.csv"));
  p.PhonebookOpenButton->click();
  qputenv("PATH", path);
  // The script runs as a process of its own and may finish after the click has returned, so the
  // test waits for its result.
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(opened); }, "xdg-open"));
  EXPECT_EQ(ReadText(opened), Dir() + "names.csv|");
}

// The web page's users go into the file as hashes; a save that changes something else leaves a
// users value kept by hand as it was.
TEST_F(EditorTest, WebUsersAreSavedAsHashesAndTheSwitchEnablesThePage) {
  // First adds a user through the dialog and saves. Then it takes the hash from that file to build
  // a second file with blanks in the users line.
  auto form = Open();
  Ui::WebPage& h = form->WebPage().Form();
  EXPECT_TRUE(h.HttpOffRadio->isChecked());
  for (QWidget* w : std::initializer_list<QWidget*>{h.HttpBindAddrEdit, h.HttpCertFileEdit,
                                                    h.HttpUserList, h.HttpUserAddButton})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  h.HttpOnRadio->click();
  EXPECT_TRUE(h.HttpUserAddButton->isEnabled());
  Type(h.HttpBindAddrEdit, QStringLiteral("0.0.0.0"));
  // An address that listens on all interfaces, with no certificate entered, has to bring up the
  // notice.
  EXPECT_FALSE(h.HttpNoticeLabel->isHidden());
  {
    TDialogAnswerer<TUserEditForm> dialog({[](TUserEditForm& d) {
      d.Form().UserNameEdit->setText(QStringLiteral("family"));
      d.Form().UserPasswordEdit->setText(QStringLiteral("pw-family"));
      d.Form().UserConfirmEdit->setText(QStringLiteral("pw-family"));
      d.Form().OkButton->click();
    }});
    h.HttpUserAddButton->click();
  }
  TMessageBoxAnswerer answer({Button::Yes});
  form->Form().OkButton->click();
  ASSERT_EQ(answer.Seen().size(), 1u);
  const std::string text = ReadText(File());
  // Searches the whole file, so the clear password would be found under any key.
  EXPECT_EQ(text.find("pw-family"), std::string::npos);
  TRingvaneEnviron back(Dir());
  EXPECT_TRUE(back.LoadCollectingErrors().empty());
  EXPECT_TRUE(back.Http.Enabled);
  EXPECT_EQ(back.Http.BindAddr, "0.0.0.0");
  const std::vector<TUserEntry> users = ParseUserList(back.Http.Users);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Name, "family");
  // The hash is tested with CheckPassword instead of being compared with a fixed text.
  EXPECT_TRUE(CheckPassword("pw-family", users[0].Hash));

  // Hand-kept, with blanks the editor would not write: kept while another key changes.
  const std::string kept =
      Replaced(kFile + kHttpSection, "users=\n", "users= family:" + users[0].Hash + " \n");
  // The blanks around the users value must neither hide the user from the list nor be tidied away
  // when other keys are saved.
  auto again = Open(kept.c_str());
  ASSERT_EQ(again->WebPage().Form().HttpUserList->topLevelItemCount(), 1);
  Type(again->WebPage().Form().HttpBindPortEdit, QStringLiteral("8443"));
  Type(again->WebPage().Form().HttpWebRootEdit, QStringLiteral("/srv/ringvane-web"));
  again->Form().OkButton->click();
  ASSERT_EQ(answer.Seen().size(), 2u);
  EXPECT_EQ(ReadText(File()),
            Replaced(Replaced(kept, "bindPort=8080\n", "bindPort=8443\n"), "webRoot=\n",
                     "webRoot=/srv/ringvane-web\n"));
}

// vaneconf itself, copied beside a settings file of its own.
class EditorProgram {
 public:
  // Without further options copy_file throws when the target exists, so a directory can take one
  // EditorProgram. The program has to be a copy because it looks for its settings beside itself.
  explicit EditorProgram(const std::string& dir) : exe_(dir + "vaneconf") {
    std::filesystem::copy_file(std::string(RV_BIN_DIR) + "/vaneconf", exe_);
  }
  // Starts one more run of the same copy. Each run gets its own output name, ending in .0, .1 and
  // so on, so the silence of the second can be checked apart from the first. The offscreen
  // platform lets it run without a display.
  std::unique_ptr<e2e::TChild> Start() {
    const std::string output = exe_ + "." + std::to_string(runs_++);
    return std::make_unique<e2e::TChild>(
        exe_, std::vector<std::string>{}, output,
        std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"}});
  }

 private:
  std::string exe_;
  int runs_ = 0;
};

TEST_F(EditorTest, ASecondEditorEndsAtOnceAndSilently) {
  if (!e2e::InOwnNetworkNamespace())
    GTEST_SKIP() << "no network namespace of our own: the names would be the machine's";
  WriteText(File(), kFile);
  EditorProgram program(Dir());
  auto first = program.Start();
  // The second editor may start only once the first holds the instance name; before that, either
  // of them could win.
  ASSERT_TRUE(test::WaitUntil([] { return TNamedEvent::Exists(kEditorInstanceName); },
                              "the first editor's instance name"));
  auto second = program.Start();
  // Status 0 shows that finding another editor running is a normal end. The two checks after it
  // show that no message was written.
  EXPECT_EQ(second->WaitExit(test::kWaitMs), 0);
  EXPECT_EQ(second->Stdout(), "");
  EXPECT_EQ(second->Stderr(), "");
  // The first one is still there, with its window open, until it is ended.
  EXPECT_TRUE(first->Running());
  first->Signal(SIGTERM);
  // Only that the process ended is checked, not its exit status, since it was stopped by a signal.
  EXPECT_TRUE(first->WaitExit(test::kWaitMs).has_value());
  EXPECT_EQ(ReadText(File()), kFile);
}

}  // namespace
}  // namespace rv
