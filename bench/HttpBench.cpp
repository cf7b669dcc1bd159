// http_bench [--calls M] [streams...]
//
// Figures of the HTTP dispatcher's event streams (default: 1000 streams, 50 calls). It starts the
// built `vanesvc` in a program directory of its own (default log level, TCP and HTTP) with one
// "DEMO:" adapter whose simulator runs in this program, opens the event streams from this
// program and, per call:
// - stamps the time just before the simulator is told to send the call,
// - takes the kernel's receive time stamp (SO_TIMESTAMPNS) of the read that completes the call's
//   event at each stream, so that a busy reader here does not add to the figure,
// - checks that every stream receives every call once and in order.
// The processor time of the dispatcher's thread ("rv-http") and of the whole server comes from
// /proc/<pid>/task/*/schedstat, per delivered event. Calls are paced: each call starts once the
// one before has reached every stream (or has had 2 s), as telephone calls come seconds apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/E2eSupport.h"

using namespace rv;
using namespace rv::e2e;

namespace {

int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Run time so far of the server's threads named `name` (all of them for an empty name).
int64_t ThreadNs(pid_t pid, const std::string& name) {
  int64_t sum = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream c(entry.path() / "comm");
    std::string comm;
    std::getline(c, comm);
    std::ifstream f(entry.path() / "schedstat");
    int64_t ns = 0;
    if ((name.empty() || comm == name) && (f >> ns))
      sum += ns;
  }
  return sum;
}

// A call's number carries its sequence number after a fixed first digit.
constexpr long kNumberBase = 1000000000;

// The streams of one run, read by one epoll thread.
class TStreams {
 public:
  TStreams(uint16_t port, int n, int calls)
      : sentAt_(static_cast<size_t>(calls)), received_(static_cast<size_t>(calls)) {
    for (auto& r : received_)
      r.store(0);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    streams_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n && failure_.empty(); ++i)
      Open(port, i);
    if (!failure_.empty())
      return;
    for (int i = 0; i < n; ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(ep_, EPOLL_CTL_ADD, streams_[static_cast<size_t>(i)].Fd, &ev);
    }
    reader_ = std::thread([this] { Run(); });
  }
  ~TStreams() {
    stop_ = true;
    if (reader_.joinable())
      reader_.join();
    for (auto& s : streams_) {
      if (s.Fd >= 0)
        ::close(s.Fd);
    }
    ::close(ep_);
  }
  const std::string& Failure() const { return failure_; }
  std::atomic<int64_t>& SentAt(int call) { return sentAt_[static_cast<size_t>(call)]; }
  int Received(int call) const { return received_[static_cast<size_t>(call)].load(); }
  std::vector<int64_t> Latencies() {
    std::lock_guard<std::mutex> lock(m_);
    return latencies_;
  }
  long Misordered() const { return misordered_.load(); }

 private:
  struct TStream {
    int Fd = -1;
    std::string Buffer;
    long LastSeq = -1;
  };

  // Connects, asks for the stream and waits for its first event: from then on it gets calls.
  void Open(uint16_t port, int i) {
    TStream& s = streams_[static_cast<size_t>(i)];
    s.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s.Fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    static const char kRequest[] = "GET /api/events HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (::connect(s.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(s.Fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != sizeof kRequest - 1) {
      failure_ = "stream " + std::to_string(i) + ": connect: " + std::strerror(errno);
      return;
    }
    char buf[1024];
    while (s.Buffer.find("retry: ") == std::string::npos ||
           s.Buffer.find("\n\n", s.Buffer.find("retry: ")) == std::string::npos) {
      pollfd p{s.Fd, POLLIN, 0};
      const ssize_t got = ::poll(&p, 1, 10000) == 1 ? ::recv(s.Fd, buf, sizeof buf, 0) : -1;
      if (got <= 0) {
        failure_ = "stream " + std::to_string(i) + ": no stream (" +
                   (s.Buffer.empty() ? std::string("no answer") : s.Buffer.substr(0, 40)) + ")";
        return;
      }
      s.Buffer.append(buf, static_cast<size_t>(got));
    }
    s.Buffer.erase(0, s.Buffer.find("\n\n", s.Buffer.find("retry: ")) + 2);
  }

  void Run() {
    std::vector<epoll_event> events(512);
    static char buf[65536];
    alignas(cmsghdr) char control[256];
    std::vector<int64_t> local;
    while (!stop_) {
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 20);
      for (int k = 0; k < n; ++k) {
        TStream& s = streams_[events[static_cast<size_t>(k)].data.u32];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(s.Fd, &msg, MSG_DONTWAIT);
        if (got <= 0) {
          if (got == 0)
            epoll_ctl(ep_, EPOLL_CTL_DEL, s.Fd, nullptr);
          continue;
        }
        int64_t at = RealtimeNs();
        for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
          if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(h), sizeof ts);
            at = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
          }
        }
        s.Buffer.append(buf, static_cast<size_t>(got));
        size_t end;
        while ((end = s.Buffer.find("\n\n")) != std::string::npos) {
          const std::string event = s.Buffer.substr(0, end);
          s.Buffer.erase(0, end + 2);
          const size_t number = event.find("\"number\":\"");
          if (event.find("event: call\n") == std::string::npos || number == std::string::npos)
            continue;
          const long seq = std::strtol(event.c_str() + number + 10, nullptr, 10) - kNumberBase;
          if (seq < 0 || seq >= static_cast<long>(received_.size()))
            continue;
          if (seq <= s.LastSeq)
            ++misordered_;
          s.LastSeq = seq;
          local.push_back(at - sentAt_[static_cast<size_t>(seq)].load());
          ++received_[static_cast<size_t>(seq)];
        }
      }
      if (!local.empty()) {
        std::lock_guard<std::mutex> lock(m_);
        latencies_.insert(latencies_.end(), local.begin(), local.end());
        local.clear();
      }
    }
  }

  int ep_ = -1;
  std::vector<TStream> streams_;
  std::vector<std::atomic<int64_t>> sentAt_;
  std::vector<std::atomic<int>> received_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<long> misordered_{0};
  std::mutex m_;
  std::vector<int64_t> latencies_;
  std::string failure_;
};

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty())
    return 0;
  const size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return static_cast<double>(v[i]) / 1e6;
}

