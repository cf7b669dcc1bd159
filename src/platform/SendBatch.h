#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <span>

namespace rv {

// Non-blocking sends of many buffers to many sockets with as few system calls as the kernel
// allows: one io_uring submission per batch where the build and the kernel have io_uring, else
// one send per socket. Every send takes what its socket takes at once (MSG_DONTWAIT) and raises
// no SIGPIPE. A batch of one is a plain send, which costs less than a submission.
//
// The ring is made at the first batch of two or more (so a thread that never batches holds no
// descriptor for it); when the kernel refuses it (no io_uring, a system call filter, an old
// kernel without the send operation), the sends stay plain for the object's life.
//
// One thread at a time; each sending thread owns one.
class TSendBatch {
 public:
  struct TItem {
    int Fd = -1;
    const char* Data = nullptr;
    size_t Size = 0;
    // After Send: the bytes the socket took (0: it was full), or the negated errno of the
    // failure.
    ssize_t Result = 0;
  };

  // `useRing` false: plain sends only. `ringEntries`: the largest batch one submission carries
  // (larger ones go in several).
  explicit TSendBatch(bool useRing = true, unsigned ringEntries = 256);
  ~TSendBatch();
  TSendBatch(const TSendBatch&) = delete;
  TSendBatch& operator=(const TSendBatch&) = delete;

  // Sends every item and sets its Result.
  void Send(std::span<TItem> items) noexcept;
  // One plain send.
  static void SendOne(TItem& item) noexcept;

  // True once a batch has gone through io_uring (false before the first batch).
  bool Batched() const;

 private:
  struct TRing;

  bool RingReady() noexcept;

  bool UseRing;
  bool RingRefused = false;
  unsigned RingEntries;
  std::unique_ptr<TRing> Ring;
};

}  // namespace rv
