#pragma once

// The settings editor's page for [Dispatch.MQTT]: the broker, how the server signs in to it and
// what it publishes. The window (MainForm) shows the section's values in the page's controls,
// checks them and stores them as it does for its other pages; the page itself offers the file
// chooser of the TLS authority and shows the notice about a password in a file that others can
// read.
//
// Main thread only.

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

namespace Ui {
class BrokerPage;
}

namespace rv {

class TBrokerPage : public QWidget {
  Q_OBJECT

 public:
  explicit TBrokerPage(QWidget* parent = nullptr);
  ~TBrokerPage() override;

  Ui::BrokerPage& Form() { return *ui_; }

  // Shows `warning` under the password, or hides the notice when there is none.
  void ShowPasswordNotice(const std::optional<std::string>& warning);

 private:
  void SetHints();
  void CaFileSelButtonClick();

  std::unique_ptr<Ui::BrokerPage> ui_;
};

}  // namespace rv
