/*
 * Drives the web page and its user dialog through their own widgets and checks the outcome in the
 * user list text, the tree, the signal count and the messages shown. Answer builds the action that
 * fills a dialog and clicks OK. Answerer objects hold such actions or button replies and are
 * created before the click or call that opens the window. Results are read straight afterwards,
 * with no separate wait.
 */
#include "editor/WebPage.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <string>
#include <vector>

#include "common/PasswordHash.h"
#include "desktop/support/DesktopTest.h"
#include "editor/DialogAnswerer.h"
#include "editor/UserEditForm.h"
#include "ui_UserEditForm.h"
#include "ui_WebPage.h"

namespace rv {
namespace {

using desktoptest::TMessageBoxAnswerer;
using editortest::TDialogAnswerer;

// Fills the user dialog and presses OK.
TDialogAnswerer<TUserEditForm>::TAction Answer(const char* name, const char* password,
                                               const char* confirm) {
  // Only the pointers are captured, so the strings must outlive the action; the callers pass
  // literals.
  return [name, password, confirm](TUserEditForm& d) {
    // QLineEdit::setText changes even a read-only field, so without this check a password change
    // would overwrite the name shown.
    if (!d.Form().UserNameEdit->isReadOnly())
      d.Form().UserNameEdit->setText(QString::fromUtf8(name));
    d.Form().UserPasswordEdit->setText(QString::fromUtf8(password));
    d.Form().UserConfirmEdit->setText(QString::fromUtf8(confirm));
    d.Form().OkButton->click();
  };
}

std::vector<TUserEntry> Users(const TWebPage& page) {
  return ParseUserList(page.Users());
}

// The list adds, re-passwords and removes users; what it keeps of a password is its hash alone.
TEST(WebPage, UsersAreAddedGivenPasswordsAndRemovedKeepingOnlyHashes) {
  TWebPage page;
  Ui::WebPage& ui = page.Form();
  int changes = 0;
  QObject::connect(&page, &TWebPage::UsersChanged, [&changes] { ++changes; });
  EXPECT_FALSE(ui.HttpUserPasswordButton->isEnabled());
  {
    // One action per dialog, in order: the first click adds alice, the second bob.
    TDialogAnswerer<TUserEditForm> dialog(
        {Answer("alice", "pw-alice", "pw-alice"), Answer("bob", "pw-bob", "pw-bob")});
    ui.HttpUserAddButton->click();
    ui.HttpUserAddButton->click();
  }
  std::vector<TUserEntry> users = Users(page);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].Name, "alice");
  EXPECT_TRUE(CheckPassword("pw-alice", users[0].Hash));
  EXPECT_EQ(users[1].Name, "bob");
  // Both passwords begin with "pw-", so one search covers them.
  EXPECT_EQ(page.Users().find("pw-"), std::string::npos);
  ASSERT_EQ(ui.HttpUserList->topLevelItemCount(), 2);
  EXPECT_EQ(ui.HttpUserList->topLevelItem(1)->text(0), QStringLiteral("bob"));

  ui.HttpUserList->setCurrentItem(ui.HttpUserList->topLevelItem(0));
  ASSERT_TRUE(ui.HttpUserPasswordButton->isEnabled());
  {
    TDialogAnswerer<TUserEditForm> dialog({Answer("ignored", "new-pw", "new-pw")});
    ui.HttpUserPasswordButton->click();
  }
  // Taken before the deletion below, so users[1] is still bob and his hash can be reused for
  // carol.
  users = Users(page);
  EXPECT_EQ(users[0].Name, "alice");
  EXPECT_TRUE(CheckPassword("new-pw", users[0].Hash));
  EXPECT_FALSE(CheckPassword("pw-alice", users[0].Hash));

  {
    TMessageBoxAnswerer answer({QMessageBox::Yes});
    ui.HttpUserDeleteButton->click();
    ASSERT_EQ(answer.Seen().size(), 1u);
    EXPECT_EQ(answer.Seen()[0].Text, QStringLiteral("alice を削除してもよろしいですか？"));
  }
  ASSERT_EQ(Users(page).size(), 1u);
  EXPECT_EQ(Users(page)[0].Name, "bob");
  // Two additions, one new password and one deletion make 4.
  EXPECT_EQ(changes, 4);
  // A value read from the file shows its names.
  page.SetUsers(FormatUserList({{"carol", users[1].Hash}}));
  ASSERT_EQ(ui.HttpUserList->topLevelItemCount(), 1);
  EXPECT_EQ(ui.HttpUserList->topLevelItem(0)->text(0), QStringLiteral("carol"));
}

