#include "desktop/QtMessageQueue.h"

#include <QMetaObject>
#include <QObject>
#include <QtGlobal>

#include <atomic>
#include <exception>
#include <mutex>

#include "platform/MessageQueue.h"

namespace rv {

// Shared by the owner and the post hook, which may run on any thread at any time: the hook
// reaches the receiver only under the mutex, and the owner clears the receiver under it before
// deleting it, so a post racing with the end of the queue never touches a deleted object.
struct TQtMessageQueue::TCarrier {
  std::mutex Mutex;
  QObject* Receiver = nullptr;  // lives on the main thread; the queued pump calls go to it
  std::weak_ptr<TMessageQueue> Queue;
  std::atomic<bool> Scheduled{false};

  // Any thread.
  void Schedule(const std::shared_ptr<TCarrier>& self) {
    if (Scheduled.exchange(true))
      return;  // a pump is already on its way and will see this post
    std::lock_guard<std::mutex> lock(Mutex);
    if (Receiver)
      QMetaObject::invokeMethod(
          Receiver, [self] { self->Run(self); }, Qt::QueuedConnection);
  }

  // Main thread, from the event loop.
  void Run(const std::shared_ptr<TCarrier>& self) {
    // Cleared before pumping: a post made while the batch runs schedules the next pump.
    Scheduled = false;
    auto queue = Queue.lock();
    if (!queue)
      return;
    try {
      queue->Pump();
    } catch (const std::exception& e) {
      // Nothing may unwind through the event loop. The posts behind the raising one stay
      // queued in order; they run at the next pump.
      qWarning("A posted message raised an exception: %s", e.what());
    } catch (...) {
      qWarning("A posted message raised an exception");
    }
    if (queue->PendingCount() > 0)
      Schedule(self);
  }
};

TQtMessageQueue::TQtMessageQueue()
    : queue_(TMessageQueue::Current()), carrier_(std::make_shared<TCarrier>()) {
  carrier_->Receiver = new QObject();
  carrier_->Queue = queue_;
  std::weak_ptr<TCarrier> weak = carrier_;
  queue_->SetPostHook([weak] {
    if (auto carrier = weak.lock())
      carrier->Schedule(carrier);
  });
  if (queue_->PendingCount() > 0)
    carrier_->Schedule(carrier_);
}

TQtMessageQueue::~TQtMessageQueue() {
  queue_->SetPostHook(nullptr);
  {
    std::lock_guard<std::mutex> lock(carrier_->Mutex);
    // Deleting the receiver drops the pump calls still queued for it.
    delete carrier_->Receiver;
    carrier_->Receiver = nullptr;
  }
  if (TMessageQueue::Current() == queue_)
    TMessageQueue::Install(nullptr);
}

}  // namespace rv
