#include "platform/Thread.h"

#include <chrono>
#include <memory>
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

}  // namespace

TThread::TThread(size_t stackSize) : stackSize_(stackSize) {}

TThread::~TThread() {
  if (!started_)
    return;
  if (IsCurrentThread()) {
    // The launched thread dropped the last reference: it touches nothing more and returns.
    pthread_detach(handle_);
    return;
  }
  if (!joined_) {
    Terminate();
    pthread_join(handle_, nullptr);
  }
}

// What the new thread receives: its object, and with Launch the reference it holds while it
// runs.
struct TThread::TStart {
  TThread* Thread;
  std::shared_ptr<TThread> Keep;
};

void TThread::Start() {
  if (started_)
    return;
  auto start = std::make_unique<TStart>(TStart{this, nullptr});
  Create(start.get());
  start.release();  // the thread's now
}

void TThread::Launch(std::shared_ptr<TThread> thread) {
  if (!thread || thread->started_)
    return;
  TThread* t = thread.get();
  auto start = std::make_unique<TStart>(TStart{t, std::move(thread)});
  // On failure `start` drops the reference here, after Create has left the object.
  t->Create(start.get());
  start.release();
}

void TThread::Create(TStart* start) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize_ != 0) {
    size_t size = stackSize_ < kMinStack ? kMinStack : stackSize_;
    pthread_attr_setstacksize(&attr, size);
  }
  started_ = true;
  int err = pthread_create(&handle_, &attr, &TThread::ThreadProc, start);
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
  std::unique_ptr<TStart> start(static_cast<TStart*>(arg));
  TThread* self = start->Thread;
  try {
    self->Execute();
  } catch (...) {
    // Subclasses report their own failures; nothing may escape a thread.
  }
  self->finished_.store(true, std::memory_order_release);
  try {
    self->DoTerminate();
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->done_ = true;
    // Notified under the lock: a waiter that frees the object cannot do so before we let go.
    self->finishedCv_.notify_all();
  }
  // A launched thread's reference goes last; with it the object may go, on this thread.
  start.reset();
  return nullptr;
}

}  // namespace rv
