#include "platform/ProcessLimits.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace rv {
namespace {

TEST(ProcessLimits, SoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit start{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &start), 0);
  if (start.rlim_max < 64)
    GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = start;
  // The hard limit is at least 64 here, so 32 leaves room to rise.
  lowered.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_EQ(RaiseDescriptorLimit(), start.rlim_max);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, start.rlim_max);
  EXPECT_EQ(now.rlim_max, start.rlim_max);
  EXPECT_EQ(RaiseDescriptorLimit(), start.rlim_max);  // again: nothing changes

  // The limit belongs to the whole process, so later tests need it back.
  setrlimit(RLIMIT_NOFILE, &start);
}

// The arenas the allocator has made: malloc_info writes one <heap> element for each.
size_t ArenaCount() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr)
    return 0;
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  size_t count = 0;
  for (size_t at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1))
    ++count;
  return count;
}

// Threads that allocate while all of them are alive, as a server's client threads do. The
// blocks are kept where the compiler must assume they are used, or it drops the allocations.
void AllocateOnThreads(int threads) {
  std::latch allocated(threads);
  std::vector<void*> blocks(static_cast<size_t>(threads));
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&allocated, &blocks, i] {
      blocks[static_cast<size_t>(i)] = std::malloc(4096);
      allocated.arrive_and_wait();
    });
  }
  for (auto& t : running)
    t.join();
  for (void* block : blocks)
    std::free(block);
}

TEST(ProcessLimits, TheServersThreadsShareTheBoundedArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator has no such arenas";
#endif
  // In a process of its own: the bound must be set before any other thread allocates, and this
  // test program's other tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool bounded = BoundAllocatorArenas();
        AllocateOnThreads(8);
        const size_t arenas = ArenaCount();
        std::fprintf(stderr, "bounded %d, %zu arenas\n", bounded ? 1 : 0, arenas);
        ::_exit(bounded && arenas >= 1 && arenas <= kServerAllocatorArenas ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rv
