#include "platform/DetachableLink.h"

namespace rv {
namespace {

// The innermost pass the calling thread holds, of any gate; each pass links to the one it was
// taken inside. Detach walks this chain to find the thread's own calls, which it must not wait
// for.
thread_local TCallGate::TPass* t_innermost = nullptr;

}  // namespace

TCallGate::TPass::TPass(TCallGate& gate) : Gate(gate), Outer(t_innermost), Entered(gate.Enter()) {
  if (Entered)
    t_innermost = this;
}

TCallGate::TPass::~TPass() {
  if (!Entered)
    return;
  t_innermost = Outer;
  Gate.Leave();
}

bool TCallGate::Enter() {
  std::lock_guard<std::mutex> lock(Mutex);
  if (Detached)
    return false;
  ++InFlight;
  return true;
}

void TCallGate::Leave() {
  std::lock_guard<std::mutex> lock(Mutex);
  --InFlight;
  if (Detached)
    Left.notify_all();
}

void TCallGate::Detach() {
  int own = 0;
  for (const TPass* p = t_innermost; p != nullptr; p = p->Outer) {
    if (&p->Gate == this)
      ++own;
  }
  std::unique_lock<std::mutex> lock(Mutex);
  Detached = true;
  Left.wait(lock, [&] { return InFlight == own; });
}

bool TCallGate::Attached() const {
  std::lock_guard<std::mutex> lock(Mutex);
  return !Detached;
}

}  // namespace rv
