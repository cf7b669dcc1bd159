/*
 * Shows a simulated call on the adapter's display, blinks the lamp and passes the call on to the
 * memory model and the server. The constructor prepares the controls first and ends with
 * FormCreate, which starts the server before anything asks for its address and port. A press of
 * the call button fills both display lines, starts the lamp together with its timer, and hands
 * number and time to PlaceCall. From then on the timer's ticks drive the lamp until it reports its
 * end.
 */
#include "simulator/Main.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDate>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "common/WSStreamSock.h"
#include "desktop/DesktopProgram.h"
#include "desktop/MessageBox.h"
#include "simulator/MemForm.h"
#include "simulator/NumberField.h"
#include "simulator/SimMemoryModel.h"
#include "simulator/VComServer.h"
#include "ui_Main.h"

// The pictures live in the windows' library; a program links them in through this.
static void InitSimulatorResources() {
  // Called from outside the namespace, because the macro declares a function that has to be found
  // at global scope.
  Q_INIT_RESOURCE(vanesim);
}

namespace rv {
namespace {

// The VCL colour 6697779 (0x00BBGGRR): a dark blue.
const QColor kFormColour(0x33, 0x33, 0x66);

constexpr const char* kNoNumber = "「発信元電話番号」を入力して下さい。";
constexpr const char* kConfirmClose = "接続しているホストがありますが終了してもよろしいですか？";

}  // namespace

std::string AdaptorDateText(const TDateTime& when) {
  static const char* const kShortDayNames[] = {"日", "月", "火", "水", "木", "金", "土"};
  // Qt counts Monday as 1 and Sunday as 7, while the list starts with Sunday: Saturday stays 6 and
  // picks 土, Sunday becomes 0 and picks 日.
  const int weekday = QDate(when.Year, when.Month, when.Day).dayOfWeek() % 7;
  char text[64];
  std::snprintf(text, sizeof(text), "%d月 %d日 (%s) %02d:%02d", when.Month, when.Day,
                kShortDayNames[weekday], when.Hour, when.Minute);
  return text;
}

std::string AdaptorNumberText(const std::string& number) {
  // Only the first character decides. An empty number takes the default branch and comes back
  // empty.
  switch (number.empty() ? '\0' : number[0]) {
    case 'C':
      return "公衆電話";
    case 'E':
      return "エラー";
    case 'O':
    case 'S':
      return "表示圏外";
    case 'P':
      return "非通知";
    default:
      return number;
  }
}

void TAdaptorLamp::Start() {
  red_ = true;
  blinking_ = true;
  // Tick counts down before it tests: from 16, the 16th tick leaves 0 and the 17th gives -1 and
  // ends the blinking, 17 × 750 ms = 12.75 s after the start. A call during the blinking sets the
  // count back to 16.
  countdown_ = kBlinkTicks - 1;
}

bool TAdaptorLamp::Tick() {
  if (!blinking_)
    return false;
  red_ = !red_;
  if (--countdown_ < 0) {
    // Seventeen flips from red already end at silver; setting it here keeps that true for an even
    // kBlinkTicks as well.
    red_ = false;
    blinking_ = false;
  }
  return blinking_;
}

TMainForm::TMainForm(TSimMemoryModel& model, std::unique_ptr<TWSStreamSock> boundSocket,
                     IClock& clock, QWidget* parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::MainForm>()),
      model_(model),
      clock_(clock),
      server_(std::make_unique<TVComServer>(model.Mailbox())) {
  // Before setupUi, which would otherwise not find the library's pictures.
  InitSimulatorResources();
  ui->setupUi(this);
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(size());
  CentreOnScreen(*this);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, kFormColour);
  setPalette(palette);
  setAutoFillBackground(true);
  // The picture lies behind the lamp and the display's texts.
  ui->Image1->lower();

