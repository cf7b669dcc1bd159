/*
 * Drives the tray program's main form in one process, with the notification area, the hub, the
 * editor launcher and the console replaced by recorders. The fixture hands these fakes to the form
 * through its setup record; a test then calls FormCreate, clicks the icon, triggers menu items or
 * posts server messages, and compares what was recorded. Hub creations and endings land in one
 * shared journal, so their relative order can be checked. Requests to end are counted by a signal
 * spy, as no program loop is there to act on them.
 */
#include "hosts/tray/Server_Main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "desktop/support/DesktopTest.h"
#include "hosts/FakeTrayShell.h"
#include "hosts/tray/TrayIcon.h"
#include "platform/MessageQueue.h"
#include "server/Ringvane.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace rv {
namespace {

using desktoptest::TMessageBoxAnswerer;
using ::testing::ElementsAre;

using test::kWaitMs;

// A hub that notes its life in a shared journal; creation fails while `failNext` says so.
struct TJournal {
  std::vector<std::string> Lines;
  // Counts hubs really constructed: a creation that throws leaves both this and Lines unchanged.
  int Created = 0;
  std::string FailWith;              // creation raises this text when not empty
  std::vector<std::string> Console;  // what the form told the console
};

// Writes its life into a journal it doesn't own, so the journal must outlive it. Creations are
// numbered: a start followed by a reset reads "create 1", "shutdown", "destroy", "create 2".
class TFakeServer : public IHostedServer {
 public:
  explicit TFakeServer(TJournal& journal) : journal_(journal) {
    journal_.Lines.push_back("create " + std::to_string(++journal_.Created));
  }
  ~TFakeServer() override { journal_.Lines.push_back("destroy"); }
  void Shutdown() override { journal_.Lines.push_back("shutdown"); }

 private:
  TJournal& journal_;
};

// The form keeps pointers and references into this fixture (the shell, the journal, the lists), so
// it is destroyed in TearDown while they still exist. Tests may also reset form_ themselves; a
// second reset does nothing.
class TrayHostForm : public ::testing::Test {
 protected:
  // The form goes before its directory.
  void TearDown() override { form_.reset(); }

  // Builds a form but doesn't start it; the test calls FormCreate. A further call replaces the
  // earlier form and its spy, and the new form is constructed before the old one is destroyed.
  TMainForm& MakeForm() {
    TMainFormSetup setup;
    setup.Shell = &shell_;
    setup.MakeServer = [this](std::shared_ptr<TMessageTarget> hostWindow, std::stop_token) {
      // Noted before the possible throw, so a failed creation leaves its window here too.
      hostWindows_.push_back(hostWindow);
      if (!journal_.FailWith.empty())
        throw std::runtime_error(journal_.FailWith);
      return std::make_unique<TFakeServer>(journal_);
    };
    // Names a file that doesn't exist until a test writes it.
    setup.EditorPath = (dir_ / "vaneconf").string();
    setup.StartProgram = [this](const std::string& program) {
      started_.push_back(program);
      return false;  // a failure to start changes nothing
    };
    setup.Console = [this](const std::string& text) { journal_.Console.push_back(text); };
    form_ = std::make_unique<TMainForm>(std::move(setup));
    // Attached before FormCreate runs, so an end requested during a failing start is counted too.
    ends_ = std::make_unique<QSignalSpy>(form_.get(), &TMainForm::EndRequested);
    return *form_;
  }

  // Delivers the server message as the hub posts it: through the host window, on the queue.
  void Post(uint32_t message) {
    // Posting only queues the message; the pump then handles it on this thread, so its effects can
    // be checked as soon as Post returns. form_ must still exist.
    form_->HostWindow()->Post(message);
    TMessageQueue::Current()->Pump();
  }

