// fanout_bench [--calls M] [--idle-seconds S] [--perf DIR] [--calllog] [--no-floor] [--rounds R]
//              [clients...]
// fanout_bench --multicast [--calls M] [--rounds R]
//
// Figures of the real server's call fan-out, one table for all client counts (default 1, 10, 49,
// 100, 1000, 10000). For each count it starts the built `vanesvc` in a program directory of its
// own (default log level, TCP only, maxClients one above the count, for the probe that sees it
// listen) with one "DEMO:" adapter whose
// simulator is this program, connects the clients from this program and, per call:
// - stamps the time just before the call's record leaves the simulator socket,
// - takes the kernel's receive time stamp (SO_TIMESTAMPNS) of the read that completes the event
//   message at each client, so that a busy reader here does not add to the figure,
// - checks that every client receives every call once and in order.
// The server's processor time comes from /proc/<pid>/task/*/schedstat: per delivered message
// during the calls, per second while the clients are connected and idle, and per thread.
// Peak memory is the server's VmHWM. With --perf, `perf record -g` samples the server during the
// calls into DIR/fanout-<clients>.perf. Calls are paced: each call starts once the one before has
// reached every client (or has had 2 s), as telephone calls come seconds apart; the first five of
// each run (cold caches, memory not yet touched, on both sides) are checked like the others and
// left out of the figures. With --calllog
// each count runs twice, without and with the call log ([CallLog] on, in the program
// directory), one row each, so that what the log costs the TCP clients shows side by side.
//
// Each count then runs the same way against the floor, `fanout_floor` (built beside this
// program): one thread doing the least per call and client, with one non-blocking send per
// client and, where the kernel and the build have it, with batched io_uring submissions. The
// table shows the floors' CPU per delivered message and the server's as a multiple of the lower
// one; the 1 row's is the fixed cost of a call, the record's path before any client.
// Beyond 128 clients, where the server spreads its clients over its sender threads, a third
// floor writes with as many threads (`fanout_floor --threads K`), each woken once per call: the
// last columns, what sending from several threads costs by itself.
// --no-floor leaves the floors out. --rounds R runs server and floors R times each, in turns,
// and shows the run with the median CPU of each, as the machine's load moves the figures.
//
// With --multicast it measures the multicast path instead (TCP off): one member of the group on
// the loopback interface, latency to the kernel's receive time stamp of each datagram, the
// server's CPU per call, beside the floor's one sendto per call (`fanout_floor --multicast`).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/CallPackets.h"
#include "platform/Clock.h"
#include "support/E2eSupport.h"

using namespace rv;
using namespace rv::e2e;

namespace {

int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- the server process, seen from /proc ----

struct TThreadTime {
  std::string Name;
  int64_t Ns = 0;
};

// Run time of every thread of `pid` so far, by thread id.
std::map<pid_t, TThreadTime> ThreadTimes(pid_t pid) {
  std::map<pid_t, TThreadTime> times;
  std::error_code ec;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    pid_t tid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    std::ifstream f(entry.path() / "schedstat");
    int64_t ns = 0;
    if (!(f >> ns))
      continue;
    std::ifstream c(entry.path() / "comm");
    std::string name;
    std::getline(c, name);
    times[tid] = {name, ns};
  }
  return times;
}

int64_t TotalNs(const std::map<pid_t, TThreadTime>& t) {
  int64_t sum = 0;
  for (const auto& [tid, v] : t)
    sum += v.Ns;
  return sum;
}

long StatusKb(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0)
      return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}

int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// ---- the simulator end of the server's adapter ----

