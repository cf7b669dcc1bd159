/*
 * Checks TNamedEvent as a name that one holder at a time can have, across processes. Create takes
 * the name or reports that it exists, Exists only looks, and the name is free again after Close or
 * once the holding process has died.
 */
#include "platform/NamedEvent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace rv {
namespace {

// Names of our own per test process, so parallel tests (and a running server) never meet.
std::string TestName(const char* what) {
  return std::string("Ringvane test ") + what + " " + std::to_string(::getpid());
}

TEST(NamedEvent, SecondCreateFindsTheFirstAndCloseReleasesTheName) {
  const std::string name = TestName("exclusive");
  EXPECT_FALSE(TNamedEvent::Exists(name));

  TNamedEvent first;
  ASSERT_EQ(first.Create(name), TNamedEvent::TCreateResult::Created);
  EXPECT_TRUE(first.Held());
  EXPECT_TRUE(TNamedEvent::Exists(name));

  TNamedEvent second;
  EXPECT_EQ(second.Create(name), TNamedEvent::TCreateResult::AlreadyExists);
  // A refused Create leaves the object without a name, so the same object can try again below.
  EXPECT_FALSE(second.Held());
  EXPECT_FALSE(TNamedEvent::Exists(TestName("other")));

  first.Close();
  EXPECT_FALSE(TNamedEvent::Exists(name));
  EXPECT_EQ(second.Create(name), TNamedEvent::TCreateResult::Created);
}

TEST(NamedEvent, ManyLooksNeverBlockOnTheHoldersBacklog) {
  // The holder never accepts, so every look stays queued with it; looks must still answer.
  const std::string name = TestName("looked at");
  TNamedEvent held;
  ASSERT_EQ(held.Create(name), TNamedEvent::TCreateResult::Created);
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(TNamedEvent::Exists(name)) << i;
}

TEST(NamedEvent, NameDisappearsWhenTheHoldingProcessIsKilled) {
  const std::string name = TestName("killed");
  // The child reports through this pipe that it holds the name; without it, the parent could look
  // before Create has run.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child stays in this block until it is killed, and so never goes on to run the parent's
    // remaining tests.
    TNamedEvent held;
    char ok = held.Create(name) == TNamedEvent::TCreateResult::Created ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the child reports. The parent has closed its own write end, so a child that died
  // early gives end of file instead of a hang.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(TNamedEvent::Exists(name));

  ::kill(child, SIGKILL);
  int status = 0;
  // kill only sends the signal; after waitpid the process has ended, and the name can be checked
  // without a race.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(TNamedEvent::Exists(name));
  TNamedEvent again;
  EXPECT_EQ(again.Create(name), TNamedEvent::TCreateResult::Created);
}

}  // namespace
}  // namespace rv
