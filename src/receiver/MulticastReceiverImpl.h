#pragma once

#include "receiver/MCastNumberReceive.h"
#include "receiver/VaneComServer.h"

namespace rv {

// MulticastReceiver: one TMulticastNumberReceiver (owned, AsyncHandling false) behind
// IMulticastReceiver, its events passed on to the connected IMulticastReceiverEvents sink on
// the object's own thread. Failures reach the client as a false result and LastError.
class TMulticastReceiver final
    : public TComReceiverOf<TMulticastNumberReceiver, EMulticastNumberReceiver> {
 public:
  TMulticastReceiver();
  ~TMulticastReceiver() override;

 protected:
  HRESULT InvokeMember(const AxMemberDesc& member, automation::TInvokeArgs& args, VARIANT& result,
                       EXCEPINFO* excepInfo) override;

 private:
  automation::TConnectionPoint FEvents;
};

}  // namespace rv
