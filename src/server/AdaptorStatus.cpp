/*
 * Keeps the adapters' states in a list under one mutex and the observers in a map under another.
 * Reset and Update change the list, release its mutex and then call the observers, who carry no
 * arguments and read the new states through Adaptors. Update reaches only entries that a Reset has
 * put there.
 */
#include "server/AdaptorStatus.h"

#include "common/TextUtil.h"

namespace rv {

std::string_view AdaptorStateWord(TAdaptorState state) {
  switch (state) {
    case TAdaptorState::Open:
      return "open";
    case TAdaptorState::Lost:
      return "lost";
    case TAdaptorState::Closed:
      break;
  }
  // Closed shares this return with a value outside the enum.
  return "closed";
}

std::string AdaptorKindOf(std::string_view commPortName) {
  struct TPrefix {
    std::string_view Prefix;
    const char* Kind;
  };
  static constexpr TPrefix kPrefixes[] = {
      {"DEMO:", "simulator"}, {"MODEM:", "modem"}, {"FRITZ:", "fritzbox"}, {"AMI:", "asterisk"}};
  const std::string_view name = TrimView(commPortName, " \t");
  for (const auto& p : kPrefixes) {
    // " ami:pbx" is trimmed and matches "AMI:", giving "asterisk"; "AMI" alone is shorter than the
    // prefix and stays "serial".
    if (name.size() >= p.Prefix.size() && EqualsNoCase(name.substr(0, p.Prefix.size()), p.Prefix))
      return p.Kind;
  }
  return "serial";
}

void TAdaptorStatusBoard::Reset(std::vector<TAdaptorStatus> adaptors) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    adaptors_ = std::move(adaptors);
  }
  Notify();
}

void TAdaptorStatusBoard::Update(int32_t index, TAdaptorState state, std::string port) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // After Clear the list is empty, so a late report ends here without waking an observer.
    if (index < 0 || static_cast<size_t>(index) >= adaptors_.size())
      return;
    TAdaptorStatus& a = adaptors_[static_cast<size_t>(index)];
    if (a.State == state && a.Port == port)
      return;
    a.State = state;
    a.Port = std::move(port);
  }
  // lock_ is free by now; an observer calling Adaptors would otherwise deadlock.
  Notify();
}

void TAdaptorStatusBoard::Clear() {
  // Observers are not told; readers find the empty list at their next Adaptors call.
  std::lock_guard<std::mutex> lock(lock_);
  adaptors_.clear();
}

std::vector<TAdaptorStatus> TAdaptorStatusBoard::Adaptors() {
  std::lock_guard<std::mutex> lock(lock_);
  return adaptors_;
}

uint64_t TAdaptorStatusBoard::Subscribe(TObserver observer) {
  std::lock_guard<std::mutex> lock(observersLock_);
  const uint64_t id = nextSubscription_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void TAdaptorStatusBoard::Unsubscribe(uint64_t subscription) {
  std::lock_guard<std::mutex> lock(observersLock_);
  observers_.erase(subscription);
}

void TAdaptorStatusBoard::Notify() {
  // Rounds from several threads run one after another, so observer calls never overlap.
  std::lock_guard<std::mutex> lock(observersLock_);
  for (auto& [id, observer] : observers_)
    observer();
}

}  // namespace rv
