#pragma once

// The dialog that asks for one adapter entry: the kind of call source and its port name in the
// settings' syntax, with the keys of the entry that a kind takes besides it. The kinds:
// - the Japanese serial adapter: a port name as typed (empty: search the ports; "DEMO:" and an
//   address: the simulator), offered from the system's serial ports;
// - a caller-ID modem: "MODEM:" and its device, and the commands that set it up (modemInit);
// - a FRITZ!Box call monitor: "FRITZ:" and its host, with ":" and the port unless it is 1012;
// - Asterisk's manager interface: "AMI:" and its host, with ":" and the port unless it is 5038,
//   and the manager's user, secret and the channels that count as calls.
// OK checks the kind's entries in their order and stays open on the first that fails, with its
// message and the focus on it.
//
// Main thread only.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/SerialPorts.h"

namespace Ui {
class AdaptorEditForm;
}

namespace rv {

// One adapter entry as the dialog edits it: the keys of a [NumberDisplayAdaptor.N] section.
struct TAdaptorEntry {
  QString PortName{};  // commPortName
  QString ModemInit{};
  QString AmiUser{};
  QString AmiSecret{};
  QString AmiMatch{};
  bool operator==(const TAdaptorEntry&) const = default;
};

enum class TAdaptorKind : uint8_t { Serial, Modem, Fritz, Ami };

// The kind a port name names (its prefix, in any case); Serial for everything else, the
// simulator and automatic search included.
TAdaptorKind AdaptorKindOf(const QString& portName);
// What the list of entries says of one: the kind, or for the serial adapter how its port is
// found.
QString AdaptorKindText(const QString& portName);

class TAdaptorEditForm : public QDialog {
  Q_OBJECT

 public:
  // FormCreate: the combos offer the system's serial ports, sorted without regard to case and
  // each once.
  explicit TAdaptorEditForm(QWidget* parent = nullptr);
  ~TAdaptorEditForm() override;

  Ui::AdaptorEditForm& Form() { return *ui_; }

  // Shows `entry` in the kind's entries (the others at their defaults).
  void SetEntry(const TAdaptorEntry& entry);
  // The entry the dialog holds: the kind's entries in the settings' syntax, trimmed; the keys
  // another kind uses are empty.
  TAdaptorEntry Entry() const;

 protected:
  // Checks the kind's entries first.
  void accept() override;

 private:
  void FormCreate();
  void KindChanged(int index);
  // The first entry of the kind that fails, with its message; null when all pass.
  QWidget* FirstFailure(QString& message) const;

  std::unique_ptr<Ui::AdaptorEditForm> ui_;
  QString serialNote_;  // the note of the serial adapter, as the form has it
};

// Show the dialog modally, titled for adding or for changing an entry, with `entry` in it.
// OK: `entry` becomes what the dialog holds (see Entry), and the answer is true; a modem's or
// network source's name that differs from the old one only in case stays as it was. Cancel (or Esc,
// or the close box): `entry` stays as it was, false.
bool ShowAdaptorAddDialog(TAdaptorEntry& entry, QWidget* parent = nullptr);
bool ShowAdaptorModifyDialog(TAdaptorEntry& entry, QWidget* parent = nullptr);

// Appends the serial ports the system has (the server's own discovery under /sys/class/tty, or
// under `sysClassTty`). Nothing when there are none or the directory cannot be read.
void GetSerialPortNames(QStringList& list, const std::string& sysClassTty = kSysClassTty);

// `names` in text order without regard to case (COM10 before COM2), each name once (names that
// differ only in case count as one; the first stays).
QStringList SortedPortNames(const QStringList& names);

}  // namespace rv