// Listens on 127.0.0.1 and takes the adapter's one connection; sends call records on it. The
// server's requests (none in this run) are read and dropped.
class TBenchSimulator {
 public:
  TBenchSimulator() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4)) {
      std::perror("simulator listen");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TBenchSimulator() {
    if (conn_ >= 0)
      ::close(conn_);
    ::close(listen_);
  }
  std::string AdaptorPortName() const { return "DEMO:127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }

  bool WaitAdaptor(int timeoutMs) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
      return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return conn_ >= 0;
  }

  // Stores the time (CLOCK_REALTIME) into `sentAt` just before the record is written.
  void SendCall(const std::string& number, std::atomic<int64_t>& sentAt) {
    char drop[256];
    while (::recv(conn_, drop, sizeof drop, MSG_DONTWAIT) > 0) {
    }
    const TVComResponse r =
        BuildVComResponse(vcomlink::kIncomingCall, BuildCallPacket(number, SystemClock().Now()));
    sentAt.store(RealtimeNs());
    if (::send(conn_, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) {
      std::perror("simulator send");
      std::exit(1);
    }
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

// ---- the clients ----

// The number of a call: its sequence number after a fixed first digit, so that the data line
// gives the sequence back.
constexpr long kNumberBase = 1000000000;
// Calls sent before the measured ones in each run (see RunOnce).
constexpr int kWarmUpCalls = 5;

// All clients of one run, read by one epoll thread. Latencies come from the kernel's receive
// time stamps, so this thread's own speed does not enter them.
class TClientFarm {
 public:
  // Connects n clients; Failure() says why when not all of them were served.
  // Calls before `measuredFrom` are checked (order, loss) but give no latency.
  TClientFarm(uint16_t port, int n, int calls, int measuredFrom)
      : sentAt_(static_cast<size_t>(calls)),
        received_(static_cast<size_t>(calls)),
        measuredFrom_(measuredFrom) {
    for (auto& r : received_)
      r.store(0);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    clients_.resize(static_cast<size_t>(n));
    // In batches, each answered (NOP) before the next: the server has then admitted every
    // client of the batch, so none misses the first call.
    constexpr int kBatch = 200;
    for (int first = 0; first < n && failure_.empty(); first += kBatch) {
      const int last = std::min(n, first + kBatch);
      for (int i = first; i < last && failure_.empty(); ++i)
        Connect(port, i);
      for (int i = first; i < last && failure_.empty(); ++i)
        AwaitNop(i);
    }
    if (!failure_.empty())
      return;
    for (int i = 0; i < n; ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(ep_, EPOLL_CTL_ADD, clients_[static_cast<size_t>(i)].Fd, &ev);
    }
    reader_ = std::thread([this] { Run(); });
  }
  ~TClientFarm() {
    StopReading();
    CloseAll();
    ::close(ep_);
  }
  void StopReading() {
    stop_ = true;
    if (reader_.joinable())
      reader_.join();
  }
  const std::string& Failure() const { return failure_; }
  void CloseAll() {
    for (auto& c : clients_) {
      if (c.Fd >= 0)
        ::close(c.Fd);
      c.Fd = -1;
    }
  }

  std::atomic<int64_t>& SentAt(int call) { return sentAt_[static_cast<size_t>(call)]; }
  int Received(int call) const { return received_[static_cast<size_t>(call)].load(); }
  // Once StopReading has returned.
  std::vector<int64_t> Latencies() {
    std::lock_guard<std::mutex> lock(m_);
    return latencies_;
  }
  long Misordered() const { return misordered_.load(); }
  long Malformed() const { return malformed_.load(); }
  long Closed() const { return closed_.load(); }
  bool KernelStamps() const { return kernelStamps_.load(); }

 private:
  struct TClient {
    int Fd = -1;
    std::string Buffer;
    long LastSeq = -1;
  };

  void Connect(uint16_t port, int i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure_ = "client " + std::to_string(i) + ": socket: " + std::strerror(errno);
      return;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    clients_[static_cast<size_t>(i)].Fd = fd;
    static const char kNop[] = "NOP\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, kNop, sizeof kNop - 1, MSG_NOSIGNAL) != sizeof kNop - 1)
      failure_ = "client " + std::to_string(i) + ": connect: " + std::strerror(errno);
  }

  void AwaitNop(int i) {
    TClient& c = clients_[static_cast<size_t>(i)];
    static const char kEnd[] = "Result: Succeeded\r\n\r\n\r\n\r\n";
    char buf[1024];
    while (c.Buffer.find(kEnd) == std::string::npos) {
      pollfd p{c.Fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) {
        failure_ = "client " + std::to_string(i) + ": NOP not answered within 10 s";
        return;
      }
      ssize_t got = ::recv(c.Fd, buf, sizeof buf, 0);
      if (got <= 0) {
        failure_ = "client " + std::to_string(i) + ": closed by the server before its NOP answer";
        return;
      }
      c.Buffer.append(buf, static_cast<size_t>(got));
    }
    c.Buffer.erase(0, c.Buffer.find(kEnd) + sizeof kEnd - 1);
  }

  void Run() {
    std::vector<epoll_event> events(512);
    static char buf[65536];
    alignas(cmsghdr) char control[256];
    std::vector<int64_t> local;
    while (!stop_) {
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 20);
      for (int k = 0; k < n; ++k) {
        TClient& c = clients_[events[static_cast<size_t>(k)].data.u32];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(c.Fd, &msg, MSG_DONTWAIT);
        if (got == 0) {
          ++closed_;
          epoll_ctl(ep_, EPOLL_CTL_DEL, c.Fd, nullptr);
          continue;
        }
        if (got < 0)
          continue;
        int64_t at = 0;
        for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
          if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(h), sizeof ts);
            at = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
          }
        }
        if (at != 0)
          kernelStamps_ = true;
        else
          at = RealtimeNs();
        c.Buffer.append(buf, static_cast<size_t>(got));
        // An event message ends with its data line and the empty lines: ...,"<number>"\r\n x3
        static const char kEnd[] = "\"\r\n\r\n\r\n";
        size_t pos;
        while ((pos = c.Buffer.find(kEnd)) != std::string::npos) {
          size_t open = c.Buffer.rfind(",\"", pos);
          long seq = open == std::string::npos
                         ? -1
                         : std::strtol(c.Buffer.c_str() + open + 2, nullptr, 10) - kNumberBase;
          if (seq < 0 || static_cast<size_t>(seq) >= sentAt_.size() ||
              c.Buffer.compare(0, 6, "Date: ") != 0) {
            ++malformed_;
          } else {
            if (seq != c.LastSeq + 1)
              ++misordered_;
            c.LastSeq = seq;
            if (seq >= measuredFrom_)
              local.push_back(at - sentAt_[static_cast<size_t>(seq)].load());
            received_[static_cast<size_t>(seq)].fetch_add(1);
          }
          c.Buffer.erase(0, pos + sizeof kEnd - 1);
        }
      }
    }
    std::lock_guard<std::mutex> lock(m_);
    latencies_ = std::move(local);
  }

  std::vector<std::atomic<int64_t>> sentAt_;
  std::vector<std::atomic<int>> received_;
  const long measuredFrom_;
  int ep_ = -1;
  std::vector<TClient> clients_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<long> misordered_{0}, malformed_{0}, closed_{0};
  std::atomic<bool> kernelStamps_{false};
  std::mutex m_;
  std::vector<int64_t> latencies_;
  std::string failure_;
};

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty())
    return 0;
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return static_cast<double>(v[i]) / 1e6;
}

