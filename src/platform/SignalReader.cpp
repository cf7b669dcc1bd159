#include "platform/SignalReader.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace rv {

TSignalReader::TSignalReader(std::initializer_list<int> signalNumbers) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signalNumbers)
    sigaddset(&set, signo);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0)
    throw std::system_error(errno, std::generic_category(), "signalfd");
}

TSignalReader::~TSignalReader() {
  // The mask is left as it is (see the class comment).
  ::close(fd_);
}

int TSignalReader::Take() {
  signalfd_siginfo info{};
  if (::read(fd_, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info)))
    return 0;
  return static_cast<int>(info.ssi_signo);
}

void TSignalReader::EndByDefaultAction(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  // Raised while blocked, it is delivered as soon as it is unblocked.
  ::raise(signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace rv
