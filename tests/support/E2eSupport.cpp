#include "support/E2eSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/Clock.h"
#include "platform/MessageQueue.h"
#include "simulator/SimMemoryModel.h"
#include "simulator/VComServer.h"
#include "support/Wait.h"

namespace rv::e2e {
namespace fs = std::filesystem;
namespace {

// Whether a socket of `type` can bind 127.0.0.1:port now (without address reuse, so a port
// with connections of an earlier test still in TIME_WAIT counts as taken).
bool CanBind(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port that stays this process's own until it ends. A port the kernel handed out for the
// asking would be free only at the moment of asking: between its release here and the program's
// bind, any other test running in parallel could get the same one. So ports come from below the
// kernel's ephemeral range, which it never hands out by itself, and each is claimed by a lock on
// a file that the process holds until its end: no other test process (of any checkout) takes a
// port claimed so, and nothing else takes it by chance.
uint16_t ClaimPort() {
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  int low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int high = 0;
    if (std::fscanf(f, "%d %d", &low, &high) != 2)
      low = 32768;
    std::fclose(f);
  }
  const int first = std::max(1024, low - 12000);
  const int count = low - first;
  if (count <= 0)
    throw std::runtime_error("no port range below the ephemeral ports");
  const std::string dir = (fs::temp_directory_path() / "ringvane-test-ports").string();
  if (::mkdir(dir.c_str(), 01777) == 0)
    ::chmod(dir.c_str(), 01777);  // shared by every user's tests
  // Each process starts elsewhere in the range, so that parallel tests rarely try the same.
  static int next = static_cast<int>(::getpid() * 7919L % count);
  for (int tries = 0; tries < count; ++tries) {
    const auto port = static_cast<uint16_t>(first + next);
    next = (next + 1) % count;
    const std::string file = dir + "/" + std::to_string(port);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && CanBind(SOCK_STREAM, port) &&
        CanBind(SOCK_DGRAM, port))
      return port;  // the descriptor stays open, and the claim with it, until the process ends
    ::close(fd);
  }
  throw std::runtime_error("no free port for the test");
}

// The steady clock keeps deadlines right when the machine's date is changed during a wait.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

uint16_t FreeTcpPort() {
  return ClaimPort();
}
uint16_t FreeUdpPort() {
  return ClaimPort();
}

// The day is taken in local time: 5 March 2026 gives "vanesrv.20260305.log".
std::string TodayLogName() {
  time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "vanesrv.%Y%m%d.log", &local);
  return buf;
}

