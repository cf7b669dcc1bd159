/*
 * Joins the tray icon, its menu and the server hub into one form that decides when the program
 * ends and with which status. The constructor wires things up; FormCreate must then run to put up
 * the icon, build the hub and start the hide timer. Later the hub's messages arrive in
 * HostWindowProc, which passes them to the server host and acts on the outcome. The menu's end
 * item, a stopped hub and a failed start or restart meet in End, which records the status and
 * emits EndRequested.
 */
#include "hosts/tray/Server_Main.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QTimer>

#include <exception>
#include <utility>

#include "desktop/MessageBox.h"
#include "hosts/tray/TrayIcon.h"
#include "platform/MessageQueue.h"
#include "platform/ProcessOrigin.h"
#include "platform/ProgramDir.h"
#include "server/Ringvane.h"
#include "ui_Server_Main.h"

// The form's images are compiled into this library; a static library's resources are
// registered by hand (outside any namespace, as the macro requires).
static void InitTrayResources() {
  Q_INIT_RESOURCE(Server_Main);
}

namespace rv {
namespace {

constexpr int kFormHideDelayMs = 1500;

// Rethrowing is how the stored exception's type is found again. Something not derived from
// std::exception has no text to offer and gives an empty string. The pointer must not be null; the
// callers pass current_exception() from inside a catch block.
QString TextOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromStdString(e.what());
  } catch (...) {
    return QString();
  }
}

}  // namespace

// StopFd keeps its default of -1 here; a program that watches signals fills it in before it builds
// the form.
TMainFormSetup ProgramMainFormSetup(ITrayShell& shell) {
  TMainFormSetup setup;
  setup.Shell = &shell;
  setup.MakeServer = RingvaneServerFactory();
  setup.EditorPath = ProgramDir() + "vaneconf";
  // The editor runs on its own: the server goes on handling its messages meanwhile.
  setup.StartProgram = [](const std::string& program) {
    return QProcess::startDetached(QString::fromStdString(program), {});
  };
  setup.Console = ConsoleNote;
  return setup;
}

// The server host is built from setup_ and hostWindow_, so both must stay declared before server_
// in the class: members are initialised in declaration order. The parameter `setup` has been moved
// from by then, hence setup_.MakeServer.
TMainForm::TMainForm(TMainFormSetup setup, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::TMainForm>()),
      setup_(std::move(setup)),
      hostWindow_(std::make_shared<TMessageTarget>(
          [this](const TMessage& message) { HostWindowProc(message); })),
      server_(setup_.MakeServer, hostWindow_) {
  // Must come before a ":/" path is looked up, as FormCreate does for the icon images.
  InitTrayResources();
  ui_->setupUi(this);
  setWindowFlag(Qt::FramelessWindowHint);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    // Centres the window by its top left corner: on a 1920x1080 screen at the origin the centre is
    // (959, 539), so a 300x200 window moves to (809, 439).
    move(area.center() - QPoint(width() / 2, height() / 2));
  }

  rTrayPopupMenu_ = new QMenu(this);
  rTrayPopupMenu_->setObjectName(QStringLiteral("RTrayPopupMenu"));
  rTrayPopupMenu_->addAction(ui_->ServerEnvironPopupItem);
  rTrayPopupMenu_->addAction(ui_->N1);
  rTrayPopupMenu_->addAction(ui_->ServerShutdownPopupItem);
  connect(rTrayPopupMenu_, &QMenu::aboutToShow, this, &TMainForm::RTrayPopupMenuPopup);
  connect(ui_->ServerEnvironPopupItem, &QAction::triggered, this,
          &TMainForm::ServerEnvironPopupItemClick);
  connect(ui_->ServerShutdownPopupItem, &QAction::triggered, this,
          &TMainForm::ServerShutdownPopupItemClick);

  // Set up but not started: FormCreate starts it after the hub is built, so a slow start-up does
  // not use up the time the window is shown.
  formHideDelayTimer_ = new QTimer(this);
  formHideDelayTimer_->setObjectName(QStringLiteral("FormHideDelayTimer"));
  formHideDelayTimer_->setInterval(kFormHideDelayMs);
  connect(formHideDelayTimer_, &QTimer::timeout, this, &TMainForm::FormHideDelayTimerTimer);
}

