// vanecom.so's objects through the runtime against a scripted server on 127.0.0.1: events
// reach the connected sink on the creating thread when it pumps; OnClose once for a
// connection the server ended, none for Close; a NumberData holds the call's values; the dual
// tables of C and C++ controllers reach the same members as Invoke.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "automation/AutoServer.h"
#include "automation/Automation.h"
#include "automation/RecordingSink.h"
#include "platform/ProgramDir.h"
#include "receiver/FakeServer.h"
#include "receiver/NumberReceiver.h"
#include "support/Exports.h"
#include "support/Wait.h"

namespace {

using rv::automation::MakeI2;
using rv::automation::MakeI4;
using rv::automation::TRef;
using rv::test::TRecordingSink;

const IID DIID_ITcpReceiverEvents = {
    0xFA95D04D, 0xD702, 0x49A5, {0x84, 0x55, 0x61, 0xE9, 0x46, 0xB6, 0x40, 0x42}};

// Reads a property by DISPID through Invoke. The result belongs to the caller, who has to clear it
// when it holds a text or a reference. If the call fails, the expectation is recorded and the test
// goes on.
VARIANT Get(IDispatch* d, DISPID id) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  AxVariantInit(&r);
  EXPECT_EQ(
      d->lpVtbl->Invoke(d, id, &IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr),
      S_OK);
  return r;
}

// Passes value as the one unnamed argument and clears it afterwards, so the caller hands over a
// fresh VARIANT and must not use it again.
HRESULT Put(IDispatch* d, DISPID id, VARIANT value) {
  DISPPARAMS params{&value, nullptr, 1, 0};
  HRESULT hr = d->lpVtbl->Invoke(d, id, &IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr,
                                 nullptr, nullptr);
  AxVariantClear(&value);
  return hr;
}

// Open reports in two layers: the call itself returns S_OK even when no connection is made, and
// the boolean result tells whether it worked. A result of another type counts as a failure.
bool CallOpen(IDispatch* d) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  AxVariantInit(&r);
  EXPECT_EQ(d->lpVtbl->Invoke(d, 8, &IID_NULL, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr),
            S_OK);
  return r.vt == VT_BOOL && r.u.boolVal == VARIANT_TRUE;
}

// The default arguments for file and line are evaluated where PumpUntil is called, so a timeout is
// reported at the test's line and not at this one.
template <class Pred>
bool PumpUntil(Pred pred, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  // What makes `pred` true arrives only while this thread pumps its messages.
  return rv::test::WaitUntil(
      [&] {
        // Tested before pumping, so a condition that already holds costs no wait, and tested again
        // afterwards because the handler may just have run.
        if (pred())
          return true;
        AxPumpMessages(100);
        return pred();
      },
      {}, rv::test::kWaitBound, file, line);
}

// vanecom.so registers itself in the test's store, as axenroll makes it.
void RegisterVaneCom() {
  // Closing the handle is fine once the path is in the store. Tests call this repeatedly, so
  // registering over existing entries has to succeed too.
  void* lib = dlopen(RV_BIN_DIR "/vanecom.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  ASSERT_EQ(reinterpret_cast<AxDllRegisterServerFn>(dlsym(lib, "DllRegisterServer"))(), S_OK);
  dlclose(lib);
}

// Connects a TcpReceiver to a scripted server and to a recording sink. SetUp creates the object,
// finds its connection point, attaches the sink and sets the server's port; opening the connection
// is left to the test.
class TcpReceiverObject : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterVaneCom();
    ASSERT_EQ(AxCreateObject("NumberReceiver.TcpReceiver", &IID_IDispatch, receiver.OutVoid()),
              S_OK);
    TRef<IConnectionPointContainer> container;
    ASSERT_EQ(receiver->lpVtbl->QueryInterface(receiver.Get(), &IID_IConnectionPointContainer,
                                               container.OutVoid()),
              S_OK);
    ASSERT_EQ(container->lpVtbl->FindConnectionPoint(container.Get(), &DIID_ITcpReceiverEvents,
                                                     point.Out()),
              S_OK);
    // The object now holds a reference to the sink, and TearDown checks that it has been given
    // back.
    ASSERT_EQ(point->lpVtbl->Advise(point.Get(), sink.Unknown(), &cookie), S_OK);
    // The port travels as a signed 16-bit value, so one above 32767 is sent as a negative number
    // with the same bits.
    ASSERT_EQ(Put(receiver.Get(), 4, MakeI2(static_cast<int16_t>(server.Port()))), S_OK);
  }

  void TearDown() override {
    // A test may already have released the connection point from inside an event; then there is
    // nothing left to disconnect.
    if (point)
      point->lpVtbl->Unadvise(point.Get(), cookie);
    point.Reset();
    receiver.Reset();
    // One is the count the sink starts with, so every reference the object took has been returned.
    EXPECT_EQ(sink.Refs, 1u) << "the object let its sink go";
  }

  // The server and the sink are declared before the references to the object, so they are
  // destroyed after them.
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
  // Borrowed from the sink's copy of the argument, which keeps the object alive; it is not
  // released here.
  IDispatch* data = sink.FirstArgs[0].u.pdispVal;
  // The first seven fields of the message in DISPID order: adapter index, year, month, day, day of
  // week, hour, minute. DISPID 4, for instance, is compared with expected[3], the day 18.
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
  // Pumps once more so that a second OnClose would have time to arrive and spoil the exact
  // comparison below.
  AxPumpMessages(100);
  // 1 is the call event and 2 is OnClose.
  EXPECT_EQ(sink.Calls, (std::vector<DISPID>{1, 2}));
  VARIANT active = Get(receiver.Get(), 1);
  EXPECT_EQ(active.u.boolVal, VARIANT_FALSE);
  // The library's log is made with writing off, and nothing switches it on.
  EXPECT_FALSE(std::filesystem::exists(rv::ProgramDir() + "vanecom.log"));
}

