#pragma once

#include <memory>

#include "receiver/MCastNumberReceive.h"
#include "receiver/VaneComServer.h"

namespace rv {

// MulticastReceiver: one TMulticastNumberReceiver (owned, AsyncHandling false) behind
// IMulticastReceiver, its events passed on to the connected IMulticastReceiverEvents sink on
// the object's own thread. Failures reach the client as a false result and LastError.
class TMulticastReceiver final : public TComReceiver {
 public:
  TMulticastReceiver();
  ~TMulticastReceiver() override;

 protected:
  HRESULT InvokeMember(const AxMemberDesc& member, automation::TInvokeArgs& args, VARIANT& result,
                       EXCEPINFO* excepInfo) override;

 private:
  bool Open();
  void Close();
  template <class F>
  void Set(const char* property, F&& set);

  automation::TConnectionPoint FEvents;
  std::unique_ptr<TMulticastNumberReceiver> FReceiver;
};

}  // namespace rv