// ---- the multicast group's member ----

// Joined to the group on the loopback interface; a thread reads the datagrams with the kernel's
// receive time stamps. A datagram's number gives the call's sequence back, as with the clients.
class TGroupMember {
 public:
  TGroupMember(const std::string& group, uint16_t port, int calls)
      : sentAt_(static_cast<size_t>(calls)), received_(static_cast<size_t>(calls)) {
    for (auto& r : received_)
      r.store(0);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, group.c_str(), &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreq mreq{};
    inet_pton(AF_INET, group.c_str(), &mreq.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
    setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    int off = 0;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    reader_ = std::thread([this] { Run(); });
  }
  ~TGroupMember() {
    StopReading();
    ::close(fd_);
  }
  void StopReading() {
    stop_ = true;
    if (reader_.joinable())
      reader_.join();
  }
  std::atomic<int64_t>& SentAt(int call) { return sentAt_[static_cast<size_t>(call)]; }
  int Received(int call) const { return received_[static_cast<size_t>(call)].load(); }
  long Any() const { return any_.load(); }
  long Misordered() const { return misordered_.load(); }
  // Once StopReading has returned.
  std::vector<int64_t> Latencies() {
    std::lock_guard<std::mutex> lock(m_);
    return latencies_;
  }

 private:
  void Run() {
    uint8_t buf[512];
    alignas(cmsghdr) char control[256];
    std::vector<int64_t> local;
    long last = -1;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1)
        continue;
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (got != static_cast<ssize_t>(kCallDatagramSize))
        continue;
      int64_t at = RealtimeNs();
      for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(h), sizeof ts);
          at = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        }
      }
      ++any_;
      const std::string number(reinterpret_cast<const char*>(buf) + kCallDatagramNumberOffset,
                               kCallDatagramNumberChars);
      const long seq = std::strtol(number.c_str(), nullptr, 10) - kNumberBase;
      if (seq < 0 || static_cast<size_t>(seq) >= sentAt_.size())
        continue;
      if (seq != last + 1)
        ++misordered_;
      last = seq;
      local.push_back(at - sentAt_[static_cast<size_t>(seq)].load());
      received_[static_cast<size_t>(seq)].fetch_add(1);
    }
    std::lock_guard<std::mutex> lock(m_);
    latencies_ = std::move(local);
  }

  std::vector<std::atomic<int64_t>> sentAt_;
  std::vector<std::atomic<int>> received_;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<long> any_{0}, misordered_{0};
  std::mutex m_;
  std::vector<int64_t> latencies_;
};

