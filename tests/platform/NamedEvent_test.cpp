#include "platform/NamedEvent.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <cstdlib>
#include <string>

#include "support/TempDir.h"

namespace rv {
namespace {

// Names of our own per test process, so parallel tests (and a running server) never meet.
std::string TestName(const char* what) {
  return std::string("Ringvane test ") + what + " " + std::to_string(::getpid());
}

// Every test keeps its names in a runtime directory of its own, as a desktop session's, and
// looks at a system service's directory of its own.
class NamedEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", runtime_.Path().c_str(), 1);
    ::unsetenv("RUNTIME_DIRECTORY");
    ::setenv("RINGVANE_TEST_SYSTEM_RUNTIME_DIR", system_.Path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("RINGVANE_TEST_SYSTEM_RUNTIME_DIR");
  }

  test::TTempDir runtime_{"ringvane-runtime"};
  test::TTempDir system_{"ringvane-system"};
};

// Runs `body` in a child process and returns what it wrote to the pipe, the child then waiting
// until `release` is closed by the parent (so that whatever it holds stays held meanwhile).
struct TChildHolder {
  pid_t Pid = -1;
  int Release = -1;

  template <class F>
  char Start(F body) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0)
      return 0;
    Pid = ::fork();
    if (Pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const char result = body();
      (void)!::write(ready[1], &result, 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    Release = release[1];
    char result = 0;
    if (Pid < 0 || ::read(ready[0], &result, 1) != 1)
      result = 0;
    ::close(ready[0]);
    return result;
  }
  ~TChildHolder() {
    if (Release >= 0)
      ::close(Release);
    if (Pid > 0) {
      int status = 0;
      ::waitpid(Pid, &status, 0);
    }
  }
};

char ResultCode(TNamedEvent::TCreateResult r) {
  switch (r) {
    case TNamedEvent::TCreateResult::Created:
      return 'C';
    case TNamedEvent::TCreateResult::AlreadyExists:
      return 'A';
    case TNamedEvent::TCreateResult::Failed:
      return 'F';
  }
  return '?';
}

TEST_F(NamedEvent, SecondCreateFindsTheFirstAndCloseReleasesTheName) {
  const std::string name = TestName("exclusive");
  EXPECT_FALSE(TNamedEvent::Exists(name));

  TNamedEvent first;
  ASSERT_EQ(first.Create(name), TNamedEvent::TCreateResult::Created);
  EXPECT_TRUE(first.Held());
  EXPECT_TRUE(TNamedEvent::Exists(name));

  TNamedEvent second;
  EXPECT_EQ(second.Create(name), TNamedEvent::TCreateResult::AlreadyExists);
  EXPECT_FALSE(second.Held());
  EXPECT_FALSE(TNamedEvent::Exists(TestName("other")));

  first.Close();
  EXPECT_FALSE(TNamedEvent::Exists(name));
  EXPECT_EQ(second.Create(name), TNamedEvent::TCreateResult::Created);
}

TEST_F(NamedEvent, ManyLooksNeverBlockOnTheHoldersBacklog) {
  // The holder never accepts, so every look stays queued with it; looks must still answer.
  const std::string name = TestName("looked at");
  TNamedEvent held;
  ASSERT_EQ(held.Create(name), TNamedEvent::TCreateResult::Created);
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(TNamedEvent::Exists(name)) << i;
}

TEST_F(NamedEvent, NameDisappearsWhenTheHoldingProcessIsKilled) {
  const std::string name = TestName("killed");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TNamedEvent held;
    char ok = held.Create(name) == TNamedEvent::TCreateResult::Created ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(TNamedEvent::Exists(name));

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(TNamedEvent::Exists(name));
  TNamedEvent again;
  EXPECT_EQ(again.Create(name), TNamedEvent::TCreateResult::Created);
}

TEST_F(NamedEvent, ADesktopServerGivesWayToTheSystemService) {
  const std::string name = TestName("system");
  // The system service holds the name in its runtime directory ...
  TChildHolder service;
  ASSERT_EQ(service.Start([&] {
    ::setenv("RUNTIME_DIRECTORY", system_.Path().c_str(), 1);
    static TNamedEvent held;
    return ResultCode(held.Create(name));
  }),
            'C');
  // ... which a desktop process, keeping its own names elsewhere, sees and gives way to.
  EXPECT_TRUE(TNamedEvent::Exists(name));
  TNamedEvent desktop;
  EXPECT_EQ(desktop.Create(name), TNamedEvent::TCreateResult::AlreadyExists);
}

// What abstract socket names allowed: another local user binding the name first and keeping the
// server from starting. Now a name lives in a directory that only its user can write.
TEST_F(NamedEvent, AnotherUserCannotTakeTheName) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to run a process under another uid (nobody)";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  ASSERT_EQ(::chmod(runtime_.Path().c_str(), 0700), 0);
  const std::string name = TestName("taken first");

  // The other user tries the name first: in our directory, which it cannot reach, and in one of
  // its own (its own desktop, say), which it can. It keeps whatever it got.
  test::TTempDir othersDir("ringvane-others");
  ASSERT_EQ(::chown(othersDir.Path().c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(othersDir.Path().c_str(), 0700), 0);
  TChildHolder other;
  const char got = other.Start([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      return 'X';
    }
    static TNamedEvent inOurs;
    static TNamedEvent inTheirs;
    const char ours = ResultCode(inOurs.Create(name));
    ::setenv("XDG_RUNTIME_DIR", othersDir.Path().c_str(), 1);
    const char theirs = ResultCode(inTheirs.Create(name));
    return ours == 'F' && theirs == 'C' ? 'K' : ours;
  });
  ASSERT_EQ(got, 'K') << "the other user's tries came out as " << got;

  // Ours is still free to take, and we hold it.
  EXPECT_FALSE(TNamedEvent::Exists(name));
  TNamedEvent ours;
  EXPECT_EQ(ours.Create(name), TNamedEvent::TCreateResult::Created);
  EXPECT_TRUE(TNamedEvent::Exists(name));
}

}  // namespace
}  // namespace rv
