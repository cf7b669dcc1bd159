#pragma once

#include <utility>

namespace rv {

// What every component with an Active property does alike, for a component class `Derived`
// (which derives from this, befriends it and has Open, Close and CheckClosed):
// - while its stored settings are being loaded (BeginLoading .. Loaded), setting Active only
//   records the value, and Loaded applies it once all the other properties are in place;
// - a property that may change only while the component is closed is set through
//   SetWhileClosed: an equal value is left alone (no error even while open), a different one is
//   first checked by the component's CheckClosed, which raises the component's own error.
template <typename Derived>
class TStreamedComponent {
 public:
  void SetActive(bool value) {
    if (loading_) {
      streamedActive_ = value;
      return;
    }
    if (value) {
      Self().Open();
    } else {
      Self().Close();
    }
  }

  void BeginLoading() { loading_ = true; }

  void Loaded() {
    if (!loading_)
      return;
    loading_ = false;
    if (streamedActive_)
      SetActive(true);
  }

 protected:
  TStreamedComponent() = default;
  ~TStreamedComponent() = default;

  template <typename T, typename V>
  void SetWhileClosed(T& field, V&& value) {
    if (field == value)
      return;
    Self().CheckClosed();
    field = std::forward<V>(value);
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }

  bool loading_ = false;
  bool streamedActive_ = false;
};

}  // namespace rv