struct TOptions {
  int Calls = 0;  // 0: by client count
  int IdleSeconds = 3;
  std::string PerfDir;  // not empty: `perf record` of the server during the calls, per count
  bool CompareCallLog = false;
  bool Floor = true;
  int Rounds = 1;
  bool Multicast = false;
};

// Who serves the clients in a run: the real server, or the floor program with plain sends or
// with io_uring.
enum class TTarget { Server, Floor, UringFloor, ThreadedFloor };

// The server's sender threads by default (one per two processors, 1 to 8), which it spreads
// clients over beyond its first 128: the threaded floor writes with as many.
constexpr int kOneThreadClients = 128;
int ServerSenders() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 1, 8);
}

std::string FloorProgram() {
  std::error_code ec;
  return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "fanout_floor")
      .string();
}

int CallsFor(int clients, const TOptions& o) {
  if (o.Calls > 0)
    return o.Calls;
  // Enough calls for the small counts that a run's figure moves by a few per cent, not a third.
  return std::clamp(60000 / std::max(1, clients), 10, 1000);
}

struct TRow {
  int Clients = 0;
  int Calls = 0;
  bool CallLog = false;
  bool Started = false;
  std::string Failure;
  double P50 = 0, P99 = 0, Max = 0;
  long Lost = 0, Misordered = 0, Malformed = 0;
  double CpuPerMessageUs = 0;
  double IdleMsPerS = 0;
  double PeakMb = 0;
  int Descriptors = 0;
  int Threads = 0;
  double ConnectS = 0, StopS = 0;
  bool KernelStamps = false;
  std::string Busiest;  // the threads that spent most during the calls
};

