#pragma once

// The dialog that asks for one adapter entry's port name, and the serial port names it offers.
// The name is the server's business (empty: search the ports; "DEMO:" and an address: the
// simulator); the dialog only returns the text.
//
// Main thread only.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>

#include "platform/SerialPorts.h"

namespace Ui {
class AdaptorEditForm;
}

namespace rv {

class TAdaptorEditForm : public QDialog {
  Q_OBJECT

 public:
  // FormCreate: the combo offers the system's serial ports, sorted without regard to case and
  // each once.
  explicit TAdaptorEditForm(QWidget* parent = nullptr);
  ~TAdaptorEditForm() override;

  Ui::AdaptorEditForm& Form() { return *ui_; }

 private:
  void FormCreate();

  std::unique_ptr<Ui::AdaptorEditForm> ui_;
};

// Show the dialog modally, titled for adding or for changing an entry, with `portName` as the
// combo's text. OK: `portName` becomes the text without the blanks at either end, and the answer
// is true. Cancel (or Esc, or the close box): `portName` stays as it was, false.
bool ShowAdaptorAddDialog(QString& portName, QWidget* parent = nullptr);
bool ShowAdaptorModifyDialog(QString& portName, QWidget* parent = nullptr);

// Appends the serial ports the system has (the server's own discovery under /sys/class/tty, or
// under `sysClassTty`). Nothing when there are none or the directory cannot be read.
void GetSerialPortNames(QStringList& list, const std::string& sysClassTty = kSysClassTty);

// `names` in text order without regard to case (COM10 before COM2), each name once (names that
// differ only in case count as one; the first stays).
QStringList SortedPortNames(const QStringList& names);

}  // namespace rv
