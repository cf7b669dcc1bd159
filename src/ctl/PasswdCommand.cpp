#include "ctl/PasswdCommand.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "common/PasswordHash.h"

namespace rv {
namespace {

// A password longer than this is refused rather than read on without end.
constexpr size_t kMaxPasswordBytes = 1024;

// One line of the descriptor without its line end; false when the input ended first (or the line
// is too long).
bool ReadLine(int fd, std::string& line) {
  line.clear();
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return !line.empty();
    if (c == '\n')
      break;
    if (line.size() >= kMaxPasswordBytes)
      return false;
    line += c;
  }
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return true;
}

// Echo off while it lives (the terminal's settings are put back however the read ends).
class TNoEcho {
 public:
  explicit TNoEcho(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
      quiet.c_lflag |= ECHONL;
      active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~TNoEcho() {
    if (active_)
      ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  TNoEcho(const TNoEcho&) = delete;
  TNoEcho& operator=(const TNoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

int RunPasswd(const std::string& name, int inFd, std::ostream& out, std::ostream& err,
              std::ostream& prompt) {
  if (!IsUserName(name)) {
    err << "vanectl: bad user name \"" << name << "\" (1.." << kMaxUserNameBytes
        << " printable ASCII characters, no ':' or ',')\n";
    return 2;
  }
  std::string password;
  if (::isatty(inFd)) {
    const TNoEcho quiet(inFd);
    std::string again;
    prompt << "Password for " << name << ": " << std::flush;
    const bool first = ReadLine(inFd, password);
    prompt << "Again: " << std::flush;
    if (!first || !ReadLine(inFd, again)) {
      err << "vanectl: no password read\n";
      return 1;
    }
    if (again != password) {
      err << "vanectl: the two passwords differ\n";
      return 1;
    }
  } else if (!ReadLine(inFd, password)) {
    err << "vanectl: no password on standard input\n";
    return 1;
  }
  if (password.empty()) {
    err << "vanectl: the password is empty\n";
    return 1;
  }
  try {
    out << name << ':' << HashPassword(password) << '\n';
  } catch (const EPasswordHash& e) {
    err << "vanectl: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace rv