  test::TTempDir tmp_{"ringvane-tray"};
  std::filesystem::path dir_{tmp_.Path()};
  TFakeTrayShell shell_;
  TJournal journal_;
  std::vector<std::shared_ptr<TMessageTarget>> hostWindows_;
  std::vector<std::string> started_;
  std::unique_ptr<TMainForm> form_;
  std::unique_ptr<QSignalSpy> ends_;
};

TEST_F(TrayHostForm, StartPutsUpTheIconWithTipAndMenuCreatesTheHubAndHidesLater) {
  TMainForm& form = MakeForm();
  EXPECT_EQ(form.size(), QSize(292, 57));
  EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Ringvane サーバ"));
  EXPECT_EQ(form.findChild<QLabel*>("Label1")->text(),
            QStringLiteral("Ringvane サーバを起動しています..."));
  EXPECT_EQ(form.findChild<QLabel*>("Image1")->geometry(), QRect(22, 21, 16, 16));
  QStringList items;
  for (QAction* action : form.RTrayPopupMenu()->actions())
    items << (action->isSeparator() ? QStringLiteral("-") : action->text());
  EXPECT_EQ(items, (QStringList{QStringLiteral("動作設定(&E)..."), QStringLiteral("-"),
                                QStringLiteral("Ringvane サーバの終了(&X)")}));

  ASSERT_TRUE(form.FormCreate());
  ASSERT_NE(form.NotifyIcon(), nullptr);
  EXPECT_EQ(form.NotifyIcon()->TipHelp(), "Ringvane サーバ");
  EXPECT_EQ(form.NotifyIcon()->RBPopupMenu(), form.RTrayPopupMenu());
  EXPECT_FALSE(form.NotifyIcon()->Icon().isNull());
  // Registered first, then the tip and the image sent with it.
  ASSERT_THAT(shell_.Names(), ElementsAre("add", "modify", "modify"));
  EXPECT_EQ(shell_.commands.back().Data.Tip, "Ringvane サーバ");
  EXPECT_TRUE(shell_.commands.back().Data.Flags & TNotifyData::kIconFlag);
  EXPECT_THAT(journal_.Lines, ElementsAre("create 1"));

  QTimer* timer = form.FormHideDelayTimer();
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), 1500);
  form.show();
  // Setting the interval of a running timer restarts it with the new value, so the wait takes
  // about 1 ms instead of 1500.
  timer->setInterval(1);  // the rule is 1.5 s; the test need not wait that long
  QSignalSpy fired(timer, &QTimer::timeout);
  ASSERT_TRUE(fired.wait(kWaitMs));
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(timer->isActive());
  EXPECT_EQ(ends_->count(), 0);
}

TEST_F(TrayHostForm, EditorItemIsEnabledExactlyWhenTheEditorIsThereAndStartsItWithoutWaiting) {
  TMainForm& form = MakeForm();
  ASSERT_TRUE(form.FormCreate());
  QMenu* menu = form.RTrayPopupMenu();
  QAction* editor = menu->actions()[0];

  shell_.Click(form.NotifyIcon()->IconID(), QSystemTrayIcon::Context);  // a right click
  EXPECT_TRUE(menu->isVisible());
  EXPECT_FALSE(editor->isEnabled());
  menu->hide();

  // Written between two clicks on the same form: the item changes from disabled to enabled, which
  // shows that the file is looked for when the menu opens and not once at the start.
  std::ofstream(dir_ / "vaneconf") << "#!/bin/sh\n";
  shell_.Click(form.NotifyIcon()->IconID(), QSystemTrayIcon::Context);
  EXPECT_TRUE(editor->isEnabled());
  editor->trigger();
  menu->hide();
  EXPECT_THAT(started_, ElementsAre((dir_ / "vaneconf").string()));
  EXPECT_EQ(ends_->count(), 0);  // not starting it is no reason to end
  EXPECT_TRUE(form.HasServer());
}

TEST_F(TrayHostForm, EndItemEndsWithStatusZeroRemovingTheIconBeforeTheHub) {
  TMainForm& form = MakeForm();
  ASSERT_TRUE(form.FormCreate());
  form.RTrayPopupMenu()->actions()[2]->trigger();
  EXPECT_EQ(ends_->count(), 1);
  EXPECT_EQ(form.ExitStatus(), 0);
  // Taken just before the form is destroyed, so the check below proves that destruction sends
  // exactly one command.
  const size_t before = shell_.commands.size();
  form_.reset();  // what the program does once the loop has ended
  ASSERT_EQ(shell_.commands.size(), before + 1);
  EXPECT_EQ(shell_.commands.back().Name, "delete");
  EXPECT_THAT(journal_.Lines, ElementsAre("create 1", "shutdown", "destroy"));
}

