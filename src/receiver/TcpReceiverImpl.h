#pragma once

#include <memory>

#include "receiver/TcpNumberReceive.h"
#include "receiver/VaneComServer.h"

namespace rv {

// TcpReceiver: one TTcpNumberReceiver (owned, AsyncHandling false) behind ITcpReceiver, its
// events passed on to the connected ITcpReceiverEvents sink on the object's own thread.
// Failures reach the client as a false result and LastError, except from ReadMemory2, which
// fails with an automation error carrying the message.
class TTcpReceiver final : public TComReceiver {
 public:
  TTcpReceiver();
  ~TTcpReceiver() override;

 protected:
  HRESULT InvokeMember(const AxMemberDesc& member, automation::TInvokeArgs& args, VARIANT& result,
                       EXCEPINFO* excepInfo) override;

 private:
  bool Open();
  void Close();
  template <class F>
  void Set(const char* property, F&& set);

  automation::TConnectionPoint FEvents;
  std::unique_ptr<TTcpNumberReceiver> FReceiver;
};

}  // namespace rv
