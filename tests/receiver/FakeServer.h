#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/WakeEvent.h"
#include "support/Wait.h"

namespace rv::test {

// A scripted stand-in for the server on 127.0.0.1: it accepts one connection, hands the
// receiver's request lines to the test and sends whatever bytes the test gives it, well formed
// or not. Driven either by the test thread or, when that thread is blocked (in ReadMemory), by a
// script running on a thread of its own. The destructor stops the script and closes everything.
class TFakeServer {
 public:
  TFakeServer();
  ~TFakeServer();
  TFakeServer(const TFakeServer&) = delete;
  TFakeServer& operator=(const TFakeServer&) = delete;

  uint16_t Port() const { return port_; }

  bool Accept(int timeoutMs = 5000);
  // The next request line without its line end; nothing at time-out, close or stop.
  std::optional<std::string> ReadLine(int timeoutMs = 5000);
  // A line if one is already there or arrives within timeoutMs (0: do not wait).
  bool LineReady(int timeoutMs);
  void Send(const std::string& bytes);
  void CloseConnection();
  // Waits until the receiver has closed its end; true if it did.
  bool WaitPeerClosed(int timeoutMs = 5000);

  void RunScript(std::function<void(TFakeServer&)> script);
  // Waits for the script to finish by itself.
  void JoinScript();

 private:
  // Reads what has arrived within timeoutMs into pending_; false on close, stop or time-out.
  bool Fill(int timeoutMs);

  int listenFd_ = -1;
  int connFd_ = -1;
  uint16_t port_ = 0;
  std::string pending_;
  bool peerClosed_ = false;
  TWakeEvent stop_;
  std::thread script_;
};

// A message of the server: Date and Server headers, the given headers, then the data lines,
// with the empty lines that end the header part, the data part and the message.
std::string ServerMessage(const std::vector<std::string>& headers,
                          const std::vector<std::string>& dataLines = {});
std::string EventMessage(const std::string& dataLine);
std::string ResponseMessage(const std::string& echo, const std::string& result,
                            const std::vector<std::string>& dataLines = {});

// Pumps the calling thread's message queue until done() holds: a wait of test::WaitUntil whose
// condition is asked between rounds of pumping (what makes it true arrives only through the
// queue).
bool PumpUntil(const std::function<bool()>& done, std::string_view what = {},
               const char* file = __builtin_FILE(), int line = __builtin_LINE());
// Pumps what is queued now and what arrives within a short moment.
void PumpBriefly();

}  // namespace rv::test
