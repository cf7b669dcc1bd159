/*
 * Runs RunPasswd in the test's own process and judges it by its status and the text it writes.
 * Input comes either from a pipe filled beforehand or from a pseudo-terminal, where a second
 * thread runs the command while the test types. Accepted passwords are checked by feeding the
 * printed entry back through CheckPassword, not by comparing hash texts.
 */
#include "ctl/PasswdCommand.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

#include "common/PasswordHash.h"
#include "support/Wait.h"

namespace rv {
namespace {

// Standard input as a pipe holding `text`.
class TPipeInput {
 public:
  // The whole text is written before anyone reads, so it must fit the pipe's buffer. Closing the
  // write end gives the reader an end of file, which the input without a line end relies on.
  explicit TPipeInput(const std::string& text) {
    EXPECT_EQ(::pipe(fds_), 0);
    EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds_[1]);
  }
  ~TPipeInput() { ::close(fds_[0]); }
  int Fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

struct TResult {
  int Status;
  std::string Out;
  std::string Err;
};

// The prompt has a stream of its own that is dropped here, so Out holds only what the command
// prints as its result.
TResult Passwd(const std::string& name, int fd) {
  std::ostringstream out, err, prompt;
  const int status = RunPasswd(name, fd, out, err, prompt);
  return {status, out.str(), err.str()};
}

TEST(PasswdCommand, PrintsAnEntryTheUsersValueTakesForThePasswordOnStandardInput) {
  // All three inputs must give the same password: neither a line end nor a carriage return before
  // it may become part of what is hashed.
  for (const char* input : {"correct horse\n", "correct horse\r\n", "correct horse"}) {
    TPipeInput in(input);
    const TResult r = Passwd("alice", in.Fd());
    ASSERT_EQ(r.Status, 0) << r.Err;
    ASSERT_EQ(r.Out.back(), '\n');
    const auto users = ParseUserList(r.Out.substr(0, r.Out.size() - 1));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].Name, "alice");
    EXPECT_TRUE(CheckPassword("correct horse", users[0].Hash));
    EXPECT_EQ(r.Out.find("correct"), std::string::npos);
  }
}

TEST(PasswdCommand, RefusesAnEmptyPasswordAndANameTheValueCannotHold) {
  // End of file at once, and an empty line.
  for (const char* input : {"", "\n"}) {
    TPipeInput in(input);
    const TResult r = Passwd("alice", in.Fd());
    EXPECT_EQ(r.Status, 1);
    EXPECT_TRUE(r.Out.empty());
  }
  // A refused name gives status 2, unlike the 1 for a refused password; the password here is a
  // good one, so only the name can be the cause.
  for (const char* name : {"", "a:b", "a,b", "a b", "山田"}) {
    TPipeInput in("pw\n");
    const TResult r = Passwd(name, in.Fd());
    EXPECT_EQ(r.Status, 2) << name;
    EXPECT_NE(r.Err.find("bad user name"), std::string::npos) << r.Err;
  }
}

// A pseudo-terminal: what the program's side would echo shows on the test's side.
class TTerminal {
 public:
  TTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
  }
  ~TTerminal() {
    ::close(slave_);
    ::close(master_);
  }
  void Type(const std::string& text) {
    EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Whatever the terminal has shown so far.
  std::string Shown() {
    std::string shown;
    pollfd p{master_, POLLIN, 0};
    char chunk[256];
    // A zero timeout makes poll return at once when nothing is waiting, so the read does not
    // block.
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0)
        break;
      shown.append(chunk, static_cast<size_t>(n));
    }
    return shown;
  }
  int Slave() const { return slave_; }
  // The flags belong to the terminal, not to a descriptor, so a change the command makes on its
  // thread shows here.
  bool Echoes() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Types the lines once the command has turned the echo off, as a person would after the prompt.
TResult TypedAtThePrompt(TTerminal& term, const std::string& lines) {
  TResult r{};
  // The command blocks reading the terminal, so it needs a thread of its own. Text typed before
  // the echo is off would show on the master side and spoil the check of Shown. The join comes
  // before r is returned, as the thread writes it.
  std::thread command([&] { r = Passwd("bob", term.Slave()); });
  EXPECT_TRUE(test::WaitUntil([&] { return !term.Echoes(); }, "echo off"));
  term.Type(lines);
  command.join();
  return r;
}

TEST(PasswdCommand, OnATerminalAsksTwiceWithoutEchoAndPutsTheEchoBack) {
  {
    TTerminal term;
    // Echo must be on at first, or the wait for it to go off would prove nothing.
    ASSERT_TRUE(term.Echoes());
    const TResult r = TypedAtThePrompt(term, "s3cret word\ns3cret word\n");
    ASSERT_EQ(r.Status, 0) << r.Err;
    // Cuts off "bob:" (4 characters) and the final line end: of 100 characters, substr(4, 95)
    // keeps positions 4 to 98.
    EXPECT_TRUE(CheckPassword("s3cret word", r.Out.substr(4, r.Out.size() - 5)));
    EXPECT_EQ(term.Shown().find("s3cret"), std::string::npos);
    EXPECT_TRUE(term.Echoes());
  }
  {
    TTerminal term;
    const TResult r = TypedAtThePrompt(term, "one\ntwo\n");
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("differ"), std::string::npos);
    EXPECT_TRUE(r.Out.empty());
    EXPECT_TRUE(term.Echoes());
  }
}

}  // namespace
}  // namespace rv
