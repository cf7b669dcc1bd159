// axenroll [/u] [/s] dllname: registers an automation server library, or removes its
// registration, and reports the outcome in a message box (on a display) or on the standard
// streams (without one). Exit status 0 on success, 1 on failure, 2 for a bad command line.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/MessageBox.h"
#include "registrar/Registrar.h"

namespace {

bool DisplayAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

void Report(int argc, char** argv, const rv::TRegistrarOutcome& outcome) {
  if (!DisplayAvailable()) {
    std::FILE* stream = outcome.Information ? stdout : stderr;
    std::fputs(outcome.Text.c_str(), stream);
    if (outcome.Text.empty() || outcome.Text.back() != '\n')
      std::fputc('\n', stream);
    return;
  }
  QApplication app(argc, argv);
  const QString caption = QStringLiteral("axenroll - V1.00");
  const QString text = QString::fromStdString(outcome.Text);
  if (outcome.Information)
    rv::ShowInformation(text, caption);
  else
    rv::ShowWarning(text, caption);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  rv::TRegistrarOutcome outcome = rv::RunRegistrar(args);
  if (outcome.ShowBox)
    Report(argc, argv, outcome);
  return outcome.Status;
}
