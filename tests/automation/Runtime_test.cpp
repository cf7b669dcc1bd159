// The automation runtime and the server building blocks, with a small object of the test's own
// type description: reference counts, dispatch by name and DISPID, argument types, unknown
// members, exception information and connection points; texts, identifiers and variants.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/AutoServer.h"
#include "automation/Automation.h"
#include "automation/RecordingSink.h"

namespace {

using namespace rv::automation;
using rv::test::TRecordingSink;

// ---- a test object: Count (I4, read/write), Name (string, read-only), Add(I2, I2) -> I4,
// Fail() raising, Throw() throwing; events Ping(I4) ----

constexpr IID IID_ITest = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from IID_ITest in the last byte alone (9 against 8), so a lookup by identifier must
// compare the whole GUID to tell the interface from its events.
constexpr IID DIID_ITestEvents = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// A getter is described by its return value. The member table therefore counts one parameter
// although a caller passes none: the FRETVAL entry is answered through Invoke's result.
const AxParamDesc GetI4[] = {
    {"Value", VT_I4 | VT_BYREF, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, nullptr}};
const AxParamDesc PutI4[] = {{"Value", VT_I4, PARAMFLAG_FIN, nullptr}};
const AxParamDesc GetStr[] = {
    {"Value", VT_BSTR | VT_BYREF, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, nullptr}};
// Four entries, but a caller passes three arguments: A, B and Sum. Result is the return value and
// comes back through Invoke's result. The positions here are the indexes InvokeMember uses, so Sum
// is argument 2.
const AxParamDesc AddParams[] = {
    {"A", VT_I2, PARAMFLAG_FIN, nullptr},
    {"B", VT_I2, PARAMFLAG_FIN, nullptr},
    {"Sum", VT_I4 | VT_BYREF, PARAMFLAG_FOUT, nullptr},
    {"Result", VT_BOOL | VT_BYREF, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, nullptr},
};
const AxParamDesc SetNameParams[] = {{"Text", VT_BSTR, PARAMFLAG_FIN, nullptr},
                                     {"Flag", VT_BOOL, PARAMFLAG_FIN, nullptr}};
const AxParamDesc PingParams[] = {{"N", VT_I4, PARAMFLAG_FIN, nullptr}};

// Count stands here twice under DISPID 1, once for each invoke kind, while Name has a getter
// alone, which makes it read-only. The parameter counts are written by hand and must agree with
// the arrays they point to.
const AxMemberDesc TestMembers[] = {
    {1, "Count", INVOKE_PROPERTYGET, 1, GetI4, 0},    {1, "Count", INVOKE_PROPERTYPUT, 1, PutI4, 0},
    {2, "Name", INVOKE_PROPERTYGET, 1, GetStr, 0},    {3, "Add", INVOKE_FUNC, 4, AddParams, 0},
    {4, "Fail", INVOKE_FUNC, 0, nullptr, 0},          {5, "Throw", INVOKE_FUNC, 0, nullptr, 0},
    {6, "SetName", INVOKE_FUNC, 2, SetNameParams, 0},
};
const AxMemberDesc TestEventMembers[] = {{1, "Ping", INVOKE_FUNC, 1, PingParams, 0}};
// The order matters: the test object is built from entry 0, and the type information test expects
// the events at entry 1. The 7 and the 1 are the lengths of the member tables, so a new member
// needs its count raised here too.
const AxTypeDesc TestTypes[] = {
    {TKIND_INTERFACE, "ITest", IID_ITest, nullptr, TYPEFLAG_FDUAL, 7, TestMembers, 0, nullptr},
    {TKIND_DISPATCH, "ITestEvents", DIID_ITestEvents, nullptr, 0, 1, TestEventMembers, 0, nullptr},
};
const AxTypeLibDesc TestLib = {"Test", IID_ITest, 1, 0, 0, "test", 2, TestTypes};

class TTestObject final : public TAutoObject {
 public:
  TTestObject() : TAutoObject(TestLib, TestTypes[0]), Events(*this, DIID_ITestEvents) {
    // The container is given the address of a member, which stays valid for as long as the object
    // itself does.
    AddConnectionPoint(&Events);
  }
  TConnectionPoint Events;
  int32_t Count = 0;
  std::string Name = "初期値";