// The dialog checks the name and the password before it hashes anything, and stays open.
TEST(WebPage, TheUserDialogRefusesWhatCannotBeStored) {
  // Each row breaks one rule. With both passwords empty the two fields agree, so that row must
  // report the missing password, not a mismatch.
  const struct {
    const char* Name;
    const char* Password;
    const char* Confirm;
    const char* Focus;
    const char* Message;
  } cases[] = {
      {"", "pw", "pw", "UserNameEdit", "「ユーザー名」が正しくありません。"},
      {"a:b", "pw", "pw", "UserNameEdit", "「ユーザー名」が正しくありません。"},
      {"a,b", "pw", "pw", "UserNameEdit", "「ユーザー名」が正しくありません。"},
      {"山田", "pw", "pw", "UserNameEdit", "「ユーザー名」が正しくありません。"},
      {"taken", "pw", "pw", "UserNameEdit", "taken は既に登録されています。"},
      {"new", "", "", "UserPasswordEdit", "「パスワード」を入力して下さい。"},
      {"new", "pw", "wp", "UserConfirmEdit",
       "「パスワード」と「パスワードの確認」が一致しません。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    // Starts false, so the test also fails if the dialog never opens and the action never runs.
    bool stayed = false;
    QString focus;
    TMessageBoxAnswerer box;
    // Answer clicks OK and the refusal is shown during that click. The state is read next, and
    // reject comes last because it closes the dialog and lets AskNewUser return false.
    TDialogAnswerer<TUserEditForm> dialog({[&](TUserEditForm& d) {
      Answer(c.Name, c.Password, c.Confirm)(d);
      stayed = d.isVisible();
      focus = d.focusWidget() != nullptr ? d.focusWidget()->objectName() : QString();
      d.reject();
    }});
    QString name, hash;
    EXPECT_FALSE(AskNewUser({QStringLiteral("taken")}, name, hash, nullptr));
    EXPECT_TRUE(stayed);
    ASSERT_EQ(box.Seen().size(), 1u);
    EXPECT_EQ(box.Seen()[0].Text, QString::fromUtf8(c.Message));
    EXPECT_EQ(focus, QString::fromUtf8(c.Focus));
    EXPECT_TRUE(hash.isEmpty());
  }
  TUserEditForm d(QString(), {}, nullptr);
  EXPECT_EQ(d.Form().UserPasswordEdit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(d.Form().UserConfirmEdit->echoMode(), QLineEdit::Password);
}

// The notice says when the server would refuse the page, or no one could sign in to it.
TEST(WebPage, NoticeForAnAddressBeyondThisMachineWithoutTlsOrUsers) {
  const std::string hash = HashPassword("pw");
  const struct {
    const char* Addr;
    const char* Cert;
    const char* Key;
    bool User;
    const char* Says;  // empty: no notice
  } cases[] = {
      {"127.0.0.1", "", "", false, ""},
      {"127.9.9.9", "", "", false, ""},
      {"::1", "", "", false, ""},
      {"localhost", "", "", false, ""},
      {"0.0.0.0", "", "", true, "証明書と秘密鍵（TLS）"},
      {"192.168.1.20", "cert.pem", "", true, "証明書と秘密鍵（TLS）"},
      {"::", "", "key.pem", true, "証明書と秘密鍵（TLS）"},
      {"0.0.0.0", "cert.pem", "key.pem", false, "ユーザーを追加して下さい。"},
      {"0.0.0.0", "cert.pem", "key.pem", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Addr);
    TWebPage page;
    Ui::WebPage& ui = page.Form();
    page.SetUsers(c.User ? "u:" + hash : "");
    ui.HttpBindAddrEdit->setText(QString::fromUtf8(c.Addr));
    ui.HttpCertFileEdit->setText(QString::fromUtf8(c.Cert));
    ui.HttpKeyFileEdit->setText(QString::fromUtf8(c.Key));
    // The page is never shown, so isVisible would be false in each row; isHidden tells whether the
    // label itself was hidden.
    EXPECT_EQ(ui.HttpNoticeLabel->isHidden(), *c.Says == '\0');
    // Any text contains the empty string, so rows without a notice rest on the check above.
    EXPECT_TRUE(ui.HttpNoticeLabel->text().contains(QString::fromUtf8(c.Says)))
        << ui.HttpNoticeLabel->text().toStdString();
  }
}

}  // namespace
}  // namespace rv