void TProgramDir::AddProgram(const std::string& name) {
  const std::string from = std::string(RV_BIN_DIR) + "/" + name;
  const std::string to = Path() + name;
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  // A hard link cannot cross file systems, for example; the program is then copied, and a failed
  // copy throws.
  if (ec)
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void TProgramDir::WriteSettings(const std::string& iniText) const {
  WriteFile(Path() + "vanesrv.ini", iniText);
}

namespace {

// The environment of a program started by a test: the test's own, with what `env` sets over
// it. The child serves no service manager of ours, writes nothing into the machine's journal
// and sees no system bus of the machine.
std::map<std::string, std::string> ChildEnvironment(const std::map<std::string, std::string>& env) {
  auto all = test::CurrentEnvironment();
  all.erase("NOTIFY_SOCKET");
  all.erase("INVOCATION_ID");
  all.erase("JOURNAL_STREAM");
  all["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/ringvane-test-bus";
  for (const auto& [k, v] : env)
    all[k] = v;
  return all;
}

test::TProcessSetup ChildSetup(const std::string& program, const std::vector<std::string>& args,
                               const std::string& outputPrefix,
                               const std::map<std::string, std::string>& env) {
  test::TProcessSetup setup;
  setup.Argv.push_back(program);
  setup.Argv.insert(setup.Argv.end(), args.begin(), args.end());
  setup.Environment = ChildEnvironment(env);
  setup.OutPath = outputPrefix + ".stdout";
  setup.ErrPath = outputPrefix + ".stderr";
  return setup;
}

}  // namespace

TChild::TChild(const std::string& program, const std::vector<std::string>& args,
               const std::string& outputPrefix, const std::map<std::string, std::string>& env)
    : TTestProcess(ChildSetup(program, args, outputPrefix, env)),
      outPath_(outputPrefix + ".stdout"),
      errPath_(outputPrefix + ".stderr") {}

std::string TChild::Stdout() const {
  return ReadFile(outPath_);
}
std::string TChild::Stderr() const {
  return ReadFile(errPath_);
}

TProtocolClient::~TProtocolClient() {
  Close();
}

bool TProtocolClient::Connect(uint16_t port, int timeoutMs) {
  Close();
  auto attempt = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    buffer_.clear();
    held_.clear();
    return true;
  };
  return test::WaitUntil(attempt, "a connection to 127.0.0.1:" + std::to_string(port),
                         std::chrono::milliseconds(timeoutMs));
}

// Only the descriptor goes. The buffer and the held messages stay, so Next can still deliver what
// arrived before the connection ended.
void TProtocolClient::Close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test program.
void TProtocolClient::SendLine(const std::string& line) {
  const std::string data = line + "\r\n";
  ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
}

// False means either that nothing came in time or that the connection ended; in the second case
// fd_ is -1 afterwards, which WaitClosed relies on.
bool TProtocolClient::ReadMore(int timeoutMs) {
  if (fd_ < 0)
    return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0)
    return false;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    Close();
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

// Headers up to an empty line, data lines up to an empty line, then the closing empty line.
std::optional<TServerMessage> TProtocolClient::ParseOne() {
  TServerMessage m;
  size_t pos = 0;
  int stage = 0;  // 0 headers, 1 data, 2 closing line
  // Nothing is removed from the buffer until a message is complete, so an unfinished one is parsed
  // again from its start after the next read. "Command: a", "", "x", "", "" gives one header and
  // the data line "x"; without data, three empty lines follow the headers.
  for (;;) {
    size_t end = buffer_.find("\r\n", pos);
    if (end == std::string::npos)
      return std::nullopt;
    std::string line = buffer_.substr(pos, end - pos);
    pos = end + 2;
    if (stage == 0) {
      if (line.empty()) {
        stage = 1;
        continue;
      }
      size_t colon = line.find(": ");
      if (colon != std::string::npos)
        m.Headers[line.substr(0, colon)] = line.substr(colon + 2);
    } else if (stage == 1) {
      if (line.empty()) {
        stage = 2;
        continue;
      }
      m.Data.push_back(line);
    } else {
      // Bytes after the closing line already belong to the next message and stay.
      buffer_.erase(0, pos);
      return m;
    }
  }
}

std::optional<TServerMessage> TProtocolClient::Next(int timeoutMs) {
  // Held messages arrived before anything still in the buffer, so they go first.
  if (!held_.empty()) {
    TServerMessage m = held_.front();
    held_.erase(held_.begin());
    return m;
  }
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (auto m = ParseOne())
      return m;
    // At least one read, also with no time left: data may be waiting already.
    int64_t left = deadline - NowMs();
    if (!ReadMore(static_cast<int>(left > 0 ? left : 0)))
      return ParseOne();
  }
}

// Finds the next message with a "Command" header. Others met on the way are kept for Next in their
// order: if A without the header arrives before B with it, this returns B and a later Next returns
// A.
std::optional<TServerMessage> TProtocolClient::Response(int timeoutMs) {
  for (size_t i = 0; i < held_.size(); ++i) {
    if (held_[i].Headers.count("Command")) {
      TServerMessage m = held_[i];
      held_.erase(held_.begin() + static_cast<long>(i));
      return m;
    }
  }
  // One deadline covers all reads, so a stream of other messages cannot stretch the wait.
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    while (auto m = ParseOne()) {
      if (m->Headers.count("Command"))
        return m;
      held_.push_back(*m);
    }
    int64_t left = deadline - NowMs();
    if (!ReadMore(static_cast<int>(left > 0 ? left : 0)))
      return std::nullopt;
  }
}

bool TProtocolClient::WaitClosed(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (fd_ >= 0) {
    int64_t left = deadline - NowMs();
    if (left <= 0)
      return false;
    // Data that arrives meanwhile is kept in the buffer; only the end of the connection resets fd_
    // and finishes the loop.
    ReadMore(static_cast<int>(left));
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty())
      lines.push_back(line);
  }
  return lines;
}

TRun RunToEnd(const std::string& program, const std::vector<std::string>& args,
              const std::string& outputPrefix, int timeoutMs,
              const std::map<std::string, std::string>& env) {
  TChild child(program, args, outputPrefix, env);
  TRun run;
  auto status = child.WaitExit(timeoutMs);
  // -1 marks a time-out and cannot be mistaken for an exit status, which is never negative. The
  // child's destructor then kills the program on return.
  run.Status = status ? *status : -1;
  run.Out = child.Stdout();
  run.Err = child.Stderr();
  return run;
}