TRow RunOnce(int n, const TOptions& opt, TTarget target, bool callLog) {
  TRow row;
  row.Clients = n;
  row.CallLog = callLog;
  row.Calls = CallsFor(n, opt);
  const int calls = row.Calls;
  TBenchSimulator sim;
  TProgramDir dir;
  const uint16_t port = FreeTcpPort();
  std::unique_ptr<TChild> child;
  if (target == TTarget::Server) {
    dir.AddProgram("vanesvc");
    TServerSettings settings;
    settings.LogDir = dir.Path() + "logs";
    settings.LogLevel = 2;
    settings.Adaptors = {sim.AdaptorPortName()};
    settings.TcpPort = port;
    settings.TcpBacklog = 255;
    settings.KeepAliveTimeout = 3600;
    settings.MaxClients = n + 1;
    settings.Multicast = false;
    dir.WriteSettings(settings.Text() +
                      (callLog
                           ? "[CallLog]\r\nenabled=true\r\nfileName=calls.sqlite\r\nkeepDays=0\r\n"
                             "maxCalls=0\r\n"
                           : ""));
    child = std::make_unique<TChild>(dir.Path() + "vanesvc", std::vector<std::string>{},
                                     dir.Path() + "vanesvc");
  } else {
    std::vector<std::string> args{std::to_string(sim.Port()), std::to_string(port)};
    if (target == TTarget::UringFloor)
      args.push_back("--uring");
    if (target == TTarget::ThreadedFloor) {
      args.push_back("--threads");
      args.push_back(std::to_string(ServerSenders()));
    }
    child = std::make_unique<TChild>(FloorProgram(), args, dir.Path() + "fanout_floor");
  }
  TChild& server = *child;
  if (!sim.WaitAdaptor(10000) || !WaitListening(port, 10000, &server)) {
    if (target == TTarget::UringFloor) {
      row.Failure = "no io_uring";
      return row;
    }
    row.Failure = "server did not start: " + server.Stderr();
    return row;
  }
  row.Started = true;
  const pid_t pid = server.Pid();

  const auto connectStart = std::chrono::steady_clock::now();
  // The first calls of a run find cold caches and memory not yet touched on both sides: they
  // are sent, checked and left out of the figures.
  const int total = kWarmUpCalls + calls;
  auto farm = std::make_unique<TClientFarm>(port, n, total, kWarmUpCalls);
  row.ConnectS =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - connectStart).count();
  if (!farm->Failure().empty()) {
    row.Failure = farm->Failure();
    return row;
  }
  row.Descriptors = OpenDescriptors(pid);
  SleepMs(500);  // let start-up work settle

  // Idle: connected, no calls.
  const int64_t idleStart = TotalNs(ThreadTimes(pid));
  const auto idleT0 = std::chrono::steady_clock::now();
  SleepMs(opt.IdleSeconds * 1000);
  const double idleS =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - idleT0).count();
  row.IdleMsPerS = static_cast<double>(TotalNs(ThreadTimes(pid)) - idleStart) / 1e6 / idleS;

  // Calls.
  std::unique_ptr<TChild> perf;
  if (!opt.PerfDir.empty() && target == TTarget::Server) {
    const std::string out =
        opt.PerfDir + "/fanout-" + std::to_string(n) + (callLog ? "-calllog" : "") + ".perf";
    perf = std::make_unique<TChild>("/usr/bin/perf",
                                    std::vector<std::string>{"record", "-F", "4999", "-g", "-p",
                                                             std::to_string(pid), "-o", out},
                                    out);
    SleepMs(500);  // perf attaches
  }
  std::map<pid_t, TThreadTime> before;
  for (int i = 0; i < total; ++i) {
    if (i == kWarmUpCalls)
      before = ThreadTimes(pid);
    sim.SendCall(std::to_string(kNumberBase + i), farm->SentAt(i));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (farm->Received(i) < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    SleepMs(5);
  }
  const auto after = ThreadTimes(pid);
  if (perf) {
    perf->Signal(SIGINT);
    perf->WaitExit(30000);
  }
  row.Threads = static_cast<int>(after.size());
  long delivered = 0;  // of the measured calls
  long lost = 0;
  for (int i = 0; i < total; ++i) {
    lost += n - farm->Received(i);
    if (i >= kWarmUpCalls)
      delivered += farm->Received(i);
  }
  row.Lost = lost;
  row.PeakMb = static_cast<double>(StatusKb(pid, "VmHWM:")) / 1024.0;

  // Stop with the clients connected, as a restart would find them.
  const auto stopStart = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  server.WaitExit(30000);
  row.StopS = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStart).count();
  row.KernelStamps = farm->KernelStamps();
  row.Misordered = farm->Misordered();
  row.Malformed = farm->Malformed();
  farm->StopReading();
  std::vector<int64_t> lat = farm->Latencies();
  row.P50 = Percentile(lat, 0.50);
  row.P99 = Percentile(lat, 0.99);
  row.Max = lat.empty() ? 0 : static_cast<double>(*std::max_element(lat.begin(), lat.end())) / 1e6;

  std::vector<std::pair<int64_t, pid_t>> spent;
  for (const auto& [tid, t] : after) {
    auto b = before.find(tid);
    int64_t d = t.Ns - (b == before.end() ? 0 : b->second.Ns);
    if (d > 0)
      spent.push_back({d, tid});
  }
  std::sort(spent.rbegin(), spent.rend());
  const int64_t callNs = TotalNs(after) - TotalNs(before);
  const double msgs = static_cast<double>(std::max<long>(1, delivered));
  row.CpuPerMessageUs = static_cast<double>(callNs) / 1e3 / msgs;
  char text[160];
  std::snprintf(text, sizeof text, "%zu of %d threads ran; busiest", spent.size(), row.Threads);
  row.Busiest = text;
  for (size_t i = 0; i < spent.size() && i < 3; ++i) {
    std::snprintf(text, sizeof text, " %.2f", static_cast<double>(spent[i].first) / 1e3 / msgs);
    row.Busiest += text;
  }
  if (spent.size() > 3) {
    int64_t rest = 0;
    for (size_t i = 3; i < spent.size(); ++i)
      rest += spent[i].first;
    std::snprintf(text, sizeof text, ", the other %zu together %.2f", spent.size() - 3,
                  static_cast<double>(rest) / 1e3 / msgs);
    row.Busiest += text;
  }
  row.Busiest += " us/message";
  return row;
}

