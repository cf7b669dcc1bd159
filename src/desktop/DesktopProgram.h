#pragma once

// What every windowed program does around its QApplication.
//
// Before it: WhyNoDisplay asks whether the platform Qt would pick can be opened at all. Qt
// aborts (and advises reinstalling) when it cannot reach its display, so a program without one
// says why in one line and ends with status 1 instead.
//
// Also before it, before the toolkit starts a thread of its own: the program's TSignalReader
// for its stop signals (kDesktopStopSignals), so that no thread but the main one ever sees them.
//
// After it: a TDesktopProgram loads Qt's own texts in Japanese (the buttons of the message
// boxes read はい, いいえ, キャンセル), lets message boxes that nobody can see (the offscreen
// platform) return at once (SetAnswerUnseenBoxes), and turns the stop signals the reader takes
// into a call on the main thread, in whatever event loop runs then, a message box's included.
// Until the program names what a stop does (SetStopHandler), a stop signal ends the process as
// the signal's default action does.
//
// Main thread only.

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "platform/SignalReader.h"

class QWidget;

namespace rv {

// Places a top-level window at the centre of the primary screen's working area (as the windows
// that say "centred on the screen" stand), whatever its parent.
void CentreOnScreen(QWidget& window);

// Why the platform Qt would choose from the command line ("-platform NAME") and the environment
// (QT_QPA_PLATFORM, DISPLAY, WAYLAND_DISPLAY) cannot be opened, or nullopt when it can: an X
// display must answer, a Wayland display's socket must exist; the other platforms (offscreen
// among them) need nothing outside the process. The connection to an X display that answered
// stays open until a TDesktopProgram is made (after the QApplication), so that the server does
// not reset itself in between for want of clients.
std::optional<std::string> WhyNoDisplay(int argc, char** argv);

// WhyNoDisplay's answer written as "<program>: no display to show the windows on (<why>)" to
// standard error; true when the program may make its QApplication.
bool CheckDisplay(const char* program, int argc, char** argv);

// What ends a windowed program: the session ending, Ctrl-C in a terminal.
inline constexpr std::initializer_list<int> kDesktopStopSignals = {SIGTERM, SIGINT};

class TDesktopProgram {
 public:
  // With the QApplication alive. Reads `stopSignals` (which outlives it) in the event loop and
  // answers unseen boxes.
  explicit TDesktopProgram(TSignalReader& stopSignals);
  // Stops reading the signals (those that come later stay pending until the program ends);
  // boxes wait for their answer again.
  ~TDesktopProgram();
  TDesktopProgram(const TDesktopProgram&) = delete;
  TDesktopProgram& operator=(const TDesktopProgram&) = delete;

  // What a stop signal does from now on (empty: end at once). The handler runs on the main
  // thread from the event loop; signals that come together are handled once.
  void SetStopHandler(std::function<void()> handler);
  // Readable once a stop signal has come and until the event loop has handled it: for waits
  // outside the event loop that must give way to a stop (never read it).
  int StopFd() const { return stopSignals_.Fd(); }

  // Whether Qt's Japanese texts were found and installed.
  bool QtTranslated() const { return translated_; }

 private:
  struct TWatch;
  TSignalReader& stopSignals_;
  std::unique_ptr<TWatch> watch_;
  bool translated_ = false;
};

}  // namespace rv