 protected:
  // Runs after the runtime has checked the call against TestMembers, so the arguments are read by
  // position with the declared types. The return value goes into result, an out parameter through
  // SetOut.
  HRESULT InvokeMember(const AxMemberDesc& m, TInvokeArgs& args, VARIANT& result,
                       EXCEPINFO* info) override {
    switch (m.MemberId) {
      case 1:
        // Getter and setter share DISPID 1, so the kind of the matched entry has to tell them
        // apart.
        if (m.InvokeKind == INVOKE_PROPERTYPUT)
          Count = args.I4(0);
        else
          result = MakeI4(Count);
        return S_OK;
      case 2:
        result = MakeString(Name);
        return S_OK;
      case 3:
        // The two I2 values are added as int, so the sum cannot wrap at 16 bits: -32768 and 1 give
        // -32767, and 32767 twice gives 65534, which an I4 holds.
        args.SetOut(2, MakeI4(args.I2(0) + args.I2(1)));
        result = MakeBool(true);
        return S_OK;
      case 4:
        return Raise(info, "Test", "失敗しました。");
      case 5:
        // Leaves InvokeMember as a C++ exception. The caller of Invoke must see DISP_E_EXCEPTION
        // with the text "thrown" as the description instead.
        throw std::runtime_error("thrown");
      case 6:
        Name = args.Str(0) + (args.Bool(1) ? "!" : "");
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }
};

// Calls Invoke with the arguments in declaration order, index 0 being the first parameter, unlike
// the reversed order of classic OLE Automation. It takes over the variants and clears them after
// the call, so a MakeString can be passed inline. By-reference arguments point at the caller's own
// storage, which can be read afterwards.
HRESULT Call(IDispatch* d, DISPID id, uint16_t flags, std::vector<VARIANT> args,
             VARIANT* result = nullptr, EXCEPINFO* info = nullptr, uint32_t* argErr = nullptr) {
  DISPPARAMS params{args.data(), nullptr, static_cast<uint32_t>(args.size()), 0};
  HRESULT hr = d->lpVtbl->Invoke(d, id, &IID_NULL, 0, flags, &params, result, info, argErr);
  for (VARIANT& v : args)
    AxVariantClear(&v);
  return hr;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { baseline = ModuleLockCount(); }
  // The references a test holds in its local variables are gone by now, so a count above the
  // baseline means that a reference was leaked.
  void TearDown() override { EXPECT_EQ(ModuleLockCount(), baseline) << "an object was left"; }
  long baseline = 0;
};

TEST_F(RuntimeTest, ReferenceCountsFreeTheObjectWithItsLastReference) {
  auto* object = new TTestObject;
  IDispatch* d = object->Dispatch();
  // A new object starts with one reference, owned by its creator. This makes two, and the
  // QueryInterface below makes three, which the releases then count down to 2, 1 and 0.
  EXPECT_EQ(d->lpVtbl->AddRef(d), 2u);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(d->lpVtbl->QueryInterface(d, &IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(d));
  // A value other than null, so that the check below proves that a refused QueryInterface clears
  // the caller's pointer.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(d->lpVtbl->QueryInterface(d, &IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(unknown->lpVtbl->Release(unknown), 2u);
  EXPECT_EQ(d->lpVtbl->Release(d), 1u);
  // One reference is left, and the living object holds one lock on the module.
  EXPECT_EQ(ModuleLockCount(), baseline + 1);
  EXPECT_EQ(d->lpVtbl->Release(d), 0u);  // freed here; ASan reports any later touch
}

TEST_F(RuntimeTest, DispatchByNameAndDispid) {
  // The TRef takes over the object's first reference without adding one; otherwise the object
  // would outlive the test and TearDown would report it.
  TRef<IDispatch> d((new TTestObject)->Dispatch());
  const char* names[] = {"count"};
  DISPID id = 0;
  ASSERT_EQ(d->lpVtbl->GetIDsOfNames(d.Get(), &IID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 1);
  // The first name is the member, the others are its parameters, found without regard to case. A
  // parameter's id is its position, so "b" gives 1. One unknown name fails the call, yet the names
  // that were found still get their ids.
  const char* withParams[] = {"ADD", "b", "nope"};
  DISPID ids[3];
  EXPECT_EQ(d->lpVtbl->GetIDsOfNames(d.Get(), &IID_NULL, withParams, 3, 0, ids),
            DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 3);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);
  const char* unknown[] = {"Missing"};
  EXPECT_EQ(d->lpVtbl->GetIDsOfNames(d.Get(), &IID_NULL, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);

  EXPECT_EQ(Call(d.Get(), 1, DISPATCH_PROPERTYPUT, {MakeI4(42)}), S_OK);
  VARIANT r;
  AxVariantInit(&r);
  // Both flags together, as a caller sends them that cannot tell a property read from a call
  // without arguments. The getter must answer.
  ASSERT_EQ(Call(d.Get(), 1, DISPATCH_PROPERTYGET | DISPATCH_METHOD, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.u.lVal, 42);

  // A method with an out parameter and a result; the out value lands in the caller's variant.
  VARIANT sum;
  AxVariantInit(&sum);
  VARIANT out;
  AxVariantInit(&out);
  out.vt = VT_BYREF | VT_VARIANT;
  out.u.pvarVal = &sum;
  // The I4 3 is converted to the declared I2. The third argument refers to a whole VARIANT instead
  // of an I4, so the out value arrives there with its type: 2 + 3 gives VT_I4 and 5.
  ASSERT_EQ(Call(d.Get(), 3, DISPATCH_METHOD, {MakeI2(2), MakeI4(3), out}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BOOL);
  EXPECT_EQ(r.u.boolVal, VARIANT_TRUE);  // all bits set
  EXPECT_EQ(sum.vt, VT_I4);
  EXPECT_EQ(sum.u.lVal, 5);

  ASSERT_EQ(Call(d.Get(), 2, DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(std::string(r.u.bstrVal, AxStringLen(r.u.bstrVal)), "初期値");
  AxVariantClear(&r);
}

TEST_F(RuntimeTest, UnknownMembersAndWrongKinds) {
  TRef<IDispatch> d((new TTestObject)->Dispatch());
  EXPECT_EQ(Call(d.Get(), 99, DISPATCH_METHOD, {}), DISP_E_MEMBERNOTFOUND);
  // The DISPID exists but has no entry of this kind, which is answered like an unknown member.
  EXPECT_EQ(Call(d.Get(), 2, DISPATCH_PROPERTYPUT, {MakeString("x")}), DISP_E_MEMBERNOTFOUND)
      << "Name is read-only";
  EXPECT_EQ(Call(d.Get(), 4, DISPATCH_PROPERTYPUT, {MakeI4(1)}), DISP_E_MEMBERNOTFOUND);
  // The one parameter described for a getter is its return value, so an argument from the caller
  // is one too many.
  EXPECT_EQ(Call(d.Get(), 1, DISPATCH_PROPERTYGET, {MakeI4(1)}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(d.Get(), 6, DISPATCH_METHOD, {MakeString("x")}), DISP_E_BADPARAMCOUNT);
}

// A case makes its arguments through a function because Call clears what it is given. argErr is
// the zero-based index of the refused argument and is compared for failing cases alone.
struct TTypeCase {
  const char* name;
  std::vector<VARIANT> (*args)();
  HRESULT expected;
  uint32_t argErr;
};

TEST_F(RuntimeTest, ArgumentsAreConvertedToTheParameterTypesOrRefused) {
  // Static, so that the lambda below can take its address without a capture; a capturing lambda
  // would not convert to the function pointer in TTypeCase.
  static int16_t shortValue = 7;
  const TTypeCase cases[] = {
      {"I4 into I2",
       [] {
         // -32768 is the lowest value an I2 holds, so the range check must let it through.
         return std::vector{MakeI4(-32768), MakeI2(1)};
       },
       S_OK, 0},
      {"I2 by reference",
       [] {
         VARIANT v;
         AxVariantInit(&v);
         v.vt = VT_BYREF | VT_I2;
         v.u.piVal = &shortValue;
         return std::vector{MakeI2(1), v};
       },
       S_OK, 0},
      {"I4 too big for I2",
       [] {
         // 40000 is above 32767, the highest I2. The argument stands second, hence index 1.
         return std::vector{MakeI2(1), MakeI4(40000)};
       },
       DISP_E_OVERFLOW, 1},
      {"text into I2",
       [] {
         return std::vector{MakeString("1"), MakeI2(1)};
       },
       DISP_E_TYPEMISMATCH, 0},
      {"empty into I2",
       [] {
         VARIANT v;
         AxVariantInit(&v);
         return std::vector{v, MakeI2(1)};
       },
       DISP_E_TYPEMISMATCH, 0},
  };
  for (const TTypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRef<IDispatch> d((new TTestObject)->Dispatch());
    int32_t sum = 0;
    VARIANT out;
    AxVariantInit(&out);
    out.vt = VT_BYREF | VT_I4;
    out.u.plVal = &sum;
    std::vector<VARIANT> args = c.args();
    args.push_back(out);
    // No argument has index 99, so a failing case must have written the index itself.
    uint32_t argErr = 99;
    VARIANT r;
    AxVariantInit(&r);
    // The vector is passed as a copy of the plain structs, and Call frees the texts through that
    // copy. Clearing args here as well would free them twice.
    EXPECT_EQ(Call(d.Get(), 3, DISPATCH_METHOD, args, &r, nullptr, &argErr), c.expected);
    if (c.expected != S_OK) {
      EXPECT_EQ(argErr, c.argErr);
    }
  }
  TRef<IDispatch> d((new TTestObject)->Dispatch());
  uint32_t argErr = 99;
  EXPECT_EQ(
      Call(d.Get(), 6, DISPATCH_METHOD, {MakeI4(1), MakeBool(true)}, nullptr, nullptr, &argErr),
      DISP_E_TYPEMISMATCH)
      << "numbers are not texts";
  EXPECT_EQ(argErr, 0u);
  EXPECT_EQ(Call(d.Get(), 6, DISPATCH_METHOD, {MakeString("名前"), MakeI4(5)}), S_OK)
      << "a number is a Boolean";
  VARIANT out;
  AxVariantInit(&out);
  // Sum needs a reference to write to. A plain I4 has the right base type but is refused at index
  // 2.
  out.vt = VT_I4;  // an out parameter passed by value
  EXPECT_EQ(
      Call(d.Get(), 3, DISPATCH_METHOD, {MakeI2(1), MakeI2(1), out}, nullptr, nullptr, &argErr),
      DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 2u);
}

TEST_F(RuntimeTest, FailuresCarryTheirMessageInTheExceptionInformation) {
  TRef<IDispatch> d((new TTestObject)->Dispatch());
  EXCEPINFO info{};
  EXPECT_EQ(Call(d.Get(), 4, DISPATCH_METHOD, {}, nullptr, &info), DISP_E_EXCEPTION);
  EXPECT_STREQ(info.bstrDescription, "失敗しました。");
  EXPECT_STREQ(info.bstrSource, "Test");
  // The status inside the information is the failure itself, while Invoke returns the general
  // DISP_E_EXCEPTION.
  EXPECT_EQ(info.scode, E_FAIL);
  // Frees the texts before the same structure is filled again by the next call.
  AxClearExcepInfo(&info);
  EXPECT_EQ(Call(d.Get(), 5, DISPATCH_METHOD, {}, nullptr, &info), DISP_E_EXCEPTION);
  EXPECT_STREQ(info.bstrDescription, "thrown");
  AxClearExcepInfo(&info);
  EXPECT_EQ(Call(d.Get(), 4, DISPATCH_METHOD, {}), DISP_E_EXCEPTION) << "without information";
}

TEST_F(RuntimeTest, ConnectionPointTakesOneSinkAndFiresItsEvents) {
  // Kept beside the reference to reach Events directly. It does not hold the object, so it must
  // not be used after the last reference is released.
  auto* object = new TTestObject;
  TRef<IDispatch> d(object->Dispatch());
  TRef<IConnectionPointContainer> container;
  ASSERT_EQ(d->lpVtbl->QueryInterface(d.Get(), &IID_IConnectionPointContainer, container.OutVoid()),
            S_OK);
  TRef<IConnectionPoint> point;
  EXPECT_EQ(container->lpVtbl->FindConnectionPoint(container.Get(), &IID_ITest, point.Out()),
            CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->lpVtbl->FindConnectionPoint(container.Get(), &DIID_ITestEvents, point.Out()),
            S_OK);
  IID iid;
  point->lpVtbl->GetConnectionInterface(point.Get(), &iid);
  EXPECT_TRUE(AxGuidEqual(&iid, &DIID_ITestEvents));

  std::vector<VARIANT> ping{MakeI4(7)};
  EXPECT_EQ(object->Events.Fire(1, ping), S_FALSE) << "no sink: nothing fired";

  TRecordingSink sink, second;
  uint32_t cookie = 0, other = 0;
  ASSERT_EQ(point->lpVtbl->Advise(point.Get(), sink.Unknown(), &cookie), S_OK);
  // The sink starts with one reference of its own; the connection adds the second.
  EXPECT_EQ(sink.Refs, 2u);
  EXPECT_EQ(point->lpVtbl->Advise(point.Get(), second.Unknown(), &other), CONNECT_E_ADVISELIMIT);
  EXPECT_EQ(object->Events.Fire(1, ping), S_OK);
  ASSERT_EQ(sink.Calls, std::vector<DISPID>{1});
  EXPECT_EQ(sink.FirstArgs[0].u.lVal, 7);
  // A cookie that was not handed out must leave the existing connection in place, which the
  // successful Unadvise below confirms.
  EXPECT_EQ(point->lpVtbl->Unadvise(point.Get(), cookie + 1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->lpVtbl->Unadvise(point.Get(), cookie), S_OK);
  EXPECT_EQ(sink.Refs, 1u);
  EXPECT_EQ(object->Events.Fire(1, ping), S_FALSE);

  // An object released with its sink connected lets the sink go.
  ASSERT_EQ(point->lpVtbl->Advise(point.Get(), second.Unknown(), &other), S_OK);
  point.Reset();
  container.Reset();
  // No reference to the object is left after this, so object dangles from here on.
  d.Reset();
  EXPECT_EQ(second.Refs, 1u);
}

TEST_F(RuntimeTest, TypeInformationDescribesTheInterface) {
  TRef<IDispatch> d((new TTestObject)->Dispatch());
  TRef<IAxTypeInfo> info;
  ASSERT_EQ(d->lpVtbl->GetTypeInfo(d.Get(), 0, 0, info.Out()), S_OK);
  const AxTypeDesc* desc = nullptr;
  const AxTypeLibDesc* lib = nullptr;
  info->lpVtbl->GetTypeDesc(info.Get(), &desc);
  info->lpVtbl->GetTypeLibDesc(info.Get(), &lib);
  EXPECT_STREQ(desc->Name, "ITest");
  // The same address, not an equal copy: the type information hands out the static tables, so
  // there is nothing to free.
  EXPECT_EQ(lib, &TestLib);
  EXPECT_EQ(AxFindTypeByGuid(lib, &DIID_ITestEvents), &TestTypes[1]);
  EXPECT_EQ(AxFindType(lib, "itest"), &TestTypes[0]);
  EXPECT_EQ(AxFindType(lib, "None"), nullptr);
}

TEST(AutomationValues, IdentifiersInTheBracedTextForm) {
  // The first three fields are printed as numbers and the last eight bytes in order, two before
  // the fourth hyphen and six after it: 0xA1, 0x41 become "A141".
  const GUID g = {0xA4902F85, 0x91F1, 0x424D, {0xA1, 0x41, 0x72, 0x39, 0xB7, 0x73, 0x5C, 0x54}};
  // 32 digits, 4 hyphens and 2 braces make 38 characters, and the terminator makes 39.
  char text[39];
  AxGuidToString(&g, text);
  EXPECT_STREQ(text, "{A4902F85-91F1-424D-A141-7239B7735C54}");
  GUID back{};
  ASSERT_EQ(AxGuidFromString("{a4902f85-91f1-424d-a141-7239b7735c54}", &back), S_OK);
  EXPECT_TRUE(AxGuidEqual(&g, &back));
  // In turn: empty, without braces, a digit short, a wrong separator, a letter that is no
  // hexadecimal digit, and a character after the closing brace.
  for (const char* bad :
       {"", "A4902F85-91F1-424D-A141-7239B7735C54", "{A4902F85-91F1-424D-A141-7239B7735C5}",
        "{A4902F85+91F1-424D-A141-7239B7735C54}", "{G4902F85-91F1-424D-A141-7239B7735C54}",
        "{A4902F85-91F1-424D-A141-7239B7735C54}x"}) {
    EXPECT_EQ(AxGuidFromString(bad, &back), E_INVALIDARG) << bad;
  }
}

TEST(AutomationValues, TextsAreCountedAndVariantsOwnWhatTheyHold) {
  AxString s = AxAllocStringLen("a\0b", 3);
  EXPECT_EQ(AxStringLen(s), 3u);
  // Four bytes are compared for a count of three, to include the terminator. A length taken with
  // strlen would stop after the "a".
  EXPECT_EQ(std::memcmp(s, "a\0b", 4), 0) << "zero-terminated after the count";
  AxFreeString(s);
  EXPECT_EQ(AxStringLen(nullptr), 0u);
  AxFreeString(nullptr);

  VARIANT a = MakeString("電話"), b;
  AxVariantInit(&b);
  ASSERT_EQ(AxVariantCopy(&b, &a), S_OK);
  // The copy has a text of its own, so both variants have to be cleared.
  EXPECT_NE(a.u.bstrVal, b.u.bstrVal);
  EXPECT_STREQ(b.u.bstrVal, "電話");
  AxVariantClear(&a);
  AxVariantClear(&b);
  EXPECT_EQ(b.vt, VT_EMPTY);
  EXPECT_STREQ(AxStatusText(REGDB_E_CLASSNOTREG), "class not registered");
}

}  // namespace
