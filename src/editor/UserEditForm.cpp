/*
 * Asks for a user name and a twice-typed password in a modal dialog and turns the password into a
 * hash. AskNewUser and AskNewPassword run the dialog and fill the caller's strings only when it
 * was accepted. The OK button leads to the overridden accept(), which stops at the first failed
 * check and closes the dialog only after hash_ is set. A read-only name field marks the password
 * change and skips the name checks.
 */
#include "editor/UserEditForm.h"

#include <utility>

#include "common/PasswordHash.h"
#include "desktop/MessageBox.h"
#include "ui_UserEditForm.h"

namespace rv {

namespace {

// A name as the users value can hold it (see common/PasswordHash.h).
bool IsUserName(const QString& name) {
  // size() counts UTF-16 units, which equals bytes for a name that passes, since the loop lets
  // through only 0x21 to 0x7e.
  if (name.isEmpty() || name.size() > static_cast<qsizetype>(kMaxUserNameBytes))
    return false;
  for (QChar c : name) {
    if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || c == QLatin1Char(':') ||
        c == QLatin1Char(','))
      return false;
  }
  return true;
}

}  // namespace

TUserEditForm::TUserEditForm(const QString& fixedName, QStringList taken, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::UserEditForm>()), taken_(std::move(taken)) {
  ui_->setupUi(this);
  setFixedSize(size());
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  for (QLineEdit* e : {ui_->UserPasswordEdit, ui_->UserConfirmEdit})
    e->setContextMenuPolicy(Qt::NoContextMenu);
  ui_->UserNameEdit->setToolTip(
      QStringLiteral("Web ページにログインするときのユーザー名を指定します。\n"
                     "（半角英数字と記号、64 文字まで。\":\" と \",\" は使えません。）"));
  if (!fixedName.isEmpty()) {
    ui_->UserNameEdit->setText(fixedName);
    ui_->UserNameEdit->setReadOnly(true);
    ui_->UserPasswordEdit->setFocus();
    setWindowTitle(QStringLiteral("Web ページのユーザーのパスワード設定"));
  } else {
    setWindowTitle(QStringLiteral("Web ページのユーザーの追加"));
  }
  // accept is virtual, so this pointer to the base method still calls the override with its
  // checks.
  connect(ui_->OkButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

TUserEditForm::~TUserEditForm() = default;

QString TUserEditForm::Name() const {
  return ui_->UserNameEdit->text().trimmed();
}

void TUserEditForm::accept() {
  auto fail = [this](QWidget* at, const QString& message) {
    at->setFocus();
    ShowError(message, {}, this);
  };
  const QString name = Name();
  if (!ui_->UserNameEdit->isReadOnly()) {
    if (!IsUserName(name))
      return fail(ui_->UserNameEdit, QStringLiteral("「ユーザー名」が正しくありません。"));
    if (taken_.contains(name))
      return fail(ui_->UserNameEdit, name + QStringLiteral(" は既に登録されています。"));
  }
  // Taken exactly as typed: unlike the name it is not trimmed, so leading and trailing spaces
  // count.
  const QString password = ui_->UserPasswordEdit->text();
  if (password.isEmpty())
    return fail(ui_->UserPasswordEdit, QStringLiteral("「パスワード」を入力して下さい。"));
  if (password != ui_->UserConfirmEdit->text())
    return fail(ui_->UserConfirmEdit,
                QStringLiteral("「パスワード」と「パスワードの確認」が一致しません。"));
  // When hashing throws, hash_ keeps its former value and the dialog stays open for another try.
  try {
    hash_ = QString::fromStdString(HashPassword(password.toStdString()));
  } catch (const EPasswordHash& e) {
    return fail(ui_->UserPasswordEdit, QString::fromStdString(e.what()));
  }
  QDialog::accept();
}

bool AskNewUser(const QStringList& taken, QString& name, QString& hash, QWidget* parent) {
  TUserEditForm dialog(QString(), taken, parent);
  if (dialog.exec() != QDialog::Accepted)
    return false;
  name = dialog.Name();
  hash = dialog.Hash();
  return true;
}

// No taken names are needed, because the fixed name makes accept() skip that check.
bool AskNewPassword(const QString& name, QString& hash, QWidget* parent) {
  TUserEditForm dialog(name, {}, parent);
  if (dialog.exec() != QDialog::Accepted)
    return false;
  hash = dialog.Hash();
  return true;
}

}  // namespace rv
