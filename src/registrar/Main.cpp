// axenroll [/u] [/s] dllname: registers an automation server library, or removes its
// registration, and reports the outcome in a message box (on a display) or on the standard
// streams (without one). Exit status 0 on success, 1 on failure, 2 for a bad command line.

#include <xcb/xcb.h>

#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "common/Version.h"
#include "desktop/DesktopProgram.h"
#include "desktop/MessageBox.h"
#include "registrar/Registrar.h"

namespace {

// A display is available when the X server that DISPLAY names answers. Asking first keeps a
// stale DISPLAY (a session without its X server) from ending the program inside Qt, which
// aborts when it cannot reach its display: the texts then go to the standard streams.
bool DisplayAvailable() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool available = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return available;
}

void Report(int argc, char** argv, const rv::TRegistrarOutcome& outcome) {
  if (!DisplayAvailable()) {
    std::FILE* stream = outcome.Information ? stdout : stderr;
    std::fputs(outcome.Text.c_str(), stream);
    if (outcome.Text.empty() || outcome.Text.back() != '\n')
      std::fputc('\n', stream);
    return;
  }
  // The display just asked, whatever platform the environment names (an offscreen box would
  // wait for a click that cannot come).
  qputenv("QT_QPA_PLATFORM", "xcb");
  rv::TSignalReader stopSignals(rv::kDesktopStopSignals);  // before the toolkit's threads
  QApplication app(argc, argv);
  rv::TDesktopProgram program(stopSignals);
  const QString caption = QStringLiteral("axenroll - V1.00");
  const QString text = QString::fromStdString(outcome.Text);
  if (outcome.Information)
    rv::ShowInformation(text, caption);
  else
    rv::ShowWarning(text, caption);
}

}  // namespace

int main(int argc, char** argv) {
  if (rv::AnswerVersionRequest(argc, argv, "axenroll"))
    return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  rv::TRegistrarOutcome outcome = rv::RunRegistrar(args);
  if (outcome.ShowBox)
    Report(argc, argv, outcome);
  return outcome.Status;
}
