// Figures of the running server (not a test; run by hand): the time from the simulator sending
// a call to each of 10 TCP clients holding the whole event message, over 200 calls, and the
// time from RESET sent to the server listening again.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/E2eSupport.h"

using namespace rv::e2e;

namespace {

// Drives one server process between a simulated adaptor and TCP clients, and prints call latency,
// RESET time and the final exit status in that order. The simulator and the ports come first
// because the settings name them, and the settings must be written before the server starts. The
// latency part runs before the resets, since a RESET closes every connection, including those of
// the ten clients.
double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Picks the nearest rank of a sorted copy, so the caller's order is kept. With 2000 samples, p =
// 0.99 gives 0.99 * 1999 + 0.5 = 1979.51, hence index 1979. The list must not be empty, because
// size() - 1 would wrap around.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  // Line buffering brings each result out as it is printed, even when stdout is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TSimulatorPeer sim;
  TProgramDir dir;
  dir.AddProgram("vanesvc");
  dir.AddProgram("vanefilt.so");
  const uint16_t port = FreeTcpPort();
  dir.WriteSettings(
      "[Settings]\r\nlogDirName=" + dir.Path() +
      "logs\r\nlogLevel=2\r\nlogFileForcedWrites=false\r\n"
      "[NumberDisplayAdaptors]\r\nadaptorCount=1\r\nconnRetryInterval=0\r\n"
      "[NumberDisplayAdaptor.0]\r\ncommPortName=" +
      sim.AdaptorPortName() +
      "\r\n[Dispatch.TCP]\r\nenabled=true\r\nbacklog=255\r\nbindAddr=127.0.0.1\r\nbindPort=" +
      std::to_string(port) +
      "\r\nkeepAliveTimeout=90\r\nmaxClients=20\r\nclientFilter=\r\nadminFilter=\r\n"
      "[Dispatch.Multicast]\r\nenabled=false\r\nbacklog=10\r\nbindAddr=127.0.0.1\r\n"
      "bindPort=0\r\nmcastAddr=239.255.82.86\r\nmcastPort=" +
      std::to_string(FreeUdpPort()) + "\r\nttl=0\r\n");
  TChild server(dir.Path() + "vanesvc", {}, dir.Path() + "vanesvc");
  if (!WaitListening(port, 10000) || !sim.WaitConnections(1, 10000)) {
    std::fprintf(stderr, "server did not start: %s\n", server.Stderr().c_str());
    return 1;
  }

  constexpr int kClients = 10;
  constexpr int kCalls = 200;
  std::vector<std::unique_ptr<TProtocolClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TProtocolClient>());
    clients.back()->Connect(port, 10000);
    // The answer to NOP shows that the server has registered this client; a call sent earlier
    // could miss it.
    clients.back()->SendLine("NOP");
    clients.back()->Response(10000);
  }

  std::vector<double> latencies;
  for (int call = 0; call < kCalls; ++call) {
    const auto sent = Clock::now();
    // The offset keeps eight digits after the prefix, so the numbers run from 0310000000 to
    // 0310000199 without repeats.
    sim.SendCall("03" + std::to_string(10000000 + call));
    // Each client's message is taken as soon as its socket has it complete.
    std::vector<bool> done(kClients, false);
    int remaining = kClients;
    while (remaining > 0) {
      for (int i = 0; i < kClients; ++i) {
        if (done[i])
          continue;
        // A message of another kind is dropped and the client stays pending for the next pass.
        auto m = clients[i]->Next(0);
        if (m && m->Headers["Event"] == "OnPhoneDetect") {
          latencies.push_back(Ms(Clock::now() - sent));
          done[i] = true;
          --remaining;
        }
      }
      if (remaining == 0)
        break;
      std::vector<pollfd> fds;
      for (int i = 0; i < kClients; ++i) {
        if (!done[i]) {
          fds.push_back({clients[i]->Fd(), POLLIN, 0});
        }
      }
      // The five seconds start afresh at each wait, and a timeout (0) or an error (negative) ends
      // the run.
      if (::poll(fds.data(), fds.size(), 5000) <= 0) {
        std::fprintf(stderr, "call %d: no event within 5 s\n", call);
        return 1;
      }
    }
  }
  std::printf(
      "call -> client holding the event: %zu samples, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
      latencies.size(), Percentile(latencies, 0.50), Percentile(latencies, 0.99),
      *std::max_element(latencies.begin(), latencies.end()));

  std::vector<double> resets;
  for (int i = 0; i < 20; ++i) {
    TProtocolClient admin;
    admin.Connect(port, 10000);
    const auto sent = Clock::now();
    admin.SendLine("RESET");
    // Seeing the old connection close first keeps the probe from being answered by the server
    // before its reset.
    admin.WaitClosed(10000);
    // Listening again: a new connection is accepted and answered.
    TProtocolClient probe;
    probe.Connect(port, 10000);
    probe.SendLine("NOP");
    if (!probe.Response(10000)) {
      std::fprintf(stderr, "no answer after RESET\n");
      return 1;
    }
    resets.push_back(Ms(Clock::now() - sent));
    // Waits for the adaptor's connection after the sample is stored, so this time stays out of the
    // figure.
    sim.WaitConnections(1, 10000);
  }
  std::printf("RESET -> listening and answering again: %zu samples, p50 %.1f ms, max %.1f ms\n",
              resets.size(), Percentile(resets, 0.50),
              *std::max_element(resets.begin(), resets.end()));

  TProtocolClient admin;
  admin.Connect(port, 10000);
  admin.SendLine("SHUTDOWN");
  auto status = server.WaitExit(10000);
  std::printf("SHUTDOWN -> exit status %d\n", status ? *status : -1);
  return 0;
}
