#pragma once

// A real mosquitto broker for the tests, on 127.0.0.1 at a free port, configured by a file the
// test writes and ended by its process id; and a subscriber in the test process that records
// every message it receives.

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/E2eSupport.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace rv::test {

inline constexpr char kMosquittoProgram[] = "/usr/sbin/mosquitto";

// Runs a program to its end (a tool the fixture needs); true when it exited with 0.
inline bool RunTool(const std::string& program, const std::vector<std::string>& args,
                    const std::string& outputPrefix) {
  e2e::TChild child(program, args, outputPrefix);
  return child.WaitExit(kWaitMs) == 0;
}

struct TBrokerOptions {
  // Set: only this user, with this password, may connect.
  std::string User;
  std::string Password;
  // A TLS listener on Port() with a certificate for 127.0.0.1 signed by a test authority
  // (CaFile()); the plain listener moves to PlainPort() for the test's own subscriber.
  bool Tls = false;
  // The broker keeps its sessions and messages in its directory over a Stop() and Start().
  bool Persistence = false;
};

class TMosquittoBroker {
 public:
  explicit TMosquittoBroker(TBrokerOptions options = {})
      : options_(std::move(options)), port_(e2e::FreeTcpPort()) {
    std::string conf = options_.Persistence
                           ? "persistence true\npersistence_location " + dir_.File("") + "\n"
                           : std::string("persistence false\n");
    conf += "per_listener_settings false\n";
    // A broker started as root drops to this user; as anyone else it stays who it is.
    if (::getuid() == 0)
      conf += "user root\n";
    if (!options_.User.empty()) {
      const std::string passwords = dir_.File("passwords");
      if (!RunTool("/usr/bin/mosquitto_passwd",
                   {"-b", "-c", passwords, options_.User, options_.Password}, dir_.File("passwd")))
        throw std::runtime_error("mosquitto_passwd failed");
      conf += "allow_anonymous false\npassword_file " + passwords + "\n";
    } else {
      conf += "allow_anonymous true\n";
    }
    if (options_.Tls) {
      MakeCertificates();
      plainPort_ = e2e::FreeTcpPort();
      conf += "listener " + std::to_string(plainPort_) + " 127.0.0.1\n";
      conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
      conf += "cafile " + CaFile() + "\ncertfile " + dir_.File("server.crt") + "\nkeyfile " +
              dir_.File("server.key") + "\n";
    } else {
      plainPort_ = port_;
      conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
    }
    e2e::WriteFile(dir_.File("mosquitto.conf"), conf);
  }
  ~TMosquittoBroker() { Kill(); }
  TMosquittoBroker(const TMosquittoBroker&) = delete;
  TMosquittoBroker& operator=(const TMosquittoBroker&) = delete;

  uint16_t Port() const { return port_; }
  uint16_t PlainPort() const { return plainPort_; }
  std::string CaFile() const { return dir_.File("ca.crt"); }
  bool Running() const { return process_ != nullptr && process_->Running(); }

  // Starts the broker (again) and waits until it listens; false when it did not come up.
  bool Start() {
    process_ = std::make_unique<e2e::TChild>(
        kMosquittoProgram, std::vector<std::string>{"-c", dir_.File("mosquitto.conf")},
        dir_.File("broker" + std::to_string(++starts_)));
    return e2e::WaitListening(plainPort_, kWaitMs, process_.get()) &&
           (plainPort_ == port_ || e2e::WaitListening(port_, kWaitMs, process_.get()));
  }
  // Adds a user to the password file and has the running broker read it again.
  bool AddUser(const std::string& user, const std::string& password) {
    if (!RunTool("/usr/bin/mosquitto_passwd", {"-b", dir_.File("passwords"), user, password},
                 dir_.File("passwd-add")))
      return false;
    process_->Signal(SIGHUP);
    return true;
  }
  // Ends the broker by its id (SIGKILL), as a crash would.
  void Kill() { process_.reset(); }
  // Stops the broker by its id as its service would (SIGTERM: it saves what it persists) and
  // waits for its end; false when it did not end.
  bool Stop() {
    if (!process_)
      return true;
    process_->Signal(SIGTERM);
    const bool ended = process_->WaitExit(kWaitMs).has_value();
    process_.reset();
    return ended;
  }
  std::string Output() const { return process_ ? process_->Stderr() + process_->Stdout() : ""; }

 private:
  void MakeCertificates() {
    const std::string ca = dir_.File("ca");
    const std::string srv = dir_.File("server");
    e2e::WriteFile(dir_.File("ext"), "subjectAltName=IP:127.0.0.1\n");
    const bool ok =
        RunTool("/usr/bin/openssl",
                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key", "-out",
                 ca + ".crt", "-days", "2", "-subj", "/CN=Ringvane Test CA"},
                ca) &&
        RunTool("/usr/bin/openssl",
                {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", srv + ".key", "-out",
                 srv + ".csr", "-subj", "/CN=127.0.0.1"},
                srv) &&
        RunTool(
            "/usr/bin/openssl",
            {"x509", "-req", "-in", srv + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
             "-CAcreateserial", "-out", srv + ".crt", "-days", "2", "-extfile", dir_.File("ext")},
            srv + "-sign");
    if (!ok)
      throw std::runtime_error("openssl failed");
  }

  TTempDir dir_{"ringvane-mqtt"};
  TBrokerOptions options_;
  uint16_t port_;
  uint16_t plainPort_ = 0;
  int starts_ = 0;
  std::unique_ptr<e2e::TChild> process_;
};

