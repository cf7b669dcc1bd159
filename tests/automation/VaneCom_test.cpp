// vanecom.so's TcpReceiver through the runtime against a scripted server on 127.0.0.1: events
// reach the connected sink on the creating thread when it pumps; OnClose once for a
// connection the server ended, none for Close; a NumberData holds the call's values.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "automation/AutoServer.h"
#include "automation/Automation.h"
#include "automation/RecordingSink.h"
#include "receiver/FakeServer.h"

namespace {

using rv::automation::MakeI2;
using rv::automation::MakeI4;
using rv::automation::TRef;
using rv::test::TRecordingSink;

const IID DIID_ITcpReceiverEvents = {
    0xFA95D04D, 0xD702, 0x49A5, {0x84, 0x55, 0x61, 0xE9, 0x46, 0xB6, 0x40, 0x42}};

VARIANT Get(IDispatch* d, DISPID id) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  AxVariantInit(&r);
  EXPECT_EQ(
      d->lpVtbl->Invoke(d, id, &IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr),
      S_OK);
  return r;
}

HRESULT Put(IDispatch* d, DISPID id, VARIANT value) {
  DISPPARAMS params{&value, nullptr, 1, 0};
  HRESULT hr = d->lpVtbl->Invoke(d, id, &IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr,
                                 nullptr, nullptr);
  AxVariantClear(&value);
  return hr;
}

bool CallOpen(IDispatch* d) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  AxVariantInit(&r);
  EXPECT_EQ(d->lpVtbl->Invoke(d, 8, &IID_NULL, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr),
            S_OK);
  return r.vt == VT_BOOL && r.u.boolVal == VARIANT_TRUE;
}

template <class Pred>
bool PumpUntil(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    AxPumpMessages(100);
  }
  return true;
}

class TcpReceiverObject : public ::testing::Test {
 protected:
  void SetUp() override {
    void* lib = dlopen(RV_BIN_DIR "/vanecom.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    ASSERT_EQ(reinterpret_cast<AxDllRegisterServerFn>(dlsym(lib, "DllRegisterServer"))(), S_OK);
    dlclose(lib);
    ASSERT_EQ(AxCreateObject("NumberReceiver.TcpReceiver", &IID_IDispatch, receiver.OutVoid()),
              S_OK);
    TRef<IConnectionPointContainer> container;
    ASSERT_EQ(receiver->lpVtbl->QueryInterface(receiver.Get(), &IID_IConnectionPointContainer,
                                               container.OutVoid()),
              S_OK);
    ASSERT_EQ(container->lpVtbl->FindConnectionPoint(container.Get(), &DIID_ITcpReceiverEvents,
                                                     point.Out()),
              S_OK);
    ASSERT_EQ(point->lpVtbl->Advise(point.Get(), sink.Unknown(), &cookie), S_OK);
    ASSERT_EQ(Put(receiver.Get(), 4, MakeI2(static_cast<int16_t>(server.Port()))), S_OK);
  }

  void TearDown() override {
    point->lpVtbl->Unadvise(point.Get(), cookie);
    point.Reset();
    receiver.Reset();
    EXPECT_EQ(sink.Refs, 1u) << "the object let its sink go";
  }

  rv::test::TFakeServer server;
  TRecordingSink sink{DIID_ITcpReceiverEvents};
  TRef<IDispatch> receiver;
  TRef<IConnectionPoint> point;
  uint32_t cookie = 0;
};

TEST_F(TcpReceiverObject, CallReachesTheSinkAsNumberDataAndServerEndFiresOnCloseOnce) {
  ASSERT_TRUE(CallOpen(receiver.Get()));
  ASSERT_TRUE(server.Accept());
  server.Send(rv::test::EventMessage("0,2026,12,18,5,10,41,0,\"0312345678\""));
  ASSERT_TRUE(PumpUntil([&] { return !sink.Calls.empty(); }));
  ASSERT_EQ(sink.FirstArgs[0].vt, VT_DISPATCH);
  IDispatch* data = sink.FirstArgs[0].u.pdispVal;
  const int16_t expected[] = {0, 2026, 12, 18, 5, 10, 41};
  for (DISPID id = 1; id <= 7; ++id) {
    VARIANT v = Get(data, id);
    EXPECT_EQ(v.vt, VT_I2);
    EXPECT_EQ(v.u.iVal, expected[id - 1]) << "DISPID " << id;
  }
  VARIANT kind = Get(data, 8);
  EXPECT_EQ(kind.vt, VT_I4);
  EXPECT_EQ(kind.u.lVal, 0);
  VARIANT number = Get(data, 9);
  EXPECT_STREQ(number.u.bstrVal, "0312345678");
  AxVariantClear(&number);

  server.CloseConnection();
  ASSERT_TRUE(PumpUntil([&] { return sink.Calls.size() >= 2; }));
  AxPumpMessages(100);
  EXPECT_EQ(sink.Calls, (std::vector<DISPID>{1, 2}));
  VARIANT active = Get(receiver.Get(), 1);
  EXPECT_EQ(active.u.boolVal, VARIANT_FALSE);
}

TEST_F(TcpReceiverObject, CloseFiresNothingAndAPortSetWhileOpenIsRefused) {
  ASSERT_TRUE(CallOpen(receiver.Get()));
  ASSERT_TRUE(server.Accept());
  EXPECT_EQ(Put(receiver.Get(), 4, MakeI2(1234)), S_OK) << "the setter itself succeeds";
  EXPECT_EQ(Get(receiver.Get(), 7).u.lVal, 101);
  EXPECT_EQ(Get(receiver.Get(), 4).u.iVal, static_cast<int16_t>(server.Port()));
  EXPECT_EQ(Put(receiver.Get(), 5, MakeI4(30)), S_OK);
  EXPECT_EQ(Get(receiver.Get(), 7).u.lVal, 101);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(receiver->lpVtbl->Invoke(receiver.Get(), 9, &IID_NULL, 0, DISPATCH_METHOD, &none,
                                     nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(Get(receiver.Get(), 7).u.lVal, 0) << "reset by the next member call";
  EXPECT_TRUE(server.WaitPeerClosed());
  AxPumpMessages(200);
  EXPECT_TRUE(sink.Calls.empty());
}

}  // namespace