TEST_F(TcpReceiverObject, CloseFiresNothingAndAPortSetWhileOpenIsRefused) {
  ASSERT_TRUE(CallOpen(receiver.Get()));
  ASSERT_TRUE(server.Accept());
  EXPECT_EQ(Put(receiver.Get(), 4, MakeI2(1234)), S_OK) << "the setter itself succeeds";
  // The refusal shows in LastError, DISPID 7, as 101, and the port read next is still the one the
  // connection uses.
  EXPECT_EQ(Get(receiver.Get(), 7).u.lVal, 101);
  EXPECT_EQ(Get(receiver.Get(), 4).u.iVal, static_cast<int16_t>(server.Port()));
  EXPECT_EQ(Put(receiver.Get(), 5, MakeI4(30)), S_OK);
  EXPECT_EQ(Get(receiver.Get(), 7).u.lVal, 101);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(receiver->lpVtbl->Invoke(receiver.Get(), 9, &IID_NULL, 0, DISPATCH_METHOD, &none,
                                     nullptr, nullptr, nullptr),
            S_OK);
  // LastError was 101 before Close, so 0 shows that Close, DISPID 9, cleared it.
  EXPECT_EQ(Get(receiver.Get(), 7).u.lVal, 0) << "reset by the next member call";
  EXPECT_TRUE(server.WaitPeerClosed());
  // Gives an unwanted OnClose time to be delivered before the sink is checked.
  AxPumpMessages(200);
  EXPECT_TRUE(sink.Calls.empty());
}

TEST_F(TcpReceiverObject, AClientMayLetGoOfTheObjectInsideItsEvent) {
  // The client drops every reference while the object is still raising the event, its sink
  // still connected; the object goes once the component's code has returned (letting the sink
  // go), and a second call queued behind the first reaches no one.
  sink.OnCall = [&](DISPID) {
    point.Reset();
    receiver.Reset();
  };
  ASSERT_TRUE(CallOpen(receiver.Get()));
  ASSERT_TRUE(server.Accept());
  // Both messages go out in one send, so that the second can already be waiting while the handler
  // for the first drops the object.
  server.Send(rv::test::EventMessage("0,2026,12,18,5,10,41,0,\"0312345678\"") +
              rv::test::EventMessage("0,2026,12,18,5,10,42,0,\"0312345679\""));
  // An empty receiver means the handler has run.
  ASSERT_TRUE(PumpUntil([&] { return !receiver; }));
  AxPumpMessages(100);
  EXPECT_TRUE(server.WaitPeerClosed()) << "the object closed its connection when it went";
  EXPECT_EQ(sink.Calls, std::vector<DISPID>{1});
  // The sink's copy still holds the event's NumberData, an object from the library, which would
  // keep DllCanUnloadNow from answering S_OK.
  for (VARIANT& v : sink.FirstArgs)
    AxVariantClear(&v);  // the event's NumberData
  // RTLD_NOLOAD gives a handle just when the library is already in the process, so the question
  // goes to the copy that served the objects and not to a newly loaded one.
  void* lib = dlopen(RV_BIN_DIR "/vanecom.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto canUnload = reinterpret_cast<AxDllCanUnloadNowFn>(dlsym(lib, "DllCanUnloadNow"));
  EXPECT_EQ(canUnload(), S_OK) << "the object and its event's NumberData are gone";
  dlclose(lib);
}

TEST(VaneComLibrary, ExportsExactlyTheFourEntryPoints) {
  // Exact set equality: an additional symbol made visible by accident fails the test as surely as
  // a missing one.
  EXPECT_EQ(rv::test::ExportedNames(RV_BIN_DIR "/vanecom.so"),
            (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                   "DllUnregisterServer"}));
}