struct TReceivedMessage {
  std::string Topic;
  std::string Payload;
  bool Retained = false;
};

// A subscriber on the broker's plain listener, with the library's own network thread; it
// records what arrives under `filter`. With a `clientId` its session is kept by the broker (no
// clean session), so that it misses nothing while it reconnects; the library's thread
// reconnects by itself.
class TMqttSubscriber {
 public:
  TMqttSubscriber(uint16_t port, const std::string& filter, const std::string& user = "",
                  const std::string& password = "", const std::string& clientId = "", int qos = 1) {
    mosquitto_lib_init();
    client_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), clientId.empty(), this);
    if (!user.empty())
      mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<TMqttSubscriber*>(self)->Add(m);
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<TMqttSubscriber*>(self);
      std::lock_guard<std::mutex> lock(s->mutex_);
      s->subscribed_ = true;
      s->cv_.notify_all();
    });
    if (mosquitto_connect(client_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(client_, nullptr, filter.c_str(), qos) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("the test subscriber cannot connect");
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, kWaitBound, [&] { return subscribed_; }))
      throw std::runtime_error("the test subscriber is not subscribed");
  }
  ~TMqttSubscriber() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  TMqttSubscriber(const TMqttSubscriber&) = delete;
  TMqttSubscriber& operator=(const TMqttSubscriber&) = delete;

  // Waits until the messages received so far satisfy `done`.
  bool WaitFor(const std::function<bool(const std::vector<TReceivedMessage>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWaitBound, [&] { return done(messages_); });
  }
  // The messages on `topic`, in order of arrival.
  std::vector<TReceivedMessage> On(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    return OnLocked(topic);
  }
  // Waits until `count` messages arrived on `topic`.
  bool WaitCount(const std::string& topic, size_t count) {
    return WaitFor(
        [&](const std::vector<TReceivedMessage>&) { return OnLocked(topic).size() >= count; });
  }
  // Waits until the last message on `topic` is `payload`.
  bool WaitLast(const std::string& topic, const std::string& payload) {
    return WaitFor([&](const std::vector<TReceivedMessage>&) {
      auto on = OnLocked(topic);
      return !on.empty() && on.back().Payload == payload;
    });
  }

 private:
  std::vector<TReceivedMessage> OnLocked(const std::string& topic) const {
    std::vector<TReceivedMessage> found;
    for (const auto& m : messages_) {
      if (m.Topic == topic)
        found.push_back(m);
    }
    return found;
  }
  void Add(const mosquitto_message* m) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(
        {m->topic,
         std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
         m->retain});
    cv_.notify_all();
  }

  mosquitto* client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  std::vector<TReceivedMessage> messages_;
};

// A relay between a client and the broker on 127.0.0.1, one connection at a time, that reads
// the MQTT packets going either way and can swallow one kind: from that packet on, nothing more
// of that connection goes in that direction. Held at the client's PUBREL, the broker keeps a QoS
// 2 call it acknowledged (PUBREC) but was never told to release: the call is in flight at the
// broker, the state in which a restart of the broker finds it.
class TMqttRelay {
 public:
  enum class TWay { ToBroker, ToClient };

