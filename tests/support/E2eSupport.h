#pragma once

// Support for tests that run the programs of the build: a temporary program directory with
// them, a child process ended by its id, a line-protocol client, a multicast listener and the
// simulator server in the test process, all on 127.0.0.1.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/TestProcess.h"

namespace rv::e2e {

using test::ReadFile;
using test::WriteFile;

// A port on 127.0.0.1 that this test process alone may use until it ends (free for TCP and UDP
// when handed out, and never handed to another test running in parallel).
uint16_t FreeTcpPort();
uint16_t FreeUdpPort();

// The server's settings file for a test: one log directory, the adapters, TCP and multicast on
// the loopback interface.
struct TServerSettings {
  std::string LogDir;
  int LogLevel = 4;
  int ConnRetryInterval = 0;  // seconds
  std::vector<std::string> Adaptors;
  bool Tcp = true;
  uint16_t TcpPort = 0;
  int TcpBacklog = 50;
  int KeepAliveTimeout = 90;  // seconds
  int MaxClients = 20;
  bool Multicast = true;
  std::string MCastGroup = "239.255.82.86";
  uint16_t MCastPort = 0;
  std::string MCastBindAddr = "127.0.0.1";

  std::string Text() const {
    std::string s;
    s += "[Settings]\r\nlogDirName=" + LogDir + "\r\nlogLevel=" + std::to_string(LogLevel) +
         "\r\nlogFileForcedWrites=false\r\n";
    s += "[NumberDisplayAdaptors]\r\nadaptorCount=" + std::to_string(Adaptors.size()) +
         "\r\nconnRetryInterval=" + std::to_string(ConnRetryInterval) + "\r\n";
    for (size_t i = 0; i < Adaptors.size(); ++i) {
      s += "[NumberDisplayAdaptor." + std::to_string(i) + "]\r\ncommPortName=" + Adaptors[i] +
           "\r\n";
    }
    s += std::string("[Dispatch.TCP]\r\nenabled=") + (Tcp ? "true" : "false") +
         "\r\nbacklog=" + std::to_string(TcpBacklog) +
         "\r\nbindAddr=127.0.0.1\r\nbindPort=" + std::to_string(TcpPort) +
         "\r\nkeepAliveTimeout=" + std::to_string(KeepAliveTimeout) +
         "\r\nmaxClients=" + std::to_string(MaxClients) + "\r\nclientFilter=\r\nadminFilter=\r\n";
    s += std::string("[Dispatch.Multicast]\r\nenabled=") + (Multicast ? "true" : "false") +
         "\r\nbacklog=50\r\nbindAddr=" + MCastBindAddr +
         "\r\nbindPort=0\r\nmcastAddr=" + MCastGroup +
         "\r\nmcastPort=" + std::to_string(MCastPort) + "\r\nttl=0\r\n";
    return s;
  }
};

// Today's dated log name, as the log center makes it.
std::string TodayLogName();

// A temporary directory holding links to the programs of the build; removed with the object.
class TProgramDir {
 public:
  TProgramDir() : dir_("ringvane-e2e") {}

  const std::string& Path() const { return dir_.Path(); }  // with a trailing "/"
  // Hard-links (or copies) build/bin/<name> here.
  void AddProgram(const std::string& name);
  void WriteSettings(const std::string& iniText) const;

 private:
  test::TTempDir dir_;
};

// A program of the build run as a test's child process: the test's environment with `env` over
// it, standard output and error in outputPrefix + ".stdout" and ".stderr". The destructor kills
// it (by its id) if it still runs and reaps it.
class TChild : public test::TTestProcess {
 public:
  TChild(const std::string& program, const std::vector<std::string>& args,
         const std::string& outputPrefix, const std::map<std::string, std::string>& env = {});

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::string outPath_;
  std::string errPath_;
};

// The non-empty lines of a program's output.
std::vector<std::string> Lines(const std::string& text);

using test::TRun;
// Runs a TChild to its end (killed when it has not ended within timeoutMs).
TRun RunToEnd(const std::string& program, const std::vector<std::string>& args,
              const std::string& outputPrefix, int timeoutMs,
              const std::map<std::string, std::string>& env = {});

// One message of the server: the header lines by name, the data lines.
struct TServerMessage {
  std::map<std::string, std::string> Headers;  // "Command", "Event", "Result", "Date", "Server"
  std::vector<std::string> Data;
};

// A TCP client of the server's line protocol.
class TProtocolClient {
 public:
  TProtocolClient() = default;
  ~TProtocolClient();
  TProtocolClient(const TProtocolClient&) = delete;
  TProtocolClient& operator=(const TProtocolClient&) = delete;

  bool Connect(uint16_t port, int timeoutMs = 0);
  void Close();
  bool Connected() const { return fd_ >= 0; }
  void SendLine(const std::string& line);
  // The next complete message, waiting up to timeoutMs for it.
  std::optional<TServerMessage> Next(int timeoutMs);
  // The next message that answers a command (events before it are kept for Next).
  std::optional<TServerMessage> Response(int timeoutMs);
  // True when the server closed the connection within timeoutMs (data before it is dropped).
  bool WaitClosed(int timeoutMs);
  int Fd() const { return fd_; }

 private:
  bool ReadMore(int timeoutMs);
  std::optional<TServerMessage> ParseOne();

  int fd_ = -1;
  std::string buffer_;
  std::vector<TServerMessage> held_;
};

// Keeps trying to connect until the server listens, up to timeoutMs; gives up at once when
// `server` (if given) has ended.
class TChild;
bool WaitListening(uint16_t port, int timeoutMs, TChild* server = nullptr);

// A member of a multicast group on the loopback interface.
class TMulticastListener {
 public:
  TMulticastListener(const std::string& group, uint16_t port);
  ~TMulticastListener();
  TMulticastListener(const TMulticastListener&) = delete;
  TMulticastListener& operator=(const TMulticastListener&) = delete;
  // One datagram, or nullopt when none arrived within timeoutMs.
  std::optional<std::string> Receive(int timeoutMs);

 private:
  int fd_ = -1;
};

// The simulator server running in the test process, as the peer of the server's "DEMO:"
// adapter: a thread of its own owns the simulated memory and the server handle and pumps their
// messages; the test reaches them through Run. Listens on 127.0.0.1 at an ephemeral port.
class TSimulatorPeer {
 public:
  // Port 0 takes a free one; a given port starts "the same simulator" again.
  explicit TSimulatorPeer(uint16_t port = 0);
  // Stops the simulator server and ends its thread.
  ~TSimulatorPeer();
  TSimulatorPeer(const TSimulatorPeer&) = delete;
  TSimulatorPeer& operator=(const TSimulatorPeer&) = delete;

  uint16_t Port() const { return port_; }
  std::string AdaptorPortName() const;  // "DEMO:127.0.0.1:<port>"
  // Runs `fn` on the simulator's thread and waits for it.
  void Run(const std::function<void()>& fn);
  int ConnectionCount();
  // Waits until exactly `count` adapters are connected (gives up when `server` has ended).
  bool WaitConnections(int count, int timeoutMs, TChild* server = nullptr);
  void SendCall(const std::string& number);
  void SetEntry(int n, const std::string& number);
  std::string WrittenText();

 private:
  struct TState;
  std::shared_ptr<TState> state_;
  uint16_t port_ = 0;
};

}  // namespace rv::e2e
