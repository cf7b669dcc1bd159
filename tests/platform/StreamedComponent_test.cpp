/*
 * Checks TStreamedComponent through a small component that logs its Open and Close calls. Between
 * BeginLoading and Loaded, SetActive only stores the value, and Loaded then applies the last one;
 * outside loading it opens or closes at once. Properties set through SetWhileClosed are guarded by
 * the component's own CheckClosed.
 */
#include "platform/StreamedComponent.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace rv {
namespace {

// A component that records what it was asked to do.
class TRecordingComponent : public TStreamedComponent<TRecordingComponent> {
 public:
  void Open() {
    calls.push_back("open");
    open = true;
  }
  void Close() {
    calls.push_back("close");
    open = false;
  }
  // A value equal to the current one is accepted even while open; a different one meets
  // CheckClosed, which throws before the name is changed.
  void SetName(const std::string& value) { SetWhileClosed(name, value); }

  std::vector<std::string> calls;
  bool open = false;
  std::string name = "a";

 private:
  // CheckClosed is private, and the base class needs this friendship to call it.
  friend class TStreamedComponent<TRecordingComponent>;
  void CheckClosed() const {
    if (open)
      throw std::runtime_error("close first");
  }
};

TEST(StreamedComponent, ActiveSetWhileLoadingIsAppliedOnlyByLoaded) {
  struct TCase {
    const char* name;
    // Passed to SetActive one after the other during loading: {true, false} ends on false, so
    // Loaded opens nothing.
    std::vector<bool> setDuringLoad;
    std::vector<std::string> afterLoaded;
  };
  const TCase cases[] = {
      {"set true", {true}, {"open"}},
      {"set false", {false}, {}},
      {"the last value counts", {true, false}, {}},
      {"never set", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRecordingComponent comp;
    comp.BeginLoading();
    for (bool v : c.setDuringLoad)
      comp.SetActive(v);
    EXPECT_TRUE(comp.calls.empty());
    comp.Loaded();
    EXPECT_EQ(comp.calls, c.afterLoaded);
    comp.Loaded();  // a second Loaded changes nothing
    EXPECT_EQ(comp.calls, c.afterLoaded);
  }
}

TEST(StreamedComponent, ActiveOutsideLoadingOpensAndClosesAtOnce) {
  // Without BeginLoading a component is not in the loading state, so SetActive takes effect
  // immediately.
  TRecordingComponent comp;
  comp.SetActive(true);
  comp.SetActive(false);
  EXPECT_EQ(comp.calls, (std::vector<std::string>{"open", "close"}));
}

TEST(StreamedComponent, APropertyChangesWhileOpenOnlyToItsOwnValue) {
  TRecordingComponent comp;
  comp.SetName("b");
  comp.SetActive(true);
  EXPECT_NO_THROW(comp.SetName("b"));
  EXPECT_THROW(comp.SetName("c"), std::runtime_error);
  EXPECT_EQ(comp.name, "b");
  comp.SetActive(false);
  comp.SetName("c");
  EXPECT_EQ(comp.name, "c");
}

}  // namespace
}  // namespace rv
