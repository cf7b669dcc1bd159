/*
 * Exposes a TCP number receiver as an automation object. InvokeMember tries the members shared by
 * both receivers first, then converts the arguments, calls the owned component and converts its
 * answer. In the other direction, the handlers set in the constructor turn the component's events
 * into events on FEvents. They run through InHandler, so a client may release the object from
 * inside an event without pulling it from under the running code.
 */
#include "receiver/TcpReceiverImpl.h"

#include <vector>

#include "receiver/NumberDataImpl.h"
#include "receiver/NumberReceiver.h"
#include "receiver/NumberReceiverTLB.h"

namespace rv {

using automation::MakeBool;
using automation::MakeDispatch;
using automation::MakeI2;
using automation::MakeI4;
using automation::MakeString;

namespace {

// ITcpReceiver as a dual interface: its members in the order of the type library, each slot
// typed by the table it fills.
constexpr uint16_t G = DISPATCH_PROPERTYGET, P = DISPATCH_PROPERTYPUT, M = DISPATCH_METHOD;

using automation::DualSlot;

// Clients of the dual interface call by position, so the order here must match ITcpReceiverVtbl: a
// swapped pair would run the wrong member. A property's get and put take separate slots;
// TcpLastError has no put, and TcpBindPort stands last, apart from TcpBindAddr.
const ITcpReceiverVtbl TcpReceiverTable = {
    RV_DUAL_DISPATCH_OPERATIONS(ITcpReceiver),
    &DualSlot<ITcpReceiver, dispid::TcpActive, G>,
    &DualSlot<ITcpReceiver, dispid::TcpActive, P>,
    &DualSlot<ITcpReceiver, dispid::TcpBindAddr, G>,
    &DualSlot<ITcpReceiver, dispid::TcpBindAddr, P>,
    &DualSlot<ITcpReceiver, dispid::TcpServerAddr, G>,
    &DualSlot<ITcpReceiver, dispid::TcpServerAddr, P>,
    &DualSlot<ITcpReceiver, dispid::TcpServerPort, G>,
    &DualSlot<ITcpReceiver, dispid::TcpServerPort, P>,
    &DualSlot<ITcpReceiver, dispid::TcpKeepAliveInterval, G>,
    &DualSlot<ITcpReceiver, dispid::TcpKeepAliveInterval, P>,
    &DualSlot<ITcpReceiver, dispid::TcpKeepAliveResTimeout, G>,
    &DualSlot<ITcpReceiver, dispid::TcpKeepAliveResTimeout, P>,
    &DualSlot<ITcpReceiver, dispid::TcpLastError, G>,
    &DualSlot<ITcpReceiver, dispid::TcpOpen, M>,
    &DualSlot<ITcpReceiver, dispid::TcpClose, M>,
    &DualSlot<ITcpReceiver, dispid::TcpReadMemory, M>,
    &DualSlot<ITcpReceiver, dispid::TcpWriteMemory, M>,
    &DualSlot<ITcpReceiver, dispid::TcpReadMemory2, M>,
    &DualSlot<ITcpReceiver, dispid::TcpBindPort, G>,
    &DualSlot<ITcpReceiver, dispid::TcpBindPort, P>,
};

}  // namespace

TTcpReceiver::TTcpReceiver()
    : TComReceiverOf(NumberReceiverTypeLib, NumberReceiverType("ITcpReceiver"), &TcpReceiverTable,
                     "ITcpNumberReceiver.", "ITcpReceiver."),
      FEvents(*this, DIID_ITcpReceiverEvents) {
  ComLog(Identity(), lvTrace, "ITcpReceiver オブジェクト生成");
  AddConnectionPoint(&FEvents);
  FReceiver = std::make_unique<TTcpNumberReceiver>();
  // Queued delivery lets the event handlers below use the object without a lock, since they run on
  // the thread that opened the connection. That thread must pump its queue or these events do not
  // reach the client.
  FReceiver->SetAsyncHandling(false);
  FReceiver->SetOnPhoneDetect([this](TTcpNumberReceiver&, const PNumberDisplayData& data) {
    InHandler([&] {
      if (ComLogging())
        ComLog(Identity(), lvTrace, "電話番号受信: \"" + data->Number() + "\"");
      if (FEvents.Connected()) {
        std::vector<VARIANT> args{MakeDispatch(TNumberData::Create(*data))};
        FEvents.Fire(dispid::TcpOnPhoneDetect, args);
        // VARIANT is a plain struct, so destroying the vector would not release the object it
        // refers to.
        AxVariantClear(&args[0]);
      }
    });
  });
  FReceiver->SetOnClose([this](TTcpNumberReceiver&) {
    InHandler([&] {
      ComLog(Identity(), lvTrace, "接続が切断されました。");
      std::vector<VARIANT> none;
      FEvents.Fire(dispid::TcpOnClose, none);
    });
  });
  FReceiver->SetOnError([this](TTcpNumberReceiver&, const std::string& msg) {
    InHandler([&] {
      if (FEvents.Connected()) {
        std::vector<VARIANT> args{MakeString(msg)};
        FEvents.Fire(dispid::TcpOnError, args);
        AxVariantClear(&args[0]);
      }
    });
  });
  // These two run on the worker; they hold only the identity, never the object.
  const uint32_t identity = Identity();
  FReceiver->SetOnAsyncError(
      [identity](TTcpNumberReceiver&, const std::string& msg) { ComLog(identity, lvError, msg); });
  FReceiver->SetOnAsyncTrace(
      [identity](TTcpNumberReceiver&, const std::string& msg) { ComLog(identity, lvTrace, msg); });
}

TTcpReceiver::~TTcpReceiver() {
  ComLog(Identity(), lvTrace, "ITcpReceiver オブジェクト廃棄");
  // FEvents belongs to this class and is destroyed before the base's FReceiver. Without the reset
  // here, the component would outlive the connection point its handlers use.
  FReceiver.reset();  // closes the connection
}

// A setter refused by the component still ends in S_OK, because Set catches the exception and
// leaves the code in LastError. Writing a KeepAliveInterval of 30 over 60 while connected, for
// instance, sets LastError to 101.
HRESULT TTcpReceiver::InvokeMember(const AxMemberDesc& member, automation::TInvokeArgs& args,
                                   VARIANT& result, EXCEPINFO* excepInfo) {
  if (InvokeShared(member, args, result))
    return S_OK;
  const bool put = member.InvokeKind == INVOKE_PROPERTYPUT;
  TTcpNumberReceiver& r = *FReceiver;
  switch (member.MemberId) {
    case dispid::TcpServerAddr:
      if (put)
        Set("ServerAddr", [&] { r.SetServerAddr(args.Str(0)); });
      else
        result = MakeString(r.ServerAddr());
      return S_OK;
    case dispid::TcpServerPort:  // 16-bit signed, as BindPort
      // Port 40000 reads as 40000 - 65536 = -25536, and writing -25536 gives 40000 again.
      if (put)
        Set("ServerPort", [&] { r.SetServerPort(static_cast<uint16_t>(args.I2(0))); });
      else
        result = MakeI2(static_cast<int16_t>(r.ServerPort()));
      return S_OK;
    case dispid::TcpKeepAliveInterval:
      if (put)
        Set("KeepAliveInterval",
            [&] { r.SetKeepAliveInterval(static_cast<uint32_t>(args.I4(0))); });
      else
        result = MakeI4(static_cast<int32_t>(r.KeepAliveInterval()));
      return S_OK;
    case dispid::TcpKeepAliveResTimeout:
      if (put)
        Set("KeepAliveResTimeout",
            [&] { r.SetKeepAliveResTimeout(static_cast<uint32_t>(args.I4(0))); });
      else
        result = MakeI4(static_cast<int32_t>(r.KeepAliveResTimeout()));
      return S_OK;
    case dispid::TcpReadMemory: {
      // The out argument starts as a null object, so a failed read does not leave the client with
      // an earlier one.
      args.SetOut(2, MakeDispatch(nullptr));
      PNumberDisplayData data;
      // The arguments are converted inside the callback, so a standard exception thrown by a
      // conversion is logged and becomes LastError 999, like other failures outside the component.
      bool ok = CallComponent<ETcpNumberReceiver>("ITcpNumberReceiver.ReadMemory エラー",
                                                  "ITcpNumberReceiver.ReadMemory エラー: ", [&] {
                                                    r.ReadMemory(args.I2(0), args.I2(1), data);
                                                  });
      if (ok && data)
        args.SetOut(2, MakeDispatch(TNumberData::Create(*data)));
      // True promises an object in the out argument: a read that succeeds without data gives false
      // while LastError stays 0.
      result = MakeBool(ok && data);
      return S_OK;
    }
    case dispid::TcpReadMemory2: {
      PNumberDisplayData data;
      std::string failure;
      bool ok = CallComponent<ETcpNumberReceiver>(
          "ITcpNumberReceiver.ReadMemory2 エラー", "ITcpNumberReceiver.ReadMemory2 エラー: ",
          [&] { r.ReadMemory(args.I2(0), args.I2(1), data); }, &failure);
      if (!ok)
        return Raise(excepInfo, "NumberReceiver.TcpReceiver", failure);
      // Success without data returns a null object here, not an error, so the client has to test
      // for it.
      result = MakeDispatch(data ? TNumberData::Create(*data) : nullptr);
      return S_OK;
    }
    case dispid::TcpWriteMemory: {
      // Automation texts are UTF-8, the system's 8-bit text: passed on unchanged.
      bool ok = CallComponent<ETcpNumberReceiver>("ITcpNumberReceiver.WriteMemory エラー",
                                                  "ITcpNumberReceiver.WriteMemory エラー: ", [&] {
                                                    r.WriteMemory(args.I2(0), args.Str(1));
                                                  });
      result = MakeBool(ok);
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace rv
