/*
 * Puts a multicast call receiver behind a COM automation object. The constructor creates the
 * receiver and sets its handlers before a client can open it; an arriving call is then wrapped in
 * a TNumberData and fired at the connected sink, while an error goes out as plain text. Client
 * calls that the shared base does not handle end in InvokeMember.
 */
#include "receiver/MulticastReceiverImpl.h"

#include <vector>

#include "receiver/NumberDataImpl.h"
#include "receiver/NumberReceiver.h"
#include "receiver/NumberReceiverTLB.h"

namespace rv {

using automation::MakeDispatch;
using automation::MakeI2;
using automation::MakeString;

namespace {

// IMulticastReceiver as a dual interface: its members in the order of the type library, each
// slot typed by the table it fills.
constexpr uint16_t G = DISPATCH_PROPERTYGET, P = DISPATCH_PROPERTYPUT, M = DISPATCH_METHOD;

using automation::DualSlot;

// Filled by position: the IUnknown and IDispatch operations lead, then each get, put or method has
// its own slot, so a moved entry would answer for another member.
const IMulticastReceiverVtbl MulticastReceiverTable = {
    RV_DUAL_DISPATCH_OPERATIONS(IMulticastReceiver),
    &DualSlot<IMulticastReceiver, dispid::McActive, G>,
    &DualSlot<IMulticastReceiver, dispid::McActive, P>,
    &DualSlot<IMulticastReceiver, dispid::McBindAddr, G>,
    &DualSlot<IMulticastReceiver, dispid::McBindAddr, P>,
    &DualSlot<IMulticastReceiver, dispid::McMCastAddr, G>,
    &DualSlot<IMulticastReceiver, dispid::McMCastAddr, P>,
    &DualSlot<IMulticastReceiver, dispid::McBindPort, G>,
    &DualSlot<IMulticastReceiver, dispid::McBindPort, P>,
    &DualSlot<IMulticastReceiver, dispid::McLastError, G>,
    &DualSlot<IMulticastReceiver, dispid::McOpen, M>,
    &DualSlot<IMulticastReceiver, dispid::McClose, M>,
};

}  // namespace

TMulticastReceiver::TMulticastReceiver()
    : TComReceiverOf(NumberReceiverTypeLib, NumberReceiverType("IMulticastReceiver"),
                     &MulticastReceiverTable, "IMulticastReceiver.", "IMulticastReceiver."),
      FEvents(*this, DIID_IMulticastReceiverEvents) {
  ComLog(Identity(), lvTrace, "IMulticastReceiver オブジェクト生成");
  AddConnectionPoint(&FEvents);
  FReceiver = std::make_unique<TMulticastNumberReceiver>();
  FReceiver->SetAsyncHandling(false);
  FReceiver->SetOnPhoneDetect([this](TMulticastNumberReceiver&, const PNumberDisplayData& data,
                                     const std::string& fromAddr, uint16_t fromPort) {
    InHandler([&] {
      if (ComLogging())
        ComLog(Identity(), lvTrace,
               "電話番号受信: \"" + data->Number() + "\" from " + fromAddr + "(" +
                   std::to_string(fromPort) + ")");
      if (FEvents.Connected()) {
        // The port keeps its 16 bits but turns signed: 9876 stays 9876, 40000 arrives as -25536,
        // and adding 65536 to a negative value gives the port back.
        std::vector<VARIANT> args{MakeDispatch(TNumberData::Create(*data)), MakeString(fromAddr),
                                  MakeI2(static_cast<int16_t>(fromPort))};
        FEvents.Fire(dispid::McOnPhoneDetect, args);
        // The arguments still belong to this handler after Fire, so the call object and the
        // address string are released here.
        for (VARIANT& v : args)
          AxVariantClear(&v);
      }
    });
  });
  // Does not log: the worker has already raised the asynchronous twin below with the same text
  // before this event is queued.
  FReceiver->SetOnError([this](TMulticastNumberReceiver&, const std::string& msg) {
    InHandler([&] {
      if (FEvents.Connected()) {
        std::vector<VARIANT> args{MakeString(msg)};
        FEvents.Fire(dispid::McOnError, args);
        AxVariantClear(&args[0]);
      }
    });
  });
  // These two run on the worker; they hold only the identity, never the object.
  const uint32_t identity = Identity();
  FReceiver->SetOnAsyncError([identity](TMulticastNumberReceiver&, const std::string& msg) {
    ComLog(identity, lvError, msg);
  });
  FReceiver->SetOnAsyncTrace([identity](TMulticastNumberReceiver&, const std::string& msg) {
    ComLog(identity, lvTrace, msg);
  });
}

TMulticastReceiver::~TMulticastReceiver() {
  ComLog(Identity(), lvTrace, "IMulticastReceiver オブジェクト廃棄");
  // Done in the body while FEvents still exists: the handlers use FEvents, and FReceiver, an
  // inherited member, would otherwise be destroyed after it. Closing also drops events still
  // queued.
  FReceiver.reset();  // leaves the group
}

HRESULT TMulticastReceiver::InvokeMember(const AxMemberDesc& member, automation::TInvokeArgs& args,
                                         VARIANT& result, EXCEPINFO*) {
  if (InvokeShared(member, args, result))
    return S_OK;
  if (member.MemberId != dispid::McMCastAddr)
    return DISP_E_MEMBERNOTFOUND;
  // The setter throws for a different address while the receiver is open, so it runs inside Set
  // rather than directly.
  if (member.InvokeKind == INVOKE_PROPERTYPUT)
    Set("MCastAddr", [&] { FReceiver->SetMCastAddr(args.Str(0)); });
  else
    result = automation::MakeString(FReceiver->MCastAddr());
  return S_OK;
}

}  // namespace rv
