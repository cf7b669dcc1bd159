#pragma once

// A real mosquitto broker for the tests, on 127.0.0.1 at a free port, configured by a file the
// test writes and ended by its process id; and a subscriber in the test process that records
// every message it receives.

#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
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
  return child.WaitExit(static_cast<int>(kWaitBound.count())) == 0;
}

struct TBrokerOptions {
  // Set: only this user, with this password, may connect.
  std::string User;
  std::string Password;
  // A TLS listener on Port() with a certificate for 127.0.0.1 signed by a test authority
  // (CaFile()); the plain listener moves to PlainPort() for the test's own subscriber.
  bool Tls = false;
};

class TMosquittoBroker {
 public:
  explicit TMosquittoBroker(TBrokerOptions options = {})
      : options_(std::move(options)), port_(e2e::FreeTcpPort()) {
    std::string conf = "persistence false\nper_listener_settings false\n";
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
    return e2e::WaitListening(plainPort_, static_cast<int>(kWaitBound.count()), process_.get()) &&
           (plainPort_ == port_ ||
            e2e::WaitListening(port_, static_cast<int>(kWaitBound.count()), process_.get()));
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
// records what arrives under `filter`.
class TMqttSubscriber {
 public:
  TMqttSubscriber(uint16_t port, const std::string& filter, const std::string& user = "",
                  const std::string& password = "") {
    mosquitto_lib_init();
    client_ = mosquitto_new(nullptr, true, this);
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
        mosquitto_subscribe(client_, nullptr, filter.c_str(), 1) != MOSQ_ERR_SUCCESS ||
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

}  // namespace rv::test