  MakeNumberField(ui->CallNumberCombo);
  ui->CallNumberCombo->setCurrentIndex(-1);
  AdaptorBlinkTimer = new QTimer(this);
  AdaptorBlinkTimer->setObjectName(QStringLiteral("AdaptorBlinkTimer"));
  AdaptorBlinkTimer->setInterval(TAdaptorLamp::kTickMs);

  // The number is what a user types first.
  ui->CallNumberCombo->setFocus();

  connect(ui->CallButton, &QPushButton::clicked, this, &TMainForm::CallButtonClick);
  // The call button is the window's default button: Enter in the number places the call.
  connect(ui->CallNumberCombo->lineEdit(), &QLineEdit::returnPressed, ui->CallButton,
          &QPushButton::click);
  connect(ui->MemSettingButton, &QPushButton::clicked, this, &TMainForm::MemSettingButtonClick);
  connect(AdaptorBlinkTimer, &QTimer::timeout, this, &TMainForm::AdaptorBlinkTimerTimer);
  FormCreate(std::move(boundSocket));
}

TMainForm::~TMainForm() {
  // Runs while the members still exist. The memory window, a child, is freed later by QWidget's
  // destructor, when server_ is gone; it refers only to the model, which outlives both.
  FormDestroy();
}

void TMainForm::FormCreate(std::unique_ptr<TWSStreamSock> boundSocket) {
  server_->Start(std::move(boundSocket));
  const QString title = QStringLiteral("仮想ナンバーディスプレイアダプタ - %1:%2")
                            .arg(QString::fromStdString(server_->LocalAddr()))
                            .arg(server_->LocalPort());
  setWindowTitle(title);
  SetApplicationTitle(title);
  // It hooks itself into the model here, so its rows follow the calls even before it is first
  // shown.
  memoryForm_ = new TMemoryForm(model_, server_->LocalAddr(), server_->LocalPort(), this);
}

void TMainForm::FormDestroy() {
  AdaptorBlinkTimer->stop();
  server_->Stop();
}

void TMainForm::CallButtonClick() {
  // Read once, so the display and the history get the same moment even if the minute turns
  // meanwhile.
  const TDateTime now = clock_.Now();
  const std::string number = CallNumberText(ui->CallNumberCombo->currentText().toStdString());
  // Tested before anything changes: a refused press leaves display, lamp and history as they were.
  if (number.empty()) {
    ShowError(QString::fromUtf8(kNoNumber), {}, this);
    return;
  }
  ui->AdaptorDateLabel->setText(QString::fromStdString(AdaptorDateText(now)));
  ui->AdaptorNumberLabel->setText(QString::fromStdString(AdaptorNumberText(number)));
  lamp_.Start();
  ShowLamp();
  ui->AdaptorLampLabel->show();
  // Starting a running timer begins a new interval, so a second call also shows red for a full 750
  // ms before the first flip.
  AdaptorBlinkTimer->start();
  // Into the memory's history first, then to every connection.
  PlaceCall(model_, *server_, number, now);
}

void TMainForm::AdaptorBlinkTimerTimer() {
  if (!lamp_.Tick())
    AdaptorBlinkTimer->stop();
  // Needed after the last tick too: the 16th left the label red, and this paints the final silver.
  ShowLamp();
}

void TMainForm::ShowLamp() {
  ui->AdaptorLampLabel->setStyleSheet(lamp_.Red() ? QStringLiteral("color: red;")
                                                  : QStringLiteral("color: silver;"));
}

void TMainForm::MemSettingButtonClick() {
  // exec() runs its own event loop: the lamp goes on blinking, but this window takes no input
  // until the memory window closes.
  memoryForm_->exec();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (FormCloseQuery())
    event->accept();
  else
    event->ignore();
}

bool TMainForm::FormCloseQuery() {
  if (server_->ClientCount() == 0)
    return true;
  return Confirm(QString::fromUtf8(kConfirmClose), {}, this);
}

}  // namespace rv
