/*
 * Plays a modem at the far end of a pseudo-terminal. The host opens a symbolic link to the slave
 * side, while a thread reads the master side, cuts the input into commands at each carriage return
 * and writes back an echo and a result. The test's calls share the terminal, the mode and the
 * counts with that thread under mutex_. The thread polls without a timeout, so wake_ is signalled
 * after the terminal is replaced or closed and when the thread has to end.
 */
#include "support/EmulatedModem.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "common/TextUtil.h"
#include "support/Wait.h"

namespace rv::test {

TEmulatedModem::TEmulatedModem(std::string linkPath) : link_(std::move(linkPath)) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    OpenTerminal();
  }
  thread_ = std::thread([this] { Run(); });
}

TEmulatedModem::~TEmulatedModem() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Signalled and joined with mutex_ released, because the thread takes it before it looks at
  // stop_.
  wake_.Signal();
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  CloseTerminal();
  ::unlink(link_.c_str());
}

void TEmulatedModem::OpenTerminal() {
  // Non-blocking, so a full terminal gives EAGAIN, which WriteLocked waits out in poll.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
    throw std::runtime_error("posix_openpt");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0)
    throw std::runtime_error("ptsname_r");
  // Held open although nothing is read from it: without it, the host closing its end would leave
  // the master hung up, and poll would return at once each time.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0)
    throw std::runtime_error("open pts");
  // Raw mode keeps the terminal from echoing or translating line ends; the echo the host sees
  // comes from Command alone.
  termios tio{};
  ::tcgetattr(slave_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_, TCSANOW, &tio);
  ::unlink(link_.c_str());
  if (::symlink(name, link_.c_str()) != 0)
    throw std::runtime_error("symlink");
  // Half a command from before a hang-up must not join the first one on the new terminal.
  pending_.clear();
}

void TEmulatedModem::CloseTerminal() {
  if (slave_ >= 0)
    ::close(slave_);
  if (master_ >= 0)
    ::close(master_);
  // With -1, WriteLocked drops its bytes and Run waits for wake_ alone.
  slave_ = master_ = -1;
}

void TEmulatedModem::SetMode(TMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

void TEmulatedModem::Send(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLocked(bytes);
}

// Needs mutex_ held. A partial write continues with the rest; an error other than EAGAIN or EINTR
// drops it.
void TEmulatedModem::WriteLocked(std::string_view bytes) {
  while (!bytes.empty() && master_ >= 0) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

void TEmulatedModem::HangUp() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseTerminal();
    // The device is gone with its node, as an unplugged USB modem's: nothing else of the
    // machine's terminals can be reached through the link meanwhile.
    ::unlink(link_.c_str());
  }
  wake_.Signal();
}

void TEmulatedModem::Back() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseTerminal();
    OpenTerminal();
  }
  wake_.Signal();
}

void TEmulatedModem::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  callerIdOn_ = false;
  WriteLocked("\r\nV.92 USB Modem ready\r\n");
}

bool TEmulatedModem::CallerIdOn() {
  std::lock_guard<std::mutex> lock(mutex_);
  return callerIdOn_;
}

int TEmulatedModem::Received(const std::string& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = received_.find(command);
  return it == received_.end() ? 0 : it->second;
}

// The count runs from construction, through Reset and Back too.
bool TEmulatedModem::WaitReceived(const std::string& command, int count) {
  return WaitUntil([&] { return Received(command) >= count; }, "modem command " + command);
}

// Run calls this with mutex_ held. The command is counted as spelled, even in Mute mode, though
// its matching below ignores case.
void TEmulatedModem::Command(const std::string& command) {
  ++received_[command];
  WriteLocked(command + "\r");  // the echo
  if (mode_ == TMode::Mute)
    return;
  const std::string lower = AsciiLowerCase(command);
  // In Answer mode "AT+VCID=1" gets OK and turns caller ID on, while "AT#CID=1" gets ERROR and
  // leaves the setting alone.
  bool ok = mode_ == TMode::Answer && StartsWithNoCase(command, "AT");
  if (lower == "at+vcid=1") {
    callerIdOn_ = ok;
  } else if (lower == "at#cid=1" || lower == "at%ccid=1") {
    ok = false;
  }
  WriteLocked(ok ? "\r\nOK\r\n" : "\r\nERROR\r\n");
}

void TEmulatedModem::Run() {
  for (;;) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_)
        return;
      fd = master_;
    }
    wake_.Clear();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
    // Without a terminal (hung up) only the wake-up counts.
    ::poll(fd >= 0 ? fds : fds + 1, fd >= 0 ? 2 : 1, -1);
    if (fd < 0 || !(fds[0].revents & POLLIN))
      continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd != master_)
      continue;  // replaced meanwhile
    char buffer[256];
    // A command may come in pieces: "AT+V" stays in pending_ until "CID=1\r" completes it. A
    // failed read gives -1 and skips the loop.
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\r') {
        std::string command = Trim(pending_);
        pending_.clear();
        if (!command.empty())
          Command(command);
      } else if (buffer[i] != '\n' && pending_.size() < 256) {
        pending_.push_back(buffer[i]);
      }
    }
  }
}

}  // namespace rv::test
