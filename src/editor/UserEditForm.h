#pragma once

// The dialog that asks for a user of the web page and a password: a new user with its name, or
// a new password for a user already listed. The password is typed twice and never shown; what
// the dialog hands back is its crypt(3) hash (common/PasswordHash.h), never the password.
//
// Main thread only.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>

namespace Ui {
class UserEditForm;
}

namespace rv {

class TUserEditForm : public QDialog {
  Q_OBJECT

 public:
  // `fixedName` set: the password of that user (the name cannot be changed); empty: a new user,
  // whose name may not be one of `taken` (compared as written).
  TUserEditForm(const QString& fixedName, QStringList taken, QWidget* parent = nullptr);
  ~TUserEditForm() override;

  Ui::UserEditForm& Form() { return *ui_; }

  QString Name() const;
  // The hash of the password accepted by OK; empty before.
  const QString& Hash() const { return hash_; }

 protected:
  // Checks the name and the password, then hashes the password; stays open on a failure.
  void accept() override;

 private:
  std::unique_ptr<Ui::UserEditForm> ui_;
  QStringList taken_;
  QString hash_;
};

// Asks for a new user: true with its name and hash on OK.
bool AskNewUser(const QStringList& taken, QString& name, QString& hash, QWidget* parent);
// Asks for a new password of `name`: true with its hash on OK.
bool AskNewPassword(const QString& name, QString& hash, QWidget* parent);

}  // namespace rv