TEST_F(TrayHostForm, ResetMakesANewHubWithTheSameWindowAndShutdownEnds) {
  TMainForm& form = MakeForm();
  ASSERT_TRUE(form.FormCreate());
  Post(WM_SERVER_RESET);
  // The old hub is gone before the new one is made, so two never exist at once.
  EXPECT_THAT(journal_.Lines, ElementsAre("create 1", "shutdown", "destroy", "create 2"));
  ASSERT_EQ(hostWindows_.size(), 2u);
  // Compares the shared pointers themselves: both hubs got the identical window object, not an
  // equal one.
  EXPECT_EQ(hostWindows_[0], hostWindows_[1]);
  EXPECT_EQ(ends_->count(), 0);
  EXPECT_TRUE(form.NotifyIcon()->Added());  // the icon stays through the restart

  Post(WM_SERVER_SHUTDOWN);
  EXPECT_EQ(ends_->count(), 1);
  EXPECT_EQ(form.ExitStatus(), 0);
  EXPECT_FALSE(form.HasServer());
  Post(WM_SERVER_RESET);  // a late post after the end builds nothing
  EXPECT_EQ(journal_.Created, 2);
}

TEST_F(TrayHostForm, FailedRestartEndsSilentlyWithAFailureStatus) {
  TMainForm& form = MakeForm();
  ASSERT_TRUE(form.FormCreate());
  // Set after the first hub was made, so the start succeeds and only the restart fails.
  journal_.FailWith = "設定ファイルがありません。";
  TMessageBoxAnswerer answerer;
  Post(WM_SERVER_RESET);
  EXPECT_TRUE(answerer.Seen().empty());
  // No box, but the reason goes to the console too.
  EXPECT_THAT(journal_.Console, ElementsAre("設定ファイルがありません。"));
  EXPECT_EQ(ends_->count(), 1);
  EXPECT_EQ(form.ExitStatus(), 1);
  EXPECT_FALSE(form.HasServer());
}

TEST_F(TrayHostForm, StartFailuresShowTheirTextInAnErrorBoxAndEnd) {
  struct TCase {
    const char* Name;
    bool TrayRefuses;
    std::string HubError;
    QString Shown;
  } cases[] = {
      {"no tray", true, "", QStringLiteral("タスクトレイにアイコンを登録できません。")},
      {"hub", false,
       "設定ファイルの [Settings] logLevel の値が正しくありません。（あるいはセクションまたはキーが"
       "ありません。）",
       QStringLiteral("設定ファイルの [Settings] logLevel の値が正しくありません。"
                      "（あるいはセクションまたはキーがありません。）")},
  };
  // Each pass gets a new form and a new spy, so a count of 1 belongs to that pass alone. Both
  // switches are set every time: the first case has an empty hub error, leaving the tray as the
  // sole cause, and the second lets the tray accept again so that the hub's creation is reached.
  for (const auto& c : cases) {
    shell_.refuse = c.TrayRefuses;
    journal_.FailWith = c.HubError;
    TMainForm& form = MakeForm();
    TMessageBoxAnswerer answerer;
    EXPECT_FALSE(form.FormCreate()) << c.Name;
    ASSERT_EQ(answerer.Seen().size(), 1u) << c.Name;
    EXPECT_EQ(answerer.Seen()[0].Text, c.Shown) << c.Name;
    EXPECT_EQ(answerer.Seen()[0].Icon, QMessageBox::Critical) << c.Name;
    EXPECT_EQ(answerer.Seen()[0].Buttons, QMessageBox::Ok) << c.Name;
    EXPECT_EQ(ends_->count(), 1) << c.Name;
    EXPECT_EQ(form.ExitStatus(), 1) << c.Name;
    // The start-up window's hide timer must not be left running after a failed start.
    EXPECT_FALSE(form.FormHideDelayTimer()->isActive()) << c.Name;
    EXPECT_FALSE(form.HasServer()) << c.Name;
  }
}

}  // namespace
}  // namespace rv
