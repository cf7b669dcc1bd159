// dispatch_bench [--cpus N] [--calls M] [clients...]
//
// Connects loopback clients to a real TCP dispatcher and one receiver to a multicast dispatcher
// on the loopback interface (TTL 0), hands calls to both through Dispatch, and prints per client
// count: the latency from Dispatch to the complete event message at each client (p50, p99, max),
// the same for the multicast datagram, the calls lost, and the process's peak memory. Each client
// count runs in a child process of its own, so that its peak memory is its own. By default the
// process is pinned to 2 processors, the size of a small server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/MulticastSock.h"
#include "common/NumberDisplayData.h"
#include "server/MCastDispatch.h"
#include "server/TcpDispatch.h"

using namespace rv;
using Clock = std::chrono::steady_clock;

namespace {

// Processors of the server's threads, and of the benchmark's own client side.
cpu_set_t g_serverCpus;
cpu_set_t g_clientCpus;
// Stays false until main finds processors beyond the server's; main sets it before forking, so
// each run's child process inherits it with the two masks.
bool g_pinClients = false;

// Threads of the benchmark's own client side and driver; everything else is the server's.
std::mutex g_benchTidsLock;
std::vector<pid_t> g_benchTids;

// To be called by each client-side thread as its first step. The thread id is recorded even when
// nothing is pinned, because ServerCpuUs leaves out just the threads listed here.
void PinClientSide() {
  {
    std::lock_guard<std::mutex> lock(g_benchTidsLock);
    g_benchTids.push_back(gettid());
  }
  // A new thread starts with the affinity of the thread that made it, here the server's
  // processors, so it has to move itself away.
  if (g_pinClients)
    pthread_setaffinity_np(pthread_self(), sizeof g_clientCpus, &g_clientCpus);
}

// Run time of the server's threads so far, in microseconds (from each thread's schedstat).
double ServerCpuUs() {
  std::vector<pid_t> bench;
  {
    // Copied under the lock, so that the walk through /proc below runs without holding it.
    std::lock_guard<std::mutex> lock(g_benchTidsLock);
    bench = g_benchTids;
  }
  // On Linux the main thread's id equals the process id. That thread drives the calls, so the time
  // it spends inside Dispatch is not counted as the server's.
  bench.push_back(getpid());
  double total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    pid_t tid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    if (std::find(bench.begin(), bench.end(), tid) != bench.end())
      continue;
    std::ifstream f(entry.path() / "schedstat");
    double ns = 0;
    // The first field of schedstat is the run time in nanoseconds: 2500000 adds 2500. A thread
    // that ends between the listing and this read has no readable file and adds nothing.
    if (f >> ns)
      total += ns / 1000.0;
  }
  return total;
}

// Send and receive stamps both come from this steady clock, so their difference is a latency that
// a change of the system time cannot disturb.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Shared by both dispatchers of a run. The counters are atomic and the first error text is kept
// under M, so callbacks may come from different threads; RunOnce waits for Terminated to reach 2.
class TCountingListener : public IDispatcherEventListener {
 public:
  void DispatcherTrace(TDispatchWorker*, const std::string&) override {}
  void DispatcherError(TDispatchWorker*, const std::string& m) override {
    ++Errors;
    std::lock_guard<std::mutex> lock(M);
    if (First.empty())
      First = m;
  }
  void DispatcherTerminated(TDispatchWorker*) override { ++Terminated; }
  std::atomic<int> Errors{0};
  std::atomic<int> Terminated{0};
  std::mutex M;
  std::string First;
};

// Answers reads and writes with a fixed failure and ignores the rest: the clients here send no
// commands, but the TCP dispatcher takes an executor.
class TNullExecutor : public ICommandExecutor {
 public:
  bool ReadMemory(TTcpClientDispatcher*, int32_t, int32_t, PNumberDisplayData&, std::string& m,
                  int32_t& c) override {
    m = "none";
    c = 2;
    return false;
  }
  bool WriteMemory(TTcpClientDispatcher*, int32_t, const std::string&, std::string& m,
                   int32_t& c) override {
    m = "none";
    c = 2;
    return false;
  }
  void GetClientList(TTcpClientDispatcher*, std::vector<std::string>&) override {}
  void ResetServer(TTcpClientDispatcher*) override {}
  void ShutdownServer(TTcpClientDispatcher*) override {}
};

