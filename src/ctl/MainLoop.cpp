/*
 * Waits in a single poll for signals, queue posts and watched descriptors, with the nearest timer
 * as the time limit. Each round serves them in a fixed order: signal, queue, watches, timers.
 * Watches and timers sit in plain vectors without a lock, so they belong to the thread that runs
 * the loop.
 */
#include "ctl/MainLoop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/Clock.h"

namespace rv {

TMainLoop::TMainLoop() : queue_(TMessageQueue::Current()) {
  sigset_t set;
  // The signals must be blocked as well as listed for the signalfd, or their default action would
  // still end the process.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0)
    throw std::system_error(errno, std::generic_category(), "signalfd");
}

TMainLoop::~TMainLoop() {
  close(signalFd_);
}

void TMainLoop::Watch(int fd, std::function<bool()> onReadable) {
  watches_.push_back(TWatch{fd, std::move(onReadable)});
}

void TMainLoop::After(uint32_t delayMs, std::function<void()> fn) {
  timers_.push_back(TTimer{GetTickCount() + delayMs, seq_++, std::move(fn)});
}

void TMainLoop::Quit() {
  quit_ = true;
}

int TMainLoop::Run() {
  while (!quit_) {
    // The nearest timer bounds the wait; none means wait for an event.
    int timeout = -1;
    uint32_t now = GetTickCount();
    for (const auto& t : timers_) {
      // The signed difference stays right when the tick counter wraps: Due 0x10 and now 0xFFFFFFF0
      // give 32 ms. This holds for delays below 2^31 ms.
      auto left = static_cast<int32_t>(t.Due - now);
      int ms = left < 0 ? 0 : left;
      if (timeout < 0 || ms < timeout)
        timeout = ms;
    }
    std::vector<pollfd> fds;
    fds.push_back({signalFd_, POLLIN, 0});
    fds.push_back({queue_->WakeFd(), POLLIN, 0});
    for (const auto& w : watches_)
      fds.push_back({w.Fd, POLLIN, 0});
    if (queue_->PendingCount() > 0)
      timeout = 0;
    int r = poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR)
      break;

    // A signal ends the loop before this round's posts, watches and timers are served.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        return static_cast<int>(info.ssi_signo);
      }
    }
    queue_->Pump();
    for (size_t i = 2; i < fds.size() && !quit_; ++i) {
      if (fds[i].revents == 0)
        continue;
      int fd = fds[i].fd;
      // Found by descriptor, not by index, since a handler may have changed the list after fds was
      // built.
      auto it = std::find_if(watches_.begin(), watches_.end(),
                             [fd](const TWatch& w) { return w.Fd == fd; });
      if (it != watches_.end() && !it->OnReadable()) {
        // Look the watch up again: the handler may have added others.
        it = std::find_if(watches_.begin(), watches_.end(),
                          [fd](const TWatch& w) { return w.Fd == fd; });
        if (it != watches_.end())
          watches_.erase(it);
      }
    }
    now = GetTickCount();
    // Run the due timers in the order they were set; a timer may set new ones.
    std::vector<TTimer> due;
    // Due timers are moved out first because a callback may call After and grow timers_. A timer
    // set that way waits for the next round, even with delay 0.
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (static_cast<int32_t>(it->Due - now) <= 0) {
        due.push_back(std::move(*it));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(due.begin(), due.end(),
              [](const TTimer& a, const TTimer& b) { return a.Seq < b.Seq; });
    for (auto& t : due) {
      if (quit_)
        break;
      t.Fn();
    }
  }
  return 0;
}

}  // namespace rv