// The icon goes first because it holds a plain pointer to the menu, which is a child of this
// widget and is deleted later by the base class. The exception is swallowed because one that left
// a destructor would terminate the program.
TMainForm::~TMainForm() {
  notifyIcon_.reset();
  try {
    server_.Destroy();
  } catch (...) {
    // the hub has logged it; the program ends anyway
  }
}

bool TMainForm::FormCreate() {
  try {
    notifyIcon_ = std::make_unique<TTrayIcon>(*setup_.Shell);
    // Registers the record while it has no image yet; the setters below then send their changes as
    // modifications. Visible is true by default, so a refused registration raises here and
    // SetVisible(true) further down returns at once.
    notifyIcon_->Loaded();
    notifyIcon_->SetRBPopupMenu(rTrayPopupMenu_);
    notifyIcon_->SetTipHelp("Ringvane サーバ");
    QIcon icon;
    icon.addFile(QStringLiteral(":/tray/RingvaneServer16.png"));
    icon.addFile(QStringLiteral(":/tray/RingvaneServer32.png"));
    notifyIcon_->SetIcon(icon);
    notifyIcon_->SetVisible(true);
  } catch (...) {
    ShowError(TextOf(std::current_exception()));
    End(1);
    return false;
  }
  try {
    // Has to live across the whole Create call, since the token fires only while the watch exists.
    std::optional<TStopSignalWatch> watch;
    server_.Create(WatchStop(watch));
  } catch (...) {
    ShowError(TextOf(std::current_exception()));
    End(1);
    return false;
  }
  formHideDelayTimer_->start();
  return true;
}

void TMainForm::FormHideDelayTimerTimer() {
  // The timer repeats by default; without the stop it would hide the window again every 1500 ms.
  formHideDelayTimer_->stop();
  hide();  // from now on only the icon is seen
}

void TMainForm::RTrayPopupMenuPopup() {
  // Checked at each opening of the menu, so an editor file that appears or vanishes while the
  // server runs is noticed.
  ui_->ServerEnvironPopupItem->setEnabled(
      QFileInfo(QString::fromStdString(setup_.EditorPath)).isFile());
}

void TMainForm::ServerEnvironPopupItemClick() {
  setup_.StartProgram(setup_.EditorPath);  // a failure to start is of no concern here
}

void TMainForm::ServerShutdownPopupItemClick() {
  End(0);
}

// Messages still queued once the end has begun are dropped, so they cannot restart a hub. A reset
// builds a new hub and therefore gets a live stop token; other messages get an empty one, which
// never fires.
void TMainForm::HostWindowProc(const TMessage& message) {
  if (ending_)
    return;
  std::optional<TStopSignalWatch> watch;
  const auto outcome = server_.ServerMessage(
      message.Msg, message.Msg == WM_SERVER_RESET ? WatchStop(watch) : std::stop_token());
  watch.reset();
  switch (outcome) {
    case TServerHost::TOutcome::Running:
      break;
    case TServerHost::TOutcome::Stopped:
      End(0);
      break;
    case TServerHost::TOutcome::RestartFailed:
      // The hub has logged why; no box, but a terminal that started the program is told.
      if (setup_.Console && !server_.RestartFailure().empty())
        setup_.Console(server_.RestartFailure());
      End(1);
      break;
  }
}

// The watch is placed in the caller's variable so that the caller decides how long the token can
// fire. Without a descriptor `watch` stays empty and the token never reports a stop.
std::stop_token TMainForm::WatchStop(std::optional<TStopSignalWatch>& watch) const {
  if (setup_.StopFd < 0)
    return {};
  watch.emplace(setup_.StopFd);
  return watch->Token();
}

// The first call wins: after a failed restart has set 1, a later click on the end item cannot turn
// it into 0. The status is stored before the signal, so a directly connected receiver already
// reads the final value.
void TMainForm::End(int status) {
  if (ending_)
    return;
  ending_ = true;
  exitStatus_ = status;
  emit EndRequested();
}

}  // namespace rv