// One run of the multicast path: the server (TCP off) or the floor.
struct TMulticastRow {
  int Calls = 0;
  std::string Failure;
  double P50 = 0, P99 = 0, Max = 0;
  long Lost = 0, Misordered = 0;
  double CpuPerCallUs = 0;
  std::string Busiest;
};

TMulticastRow RunMulticastOnce(const TOptions& opt, bool floor) {
  TMulticastRow row;
  row.Calls = opt.Calls > 0 ? opt.Calls : 200;
  const std::string group = "239.255.82.86";
  const uint16_t port = FreeTcpPort();
  TGroupMember member(group, port, row.Calls);
  TBenchSimulator sim;
  TProgramDir dir;
  std::unique_ptr<TChild> child;
  if (!floor) {
    dir.AddProgram("vanesvc");
    TServerSettings settings;
    settings.LogDir = dir.Path() + "logs";
    settings.LogLevel = 2;
    settings.Adaptors = {sim.AdaptorPortName()};
    settings.Tcp = false;
    settings.MCastGroup = group;
    settings.MCastPort = port;
    dir.WriteSettings(settings.Text());
    child = std::make_unique<TChild>(dir.Path() + "vanesvc", std::vector<std::string>{},
                                     dir.Path() + "vanesvc");
  } else {
    child =
        std::make_unique<TChild>(FloorProgram(),
                                 std::vector<std::string>{std::to_string(sim.Port()), "--multicast",
                                                          group, std::to_string(port)},
                                 dir.Path() + "fanout_floor");
  }
  if (!sim.WaitAdaptor(10000)) {
    row.Failure = "did not start: " + child->Stderr();
    return row;
  }
  // Warm-up calls (outside the sequence) until the group hears one: the dispatcher is running.
  std::atomic<int64_t> ignored{0};
  for (int i = 0; i < 50 && member.Any() == 0; ++i) {
    sim.SendCall("999", ignored);
    SleepMs(200);
  }
  if (member.Any() == 0) {
    row.Failure = "no datagram reached the group";
    return row;
  }
  SleepMs(500);
  const pid_t pid = child->Pid();
  const auto before = ThreadTimes(pid);
  for (int i = 0; i < row.Calls; ++i) {
    sim.SendCall(std::to_string(kNumberBase + i), member.SentAt(i));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (member.Received(i) < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    SleepMs(5);
  }
  const auto after = ThreadTimes(pid);
  child->Signal(SIGTERM);
  child->WaitExit(30000);
  member.StopReading();
  long delivered = 0;
  for (int i = 0; i < row.Calls; ++i)
    delivered += std::min(1, member.Received(i));
  row.Lost = row.Calls - delivered;
  row.Misordered = member.Misordered();
  std::vector<int64_t> lat = member.Latencies();
  row.P50 = Percentile(lat, 0.50);
  row.P99 = Percentile(lat, 0.99);
  row.Max = lat.empty() ? 0 : static_cast<double>(*std::max_element(lat.begin(), lat.end())) / 1e6;
  row.CpuPerCallUs = static_cast<double>(TotalNs(after) - TotalNs(before)) / 1e3 /
                     static_cast<double>(std::max<long>(1, delivered));
  std::vector<int64_t> spent;
  for (const auto& [tid, t] : after) {
    auto b = before.find(tid);
    const int64_t d = t.Ns - (b == before.end() ? 0 : b->second.Ns);
    if (d > 0)
      spent.push_back(d);
  }
  std::sort(spent.rbegin(), spent.rend());
  char text[64];
  for (size_t i = 0; i < spent.size() && i < 3; ++i) {
    std::snprintf(text, sizeof text, " %.1f",
                  static_cast<double>(spent[i]) / 1e3 / static_cast<double>(row.Calls));
    row.Busiest += text;
  }
  return row;
}

int RunMulticast(const TOptions& opt) {
  std::vector<TMulticastRow> server, floor;
  for (int r = 0; r < opt.Rounds; ++r) {
    server.push_back(RunMulticastOnce(opt, false));
    floor.push_back(RunMulticastOnce(opt, true));
  }
  auto median = [](std::vector<TMulticastRow> runs) {
    std::sort(runs.begin(), runs.end(), [](const TMulticastRow& a, const TMulticastRow& b) {
      return a.CpuPerCallUs < b.CpuPerCallUs;
    });
    return runs[(runs.size() - 1) / 2];
  };
  const TMulticastRow s = median(server), f = median(floor);
  std::printf(
      "| multicast | calls | p50 ms | p99 ms | max ms | lost | CPU us/call | busiest threads "
      "us/call |\n|---|---:|---:|---:|---:|---:|---:|---|\n");
  for (const TMulticastRow* r : {&s, &f}) {
    if (!r->Failure.empty()) {
      std::printf("| %s | %d | failed: %s |\n", r == &s ? "server" : "floor", r->Calls,
                  r->Failure.c_str());
      continue;
    }
    std::printf("| %s | %d | %.3f | %.3f | %.3f | %ld | %.1f |%s |\n",
                r == &s ? "server" : "floor (one sendto)", r->Calls, r->P50, r->P99, r->Max,
                r->Lost + r->Misordered, r->CpuPerCallUs, r->Busiest.c_str());
  }
  if (s.Failure.empty() && f.Failure.empty() && f.CpuPerCallUs > 0 && f.P50 > 0)
    std::printf("\nserver ÷ floor: CPU %.2f, p50 %.2f, p99 %.2f\n", s.CpuPerCallUs / f.CpuPerCallUs,
                s.P50 / f.P50, s.P99 / f.P99);
  return s.Failure.empty() && s.Lost == 0 && s.Misordered == 0 ? 0 : 1;
}

// With the call log compared, a first column says whether it was on.
void PrintHeader(bool callLogColumn) {
  std::printf(
      "%s| clients | calls | p50 ms | p99 ms | max ms | lost | server CPU us/message | idle CPU "
      "ms/s | peak RSS MB | server fds | floor send CPU us/message | floor io_uring CPU "
      "us/message | floor p99 ms | server ÷ best floor | floor %d threads CPU us/message | "
      "floor %d threads p99 ms | server ÷ threaded floor |\n"
      "%s|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
      callLogColumn ? "| call log " : "", ServerSenders(), ServerSenders(),
      callLogColumn ? "|---" : "");
}

bool Measured(const std::optional<TRow>& r) {
  return r && r->Failure.empty() && r->Lost == 0 && r->CpuPerMessageUs > 0;
}

void PrintRow(const TRow& r, bool callLogColumn, const std::optional<TRow>& plain,
              const std::optional<TRow>& uring, const std::optional<TRow>& threaded) {
  if (callLogColumn)
    std::printf("| %s ", r.CallLog ? "on" : "off");
  if (!r.Failure.empty() && r.Threads == 0) {
    std::printf("| %d | %d | failed: %s |\n", r.Clients, r.Calls, r.Failure.c_str());
    return;
  }
  std::printf("| %d | %d | %.3f | %.3f | %.3f | %ld | %.1f | %.2f | %.1f | %d |", r.Clients,
              r.Calls, r.P50, r.P99, r.Max, r.Lost + r.Misordered + r.Malformed, r.CpuPerMessageUs,
              r.IdleMsPerS, r.PeakMb, r.Descriptors);
  const std::optional<TRow>* best = nullptr;
  for (const std::optional<TRow>* f : {&plain, &uring}) {
    if (Measured(*f)) {
      std::printf(" %.1f |", (*f)->CpuPerMessageUs);
      if (best == nullptr || (*f)->CpuPerMessageUs < (*best)->CpuPerMessageUs)
        best = f;
    } else {
      std::printf(" %s |", *f ? "—" : "");
    }
  }
  if (best == nullptr)
    std::printf(" | |");
  else
    std::printf(" %.3f | %.2f |", (*best)->P99, r.CpuPerMessageUs / (*best)->CpuPerMessageUs);
  if (Measured(threaded))
    std::printf(" %.1f | %.3f | %.2f |\n", threaded->CpuPerMessageUs, threaded->P99,
                r.CpuPerMessageUs / threaded->CpuPerMessageUs);
  else
    std::printf(" | | |\n");
}

// Of the runs of one target, the one with the median CPU per message (failed runs last).
std::optional<TRow> Median(std::vector<TRow> runs) {
  if (runs.empty())
    return std::nullopt;
  std::sort(runs.begin(), runs.end(), [](const TRow& a, const TRow& b) {
    const bool aOk = a.Failure.empty(), bOk = b.Failure.empty();
    if (aOk != bOk)
      return aOk;
    return a.CpuPerMessageUs < b.CpuPerMessageUs;
  });
  const size_t ok = static_cast<size_t>(
      std::count_if(runs.begin(), runs.end(), [](const TRow& r) { return r.Failure.empty(); }));
  return runs[ok == 0 ? 0 : (ok - 1) / 2];
}

}  // namespace

