#include "platform/SendBatch.h"

#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <new>

#if RV_HAVE_LIBURING
#include <liburing.h>
#endif

namespace rv {

namespace {

constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#if RV_HAVE_LIBURING
// An item the kernel has not answered yet.
constexpr ssize_t kNoResult = std::numeric_limits<ssize_t>::min();
#endif

}  // namespace

#if RV_HAVE_LIBURING
struct TSendBatch::TRing {
  io_uring Ring{};
  ~TRing() { io_uring_queue_exit(&Ring); }
};
#else
struct TSendBatch::TRing {};
#endif

TSendBatch::TSendBatch(bool useRing, unsigned ringEntries)
    : UseRing(useRing), RingEntries(ringEntries == 0 ? 1 : ringEntries) {}

TSendBatch::~TSendBatch() = default;

bool TSendBatch::Batched() const {
  return Ring != nullptr;
}

void TSendBatch::SendOne(TItem& item) noexcept {
  for (;;) {
    const ssize_t n = ::send(item.Fd, item.Data, item.Size, kSendFlags);
    if (n >= 0) {
      item.Result = n;
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      item.Result = 0;
      return;
    }
    if (errno != EINTR) {
      item.Result = -errno;
      return;
    }
  }
}

bool TSendBatch::RingReady() noexcept {
  if (Ring)
    return true;
  if (!UseRing || RingRefused)
    return false;
  RingRefused = true;  // unless all of the following works
#if RV_HAVE_LIBURING
  std::unique_ptr<TRing> ring(new (std::nothrow) TRing);
  if (!ring)
    return false;
  // Every entry of a submission is taken even when one fails (5.18 and later): a batch is then
  // always consumed whole, and each of its sends answers for itself.
  io_uring_params params{};
  params.flags = IORING_SETUP_SUBMIT_ALL;
  if (io_uring_queue_init_params(RingEntries, &ring->Ring, &params) < 0) {
    ring.release();  // nothing to exit: the ring was not made
    return false;
  }
  io_uring_probe* probe = io_uring_get_probe_ring(&ring->Ring);
  const bool sends = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_SEND);
  if (probe != nullptr)
    io_uring_free_probe(probe);
  if (!sends)
    return false;  // the ring is closed with `ring`
  Ring = std::move(ring);
  RingRefused = false;
  return true;
#else
  (void)RingEntries;
  return false;
#endif
}

void TSendBatch::Send(std::span<TItem> items) noexcept {
  if (items.size() < 2 || !RingReady()) {
    for (TItem& item : items)
      SendOne(item);
    return;
  }
#if RV_HAVE_LIBURING
  io_uring* ring = &Ring->Ring;
  size_t next = 0;
  while (next < items.size()) {
    const size_t first = next;
    unsigned queued = 0;
    for (; next < items.size() && queued < RingEntries; ++next, ++queued) {
      io_uring_sqe* sqe = io_uring_get_sqe(ring);
      if (sqe == nullptr)
        break;
      TItem& item = items[next];
      item.Result = kNoResult;
      io_uring_prep_send(sqe, item.Fd, item.Data, item.Size, kSendFlags);
      io_uring_sqe_set_data64(sqe, next);
    }
    // Non-blocking sends complete while they are submitted, so their answers are there when
    // the submission returns and the wait below enters the kernel no second time.
    const int submitted = queued == 0 ? -EBUSY : io_uring_submit(ring);
    const unsigned taken = submitted > 0 ? static_cast<unsigned>(submitted) : 0;
    bool broken = taken < queued;
    unsigned wanted = taken;
    while (wanted > 0) {
      io_uring_cqe* cqe = nullptr;
      const int rc = io_uring_wait_cqe_nr(ring, &cqe, wanted);
      if (rc == -EINTR)
        continue;
      if (rc < 0) {
        broken = true;
        break;
      }
      unsigned head = 0;
      unsigned seen = 0;
      io_uring_for_each_cqe(ring, head, cqe) {
        const uint64_t index = io_uring_cqe_get_data64(cqe);
        if (index >= first && index < next)
          items[index].Result = cqe->res == -EAGAIN ? 0 : cqe->res;
        ++seen;
      }
      io_uring_cq_advance(ring, seen);
      wanted = seen >= wanted ? 0 : wanted - seen;
    }
    if (broken) {
      // The kernel took only part of the batch (no memory for it) or stopped answering: the
      // ring is given up, and what it did not take goes out the plain way. A send it took and
      // did not answer counts as failed, which ends that client's connection: neither sending
      // it again nor leaving it out would keep the client's stream whole.
      Ring.reset();
      RingRefused = true;
      for (size_t i = first; i < items.size(); ++i) {
        if (i < first + taken) {
          if (items[i].Result == kNoResult)
            items[i].Result = -EIO;
        } else {
          SendOne(items[i]);
        }
      }
      return;
    }
  }
#endif
}

}  // namespace rv
