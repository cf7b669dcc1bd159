// fanout_floor SIMULATOR_PORT LISTEN_PORT [--uring | --threads K]
// fanout_floor SIMULATOR_PORT --multicast GROUP PORT
//
// The floor the fan-out benchmark holds the server against: one thread that does the least a
// server of the TCP client protocol can do per call. It connects to the benchmark's simulator as
// the server's adapter would, listens for clients on 127.0.0.1, answers every command line with
// the NOP answer (the benchmark's clients send one NOP each), and for each incoming-call record
// builds the OnPhoneDetect message once and writes it to every client with one non-blocking send.
// No log, no queue, no lock, no second thread (unless --threads); a client whose socket does not
// take the whole message is dropped (the benchmark's clients always read). Ends on SIGTERM or
// SIGINT.
//
// With --uring the sends of a call go to the kernel as batched io_uring submissions (one system
// call per batch of up to kRingEntries clients) instead; exit status 3 when this build or the
// kernel has no io_uring.
//
// With --threads K the sends of a call are spread over K threads, client i written by thread
// i % K, each woken once per call: what writing from several threads at once costs, beside the
// server's senders, which spread many clients the same way.
//
// With --multicast it serves no clients: each record becomes the call's multicast datagram,
// sent with one sendto to GROUP:PORT on the loopback interface (time to live 0).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/CallPackets.h"
#include "common/NumberDisplayData.h"

#if RV_HAVE_LIBURING
#include <liburing.h>
#endif

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStop(int) {
  g_stop = 1;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("fanout_floor: connect to the simulator");
    std::exit(1);
  }
  return fd;
}

int Listen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1024) != 0) {
    std::perror("fanout_floor: listen");
    std::exit(1);
  }
  return fd;
}

std::string DateLine() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = ::time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// The event message of one incoming-call record: the record's own date fields and number.
std::string EventMessage(const uint8_t* packet) {
  const time_t now = ::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  const auto digits = [packet](size_t at) {
    return (packet[at] - '0') * 10 + (packet[at + 1] - '0');
  };
  char data[96];
  std::snprintf(data, sizeof data, "0,%04d,%d,%d,%d,%d,%d,0,\"%s\"\r\n", local.tm_year + 1900,
                digits(rv::callpacket::kMonthOffset), digits(rv::callpacket::kDayOffset),
                local.tm_wday, local.tm_hour, local.tm_min, rv::PacketNumber(packet).c_str());
  return DateLine() + "Server: Ringvane/1.00\r\nEvent: OnPhoneDetect\r\nResult: Succeeded\r\n\r\n" +
         data + "\r\n\r\n";
}

// Writes one call's message to every client.
class TSender {
 public:
  virtual ~TSender() = default;
  virtual void SendToAll(const std::vector<int>& clients, const std::string& message) = 0;
};

