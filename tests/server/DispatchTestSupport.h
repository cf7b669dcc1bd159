#pragma once

// Helpers of the dispatch tests: a listener that records what dispatchers report, a small
// command executor and a raw loopback TCP client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/NumberDisplayData.h"
#include "server/DispatcherThread.h"
#include "server/TcpDispatch.h"
#include "support/Clocks.h"
#include "support/Wait.h"

namespace rv::test {

constexpr auto kWait = kWaitBound;

class TRecordingListener : public IDispatcherEventListener {
 public:
  virtual ~TRecordingListener() = default;
  void DispatcherTrace(TDispatchWorker*, const std::string& message) override {
    if (BeforeTrace)
      BeforeTrace(message);
    std::lock_guard<std::mutex> lock(M);
    Traces.push_back(message);
  }
  void DispatcherError(TDispatchWorker*, const std::string& message) override {
    std::lock_guard<std::mutex> lock(M);
    Errors.push_back(message);
  }
  void DispatcherTerminated(TDispatchWorker* d) override {
    std::lock_guard<std::mutex> lock(M);
    ++TerminatedCount[d];
  }

  int TerminatedOf(TDispatchWorker* d) {
    std::lock_guard<std::mutex> lock(M);
    return TerminatedCount.count(d) ? TerminatedCount[d] : 0;
  }
  bool HasTrace(const std::string& text) {
    std::lock_guard<std::mutex> lock(M);
    return std::find(Traces.begin(), Traces.end(), text) != Traces.end();
  }
  bool HasError(const std::string& text) {
    std::lock_guard<std::mutex> lock(M);
    return std::find(Errors.begin(), Errors.end(), text) != Errors.end();
  }
  std::vector<std::string> TracesCopy() {
    std::lock_guard<std::mutex> lock(M);
    return Traces;
  }
  std::vector<std::string> ErrorsCopy() {
    std::lock_guard<std::mutex> lock(M);
    return Errors;
  }
  // Forgets what was recorded, for a test that runs one case after another.
  void Clear() {
    std::lock_guard<std::mutex> lock(M);
    Traces.clear();
    Errors.clear();
  }

  // How many traces are exactly `text`.
  size_t TraceCount(const std::string& text) {
    std::lock_guard<std::mutex> lock(M);
    return static_cast<size_t>(std::count(Traces.begin(), Traces.end(), text));
  }

  // Runs on the reporting thread before a trace is recorded, so a test can hold that thread
  // there. Set before the dispatcher starts.
  std::function<void(const std::string&)> BeforeTrace;

 private:
  std::mutex M;
  std::vector<std::string> Traces;
  std::vector<std::string> Errors;
  std::map<TDispatchWorker*, int> TerminatedCount;
};

// Two adapters; adapter 1 is closed. Memory entry n of adapter 0 reads as a call with the
// number "0312345678" and minute n. A gate can hold ReadMemory until the test opens it.
class TTestExecutor final : public ICommandExecutor {
 public:
  bool ReadMemory(TTcpClientDispatcher*, int32_t index, int32_t memoryNo,
                  PNumberDisplayData& record, std::string& message, int32_t& code) override {
    {
      std::unique_lock<std::mutex> lock(M);
      ++ReadsEntered;
      Cv.notify_all();
      Cv.wait(lock, [this] { return !Hold; });
    }
    record.reset();
    if (index < 0 || index >= 2) {
      message = "アダプタインデックスが範囲外です。";
      code = 2;
      return false;
    }
    if (index == 1) {
      message = "アダプタがまだオープンしていません。";
      code = 3;
      return false;
    }
    record =
        MakeNumberDisplayData(index, 2026, 12, 16, 3, 10, memoryNo, ntValidNumber, "0312345678");
    return true;
  }
  bool WriteMemory(TTcpClientDispatcher*, int32_t index, const std::string& text,
                   std::string& message, int32_t& code) override {
    std::lock_guard<std::mutex> lock(M);
    if (index < 0 || index >= 2) {
      message = "アダプタインデックスが範囲外です。";
      code = 2;
      return false;
    }
    Written.push_back(text);
    return true;
  }
  void GetClientList(TTcpClientDispatcher*, std::vector<std::string>& lines) override {
    if (Dispatcher)
      Dispatcher->GetClientLines(lines);
  }
  void ResetServer(TTcpClientDispatcher* client) override {
    ++Resets;
    if (StopClientOnCommand)
      client->Terminate();
    if (OnHostRequest)
      OnHostRequest(client);
  }
  void ShutdownServer(TTcpClientDispatcher* client) override {
    ++Shutdowns;
    if (StopClientOnCommand)
      client->Terminate();
    if (OnHostRequest)
      OnHostRequest(client);
  }

