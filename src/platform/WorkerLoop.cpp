#include "platform/WorkerLoop.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace rv {

TWorkerLoop::TWorkerLoop(IClock& clock)
    : clock_(clock), ownWake_(std::make_unique<TWakeEvent>()), wake_(ownWake_.get()) {}

TWorkerLoop::TWorkerLoop(TWakeEvent& wake, IClock& clock) : clock_(clock), wake_(&wake) {}

TWorkerLoop::~TWorkerLoop() = default;

void TWorkerLoop::Wake() {
  wake_->Signal();
}

void TWorkerLoop::Stop() {
  stopped_.store(true, std::memory_order_release);
  wake_->Signal();
}

void TWorkerLoop::Watch(int fd, short events, THandler onReady) {
  for (auto& w : watches_) {
    if (w.Fd == fd) {
      w.Events = events;
      w.OnReady = std::move(onReady);
      return;
    }
  }
  watches_.push_back(TWatch{fd, events, std::move(onReady), std::nullopt});
}

void TWorkerLoop::WatchReads(int fd, std::function<void()> onReadable) {
  Watch(fd, kRead, [onReadable = std::move(onReadable)](short revents) {
    if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0)
      onReadable();
  });
}

void TWorkerLoop::SetEvents(int fd, short events) {
  for (auto& w : watches_) {
    if (w.Fd == fd)
      w.Events = events;
  }
}

void TWorkerLoop::Unwatch(int fd) {
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                [fd](const TWatch& w) { return w.Fd == fd; }),
                 watches_.end());
}

void TWorkerLoop::SetDeadline(uint32_t tick) {
  deadline_ = tick;
}

void TWorkerLoop::Pause(int fd, uint32_t ms) {
  for (auto& w : watches_) {
    if (w.Fd == fd)
      w.PausedUntil = clock_.TickCount() + ms;
  }
}

uint32_t TWorkerLoop::TimeTo(uint32_t tick) const {
  const auto left = static_cast<int32_t>(tick - clock_.TickCount());
  return left < 0 ? 0u : static_cast<uint32_t>(left);
}

std::optional<uint32_t> TWorkerLoop::TimeToNextDue() const {
  std::optional<uint32_t> next;
  if (deadline_)
    next = TimeTo(*deadline_);
  for (const auto& w : watches_) {
    if (w.PausedUntil && (!next || TimeTo(*w.PausedUntil) < *next))
      next = TimeTo(*w.PausedUntil);
  }
  return next;
}

void TWorkerLoop::Run(const std::function<bool()>& round) {
  while (!Stopped()) {
    wake_->Clear();
    // Everything handed over before the clear is seen by this round; everything after it
    // leaves the wake-up readable for the sleep below.
    if (!round() || Stopped())
      return;
    Sleep();
  }
}

int TWorkerLoop::PollReady(int timeoutMs) {
  for (;;) {
    const int r = ::poll(fds_.data(), fds_.size(), timeoutMs);
    if (r >= 0)
      return r;
    if (errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "poll");
  }
}

void TWorkerLoop::Sleep() {
  fds_.clear();
  fds_.push_back({wake_->Fd(), POLLIN, 0});
  for (const auto& w : watches_) {
    if (!w.PausedUntil)
      fds_.push_back({w.Fd, w.Events, 0});
  }

  const std::optional<uint32_t> left = TimeToNextDue();
  if (!left) {
    PollReady(-1);
  } else if (*left > 0) {
    clock_.WaitReady([this](int timeoutMs) { return PollReady(timeoutMs) > 0; }, *left);
  } else {
    PollReady(0);
  }
  if (deadline_ && TimeTo(*deadline_) == 0)
    deadline_.reset();
  for (auto& w : watches_) {
    if (w.PausedUntil && TimeTo(*w.PausedUntil) == 0)
      w.PausedUntil.reset();
  }

  // A handler may watch and unwatch: each ready descriptor is looked up again, and its
  // handler is called from a copy.
  std::vector<std::pair<int, short>> ready;
  for (size_t i = 1; i < fds_.size(); ++i) {
    if (fds_[i].revents != 0)
      ready.emplace_back(fds_[i].fd, fds_[i].revents);
  }
  for (const auto& [fd, revents] : ready) {
    auto it = std::find_if(watches_.begin(), watches_.end(),
                           [fd = fd](const TWatch& w) { return w.Fd == fd; });
    if (it == watches_.end())
      continue;
    THandler handler = it->OnReady;
    if (handler)
      handler(revents);
  }
}

}  // namespace rv
