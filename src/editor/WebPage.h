#pragma once

// The settings editor's page for [Dispatch.HTTP]: the address and port of the web page, its TLS
// files, the directory of its files, its limits and its users. The window shows, checks and stores
// the section's values in the page's controls as it does on its other pages; the users are the
// page's own list, shown by name, which the window reads and writes as the section's users value
// ("name:hash,..."). A password is asked for twice and kept only as its hash. A notice says when
// the page would be refused by the server: bound to an address beyond this machine without both TLS
// files (credentials never travel in the clear), or there without a user.
//
// Main thread only.

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "common/PasswordHash.h"

namespace Ui {
class WebPage;
}

namespace rv {

class TWebPage : public QWidget {
  Q_OBJECT

 public:
  explicit TWebPage(QWidget* parent = nullptr);
  ~TWebPage() override;

  Ui::WebPage& Form() { return *ui_; }

  // The users value the list shows; SetUsers shows a value that ParseUserList takes (anything
  // else shows no user).
  std::string Users() const;
  void SetUsers(const std::string& users);
  // Shows or hides the notice for what the page's entries hold now.
  void UpdateNotice();
  // The user buttons work only while the page is switched on (the others follow the choice of a
  // user too).
  void EnableUserButtons(bool enabled);

 signals:
  // The user list changed by one of its buttons.
  void UsersChanged();

 private:
  void SetHints();
  void ShowUsers();
  void CertFileSelButtonClick();
  void KeyFileSelButtonClick();
  void WebRootSelButtonClick();
  void UserAddButtonClick();
  void UserPasswordButtonClick();
  void UserDeleteButtonClick();
  void UserSelectionChanged();

  std::unique_ptr<Ui::WebPage> ui_;
  std::vector<TUserEntry> users_;
  bool userButtons_ = true;
};

}  // namespace rv
