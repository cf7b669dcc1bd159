/*
 * Talks to /dev/tty directly: turns echo off if asked, writes the prompt, collects bytes up to a
 * newline, then puts the saved settings back.
 */
#include "platform/TerminalPrompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace rv {
namespace {

// A line longer than this is no answer anyone typed.
constexpr size_t kMaxAnswer = 4096;

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<std::string> PromptOnTerminal(const std::string& prompt, bool echo) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  termios saved{};
  const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
  if (!echo && isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off, ECHONL still shows the final newline, so later output starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  // Prompted only after the echo change, whose TCSAFLUSH discards unread input, so a reply is
  // never shown.
  WriteAll(fd, prompt);
  std::string line;
  bool ended = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    if (c == '\n')
      break;
    // Excess bytes are still read but dropped, so they don't stay queued for the next reader.
    if (line.size() < kMaxAnswer)
      line += c;
  }
  if (!echo && isTerminal)
    ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  // A bare Enter gives an empty string, not nullopt; text cut off by end of input still counts.
  if (ended && line.empty())
    return std::nullopt;
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

}  // namespace rv
