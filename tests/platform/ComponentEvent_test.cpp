/*
 * Checks how one Raise reaches two handlers. The async handler runs at once inside Raise; the main
 * one then either runs directly or is posted through a TMessageTarget and runs when the queue is
 * pumped. An exception from a posted main handler goes to the function given at construction,
 * while one from the async handler is dropped.
 */
#include "platform/ComponentEvent.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace rv {
namespace {

// Handlers write into the sender they receive, so the log also proves that they got this object
// and not a copy.
struct TSender {
  std::vector<std::string> Log;
};

TEST(ComponentEvent, TwinFirstThenTheMainHandlerDirectOrPosted) {
  auto queue = std::make_shared<TMessageQueue>();
  std::vector<std::string> failures;
  TComponentEvent<TSender&, const std::string&> event([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      failures.push_back(x.what());
    }
  });
  TSender sender;
  // Throws on each raise, yet the main handler still runs and nothing of it appears in failures.
  event.SetAsyncHandler([](TSender& s, const std::string& m) {
    s.Log.push_back("twin:" + m);
    throw std::runtime_error("twin failures are dropped");
  });
  event.SetHandler([](TSender& s, const std::string& m) { s.Log.push_back("main:" + m); });
  {
    TMessageTarget target([](const TMessage&) {}, queue);
    event.Raise(true, nullptr, std::ref(sender), std::string("direct"));
    // The temporary string ends with this statement, so the queued call needs its own copy;
    // std::ref keeps the sender a reference.
    event.Raise(false, &target, std::ref(sender), std::string("posted"));
    EXPECT_EQ(sender.Log, (std::vector<std::string>{"twin:direct", "main:direct", "twin:posted"}));
    // The handler at delivery runs, with the sender itself and a copy of the text.
    event.SetHandler([](TSender& s, const std::string& m) { s.Log.push_back("later:" + m); });
    queue->Pump();
    EXPECT_EQ(sender.Log.back(), "later:posted");

    event.SetHandler([](TSender&, const std::string&) { throw std::runtime_error("boom"); });
    event.Raise(false, &target, std::ref(sender), std::string("x"));
    queue->Pump();
    EXPECT_EQ(failures, std::vector<std::string>{"boom"});

    // Removed before delivery: nothing runs.
    event.SetHandler([](TSender& s, const std::string& m) { s.Log.push_back("main:" + m); });
    event.Raise(false, &target, std::ref(sender), std::string("dropped"));
    event.SetHandler(nullptr);
    // Taken after Raise, because the async handler has already logged "twin:dropped" by then.
    const size_t before = sender.Log.size();
    queue->Pump();
    EXPECT_EQ(sender.Log.size(), before);

    // Without a main handler nothing is posted.
    event.Raise(false, &target, std::ref(sender), std::string("none"));
    EXPECT_EQ(queue->PendingCount(), 0u);
  }
}

}  // namespace
}  // namespace rv