bool WaitListening(uint16_t port, int timeoutMs, TChild* server) {
  TProtocolClient probe;
  bool listening = false;
  test::WaitUntil(
      [&] {
        listening = probe.Connect(port, 0);
        return listening || (server && !server->Running());
      },
      "the server to listen on 127.0.0.1:" + std::to_string(port),
      std::chrono::milliseconds(timeoutMs));
  return listening;
}

TMulticastListener::TMulticastListener(const std::string& group, uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ip_mreq mreq{};
  ::inet_pton(AF_INET, group.c_str(), &mreq.imr_multiaddr);
  ::inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
  ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
  // With this option off, the socket receives only from the group it joined itself, not from
  // groups joined by other sockets on the machine.
  int off = 0;
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
}

TMulticastListener::~TMulticastListener() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::optional<std::string> TMulticastListener::Receive(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0)
    return std::nullopt;
  char buf[512];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // An empty datagram is a valid result and gives an empty string; only an error gives nullopt.
  if (n < 0)
    return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Shared by the peer and its thread. Model and Server point to local objects of the thread
// function and are set only while those exist.
struct TSimulatorPeer::TState {
  std::thread Thread;
  std::shared_ptr<TMessageQueue> Queue;
  TSimMemoryModel* Model = nullptr;  // simulator thread only
  TVComServer* Server = nullptr;     // simulator thread only
};

TSimulatorPeer::TSimulatorPeer(uint16_t port) : state_(std::make_shared<TState>()) {
  std::promise<uint16_t> started;
  auto ready = started.get_future();
  state_->Thread = std::thread([state = state_, port, &started] {
    auto queue = TMessageQueue::Current();
    // Set before the promise is fulfilled, so the queue is there for Run once the constructor has
    // returned.
    state->Queue = queue;
    bool listening = false;  // from then on `started` belongs to a constructor that has returned
    try {
      TSimMemoryModel model;
      TVComServer server(model.Mailbox());
      server.Start("127.0.0.1", port);
      state->Model = &model;
      state->Server = &server;
      listening = true;
      started.set_value(static_cast<uint16_t>(server.LocalPort()));
      // The posts of Run catch their own failures, so the pump never raises.
      while (queue->WaitAndPump(-1)) {
      }
      state->Server = nullptr;
      state->Model = nullptr;
      server.Stop(5000);
    } catch (...) {
      // A failed start reaches the test thread through ready.get(); a failed stop is of no
      // concern to a test that is ending.
      if (!listening)
        started.set_exception(std::current_exception());
    }
    queue->Pump();
    TMessageQueue::Install(nullptr);
  });
  try {
    port_ = ready.get();
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a thread that has not
    // been joined would terminate the program.
    state_->Thread.join();
    throw;
  }
}

TSimulatorPeer::~TSimulatorPeer() {
  // Quitting ends the pump loop, after which the thread stops the server and can be joined.
  state_->Queue->Quit();
  state_->Thread.join();
}

std::string TSimulatorPeer::AdaptorPortName() const {
  return "DEMO:127.0.0.1:" + std::to_string(port_);
}

// Blocks until fn has run on the simulator's thread, which is why callers may capture their locals
// by reference. It must not be called from that thread, which would wait for a post only it can
// run.
void TSimulatorPeer::Run(const std::function<void()>& fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  state_->Queue->Post([&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();  // a failure on the simulator's thread is raised here, in the test
}

int TSimulatorPeer::ConnectionCount() {
  int count = 0;
  Run([&] { count = state_->Server->ClientCount(); });
  return count;
}

bool TSimulatorPeer::WaitConnections(int count, int timeoutMs, TChild* server) {
  bool reached = false;
  test::WaitUntil(
      [&] {
        reached = ConnectionCount() == count;
        return reached || (server && !server->Running());
      },
      std::to_string(count) + " adapter connections to the simulator",
      std::chrono::milliseconds(timeoutMs));
  return reached;
}

void TSimulatorPeer::SendCall(const std::string& number) {
  Run([&] { state_->Server->SendCall(number, SystemClock().Now()); });
}

void TSimulatorPeer::SetEntry(int n, const std::string& number) {
  Run([&] {
    TSimMemoryEntry entry;
    entry.Number = number;
    entry.Date = SystemClock().Now();
    // The entry keeps its date and time of day in separate fields; both get the same moment here.
    entry.Time = entry.Date;
    state_->Model->SetEntry(n, entry);
  });
}

std::string TSimulatorPeer::WrittenText() {
  std::string text;
  Run([&] { text = state_->Model->WrittenText(); });
  return text;
}

}  // namespace rv::e2e
