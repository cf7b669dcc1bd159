#pragma once

// The relay's settings dialog: its own address and port and the server's. "開始" checks the
// four values (an error box names the first wrong one and the focus goes to its edit); the
// dialog closes only when they pass or when it is cancelled with "終了".
//
// Main thread only.

#include <QDialog>
#include <memory>

#include "relay/RelayServer.h"

namespace Ui {
class TServerSettingForm;
}

namespace rv {

class TServerSettingForm : public QDialog {
  Q_OBJECT

 public:
  explicit TServerSettingForm(QWidget* parent = nullptr);
  ~TServerSettingForm() override;

  // The texts shown in the four edits.
  void SetValues(const TRelaySettingsText& values);
  TRelaySettingsText Values() const;
  // The checked values; valid once the dialog has been accepted.
  const TRelaySettings& Settings() const { return FSettings; }

 private:
  void OkButtonClick();

  std::unique_ptr<Ui::TServerSettingForm> ui;
  TRelaySettings FSettings;
};

}  // namespace rv
