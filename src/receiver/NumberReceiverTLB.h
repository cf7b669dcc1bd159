#pragma once

// The type library NumberReceiver: identifiers, DISPIDs and the description that the dispatch
// objects of vanecom.so are driven by and that controllers read to list members.

#include "automation/Automation.h"

namespace rv {

extern const AxTypeLibDesc NumberReceiverTypeLib;

extern const GUID LIBID_NumberReceiver;
extern const IID IID_IMulticastReceiver;
extern const IID DIID_IMulticastReceiverEvents;
extern const CLSID CLSID_MulticastReceiver;
extern const IID IID_INumberData;
extern const CLSID CLSID_NumberData;
extern const IID IID_ITcpReceiver;
extern const IID DIID_ITcpReceiverEvents;
extern const CLSID CLSID_TcpReceiver;
extern const GUID GUID_NumberType;

// The interface descriptions, by name.
const AxTypeDesc& NumberReceiverType(const char* name);

namespace dispid {
// INumberData
constexpr DISPID AdaptorIndex = 1, Year = 2, Month = 3, Day = 4, DayOfWeek = 5, Hour = 6,
                 Minute = 7, NumType = 8, Number = 9;
// ITcpReceiver
constexpr DISPID TcpActive = 1, TcpBindAddr = 2, TcpServerAddr = 3, TcpServerPort = 4,
                 TcpKeepAliveInterval = 5, TcpKeepAliveResTimeout = 6, TcpLastError = 7,
                 TcpOpen = 8, TcpClose = 9, TcpReadMemory = 10, TcpWriteMemory = 11,
                 TcpReadMemory2 = 12, TcpBindPort = 13;
// ITcpReceiverEvents
constexpr DISPID TcpOnPhoneDetect = 1, TcpOnClose = 2, TcpOnError = 3;
// IMulticastReceiver
constexpr DISPID McActive = 1, McBindAddr = 2, McMCastAddr = 3, McBindPort = 4, McLastError = 5,
                 McOpen = 6, McClose = 7;
// IMulticastReceiverEvents
constexpr DISPID McOnPhoneDetect = 1, McOnError = 2;
}  // namespace dispid

}  // namespace rv
