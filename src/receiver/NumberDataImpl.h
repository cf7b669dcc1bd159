#pragma once

#include "automation/AutoServer.h"
#include "common/NumberDisplayData.h"

namespace rv {

// NumberData: the nine values of one call, copied when the object is built (the first seven
// cut to 16 bits, NumType masked to its low 7 bits). Read-only. Created by a client directly it
// holds zeros and an empty number.
class TNumberData final : public automation::TAutoObject {
 public:
  TNumberData();
  explicit TNumberData(const INumberDisplayData& call);
  ~TNumberData() override;

  // A new object with one reference, as the dispatch interface.
  static IDispatch* Create(const INumberDisplayData& call);

 protected:
  HRESULT InvokeMember(const AxMemberDesc& member, automation::TInvokeArgs& args, VARIANT& result,
                       EXCEPINFO* excepInfo) override;

 private:
  int16_t FAdaptorIndex = 0, FYear = 0, FMonth = 0, FDay = 0, FDayOfWeek = 0, FHour = 0,
          FMinute = 0;
  int32_t FNumType = 0;
  std::string FNumber;
};

}  // namespace rv