  void HoldReads() {
    std::lock_guard<std::mutex> lock(M);
    Hold = true;
  }
  void ReleaseReads() {
    std::lock_guard<std::mutex> lock(M);
    Hold = false;
    Cv.notify_all();
  }
  bool WaitReadEntered(int n) {
    std::unique_lock<std::mutex> lock(M);
    return Cv.wait_for(lock, kWait, [&] { return ReadsEntered >= n; });
  }

  TTcpDispatcher* Dispatcher = nullptr;
  // Asks the calling client to stop from inside RESET / SHUTDOWN, as a server that stops at
  // once does before the client has sent its answer.
  bool StopClientOnCommand = false;
  // Runs on the client's thread in ResetServer and ShutdownServer.
  std::function<void(TTcpClientDispatcher*)> OnHostRequest;
  std::atomic<int> Resets{0};
  std::atomic<int> Shutdowns{0};
  std::vector<std::string> Written;

 private:
  std::mutex M;
  std::condition_variable Cv;
  bool Hold = false;
  int ReadsEntered = 0;
};

// One message as the client sees it.
struct TMessage {
  std::vector<std::string> Headers;
  std::vector<std::string> Data;
};

// A blocking loopback client with time-limited reads.
class TTestClient {
 public:
  // receiveBuffer > 0: the socket's receive buffer, set before connecting (a client that does
  // not read then fills up soon).
  explicit TTestClient(int port, const char* fromAddr = nullptr, int receiveBuffer = 0) {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (fromAddr != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, fromAddr, &local.sin_addr);
      ::bind(Fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    Connected = ::connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TTestClient() { Close(); }
  TTestClient(const TTestClient&) = delete;
  TTestClient& operator=(const TTestClient&) = delete;

  void Close() {
    if (Fd >= 0)
      ::close(Fd);
    Fd = -1;
  }
  void Send(const std::string& bytes) { ::send(Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // Reads until `n` bytes are buffered or the peer closes; false on time-out.
  bool Fill(size_t n) {
    ReadUntil([&] { return Buffer.size() >= n; }, "bytes from the server");
    return Buffer.size() >= n;
  }
  // One line without its CR LF; false at time-out or close.
  bool ReadLine(std::string& line) {
    ReadUntil([&] { return Buffer.find("\r\n") != std::string::npos; }, "a line from the server");
    const size_t pos = Buffer.find("\r\n");
    if (pos == std::string::npos)
      return false;
    line = Buffer.substr(0, pos);
    Buffer.erase(0, pos + 2);
    return true;
  }
  // Headers up to the empty line, data lines up to the next, then the closing empty line.
  bool ReadMessage(TMessage& m) {
    m = TMessage{};
    std::string line;
    while (ReadLine(line)) {
      if (line.empty())
        break;
      m.Headers.push_back(line);
    }
    if (m.Headers.empty())
      return false;
    while (ReadLine(line)) {
      if (line.empty())
        break;
      m.Data.push_back(line);
    }
    return ReadLine(line) && line.empty();
  }
  // True when the server closed the connection (within the wait), with nothing else sent.
  bool ClosedByServer() {
    ReadUntil([] { return false; }, "the server to close the connection");
    return PeerClosed;
  }

  int Fd = -1;
  bool Connected = false;
  bool PeerClosed = false;
  std::string Buffer;

 private:
  // Reads what comes until `done` holds or the peer closes, within the tests' one bound (a wait
  // that runs out says what it waited for).
  void ReadUntil(const std::function<bool()>& done, std::string_view what) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!done() && !PeerClosed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) {
        ReportWaitRanOut(what);
        return;
      }
    }
  }
  bool ReadSome(int timeoutMs) {
    pollfd p{Fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
      return false;
    char buf[4096];
    ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
    if (n <= 0) {
      PeerClosed = true;
      return true;
    }
    Buffer.append(buf, static_cast<size_t>(n));
    return true;
  }
};

}  // namespace rv::test
