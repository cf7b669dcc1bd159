#pragma once

// The simulator's main window: it looks like the adapter (lamp, date and number display) and
// places simulated calls. It starts the simulator server on the socket the start-up dialog
// bound, owns it and stops it (every connection thread ended) before it goes. It also owns the
// memory window, which it shows on request.
//
// Window thread only (the thread that owns the memory model and pumps its message queue).

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Clock.h"

class QTimer;

namespace Ui {
class MainForm;
}

namespace rv {

class TMemoryForm;
class TSimMemoryModel;
class TVComServer;
class TWSStreamSock;

// The display's date line: month and day without leading zeros, the short Japanese weekday
// name, hour and minute with two digits: "3月 21日 (土) 09:05".
std::string AdaptorDateText(const TDateTime& when);
// The display's number line: the kinds by their first character ('C' 公衆電話, 'E' エラー,
// 'O' and 'S' 表示圏外, 'P' 非通知), any other number as it is.
std::string AdaptorNumberText(const std::string& number);

// The lamp after a call: red at once, then its colour flips at each tick of the blink timer for
// 17 ticks, and it ends silver with the timer stopped.
class TAdaptorLamp {
 public:
  static constexpr int kBlinkTicks = 17;
  static constexpr int kTickMs = 750;

  void Start();
  // One tick of the timer; false when the timer is to stop.
  bool Tick();
  bool Red() const { return red_; }
  bool Blinking() const { return blinking_; }

 private:
  bool red_ = false;
  bool blinking_ = false;
  int countdown_ = 0;
};

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  // Starts the server on `boundSocket` (from the start-up dialog). `model` outlives the window;
  // `clock` gives the time of a call.
  TMainForm(TSimMemoryModel& model, std::unique_ptr<TWSStreamSock> boundSocket,
            IClock& clock = SystemClock(), QWidget* parent = nullptr);
  // Stops the server: every connection thread has ended when it returns.
  ~TMainForm() override;

  TVComServer& Server() { return *server_; }
  TMemoryForm& MemoryForm() { return *memoryForm_; }
  const TAdaptorLamp& Lamp() const { return lamp_; }
  QTimer* BlinkTimer() const { return AdaptorBlinkTimer; }

  void CallButtonClick();
  void AdaptorBlinkTimerTimer();
  void MemSettingButtonClick();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate(std::unique_ptr<TWSStreamSock> boundSocket);
  bool FormCloseQuery();
  void FormDestroy();
  void ShowLamp();

  std::unique_ptr<Ui::MainForm> ui;
  TSimMemoryModel& model_;
  IClock& clock_;
  std::unique_ptr<TVComServer> server_;
  TMemoryForm* memoryForm_ = nullptr;  // a child window, freed with this one
  QTimer* AdaptorBlinkTimer = nullptr;
  TAdaptorLamp lamp_;
};

}  // namespace rv
