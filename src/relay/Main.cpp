#include "relay/Main.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>

#include "desktop/MessageBox.h"
#include "relay/ServerSetForm.h"
#include "ui_Main.h"

namespace rv {

TMainForm::TMainForm(QWidget* parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::TMainForm>()),
      FRelay(std::make_unique<TRelayServer>([this](uint32_t delayMs, std::function<void()> fn) {
        QTimer::singleShot(static_cast<int>(delayMs), this, std::move(fn));
      })) {
  ui->setupUi(this);
  // A fixed single border with the system menu and the minimize button only.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(size());
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  FRelay->SetOnLog([this](const std::string& line) { AddLog(line); });
  FRelay->SetOnServerClosed([this] { ServerClosed(); });
  FRelay->SetOnServerReconnected([this] { ui->RVCloseMsgLabel->hide(); });
}

// The relay goes first: its threads end before the controls they report to.
TMainForm::~TMainForm() {
  FRelay.reset();
}

void TMainForm::SetOutboxLimit(size_t limit) {
  FRelay->SetOutboxLimit(limit);
}

bool TMainForm::StartUp() {
  for (;;) {
    TServerSettingForm dialog;
    dialog.SetValues(Entered);
    if (dialog.exec() != QDialog::Accepted)
      return false;
    // Kept before Start can throw, so the next pass refills the dialog with these values.
    Entered = dialog.Values();
    try {
      FRelay->Start(dialog.Settings());
    } catch (const ERelayStartup& e) {
      ShowError(QString::fromStdString(e.what()));
      continue;
    }
    ui->ProxyAddrPortLabel->setText(QString::fromStdString(FRelay->ProxyAddrPortText()));
    ui->RVAddrPortLabel->setText(QString::fromStdString(FRelay->ServerAddrPortText()));
    return true;
  }
}

void TMainForm::AddLog(const std::string& line) {
  ui->LogMemo->appendPlainText(QString::fromStdString(line));
}

void TMainForm::ServerClosed() {
  ui->RVCloseMsgLabel->show();
}

}  // namespace rv
