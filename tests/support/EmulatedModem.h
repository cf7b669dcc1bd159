#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/WakeEvent.h"

namespace rv::test {

// A caller-ID modem at the far end of a pseudo-terminal, for tests. The host opens `Path()`, a
// link to the pseudo-terminal's device, as it would open /dev/ttyACM0. The modem echoes each
// command (as modems do by default) and answers it in the verbose form ("\r\nOK\r\n"): AT+VCID=1
// switches caller ID on; the makers' own AT#CID=1 and AT%CCID=1 are refused with ERROR (it is a
// modem of the standard kind); any other AT command is answered OK. Calls, rings and noise are
// what the test sends with Send.
//
// HangUp closes the pseudo-terminal and removes the link (the host's line hangs up and the device
// is gone, as a USB modem unplugged); Back makes a new one and links it again.
//
// A thread of its own reads the host's commands; the destructor ends it. Any thread may call
// every operation.
class TEmulatedModem {
 public:
  enum class TMode {
    Answer,     // as above
    Mute,       // reads the commands and answers nothing
    RefuseAll,  // answers every command with ERROR
  };

  // `linkPath`: where the link to the device is made (in the test's temporary directory).
  explicit TEmulatedModem(std::string linkPath);
  ~TEmulatedModem();
  TEmulatedModem(const TEmulatedModem&) = delete;
  TEmulatedModem& operator=(const TEmulatedModem&) = delete;

  const std::string& Path() const { return link_; }
  void SetMode(TMode mode);
  // Bytes to the host, in one write.
  void Send(std::string_view bytes);
  void Ring() { Send("\r\nRING\r\n"); }
  void HangUp();
  void Back();
  // The modem resets: caller ID goes off, and it prints its banner.
  void Reset();

  bool CallerIdOn();
  // How often `command` arrived (as the host sent it, without the CR).
  int Received(const std::string& command);
  // Waits (at most the tests' one bound) until `command` has arrived `count` times.
  bool WaitReceived(const std::string& command, int count = 1);

 private:
  void OpenTerminal();   // mutex_ held
  void CloseTerminal();  // mutex_ held
  void Run();
  void Command(const std::string& command);  // mutex_ held
  void WriteLocked(std::string_view bytes);  // mutex_ held

  const std::string link_;
  std::mutex mutex_;
  int master_ = -1;
  int slave_ = -1;  // kept open so that the master never sees the line hung up between opens
  TMode mode_ = TMode::Answer;
  bool callerIdOn_ = false;
  std::string pending_;  // a command not yet ended by CR
  std::map<std::string, int> received_;
  bool stop_ = false;
  TWakeEvent wake_;
  std::thread thread_;
};

}  // namespace rv::test
