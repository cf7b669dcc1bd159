/*
 * Gives automation clients a read-only copy of one call. Create copies the fields out of the call
 * into a new object, so later reads no longer need the source; InvokeMember then answers each
 * getter from that copy, choosing by member id.
 */
#include "receiver/NumberDataImpl.h"

#include "receiver/NumberReceiver.h"
#include "receiver/NumberReceiverTLB.h"
#include "receiver/VaneComServer.h"

namespace rv {

namespace {

// INumberData as a dual interface: its nine getters in the order of the type library.
constexpr uint16_t G = DISPATCH_PROPERTYGET;

using automation::DualSlot;

// Getters only, so a client has no slot through which to change the data. The order must stay that
// of the interface, because callers reach a getter by its position.
const INumberDataVtbl NumberDataTable = {
    RV_DUAL_DISPATCH_OPERATIONS(INumberData),   &DualSlot<INumberData, dispid::AdaptorIndex, G>,
    &DualSlot<INumberData, dispid::Year, G>,    &DualSlot<INumberData, dispid::Month, G>,
    &DualSlot<INumberData, dispid::Day, G>,     &DualSlot<INumberData, dispid::DayOfWeek, G>,
    &DualSlot<INumberData, dispid::Hour, G>,    &DualSlot<INumberData, dispid::Minute, G>,
    &DualSlot<INumberData, dispid::NumType, G>, &DualSlot<INumberData, dispid::Number, G>,
};

}  // namespace

TNumberData::TNumberData()
    : TAutoObject(NumberReceiverTypeLib, NumberReceiverType("INumberData"), &NumberDataTable) {
  ComLog(Identity(), lvTrace, "INumberData オブジェクト生成");
}

// Date, time and adaptor fields are narrowed to 16 bits to fit the I2 results. Of the number type
// only the low seven bits are kept: 0x82 (130) is stored as 2.
TNumberData::TNumberData(const INumberDisplayData& call)
    : TAutoObject(NumberReceiverTypeLib, NumberReceiverType("INumberData"), &NumberDataTable),
      FAdaptorIndex(static_cast<int16_t>(call.AdaptorIndex())),
      FYear(static_cast<int16_t>(call.Year())),
      FMonth(static_cast<int16_t>(call.Month())),
      FDay(static_cast<int16_t>(call.Day())),
      FDayOfWeek(static_cast<int16_t>(call.DayOfWeek())),
      FHour(static_cast<int16_t>(call.Hour())),
      FMinute(static_cast<int16_t>(call.Minute())),
      FNumType(static_cast<int32_t>(call.NumType()) & 0x7F),
      FNumber(call.Number()) {
  ComLog(Identity(), lvTrace, "INumberData オブジェクト生成");
}

TNumberData::~TNumberData() {
  ComLog(Identity(), lvTrace, "INumberData オブジェクト廃棄");
}

// The caller takes over the object through the returned interface, as no pointer to it is kept
// here. TMulticastReceiver puts it in a variant and clears that after the event.
IDispatch* TNumberData::Create(const INumberDisplayData& call) {
  return (new TNumberData(call))->Dispatch();
}

HRESULT TNumberData::InvokeMember(const AxMemberDesc& member, automation::TInvokeArgs&,
                                  VARIANT& result, EXCEPINFO*) {
  using namespace automation;
  // The invoke kind and arguments are not looked at, since each member is a plain getter.
  switch (member.MemberId) {
    case dispid::AdaptorIndex:
      result = MakeI2(FAdaptorIndex);
      break;
    case dispid::Year:
      result = MakeI2(FYear);
      break;
    case dispid::Month:
      result = MakeI2(FMonth);
      break;
    case dispid::Day:
      result = MakeI2(FDay);
      break;
    case dispid::DayOfWeek:
      result = MakeI2(FDayOfWeek);
      break;
    case dispid::Hour:
      result = MakeI2(FHour);
      break;
    case dispid::Minute:
      result = MakeI2(FMinute);
      break;
    case dispid::NumType:
      // The one I4 among the numeric results, matching the 32-bit FNumType.
      result = MakeI4(FNumType);
      break;
    case dispid::Number:
      result = MakeString(FNumber);
      break;
    // An unknown id leaves result as the caller passed it.
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  return S_OK;
}

}  // namespace rv
