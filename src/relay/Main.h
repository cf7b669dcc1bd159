#pragma once

// The relay's main window: asks for the settings at start-up, then shows both ends of the
// relay, the notice that the server connection has ended (until the relay is connected again),
// and the log. The window owns the
// relay (its server connection and its listen thread); closing the window ends the program
// and, with it, the relay.
//
// Main thread only; the thread's message queue must be carried by the Qt event loop
// (TQtMessageQueue) before the window is made.

#include <QWidget>
#include <cstddef>
#include <memory>
#include <string>

#include "relay/RelayServer.h"

namespace Ui {
class TMainForm;
}

namespace rv {

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  // Before StartUp: messages a client may have waiting before it is dropped.
  void SetOutboxLimit(size_t limit);
  // Shows the settings dialog until the relay starts (true) or the dialog is cancelled (false:
  // the program ends without having opened anything). A failed start shows its error box and
  // brings the dialog back with the values entered.
  bool StartUp();

  TRelayServer& Relay() { return *FRelay; }

 private:
  void AddLog(const std::string& line);
  void ServerClosed();

  std::unique_ptr<Ui::TMainForm> ui;
  std::unique_ptr<TRelayServer> FRelay;
  TRelaySettingsText Entered;  // what the dialog shows next
};

}  // namespace rv