  explicit TMqttRelay(uint16_t brokerPort) : brokerPort_(brokerPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("the test relay cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TMqttRelay() {
    const char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    CloseConnection();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  TMqttRelay(const TMqttRelay&) = delete;
  TMqttRelay& operator=(const TMqttRelay&) = delete;

  uint16_t Port() const { return port_; }

  // The next packet of this type (the high nibble of its first byte: 6 is PUBREL, 4 PUBACK)
  // going this way, and all after it on its connection, are swallowed.
  void Hold(TWay way, uint8_t packetType) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdWay_ = way;
    holdType_ = packetType;
    held_ = false;
  }
  // Waits until the packet asked for was swallowed.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWaitBound, [&] { return held_; });
  }
  // Resets the connection on both sides at once, as a broker that went away does, and returns
  // once it is done; the next connection of the client is relayed as before.
  bool Cut() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t before = cuts_;
    const char c = kCutRequest;
    if (::write(stop_[1], &c, 1) != 1)
      return false;
    return cv_.wait_for(lock, kWaitBound, [&] { return cuts_ != before; });
  }

 private:
  struct TSide {
    int Fd = -1;
    std::string Pending;  // bytes of a packet not yet whole
    bool Swallowing = false;
  };

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  static constexpr char kCutRequest = 1;

  // `reset`: with a reset instead of an orderly end.
  void CloseConnection(bool reset = false) {
    for (TSide* side : {&client_, &broker_}) {
      if (side->Fd >= 0) {
        if (reset) {
          const linger now{1, 0};
          ::setsockopt(side->Fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        ::close(side->Fd);
      }
      *side = TSide{};
    }
  }

  static bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what `from` sent and passes its whole packets on to `to`, but for a held one; false
  // when the connection ended.
  bool Pass(TSide& from, TSide& to, TWay way) {
    char buf[65536];
    const ssize_t n = ::recv(from.Fd, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    from.Pending.append(buf, static_cast<size_t>(n));
    for (;;) {
      // A packet: its type byte, its remaining length in one to four bytes of 7 bits, the rest.
      size_t length = 0, at = 1;
      bool whole = false;
      for (int shift = 0; at < from.Pending.size() && at <= 4; shift += 7) {
        const auto b = static_cast<unsigned char>(from.Pending[at++]);
        length |= static_cast<size_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
          whole = from.Pending.size() >= at + length;
          break;
        }
      }
      if (!whole)
        return true;
      const size_t size = at + length;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint8_t type = static_cast<unsigned char>(from.Pending[0]) >> 4;
        if (!from.Swallowing && !held_ && holdWay_ == way && holdType_ == type) {
          from.Swallowing = true;
          held_ = true;
          cv_.notify_all();
        }
      }
      if (!from.Swallowing && !SendAll(to.Fd, from.Pending.data(), size))
        return false;
      from.Pending.erase(0, size);
    }
  }

  void Run() {
    for (;;) {
      pollfd fds[4] = {{stop_[0], POLLIN, 0},
                       {listen_, POLLIN, 0},
                       {client_.Fd, POLLIN, 0},
                       {broker_.Fd, POLLIN, 0}};
      if (::poll(fds, 4, -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      if (fds[0].revents != 0) {
        char request = 0;
        if (::read(stop_[0], &request, 1) != 1 || request != kCutRequest)
          return;
        CloseConnection(/*reset=*/true);
        std::lock_guard<std::mutex> lock(mutex_);
        ++cuts_;
        cv_.notify_all();
        continue;
      }
      if (fds[1].revents & POLLIN) {
        // A new connection of the client replaces the one before.
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          CloseConnection();
          client_.Fd = fd;
          broker_.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          const sockaddr_in a = Loopback(brokerPort_);
          if (broker_.Fd < 0 ||
              ::connect(broker_.Fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            CloseConnection();  // no broker: the client sees its connection end
        }
        continue;
      }
      const bool ok = (!(fds[2].revents & (POLLIN | POLLHUP | POLLERR)) ||
                       Pass(client_, broker_, TWay::ToBroker)) &&
                      (!(fds[3].revents & (POLLIN | POLLHUP | POLLERR)) ||
                       Pass(broker_, client_, TWay::ToClient));
      if (!ok)
        CloseConnection();
    }
  }

  const uint16_t brokerPort_;
  uint16_t port_ = 0;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  TSide client_, broker_;  // the relay's thread alone
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<TWay> holdWay_;
  uint8_t holdType_ = 0;
  bool held_ = false;
  uint64_t cuts_ = 0;
  std::thread thread_;
};

}  // namespace rv::test
