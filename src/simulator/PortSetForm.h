#pragma once

// The simulator's start-up dialog: it chooses the address and port the simulator listens on and
// binds the listening socket on OK. Until the socket is bound the dialog stays open; an error is
// shown and can be corrected. Cancel ("終了") always closes it.
//
// Window thread only.

#include <QDialog>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Ui {
class PortSettingForm;
}

namespace rv {

class TWSStreamSock;

// The checks of the dialog's two texts before the bind. The port text is a whole decimal number
// (sign and leading blanks allowed); its low 16 bits are the port, and a port whose 16 bits are
// all ones is refused. Answers the message to show, or nothing when the texts can be bound.
std::optional<std::string> CheckPortSetting(const std::string& addrText,
                                            const std::string& portText, uint16_t& port);

class TPortSettingForm : public QDialog {
  Q_OBJECT

 public:
  explicit TPortSettingForm(QWidget* parent = nullptr);
  ~TPortSettingForm() override;

  // The bound socket after the dialog ended with OK (null otherwise); the caller takes it over.
  std::unique_ptr<TWSStreamSock> TakeSocket();

  // Closing with OK runs the checks and the bind first; it goes through only when they pass.
  void done(int result) override;

 private:
  void FormCreate();
  // False, after an error box, when the dialog must stay open.
  bool FormCloseQuery();

  std::unique_ptr<Ui::PortSettingForm> ui;
  std::unique_ptr<TWSStreamSock> socket_;
};

}  // namespace rv