class TPlainSender final : public TSender {
 public:
  void SendToAll(const std::vector<int>& clients, const std::string& message) override {
    for (int c : clients)
      ::send(c, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
};

// K threads, each writing the call to its share of the clients. The shares are made again only
// when the clients change; a thread keeps the share and message it took until it is done.
class TThreadedSender final : public TSender {
 public:
  explicit TThreadedSender(int threads) : shares_(static_cast<size_t>(threads)) {
    for (size_t t = 0; t < shares_.size(); ++t)
      workers_.emplace_back([this, t] { Work(t); });
  }
  ~TThreadedSender() override {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_)
      w.join();
  }

  void SendToAll(const std::vector<int>& clients, const std::string& message) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (clients != seen_) {
        seen_ = clients;
        std::vector<std::vector<int>> split(shares_.size());
        for (size_t i = 0; i < clients.size(); ++i)
          split[i % split.size()].push_back(clients[i]);
        for (size_t t = 0; t < shares_.size(); ++t)
          shares_[t] = std::make_shared<const std::vector<int>>(std::move(split[t]));
      }
      message_ = std::make_shared<const std::string>(message);
      ++generation_;
    }
    wake_.notify_all();
  }

 private:
  void Work(size_t t) {
    uint64_t done = 0;
    for (;;) {
      std::shared_ptr<const std::vector<int>> share;
      std::shared_ptr<const std::string> message;
      {
        std::unique_lock<std::mutex> lock(m_);
        wake_.wait(lock, [&] { return stop_ || generation_ != done; });
        if (stop_)
          return;
        done = generation_;
        share = shares_[t];
        message = message_;
      }
      for (int c : *share)
        ::send(c, message->data(), message->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  uint64_t generation_ = 0;
  std::vector<int> seen_;
  std::vector<std::shared_ptr<const std::vector<int>>> shares_;
  std::shared_ptr<const std::string> message_;
  std::vector<std::thread> workers_;
};

#if RV_HAVE_LIBURING
class TUringSender final : public TSender {
 public:
  static constexpr unsigned kRingEntries = 4096;

  bool Init() { return io_uring_queue_init(kRingEntries, &ring_, 0) == 0; }
  ~TUringSender() override { io_uring_queue_exit(&ring_); }

  void SendToAll(const std::vector<int>& clients, const std::string& message) override {
    size_t next = 0;
    while (next < clients.size()) {
      unsigned batch = 0;
      while (next < clients.size() && batch < kRingEntries) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr)
          break;
        io_uring_prep_send(sqe, clients[next], message.data(), message.size(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        ++next;
        ++batch;
      }
      if (io_uring_submit_and_wait(&ring_, batch) < 0)
        return;
      unsigned head = 0;
      unsigned seen = 0;
      io_uring_cqe* cqe = nullptr;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
      }
      io_uring_cq_advance(&ring_, seen);
    }
  }

 private:
  io_uring ring_{};
};
#endif

// The multicast floor: one datagram per record, built once, one sendto.
int RunMulticast(int sim, const char* group, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  in_addr loopback{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  unsigned char ttl = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, group, &to.sin_addr);
  std::vector<uint8_t> record;
  char buf[4096];
  while (!g_stop) {
    const ssize_t got = ::recv(sim, buf, sizeof buf, 0);
    if (got <= 0)
      break;
    record.insert(record.end(), buf, buf + got);
    while (record.size() >= rv::vcomlink::kResponseSize) {
      if (record[0] == rv::vcomlink::kIncomingCall) {
        const uint8_t* packet = record.data() + 1;
        const time_t now = ::time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        const auto digits = [packet](size_t at) {
          return (packet[at] - '0') * 10 + (packet[at + 1] - '0');
        };
        const rv::TCallDatagram datagram = rv::BuildCallDatagram(*rv::MakeNumberDisplayData(
            0, local.tm_year + 1900, digits(rv::callpacket::kMonthOffset),
            digits(rv::callpacket::kDayOffset), local.tm_wday, local.tm_hour, local.tm_min,
            rv::ntValidNumber, rv::PacketNumber(packet)));
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
      }
      record.erase(record.begin(), record.begin() + static_cast<long>(rv::vcomlink::kResponseSize));
    }
  }
  ::close(fd);
  ::close(sim);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[2], "--multicast") == 0) {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = OnStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    return RunMulticast(Connect(static_cast<uint16_t>(std::atoi(argv[1]))), argv[3],
                        static_cast<uint16_t>(std::atoi(argv[4])));
  }
  const bool uring = argc == 4 && std::strcmp(argv[3], "--uring") == 0;
  const int threads = argc == 5 && std::strcmp(argv[3], "--threads") == 0 ? std::atoi(argv[4]) : 0;
  if (argc != 3 && !uring && threads <= 0) {
    std::fprintf(stderr, "usage: %s SIMULATOR_PORT LISTEN_PORT [--uring | --threads K]\n", argv[0]);
    return 2;
  }
  std::unique_ptr<TSender> sender = std::make_unique<TPlainSender>();
  if (threads > 0)
    sender = std::make_unique<TThreadedSender>(threads);
  if (uring) {
#if RV_HAVE_LIBURING
    auto u = std::make_unique<TUringSender>();
    if (!u->Init())
      return 3;
    sender = std::move(u);
#else
    return 3;
#endif
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  const int sim = Connect(static_cast<uint16_t>(std::atoi(argv[1])));
  const int listening = Listen(static_cast<uint16_t>(std::atoi(argv[2])));
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = sim;
  epoll_ctl(ep, EPOLL_CTL_ADD, sim, &ev);
  ev.data.fd = listening;
  epoll_ctl(ep, EPOLL_CTL_ADD, listening, &ev);

  static const char kNopAnswer[] =
      "Server: Ringvane/1.00\r\nCommand: NOP\r\nResult: Succeeded\r\n\r\n\r\n\r\n";
  std::vector<int> clients;
  std::vector<uint8_t> record;
  std::vector<epoll_event> ready(512);
  char buf[4096];
  while (!g_stop) {
    const int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 200);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[static_cast<size_t>(i)].data.fd;
      if (fd == listening) {
        for (;;) {
          const int c = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0)
            break;
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          ev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
          clients.push_back(c);
        }
      } else if (fd == sim) {
        const ssize_t got = ::recv(sim, buf, sizeof buf, 0);
        if (got <= 0) {
          g_stop = 1;
          break;
        }
        record.insert(record.end(), buf, buf + got);
        while (record.size() >= rv::vcomlink::kResponseSize) {
          if (record[0] == rv::vcomlink::kIncomingCall) {
            sender->SendToAll(clients, EventMessage(record.data() + 1));
          }
          record.erase(record.begin(),
                       record.begin() + static_cast<long>(rv::vcomlink::kResponseSize));
        }
      } else {
        // A command line (the clients' one NOP): answered as the server would, dated now.
        const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0) {
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          std::erase(clients, fd);
        } else if (got > 0 && std::memchr(buf, '\n', static_cast<size_t>(got)) != nullptr) {
          const std::string answer = DateLine() + kNopAnswer;
          ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    }
  }
  for (int c : clients)
    ::close(c);
  ::close(ep);
  ::close(listening);
  ::close(sim);
  return 0;
}
