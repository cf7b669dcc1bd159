#pragma once

// What the adapters are doing, as readers outside the hub see it (the web page's adapter list,
// the metrics): each entry's port, its kind of source and whether it is open.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rv {

enum class TAdaptorState : uint8_t {
  Closed,  // not opened yet (or the server is stopping)
  Open,
  Lost,  // it was open and its connection or device went away; not open again yet
};

// "open", "closed", "lost".
std::string_view AdaptorStateWord(TAdaptorState state);

struct TAdaptorStatus {
  int32_t Index = 0;
  std::string Port;  // the port the adapter uses (for a simulator its host:port)
  std::string Kind;  // "serial", "simulator", "modem", "fritzbox", "asterisk"
  TAdaptorState State = TAdaptorState::Closed;
  bool operator==(const TAdaptorStatus&) const = default;
};

// The kind of source an adapter entry's commPortName names: its prefix (DEMO:, MODEM:, FRITZ:,
// AMI:, in any case), else a serial adapter.
std::string AdaptorKindOf(std::string_view commPortName);

// Read side of the adapters' states. Every member may be called from any thread.
class IAdaptorStatus {
 public:
  virtual ~IAdaptorStatus() = default;

  // Every adapter of the settings, by index; empty while the server stops.
  virtual std::vector<TAdaptorStatus> Adaptors() = 0;

  // Told after an adapter's state changed (on the thread that changed it: an adapter's, the
  // hub's or the retry thread); the observer must not block, and must not subscribe or
  // unsubscribe. Unsubscribe returns once no call of that observer is running (not to be called
  // from inside the observer).
  using TObserver = std::function<void()>;
  virtual uint64_t Subscribe(TObserver observer) = 0;
  virtual void Unsubscribe(uint64_t subscription) = 0;
};

// The hub's list of the adapters' states, shared with the readers (who may outlive the hub: a
// dispatcher that ends late still reads a list, then an empty one). Any thread; observers are
// called under observersLock_ (which is why they must not block), never under lock_.
class TAdaptorStatusBoard final : public IAdaptorStatus {
 public:
  // The adapters as the settings list them, all closed.
  void Reset(std::vector<TAdaptorStatus> adaptors);
  // An adapter's state (and the port it uses now) changed; tells the observers when it did.
  void Update(int32_t index, TAdaptorState state, std::string port);
  // The server stops: the list is empty from now on.
  void Clear();

  std::vector<TAdaptorStatus> Adaptors() override;
  uint64_t Subscribe(TObserver observer) override;
  void Unsubscribe(uint64_t subscription) override;

 private:
  void Notify();

  std::mutex lock_;
  std::vector<TAdaptorStatus> adaptors_;
  std::mutex observersLock_;
  std::map<uint64_t, TObserver> observers_;
  uint64_t nextSubscription_ = 1;
};

}  // namespace rv
