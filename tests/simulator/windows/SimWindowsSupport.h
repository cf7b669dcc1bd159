#pragma once

// Support for the simulator window tests: a server's simulator adapter as raw bytes on
// 127.0.0.1, read without blocking the window thread (the answers to its reads are made there).

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QTest>
#include <array>
#include <cstdint>
#include <string>

#include "common/CallPackets.h"
#include "common/WSStreamSock.h"
#include "support/Wait.h"

namespace rv::test {

// The bytes of a packet, request or response, as text for comparisons.
template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// What an input method hands a field when its user confirms the text composed (kana, full-width
// digits), at the field's cursor.
inline void CommitInput(QObject* field, const QString& text) {
  QInputMethodEvent commit;
  commit.setCommitString(text);
  QCoreApplication::sendEvent(field, &commit);
}

class TAdaptorPeer {
 public:
  explicit TAdaptorPeer(int port) { sock_.Connect("127.0.0.1", static_cast<uint16_t>(port)); }

  void Send(const std::string& bytes) {
    sock_.Send(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  // True when the simulator has closed the connection (within the wait's bound).
  bool Closed() {
    if (!sock_.WaitEvent(weRead, kWaitMs / 1000, 0))
      return false;
    char byte;
    return sock_.Recv(&byte, 1) == 0;
  }
  // The next 32-byte response, events of the window thread handled while it is awaited; empty
  // when none came in time.
  std::string Response() {
    (void)QTest::qWaitFor(
        [&] {
          while (received_.size() < 32 && sock_.WaitEvent(weRead, 0, 0)) {
            char buf[64];
            int32_t n = sock_.Recv(buf, sizeof(buf));
            if (n <= 0)
              return true;
            received_.append(buf, static_cast<size_t>(n));
          }
          return received_.size() >= 32;
        },
        kWaitMs);
    if (received_.size() < 32)
      return {};
    std::string one = received_.substr(0, 32);
    received_.erase(0, 32);
    return one;
  }

 private:
  TWSStreamSock sock_;
  std::string received_;
};

}  // namespace rv::test
