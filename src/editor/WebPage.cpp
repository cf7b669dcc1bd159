/*
 * Keeps the web page's users in users_, lets the user edit them, and shows a notice when the bind
 * address calls for TLS or a user that is not set. The tree is only a view of users_, with row n
 * standing for entry n; ShowUsers rebuilds it, and the button handlers find their entry by row. A
 * handler first changes users_ and then emits UsersChanged, which also runs UpdateNotice. SetUsers
 * loads the list and refreshes both views without that signal, and Users turns the list back into
 * text.
 */
#include "editor/WebPage.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPalette>
#include <QTreeWidget>

#include <arpa/inet.h>

#include "desktop/MessageBox.h"
#include "editor/UserEditForm.h"
#include "ui_WebPage.h"

namespace rv {

namespace {

// An address only this machine reaches: "localhost", 127.0.0.0/8 or ::1.
bool IsLoopbackText(const QString& address) {
  // Host names other than "localhost" are not resolved and count as reachable from outside, as
  // does a blank text.
  const std::string text = address.trimmed().toStdString();
  if (text == "localhost")
    return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Opens in the folder of the present file name. Cancel gives an empty string, on which the callers
// leave their edit alone.
QString ChooseFile(QWidget* parent, const QString& title, const QString& now) {
  return QFileDialog::getOpenFileName(
      parent, title, QFileInfo(now.trimmed()).path(),
      QStringLiteral("PEM ファイル (*.pem *.crt *.key);;すべてのファイル (*)"));
}

}  // namespace

TWebPage::TWebPage(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::WebPage>()) {
  ui_->setupUi(this);
  QPalette p = ui_->HttpNoteMemo->palette();
  p.setColor(QPalette::Base, p.color(QPalette::ToolTipBase));
  p.setColor(QPalette::Text, p.color(QPalette::ToolTipText));
  ui_->HttpNoteMemo->setPalette(p);
  // The notice stands out as the other pages' notices do: black on yellow.
  QPalette notice = ui_->HttpNoticeLabel->palette();
  notice.setColor(QPalette::Window, QColor(0xff, 0xf0, 0x80));
  notice.setColor(QPalette::WindowText, Qt::black);
  ui_->HttpNoticeLabel->setPalette(notice);
  // Stays hidden until the first UpdateNotice, which the constructor does not call itself.
  ui_->HttpNoticeLabel->hide();
  SetHints();
  connect(ui_->HttpCertFileSelButton, &QToolButton::clicked, this,
          &TWebPage::CertFileSelButtonClick);
  connect(ui_->HttpKeyFileSelButton, &QToolButton::clicked, this, &TWebPage::KeyFileSelButtonClick);
  connect(ui_->HttpUserAddButton, &QPushButton::clicked, this, &TWebPage::UserAddButtonClick);
  connect(ui_->HttpUserPasswordButton, &QPushButton::clicked, this,
          &TWebPage::UserPasswordButtonClick);
  connect(ui_->HttpUserDeleteButton, &QPushButton::clicked, this, &TWebPage::UserDeleteButtonClick);
  connect(ui_->HttpUserList, &QTreeWidget::itemSelectionChanged, this,
          &TWebPage::UserSelectionChanged);
  // These are the three edits UpdateNotice reads. Its fourth input, the user list, reports through
  // UsersChanged below.
  for (QLineEdit* e : {ui_->HttpBindAddrEdit, ui_->HttpCertFileEdit, ui_->HttpKeyFileEdit})
    connect(e, &QLineEdit::textChanged, this, &TWebPage::UpdateNotice);
  connect(this, &TWebPage::UsersChanged, this, &TWebPage::UpdateNotice);
  UserSelectionChanged();
}

TWebPage::~TWebPage() = default;

void TWebPage::SetHints() {
  struct THint {
    QWidget* Control;
    const char* Text;
  };
  const THint hints[] = {
      {ui_->HttpBindAddrEdit,
       "Web ページを受け付けるＩＰアドレスを指定します。\n"
       "127.0.0.1 ならこのマシンからだけ見られます。0.0.0.0 ならすべてのインターフェースで\n"
       "受け付けます。（IPv6 のアドレス、localhost も指定できます。）\n"
       "※ このマシン以外から見られるアドレスでは、TLS とユーザーが必要です。"},
      {ui_->HttpBindPortEdit,
       "Web ページのポート番号を指定します。\n"
       "\n"
       "設定値範囲: 1 ～ 65535  （推奨範囲: 1024 ～）"},
      {ui_->HttpCertFileEdit,
       "TLS のサーバ証明書（中間証明書を含む PEM 形式）のファイルを指定します。\n"
       "証明書と秘密鍵の両方を指定すると https で接続します。"},
      {ui_->HttpKeyFileEdit,
       "サーバ証明書の秘密鍵（PEM 形式）のファイルを指定します。\n"
       "ほかのユーザーが読めないようにファイルのモードを 0600 にして下さい。"},
      {ui_->HttpWebRootEdit,
       "Web ページのファイル（index.html など）を置いたディレクトリを指定します。\n"
       "空欄にすると、インストールされた標準のファイルを使います。"},
      {ui_->HttpMaxClientsEdit,
       "同時に接続できるクライアント（ブラウザの接続）の数を指定します。\n"
       "\n"
       "設定値範囲: 1 ～ 65535"},
      {ui_->HttpBacklogEdit,
       "着信を入れておく送信キューの容量を設定します。\n"
       "\n"
       "設定値範囲: 1 ～ 255"},
      {ui_->HttpUserList,
       "Web ページにログインできるユーザーです。\n"
       "パスワードはハッシュ値だけが設定ファイルに保存されます。\n"
       "ユーザーがいなければ、このマシンからだけ誰でも見られます。"},
  };
  // The table holds plain char literals, so the Japanese texts have to be decoded as UTF-8 here.
  for (const THint& h : hints)
    h.Control->setToolTip(QString::fromUtf8(h.Text));
}

std::string TWebPage::Users() const {
  return FormatUserList(users_);
}

// A text that ParseUserList rejects leaves the list empty without a message, and Users() then
// formats that empty list rather than returning the text given. UsersChanged is not emitted, so
// listeners do not take loading for an edit by the user.
void TWebPage::SetUsers(const std::string& users) {
  try {
    users_ = ParseUserList(users);
  } catch (const EPasswordHash&) {
    users_.clear();
  }
  ShowUsers();
  UpdateNotice();
}

// clear() deletes the old items, and each new one belongs to the tree given as its parent. The
// rebuild loses the selection, so the buttons are updated at the end.
void TWebPage::ShowUsers() {
  ui_->HttpUserList->clear();
  for (const TUserEntry& u : users_)
    new QTreeWidgetItem(ui_->HttpUserList, QStringList{QString::fromStdString(u.Name)});
  UserSelectionChanged();
}

void TWebPage::UpdateNotice() {
  QString text;
  if (!IsLoopbackText(ui_->HttpBindAddrEdit->text())) {
    if (ui_->HttpCertFileEdit->text().trimmed().isEmpty() ||
        ui_->HttpKeyFileEdit->text().trimmed().isEmpty())
      text = QStringLiteral(
          "このマシン以外から見られるアドレスでは、証明書と秘密鍵（TLS）を"
          "設定して下さい。設定しないとサーバは Web ページを開始しません。");
    else if (users_.empty())
      text = QStringLiteral("このマシン以外から見るには、ユーザーを追加して下さい。");
  }
  ui_->HttpNoticeLabel->setText(text);
  ui_->HttpNoticeLabel->setVisible(!text.isEmpty());
}

void TWebPage::CertFileSelButtonClick() {
  const QString file =
      ChooseFile(this, QStringLiteral("証明書ファイルの選択"), ui_->HttpCertFileEdit->text());
  if (!file.isEmpty())
    ui_->HttpCertFileEdit->setText(file);
}

void TWebPage::KeyFileSelButtonClick() {
  const QString file =
      ChooseFile(this, QStringLiteral("秘密鍵ファイルの選択"), ui_->HttpKeyFileEdit->text());
  if (!file.isEmpty())
    ui_->HttpKeyFileEdit->setText(file);
}

// The flag is remembered because later selection changes also set the password and delete buttons;
// without it, a click on a row would enable them again while the page is switched off.
void TWebPage::EnableUserButtons(bool enabled) {
  userButtons_ = enabled;
  ui_->HttpUserAddButton->setEnabled(enabled);
  UserSelectionChanged();
}

void TWebPage::WebRootSelButtonClick() {
  const QString dir = QFileDialog::getExistingDirectory(
      this, QStringLiteral("Web ページのファイルのディレクトリの選択"),
      ui_->HttpWebRootEdit->text().trimmed(), QFileDialog::ShowDirsOnly);
  if (!dir.isEmpty())
    ui_->HttpWebRootEdit->setText(dir);
}

void TWebPage::UserSelectionChanged() {
  QTreeWidgetItem* item = ui_->HttpUserList->currentItem();
  // A tree can have a current item that is not selected, so both are tested.
  const bool selected = userButtons_ && item != nullptr && item->isSelected();
  ui_->HttpUserPasswordButton->setEnabled(selected);
  ui_->HttpUserDeleteButton->setEnabled(selected);
}

void TWebPage::UserAddButtonClick() {
  QStringList taken;
  // Built from users_ at each click, so the dialog refuses names added since the last load too.
  for (const TUserEntry& u : users_)
    taken.append(QString::fromStdString(u.Name));
  QString name, hash;
  if (!AskNewUser(taken, name, hash, window()))
    return;
  users_.push_back({name.toStdString(), hash.toStdString()});
  ShowUsers();
  // ShowUsers has just dropped the selection. The new user is the last entry, so with three users
  // it is row 2.
  ui_->HttpUserList->setCurrentItem(
      ui_->HttpUserList->topLevelItem(static_cast<int>(users_.size()) - 1));
  emit UsersChanged();
}

void TWebPage::UserPasswordButtonClick() {
  // Without a current item the index is -1, and the handler does nothing.
  const int at = ui_->HttpUserList->indexOfTopLevelItem(ui_->HttpUserList->currentItem());
  if (at < 0)
    return;
  // The reference must outlive the dialog, so users_ may not grow or shrink until the hash is
  // stored. The modal dialog keeps this page's buttons out of reach meanwhile.
  TUserEntry& user = users_[static_cast<size_t>(at)];
  QString hash;
  if (!AskNewPassword(QString::fromStdString(user.Name), hash, window()))
    return;
  user.Hash = hash.toStdString();
  // The tree shows names only, so a new hash needs no rebuild, just the signal.
  emit UsersChanged();
}

void TWebPage::UserDeleteButtonClick() {
  const int at = ui_->HttpUserList->indexOfTopLevelItem(ui_->HttpUserList->currentItem());
  if (at < 0)
    return;
  const QString name = QString::fromStdString(users_[static_cast<size_t>(at)].Name);
  if (!Confirm(name + QStringLiteral(" を削除してもよろしいですか？"), {}, window()))
    return;
  // Later entries move up by one, so the tree is rebuilt before the signal to keep rows and
  // entries in step: after deleting row 0, the former row 1 is row 0.
  users_.erase(users_.begin() + at);
  ShowUsers();
  emit UsersChanged();
}

}  // namespace rv
