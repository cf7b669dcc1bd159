#include "receiver/MulticastReceiverImpl.h"

#include <vector>

#include "receiver/NumberDataImpl.h"
#include "receiver/NumberReceiverTLB.h"

namespace rv {

using automation::MakeBool;
using automation::MakeDispatch;
using automation::MakeI2;
using automation::MakeI4;
using automation::MakeString;

TMulticastReceiver::TMulticastReceiver()
    : TComReceiver(NumberReceiverTypeLib, NumberReceiverType("IMulticastReceiver")),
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
        std::vector<VARIANT> args{MakeDispatch(TNumberData::Create(*data)), MakeString(fromAddr),
                                  MakeI2(static_cast<int16_t>(fromPort))};
        FEvents.Fire(dispid::McOnPhoneDetect, args);
        for (VARIANT& v : args)
          AxVariantClear(&v);
      }
    });
  });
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
  FReceiver.reset();  // leaves the group
}

bool TMulticastReceiver::Open() {
  return CallComponent<EMulticastNumberReceiver>(
      "IMulticastReceiver.Open エラー",
      "IMulticastReceiver.Open エラー: ", [&] { FReceiver->Open(); });
}

void TMulticastReceiver::Close() {
  CallComponent<EMulticastNumberReceiver>(
      "IMulticastReceiver.Close エラー",
      "IMulticastReceiver.Close エラー: ", [&] { FReceiver->Close(); });
}

template <class F>
void TMulticastReceiver::Set(const char* property, F&& set) {
  const std::string stem = "IMulticastReceiver." + std::string(property) + " 設定エラー";
  CallComponent<EMulticastNumberReceiver>(stem.c_str(), (stem + ": ").c_str(), set);
}

HRESULT TMulticastReceiver::InvokeMember(const AxMemberDesc& member, automation::TInvokeArgs& args,
                                         VARIANT& result, EXCEPINFO*) {
  const bool put = member.InvokeKind == INVOKE_PROPERTYPUT;
  TMulticastNumberReceiver& r = *FReceiver;
  switch (member.MemberId) {
    case dispid::McActive:
      if (!put) {
        result = MakeBool(r.Active());
      } else if (args.Bool(0) != r.Active()) {
        if (args.Bool(0))
          Open();
        else
          Close();
      }
      return S_OK;
    case dispid::McBindAddr:
      if (put)
        Set("BindAddr", [&] { r.SetBindAddr(args.Str(0)); });
      else
        result = MakeString(r.BindAddr());
      return S_OK;
    case dispid::McMCastAddr:
      if (put)
        Set("MCastAddr", [&] { r.SetMCastAddr(args.Str(0)); });
      else
        result = MakeString(r.MCastAddr());
      return S_OK;
    case dispid::McBindPort:
      // 16-bit signed on the interface, as the TCP receiver's ports.
      if (put)
        Set("BindPort", [&] { r.SetBindPort(static_cast<uint16_t>(args.I2(0))); });
      else
        result = MakeI2(static_cast<int16_t>(r.BindPort()));
      return S_OK;
    case dispid::McLastError:
      result = MakeI4(FLastError);
      return S_OK;
    case dispid::McOpen:
      result = MakeBool(Open());
      return S_OK;
    case dispid::McClose:
      Close();
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace rv