int main(int argc, char** argv) {
  TOptions opt;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc)
      opt.Calls = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--idle-seconds") == 0 && i + 1 < argc)
      opt.IdleSeconds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--perf") == 0 && i + 1 < argc)
      opt.PerfDir = argv[++i];
    else if (std::strcmp(argv[i], "--calllog") == 0)
      opt.CompareCallLog = true;
    else if (std::strcmp(argv[i], "--no-floor") == 0)
      opt.Floor = false;
    else if (std::strcmp(argv[i], "--multicast") == 0)
      opt.Multicast = true;
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      opt.Rounds = std::max(1, std::atoi(argv[++i]));
    else if (argv[i][0] >= '0' && argv[i][0] <= '9')
      counts.push_back(std::atoi(argv[i]));
    else {
      std::fprintf(stderr,
                   "usage: %s [--calls M] [--idle-seconds S] [--perf DIR] [--calllog] "
                   "[--no-floor] [--rounds R] [--multicast] [clients...]\n",
                   argv[0]);
      return 2;
    }
  }
  if (counts.empty())
    counts = {1, 10, 49, 100, 1000, 10000};
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  // This process holds one descriptor per client.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  if (opt.Multicast)
    return RunMulticast(opt);
  std::vector<TRow> rows;
  PrintHeader(opt.CompareCallLog);
  bool uring = opt.Floor;
  for (int n : counts) {
    // The floors once per count, in turns with the server's runs of the first row.
    std::vector<TRow> plain, batched, threaded;
    for (bool callLog : {false, true}) {
      if (callLog && !opt.CompareCallLog)
        continue;
      std::vector<TRow> server;
      for (int r = 0; r < opt.Rounds; ++r) {
        server.push_back(RunOnce(n, opt, TTarget::Server, callLog));
        if (!opt.Floor || callLog)
          continue;
        plain.push_back(RunOnce(n, opt, TTarget::Floor, false));
        if (uring) {
          batched.push_back(RunOnce(n, opt, TTarget::UringFloor, false));
          // Not there for one run: not there at all.
          uring = batched.back().Failure != "no io_uring";
        }
        if (n > kOneThreadClients && ServerSenders() > 1)
          threaded.push_back(RunOnce(n, opt, TTarget::ThreadedFloor, false));
      }
      rows.push_back(*Median(server));
      PrintRow(rows.back(), opt.CompareCallLog, Median(plain),
               uring || !batched.empty() ? Median(batched) : std::nullopt, Median(threaded));
    }
  }
  std::printf("\n");
  bool ok = true;
  for (const TRow& r : rows) {
    std::printf("%6d clients%s: %s; connect %.1f s, stop %.2f s%s%s%s\n", r.Clients,
                r.CallLog ? " (call log on)" : "", r.Busiest.c_str(), r.ConnectS, r.StopS,
                r.Started && !r.KernelStamps ? "; NO kernel time stamps (read times used)" : "",
                r.Failure.empty() ? "" : "; ", r.Failure.c_str());
    ok = ok && r.Failure.empty() && r.Lost == 0 && r.Misordered == 0 && r.Malformed == 0;
  }
  return ok ? 0 : 1;
}