// ---- the dual tables: each slot reaches the member of its place, typed as the header says ----

const IID IID_ITcpReceiver = {
    0x62748D5D, 0x11DF, 0x4BB3, {0xBB, 0xD7, 0x07, 0x93, 0x89, 0xFB, 0x51, 0x50}};
const IID IID_IMulticastReceiver = {
    0x2A463260, 0x6878, 0x4138, {0xA1, 0xED, 0x5C, 0xD9, 0x66, 0xB4, 0xBC, 0x2D}};
const IID IID_INumberData = {
    0xEE06EB85, 0xA965, 0x475B, {0xB8, 0xFC, 0xDE, 0x9C, 0x30, 0x61, 0x38, 0x5D}};

// The interface `iid` of `d`, which for a dual interface is the same table.
template <class I>
I* As(IDispatch* d, const IID& iid) {
  void* out = nullptr;
  EXPECT_EQ(d->lpVtbl->QueryInterface(d, &iid, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(d)) << "one table for both routes";
  // The reference gained by QueryInterface is given back at once, so the returned pointer is
  // borrowed and valid while the caller keeps d.
  if (out)
    d->lpVtbl->Release(d);  // the test holds `d`
  return static_cast<I*>(out);
}

std::string Text(AxString s) {
  return std::string(s ? s : "", AxStringLen(s));
}

// What Invoke answers for property `id`, as the slot's type.
int32_t Number(const VARIANT& v) {
  // A 16-bit value is read from its own union member and widened with its sign, so port 40000
  // compares as -25536 in both forms. Reading lVal instead could bring in upper bytes that were
  // never set.
  return v.vt == VT_I2 || v.vt == VT_BOOL ? v.u.iVal : v.u.lVal;
}

// Writes `value` through the setter slot, reads it back through Invoke by DISPID and through
// the getter slot.
template <class I, class V, class T>
void RoundTrip(I* i, DISPID id, HRESULT (*V::*put)(I*, T), HRESULT (*V::*get)(I*, T*), T value) {
  SCOPED_TRACE("DISPID " + std::to_string(id));
  ASSERT_EQ((i->lpVtbl->*put)(i, value), S_OK);
  // Writing through the table but reading by DISPID catches a slot pair shifted to another
  // property, which the table's own getter would confirm. The cast works because a dual table
  // begins with the IDispatch functions.
  VARIANT viaInvoke = Get(reinterpret_cast<IDispatch*>(i), id);
  T back{};
  ASSERT_EQ((i->lpVtbl->*get)(i, &back), S_OK);
  if constexpr (std::is_same_v<T, AxString>) {
    EXPECT_EQ(Text(viaInvoke.u.bstrVal), Text(value));
    EXPECT_EQ(Text(back), Text(value));
    // The getter hands out a text of its own, which the caller frees.
    AxFreeString(back);
  } else {
    EXPECT_EQ(Number(viaInvoke), value);
    EXPECT_EQ(back, value);
  }
  AxVariantClear(&viaInvoke);
}

// Open through the table, which must fail; LastError then.
template <class I>
int32_t FailedOpen(I* i) {
  // Starts as true, so the false checked below must have been written by Open.
  VARIANT_BOOL ok = VARIANT_TRUE;
  EXPECT_EQ(i->lpVtbl->Open(i, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_FALSE);
  int32_t code = 0;
  EXPECT_EQ(i->lpVtbl->get_LastError(i, &code), S_OK);
  return code;
}

// The setters leave ownership with the caller, so one text can be passed to several calls and is
// freed here when the test ends.
struct TText {  // an automation text for the length of a test
  explicit TText(const char* s) : Value(AxAllocString(s)) {}
  ~TText() { AxFreeString(Value); }
  AxString Value;
};

TEST_F(TcpReceiverObject, DualTableSlotsReachTheirMembers) {
  using V = ITcpReceiverVtbl;
  auto* tcp = As<ITcpReceiver>(receiver.Get(), IID_ITcpReceiver);
  ASSERT_NE(tcp, nullptr);
  TText bind("127.0.0.1"), host("no-such-host.invalid");
  RoundTrip(tcp, 2, &V::put_BindAddr, &V::get_BindAddr, bind.Value);
  RoundTrip(tcp, 3, &V::put_ServerAddr, &V::get_ServerAddr, host.Value);
  // 40000 - 65536 = -25536: the upper half of the port range appears as negative numbers.
  RoundTrip(tcp, 4, &V::put_ServerPort, &V::get_ServerPort, int16_t{-25536});  // port 40000
  RoundTrip(tcp, 5, &V::put_KeepAliveInterval, &V::get_KeepAliveInterval, int32_t{45});
  RoundTrip(tcp, 6, &V::put_KeepAliveResTimeout, &V::get_KeepAliveResTimeout, int32_t{7});
  RoundTrip(tcp, 13, &V::put_BindPort, &V::get_BindPort, int16_t{12345});
  // Takes back the fixed local port, so that the connection opened later is not tied to 12345.
  ASSERT_EQ(tcp->lpVtbl->put_BindPort(tcp, 0), S_OK);

  // Failures: a false result and LastError, a ReadMemory2 failure as its status with the message
  // left as the thread's error information. Out storage is never read: garbage in it is not
  // freed, and a failure leaves it empty.
  EXPECT_EQ(FailedOpen(tcp), 105);
  VARIANT_BOOL ok = VARIANT_TRUE;
  int32_t code = 0;
  // Address 1 is no object, so releasing what the out parameter held before the call would crash
  // the test.
  auto* garbage = reinterpret_cast<INumberData*>(uintptr_t{1});
  INumberData* data = garbage;
  ok = VARIANT_TRUE;
  EXPECT_EQ(tcp->lpVtbl->ReadMemory(tcp, 0, 1, &data, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_FALSE);
  EXPECT_EQ(data, nullptr);
  data = garbage;
  // The same failure as with ReadMemory above, but told by the status. ReadMemory returns S_OK and
  // puts false in its last argument.
  EXPECT_EQ(tcp->lpVtbl->ReadMemory2(tcp, 0, 1, &data), E_FAIL);
  EXPECT_EQ(data, nullptr);
  EXCEPINFO info{};
  ASSERT_EQ(AxGetErrorInfo(&info), S_OK);
  EXPECT_EQ(Text(info.bstrDescription), "オープンしていません。");
  AxClearExcepInfo(&info);
  EXPECT_EQ(AxGetErrorInfo(&info), S_FALSE) << "taken by the first read";
  AxClearExcepInfo(&info);
  EXPECT_EQ(tcp->lpVtbl->get_LastError(tcp, &code), S_OK);
  EXPECT_EQ(code, 100);
  TText number("0312345678");
  EXPECT_EQ(tcp->lpVtbl->WriteMemory(tcp, 0, number.Value, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_FALSE);

  // Open through Active, a memory read answered by the server, Close.
  ASSERT_EQ(tcp->lpVtbl->put_ServerAddr(tcp, bind.Value), S_OK);
  ASSERT_EQ(tcp->lpVtbl->put_ServerPort(tcp, static_cast<int16_t>(server.Port())), S_OK);
  ASSERT_EQ(tcp->lpVtbl->put_Active(tcp, VARIANT_TRUE), S_OK);
  ASSERT_EQ(tcp->lpVtbl->get_Active(tcp, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE) << "all bits set";
  ASSERT_TRUE(server.Accept());
  // ReadMemory waits for its answer on this thread, so the server's replies have to come from a
  // script running beside it. Each reply repeats the command it answers, with the adapter index
  // and the memory number.
  server.RunScript([](rv::test::TFakeServer& s) {
    for (const char* command : {"READ 0,1", "READ 0,2"}) {
      s.ReadLine();
      s.Send(rv::test::ResponseMessage(command, "Succeeded",
                                       {"0,2026,12,18,5,10,41,3,\"0312345678\""}));
    }
  });
  data = garbage;
  ASSERT_EQ(tcp->lpVtbl->ReadMemory(tcp, 0, 1, &data, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  ASSERT_NE(data, nullptr);
  int16_t minute = 0;
  EXPECT_EQ(data->lpVtbl->get_Minute(data, &minute), S_OK);
  EXPECT_EQ(minute, 41);
  data->lpVtbl->Release(data);
  data = garbage;
  ASSERT_EQ(tcp->lpVtbl->ReadMemory2(tcp, 0, 2, &data), S_OK);
  ASSERT_NE(data, nullptr);
  int32_t kind = 0;
  EXPECT_EQ(data->lpVtbl->get_NumType(data, &kind), S_OK);
  EXPECT_EQ(kind, 3);
  data->lpVtbl->Release(data);
  // The script must have finished with the connection before Close ends it.
  server.JoinScript();
  EXPECT_EQ(tcp->lpVtbl->Close(tcp), S_OK);
  EXPECT_EQ(tcp->lpVtbl->get_Active(tcp, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_FALSE);
  // Neither the memory replies nor the connection's end through Close is raised as an event.
  EXPECT_TRUE(sink.Calls.empty());
}

TEST_F(TcpReceiverObject, NumberDataSlotsMatchItsProperties) {
  ASSERT_TRUE(CallOpen(receiver.Get()));
  ASSERT_TRUE(server.Accept());
  // Index 1 and kind 4 differ from the zeros of an empty NumberData, so values that were never
  // filled in would not pass unnoticed.
  server.Send(rv::test::EventMessage("1,2026,12,18,5,10,41,4,\"0312345678\""));
  ASSERT_TRUE(PumpUntil([&] { return !sink.Calls.empty(); }));
  auto* data = As<INumberData>(sink.FirstArgs[0].u.pdispVal, IID_INumberData);
  ASSERT_NE(data, nullptr);
  using V = INumberDataVtbl;
  // The getters stand in DISPID order, so DISPID 1 is shorts[0]. A slot out of place returns
  // another field than Invoke does, for instance 12 for the month where 18 for the day is
  // expected.
  HRESULT(*V::*const shorts[])
  (INumberData*, int16_t*) = {
      &V::get_AdaptorIndex, &V::get_Year, &V::get_Month,  &V::get_Day,
      &V::get_DayOfWeek,    &V::get_Hour, &V::get_Minute,
  };
  for (DISPID id = 1; id <= 7; ++id) {
    // -1 is none of the values sent, so a getter that writes nothing is found out.
    int16_t value = -1;
    ASSERT_EQ((data->lpVtbl->*shorts[id - 1])(data, &value), S_OK);
    VARIANT viaInvoke = Get(reinterpret_cast<IDispatch*>(data), id);
    EXPECT_EQ(value, viaInvoke.u.iVal) << "DISPID " << id;
  }
  int32_t kind = -1;
  EXPECT_EQ(data->lpVtbl->get_NumType(data, &kind), S_OK);
  EXPECT_EQ(kind, 4);
  AxString number = nullptr;
  EXPECT_EQ(data->lpVtbl->get_Number(data, &number), S_OK);
  EXPECT_EQ(Text(number), "0312345678");
  AxFreeString(number);
}

TEST(MulticastReceiverObject, DualTableSlotsReachTheirMembers) {
  // This test has no fixture, so it registers the library itself and does not depend on another
  // test having run first.
  RegisterVaneCom();
  TRef<IDispatch> made;
  ASSERT_EQ(AxCreateObject("NumberReceiver.MulticastReceiver", &IID_IDispatch, made.OutVoid()),
            S_OK);
  using V = IMulticastReceiverVtbl;
  auto* mc = As<IMulticastReceiver>(made.Get(), IID_IMulticastReceiver);
  ASSERT_NE(mc, nullptr);
  TText bind("127.0.0.1"), group("239.255.82.89"), bad("not an address");
  RoundTrip(mc, 2, &V::put_BindAddr, &V::get_BindAddr, bind.Value);
  RoundTrip(mc, 3, &V::put_MCastAddr, &V::get_MCastAddr, group.Value);
  RoundTrip(mc, 4, &V::put_BindPort, &V::get_BindPort, int16_t{-2});  // port 65534
  // The setter takes any text; a bad address is noticed when the receiver is opened.
  ASSERT_EQ(mc->lpVtbl->put_MCastAddr(mc, bad.Value), S_OK);
  EXPECT_NE(FailedOpen(mc), 0);
  int32_t code = 0;
  VARIANT_BOOL ok = VARIANT_TRUE;
  // Close succeeds although nothing was opened, and it clears the error that the failed Open left.
  EXPECT_EQ(mc->lpVtbl->Close(mc), S_OK);
  EXPECT_EQ(mc->lpVtbl->get_LastError(mc, &code), S_OK);
  EXPECT_EQ(code, 0) << "reset by the next call into the component";
  EXPECT_EQ(mc->lpVtbl->get_Active(mc, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_FALSE);
}

}  // namespace
