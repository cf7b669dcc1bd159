#include "platform/Thread.h"

#include <chrono>
#include <system_error>

namespace rv {
namespace {

// The sanitizers keep their own bookkeeping on each stack; small stacks that suit a normal build
// overflow under them.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kMinStack = 1024 * 1024;
#else
constexpr size_t kMinStack = 64 * 1024;
#endif

// Set by a destructor that runs on its own thread, so the thread procedure knows the object is
// gone and touches nothing more.
thread_local bool t_selfDeleted = false;

}  // namespace

TThread::TThread(size_t stackSize) : stackSize_(stackSize) {}

TThread::~TThread() {
  if (!started_)
    return;
  if (IsCurrentThread()) {
    pthread_detach(handle_);
    t_selfDeleted = true;
    return;
  }
  if (!joined_) {
    Terminate();
    pthread_join(handle_, nullptr);
  }
}

void TThread::Start() {
  if (started_)
    return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize_ != 0) {
    size_t size = stackSize_ < kMinStack ? kMinStack : stackSize_;
    pthread_attr_setstacksize(&attr, size);
  }
  started_ = true;
  int err = pthread_create(&handle_, &attr, &TThread::ThreadProc, this);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    started_ = false;
    throw std::system_error(err, std::generic_category(), "pthread_create");
  }
}

void TThread::Terminate() {
  terminated_.store(true, std::memory_order_release);
  TerminateRequested();
}

void TThread::WaitFor() {
  if (!started_ || IsCurrentThread())
    return;
  std::unique_lock<std::mutex> lock(mutex_);
  finishedCv_.wait(lock, [this] { return done_; });
}

bool TThread::WaitFor(uint32_t timeoutMs) {
  if (!started_ || IsCurrentThread())
    return true;
  std::unique_lock<std::mutex> lock(mutex_);
  return finishedCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
}

bool TThread::IsCurrentThread() const {
  return started_ && pthread_equal(handle_, pthread_self()) != 0;
}

void* TThread::ThreadProc(void* arg) {
  auto* self = static_cast<TThread*>(arg);
  try {
    self->Execute();
  } catch (...) {
    // Subclasses report their own failures; nothing may escape a thread.
  }
  bool freeIt = self->FreeOnTerminate();
  self->finished_.store(true, std::memory_order_release);
  try {
    self->DoTerminate();
  } catch (...) {
  }
  if (t_selfDeleted)
    return nullptr;
  if (freeIt) {
    delete self;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->done_ = true;
  // Notified under the lock: a waiter that deletes the object cannot do so before we let go.
  self->finishedCv_.notify_all();
  return nullptr;
}

}  // namespace rv
