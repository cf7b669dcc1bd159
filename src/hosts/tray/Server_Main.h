#pragma once

// vanesrv's main window and host of the server hub: a small start-up window shown for a
// moment, then only the notification-area icon with its menu (open the settings editor, stop
// the server). The window owns the one hub, creates it at start, and answers the hub's two
// server messages: restart (a new hub reads the settings anew) and stop.
//
// What the form needs from outside comes in TMainFormSetup, so its logic runs in tests
// against a fake tray and a fake hub.
//
// Threads: everything runs on the main thread. The hub's threads only post the two server
// messages to the form's host window, a target on the main thread's Qt-carried queue.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/StopSignalWatch.h"
#include "server/ServerHost.h"

class QMenu;
class QTimer;

namespace Ui {
class TMainForm;
}

namespace rv {

class ITrayShell;
class TMessageTarget;
class TTrayIcon;
struct TMessage;

struct TMainFormSetup {
  ITrayShell* Shell = nullptr;  // must outlive the form
  TServerFactory MakeServer;
  std::string EditorPath;  // the settings editor's program file
  // Starts a program without waiting for it; false when it could not be started.
  std::function<bool(const std::string& program)> StartProgram;
  // Where the reason of a failed restart goes besides the log (no box is shown then); null:
  // nowhere else.
  std::function<void(const std::string& text)> Console;
  // Readable once a stop signal has come (the program's signal pipe), or -1: a hub that is
  // being built meanwhile stops waiting for its adapters.
  int StopFd = -1;
};

// The editor next to the running program, started detached through QProcess.
TMainFormSetup ProgramMainFormSetup(ITrayShell& shell);

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  explicit TMainForm(TMainFormSetup setup, QWidget* parent = nullptr);
  // Removes the icon, then destroys the hub if there is one.
  ~TMainForm() override;

  // Puts up the icon and creates the hub; each failure is shown in an error box. True: the
  // window may be shown and the hide timer runs; false: the program ends (EndRequested has been
  // emitted).
  bool FormCreate();

  // What the menu's end item does: the program ends with status 0 (a stop signal asks this).
  void EndProgram() { End(0); }

  // The exit status that goes with the end: 0 after the menu's end or a client's SHUTDOWN, 1
  // after a failed start or restart.
  int ExitStatus() const { return exitStatus_; }

  // For tests: the parts a user reaches.
  QTimer* FormHideDelayTimer() const { return formHideDelayTimer_; }
  QMenu* RTrayPopupMenu() const { return rTrayPopupMenu_; }
  TTrayIcon* NotifyIcon() const { return notifyIcon_.get(); }
  bool HasServer() const { return server_.Alive(); }
  const std::shared_ptr<TMessageTarget>& HostWindow() const { return hostWindow_; }

 signals:
  // The application is to end (queued to the event loop by the program).
  void EndRequested();

 private:
  void FormHideDelayTimerTimer();
  void RTrayPopupMenuPopup();
  void ServerEnvironPopupItemClick();
  void ServerShutdownPopupItemClick();
  void HostWindowProc(const TMessage& message);
  void End(int status);
  // The stop token for building a hub: fired by a stop signal while `watch` lives.
  std::stop_token WatchStop(std::optional<TStopSignalWatch>& watch) const;

  std::unique_ptr<Ui::TMainForm> ui_;
  TMainFormSetup setup_;
  QMenu* rTrayPopupMenu_ = nullptr;
  QTimer* formHideDelayTimer_ = nullptr;
  std::unique_ptr<TTrayIcon> notifyIcon_;
  std::shared_ptr<TMessageTarget> hostWindow_;
  TServerHost server_;
  int exitStatus_ = 0;
  bool ending_ = false;
};

}  // namespace rv