// VmHWM is the peak resident size in kB. The 6 skips the key itself, and strtol passes the blanks
// and stops before the unit. Gives -1 when the line is not found.
long PeakRssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// In milliseconds; all zero when there were no samples.
struct TStats {
  double P50 = 0, P99 = 0, Max = 0;
};
// Takes nanoseconds and sorts the caller's vector in place.
TStats StatsOf(std::vector<int64_t>& ns) {
  TStats s;
  if (ns.empty())
    return s;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    // Nearest rank, rounded: with 100 samples p50 is 0.5 * 99 + 0.5 = 50, so ns[50], and p99 is
    // 98.01 + 0.5, cut to ns[98].
    size_t i = static_cast<size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
    return static_cast<double>(ns[i]) / 1e6;
  };
  s.P50 = at(0.50);
  s.P99 = at(0.99);
  s.Max = static_cast<double>(ns.back()) / 1e6;
  return s;
}

// Reads every client socket with one epoll thread and stamps each complete event message.
class TClientFarm {
 public:
  TClientFarm(int port, int n, std::vector<int64_t>* sentAt) : SentAt(sentAt) {
    Ep = epoll_create1(EPOLL_CLOEXEC);
    Buffers.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      // A blocking connect. A failure ends the whole child process with status 1, which main
      // reports as a failed run.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
      }
      Fds.push_back(fd);
      epoll_event ev{};
      ev.events = EPOLLIN;
      // The index, not the descriptor, travels with the event, as it finds both the socket in Fds
      // and the partial text in Buffers.
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(Ep, EPOLL_CTL_ADD, fd, &ev);
    }
    // Started last: from here the thread reads Fds and Buffers without a lock, so neither may
    // change size any more.
    Reader = std::thread([this] { Run(); });
  }
  ~TClientFarm() {
    // The reader sees this after at most one 50 ms wait. It must be joined before the descriptors
    // it uses are closed.
    Stop = true;
    Reader.join();
    for (int fd : Fds)
      ::close(fd);
    ::close(Ep);
  }
  // Returns a copy and leaves the list in place; the lock is needed because the reader is still
  // running.
  std::vector<int64_t> TakeLatencies() {
    std::lock_guard<std::mutex> lock(M);
    return Latencies;
  }
  // Complete event messages over all clients together, so a run without loss ends at clients *
  // calls.
  std::atomic<long> Received{0};

 private:
  void Run() {
    PinClientSide();
    std::vector<epoll_event> events(256);
    char buf[65536];
    while (!Stop) {
      int n = epoll_wait(Ep, events.data(), static_cast<int>(events.size()), 50);
      for (int k = 0; k < n; ++k) {
        size_t i = events[static_cast<size_t>(k)].data.u32;
        // One read per event is enough: epoll is level-triggered here and reports the socket again
        // while data is left.
        ssize_t got = ::recv(Fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0)
          continue;
        // Taken once per read, before any parsing, so messages completed by the same read share
        // one stamp.
        int64_t now = NowNs();
        std::string& b = Buffers[i];
        b.append(buf, static_cast<size_t>(got));
        // An event message ends with its data line: ...,"B<seq>"\r\n\r\n\r\n
        static const char kEnd[] = "\"\r\n\r\n\r\n";
        size_t pos;
        // TCP may join or split messages. Each complete one is handled and cut off; an unfinished
        // rest stays in the buffer for the next read.
        while ((pos = b.find(kEnd)) != std::string::npos) {
          // Searches backwards from the end mark for the last field that starts with B. For ,"B42"
          // the 3 added below skips the comma, quote and letter, and strtol yields 42.
          size_t open = b.rfind(",\"B", pos);
          if (open != std::string::npos) {
            long seq = std::strtol(b.c_str() + open + 3, nullptr, 10);
            if (seq >= 0 && static_cast<size_t>(seq) < SentAt->size()) {
              std::lock_guard<std::mutex> lock(M);
              Latencies.push_back(now - (*SentAt)[static_cast<size_t>(seq)]);
            }
            ++Received;
          }
          // sizeof counts the closing zero byte, hence the - 1: the mark is 7 bytes long, a quote
          // and three line ends.
          b.erase(0, pos + sizeof kEnd - 1);
        }
      }
    }
  }

  // Belongs to RunOnce, which declares it before the farm so that it outlives the reader thread.
  std::vector<int64_t>* SentAt;
  int Ep = -1;
  std::vector<int> Fds;
  std::vector<std::string> Buffers;
  std::thread Reader;
  std::atomic<bool> Stop{false};
  std::mutex M;
  std::vector<int64_t> Latencies;
};

