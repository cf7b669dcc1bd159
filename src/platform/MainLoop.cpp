#include "platform/MainLoop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/Clock.h"

namespace rv {

TMainLoop::TMainLoop(std::initializer_list<int> signals, std::shared_ptr<TMessageQueue> queue)
    : queue_(queue ? std::move(queue) : TMessageQueue::Current()), signals_(signals) {}

TMainLoop::~TMainLoop() = default;

void TMainLoop::OnSignal(int signo, std::function<void()> handler) {
  signalHandlers_[signo] = std::move(handler);
}

void TMainLoop::Watch(int fd, std::function<bool()> onReadable) {
  watches_.push_back(TWatch{fd, std::move(onReadable)});
}

void TMainLoop::After(uint32_t delayMs, std::function<void()> fn) {
  timers_.push_back(TTimer{GetTickCount() + delayMs, seq_++, std::move(fn)});
}

void TMainLoop::Quit() {
  // The flag is set before the wake-up, so a loop roused from poll() finds it true.
  quit_ = true;
  wake_.Signal();
}

int TMainLoop::NextTimeout() const {
  if (queue_->PendingCount() > 0)
    return 0;  // posts left queued by a raising one
  int timeout = -1;
  const uint32_t now = GetTickCount();
  for (const auto& t : timers_) {
    // The signed difference survives a wrap of the tick: Due 5 and now 0xFFFFFFFB give 10 ms left.
    // It holds for delays below 2^31 ms.
    auto left = static_cast<int32_t>(t.Due - now);
    int ms = left < 0 ? 0 : left;
    if (timeout < 0 || ms < timeout)
      timeout = ms;
  }
  return timeout;
}

int TMainLoop::Run() {
  constexpr size_t kFixed = 3;  // signals, wake-up, queue; the watches follow
  std::vector<pollfd> fds;
  std::vector<int> readable;
  while (!quit_) {
    fds.clear();
    fds.push_back({signals_.Fd(), POLLIN, 0});
    fds.push_back({wake_.Fd(), POLLIN, 0});
    fds.push_back({queue_->WakeFd(), POLLIN, 0});
    for (const auto& w : watches_)
      fds.push_back({w.Fd, POLLIN, 0});
    int r = poll(fds.data(), fds.size(), NextTimeout());
    if (r < 0) {
      if (errno == EINTR)
        continue;
      break;
    }

    if (fds[0].revents & POLLIN) {
      if (int ending = HandleSignals())
        return ending;
    }
    if (quit_)
      break;
    queue_->Pump();
    readable.clear();
    for (size_t i = kFixed; i < fds.size(); ++i) {
      if (fds[i].revents != 0)
        readable.push_back(fds[i].fd);
    }
    HandleWatches(readable);
    RunDueTimers();
  }
  return 0;
}

int TMainLoop::HandleSignals() {
  int ending = 0;
  while (const int signo = signals_.Take()) {
    auto it = signalHandlers_.find(signo);
    if (it != signalHandlers_.end() && it->second) {
      it->second();
    } else if (ending == 0) {
      ending = signo;
    }
  }
  return ending;
}

void TMainLoop::HandleWatches(const std::vector<int>& readable) {
  for (int fd : readable) {
    if (quit_)
      return;
    auto find = [this, fd] {
      return std::find_if(watches_.begin(), watches_.end(),
                          [fd](const TWatch& w) { return w.Fd == fd; });
    };
    auto it = find();
    if (it == watches_.end() || it->OnReadable())
      continue;
    // Look the watch up again: the handler may have added others.
    it = find();
    if (it != watches_.end())
      watches_.erase(it);
  }
}

void TMainLoop::RunDueTimers() {
  const uint32_t now = GetTickCount();
  // A timer may set new ones: take the due ones out first.
  std::vector<TTimer> due;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (static_cast<int32_t>(it->Due - now) <= 0) {
      due.push_back(std::move(*it));
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  // Order follows Seq, not Due: a 50 ms timer set before a 10 ms one runs first if both are due in
  // this round.
  std::sort(due.begin(), due.end(), [](const TTimer& a, const TTimer& b) { return a.Seq < b.Seq; });
  for (auto& t : due) {
    if (quit_)
      return;
    t.Fn();
  }
}

}  // namespace rv
