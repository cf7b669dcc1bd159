// axenroll [/u] [/s] dllname: registers an automation server library, or removes its
// registration, and reports the outcome in a message box (on a display) or on the standard
// streams (without one). Exit status 0 on success, 1 on failure, 2 for a bad command line.

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
  QMessageBox box(outcome.Information ? QMessageBox::Information : QMessageBox::Warning,
                  QStringLiteral("axenroll - V1.00"), QString::fromStdString(outcome.Text),
                  QMessageBox::Ok);
  box.exec();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  rv::TRegistrarOutcome outcome = rv::RunRegistrar(args);
  if (outcome.ShowBox)
    Report(argc, argv, outcome);
  return outcome.Status;
}
