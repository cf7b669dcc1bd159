#pragma once

#include "receiver/TcpNumberReceive.h"
#include "receiver/VaneComServer.h"

namespace rv {

// TcpReceiver: one TTcpNumberReceiver (owned, AsyncHandling false) behind ITcpReceiver, its
// events passed on to the connected ITcpReceiverEvents sink on the object's own thread.
// Failures reach the client as a false result and LastError, except from ReadMemory2, which
// fails with an automation error carrying the message.
class TTcpReceiver final : public TComReceiverOf<TTcpNumberReceiver, ETcpNumberReceiver> {
 public:
  TTcpReceiver();
  ~TTcpReceiver() override;

 protected:
  HRESULT InvokeMember(const AxMemberDesc& member, automation::TInvokeArgs& args, VARIANT& result,
                       EXCEPINFO* excepInfo) override;

 private:
  automation::TConnectionPoint FEvents;
};

}  // namespace rv