// One complete measurement, run in a forked child. Lost messages show in the printed line and do
// not change the return value.
int RunOnce(int clients, int calls) {
  TCountingListener listener;
  TNullExecutor executor;

  TDispTcpEnv tcp;
  tcp.BindAddr = "127.0.0.1";
  // Port 0 lets the system pick a free one; LocalPort() gives it to the farm below.
  tcp.BindPort = 0;
  tcp.Backlog = 255;
  tcp.MaxClients = clients;
  tcp.KeepAliveTimeout = 3600;
  TTcpDispatcherInjections injected;
  injected.Log = [](const std::string&, int) {};
  auto tcpDispatcher = CreateTcpDispatcher(&listener, &executor, tcp, injected);

  // A random group and port make it unlikely that runs at the same time hear each other: the last
  // part of the address is 1 to 254, the port 20000 to 49999.
  std::random_device rd;
  TDispMulticastEnv mc;
  mc.BindAddr = "127.0.0.1";
  mc.MCastAddr = "239.255." + std::to_string(rd() % 256) + "." + std::to_string(1 + rd() % 254);
  mc.MCastPort = static_cast<uint16_t>(20000 + rd() % 30000);
  mc.Ttl = 0;
  mc.Backlog = 255;
  TMulticastSock receiver(mc.MCastAddr, 0, true, 0, "127.0.0.1", mc.MCastPort);
  auto mcastDispatcher = CreateMCastDispatcher(&listener, mc);

  // Full size from the start, as the reader threads look up entries while the loop below fills in
  // later ones; growing it would move them.
  std::vector<int64_t> sentAt(static_cast<size_t>(calls), 0);
  // Has no lock: only the multicast reader writes it, and it is read after that thread is joined.
  std::vector<int64_t> mcastLatency;
  std::atomic<bool> stopMcast{false};
  std::atomic<int> mcastCount{0};
  std::thread mcastReader([&] {
    PinClientSide();
    uint8_t buf[64];
    while (!stopMcast) {
      if (!receiver.WaitEvent(weRead, 0, 50000))
        continue;
      std::string from;
      uint16_t port = 0;
      int32_t n = receiver.RecvFrom(buf, sizeof buf, from, port);
      int64_t now = NowNs();
      // The buffer is larger than the 40 bytes expected, so a longer datagram shows its real size
      // and is dropped instead of being cut to 40 and accepted.
      if (n != 40 || !IsCallDatagram(buf, 40))
        continue;
      long seq = std::strtol(reinterpret_cast<char*>(buf) + 19, nullptr, 10);  // "B<seq>"
      if (seq >= 0 && seq < calls)
        mcastLatency.push_back(now - sentAt[static_cast<size_t>(seq)]);
      ++mcastCount;
    }
  });

  auto connectStart = Clock::now();
  TClientFarm farm(tcpDispatcher->LocalPort(), clients, &sentAt);
  // connect can return as soon as the kernel has finished the handshake, before the dispatcher has
  // taken the client over; a call sent then would miss it.
  while (tcpDispatcher->ClientCount() < clients)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double connectMs = std::chrono::duration<double, std::milli>(Clock::now() - connectStart).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let every client settle

  // User and system time of the whole process in microseconds, the benchmark's own threads
  // included; ServerCpuUs gives the server's share.
  auto cpuNow = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
  };
  const double cpuStart = cpuNow();
  const double serverCpuStart = ServerCpuUs();
  std::vector<int64_t> dispatchCost;
  for (int i = 0; i < calls; ++i) {
    char number[16];
    // The call's index travels as its number; both readers turn it back into the index of sentAt.
    std::snprintf(number, sizeof number, "B%d", i);
    auto record = MakeNumberDisplayData(0, 2026, 12, 16, 3, 10, i % 60, ntValidNumber, number);
    // Must be stored before either Dispatch, since a reader may look it up at once. Multicast goes
    // first, so the TCP latency includes the time its Dispatch takes.
    sentAt[static_cast<size_t>(i)] = NowNs();
    mcastDispatcher->Dispatch(record);
    tcpDispatcher->Dispatch(record);
    dispatchCost.push_back(NowNs() - sentAt[static_cast<size_t>(i)]);
    // Calls of a telephone line come seconds apart: each call is measured on its own, after the
    // one before has reached every client (or has had 500 ms), with a short pause between.
    const long want = static_cast<long>(clients) * (i + 1);
    // The total wanted is cumulative: with 100 clients the third call waits for 300 messages. One
    // lost earlier stays missing, so later calls then use their full 500 ms.
    const auto callDeadline = Clock::now() + std::chrono::milliseconds(500);
    while ((farm.Received < want || mcastCount.load() < i + 1) && Clock::now() < callDeadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (getenv("RV_BENCH_DEBUG") && Clock::now() >= callDeadline)
      std::fprintf(stderr, "call %d: received %ld of %ld, multicast %d\n", i, farm.Received.load(),
                   want, mcastCount.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const long expected = static_cast<long>(clients) * calls;
  // Late messages get up to 10 s more before they count as lost.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while ((farm.Received < expected || mcastCount.load() < calls) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Read before the shutdown, so that the cost of stopping stays out of the figures.
  const double cpuUs = cpuNow() - cpuStart;
  const double serverCpuUs = ServerCpuUs() - serverCpuStart;
  stopMcast = true;
  mcastReader.join();

  std::vector<int64_t> tcpLatency = farm.TakeLatencies();
  TStats t = StatsOf(tcpLatency);
  size_t mcastGot = mcastLatency.size();
  TStats m = StatsOf(mcastLatency);
  TStats d = StatsOf(dispatchCost);
  long peak = PeakRssKb();

  auto stopStart = Clock::now();
  // Both are asked to stop while the clients are still connected; the time until the second
  // termination callback, at most 10 s, is the stop figure.
  tcpDispatcher->Terminate();
  mcastDispatcher->Terminate();
  while (listener.Terminated < 2 && Clock::now() < stopStart + std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopStart).count();

  std::printf(
      "clients %5d  calls %d | tcp p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  lost %ld | "
      "mcast p50 %6.3f ms  p99 %6.3f ms  max %6.3f ms  lost %ld | Dispatch p99 %6.3f ms | "
      "cpu %.1f us/message (server threads %.1f) | peak %.1f MB | connect %.0f ms  stop %.0f ms | "
      "errors %d%s%s\n",
      clients, calls, t.P50, t.P99, t.Max, expected - farm.Received.load(), m.P50, m.P99, m.Max,
      static_cast<long>(calls) - static_cast<long>(mcastGot), d.P99,
      cpuUs / static_cast<double>(std::max<long>(1, farm.Received.load())),
      serverCpuUs / static_cast<double>(std::max<long>(1, farm.Received.load())),
      static_cast<double>(peak) / 1024.0, connectMs, stopMs, listener.Errors.load(),
      listener.First.empty() ? "" : " first: ", listener.First.c_str());
  // The child leaves through _exit, which does not flush stdio; without this the line could be
  // lost.
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int cpus = 2;
  int calls = 100;
  bool sharedCpus = false;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cpus") == 0 && i + 1 < argc)
      cpus = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--shared") == 0)
      sharedCpus = true;
    else if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc)
      calls = std::atoi(argv[++i]);
    else
      counts.push_back(std::atoi(argv[i]));
  }
  if (counts.empty())
    counts = {10, 100, 1000};

  // A descriptor per server-side client plus the benchmark's own.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit to the hard one. The children inherit it, and each holds both ends of
  // every connection: 1000 clients need over 2000 descriptors.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  // The server's threads inherit the main thread's processors; the client side moves to the
  // remaining ones (unless --shared, or the machine has no more), as clients on other machines.
  const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  // With --cpus 0, or more than the machine has, nothing is pinned.
  if (cpus > 0 && cpus <= online) {
    CPU_ZERO(&g_serverCpus);
    CPU_ZERO(&g_clientCpus);
    // With 2 of 8 processors, 0 and 1 go to the server and 2 to 7 to the client side.
    for (int c = 0; c < online; ++c)
      CPU_SET(c, c < cpus ? &g_serverCpus : &g_clientCpus);
    sched_setaffinity(0, sizeof g_serverCpus, &g_serverCpus);
    // When the server gets every processor the client mask is empty, so the client side is left
    // where it is.
    g_pinClients = !sharedCpus && cpus < online;
  }
  std::printf("server processors %d, client side %s\n", cpus,
              g_pinClients ? "on the other processors" : "on the same processors");
  for (int n : counts) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
      _exit(RunOnce(n, calls));
    int status = 0;
    // Waiting here keeps the runs one after another, so they do not compete for the processors.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::printf("clients %d: run failed\n", n);
  }
  return 0;
}