void RunOnce(int n, int calls) {
  TSimulatorPeer sim;
  TProgramDir dir;
  dir.AddProgram("vanesvc");
  TServerSettings settings;
  settings.LogDir = dir.Path() + "logs";
  settings.LogLevel = 2;
  settings.Adaptors = {sim.AdaptorPortName()};
  settings.TcpPort = FreeTcpPort();
  settings.Multicast = false;
  const uint16_t httpPort = FreeTcpPort();
  dir.WriteSettings(settings.Text() + "[Dispatch.HTTP]\r\nenabled=true\r\nbindPort=" +
                    std::to_string(httpPort) + "\r\nmaxClients=" + std::to_string(n + 16) +
                    "\r\nbacklog=255\r\nwebRoot=" + dir.Path() + "\r\n");
  TChild server(dir.Path() + "vanesvc", {}, dir.Path() + "vanesvc");
  auto fail = [&](const std::string& why) {
    std::printf("| %d | %d | failed: %s | | | | | |\n", n, calls, why.c_str());
  };
  if (!WaitListening(httpPort, 10000, &server) || !sim.WaitConnections(1, 10000, &server))
    return fail("the server did not start: " + server.Stderr());
  TStreams streams(httpPort, n, calls);
  if (!streams.Failure().empty())
    return fail(streams.Failure());
  const int64_t httpBefore = ThreadNs(server.Pid(), "rv-http");
  const int64_t allBefore = ThreadNs(server.Pid(), "");
  for (int c = 0; c < calls; ++c) {
    streams.SentAt(c).store(RealtimeNs());
    sim.SendCall(std::to_string(kNumberBase + c));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (streams.Received(c) < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double events = static_cast<double>(calls) * n;
  const double httpUs = static_cast<double>(ThreadNs(server.Pid(), "rv-http") - httpBefore) / 1e3;
  const double allUs = static_cast<double>(ThreadNs(server.Pid(), "") - allBefore) / 1e3;
  std::vector<int64_t> lat = streams.Latencies();
  long lost = 0;
  for (int c = 0; c < calls; ++c)
    lost += n - streams.Received(c);
  const double p50 = Percentile(lat, 0.50), p99 = Percentile(lat, 0.99);
  const double max =
      lat.empty() ? 0 : static_cast<double>(*std::max_element(lat.begin(), lat.end())) / 1e6;
  std::printf("| %d | %d | %.3f | %.3f | %.3f | %ld | %.2f | %.2f |\n", n, calls, p50, p99, max,
              lost + streams.Misordered(), httpUs / events, allUs / events);
  server.Signal(SIGTERM);
  server.WaitExit(10000);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 50;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--calls" && i + 1 < argc) {
      calls = std::max(1, std::atoi(argv[++i]));
    } else if (std::atoi(a.c_str()) > 0) {
      counts.push_back(std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr, "usage: %s [--calls M] [streams...]\n", argv[0]);
      return 2;
    }
  }
  if (counts.empty())
    counts = {1000};
  // One descriptor per stream here.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  std::printf(
      "| streams | calls | p50 ms | p99 ms | max ms | lost | HTTP thread CPU us/event | server "
      "CPU us/event |\n|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int n : counts)
    RunOnce(n, calls);
  return 0;
}
