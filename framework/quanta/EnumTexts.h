// Texts of the enumerations that dumps and the text trace show: the proxy
// type of a proxy connect request, the four enumerations by which components
// describe themselves and their timers to the controller, and the four that
// only the trace uses (I/O object kind, operation, stage, delivery reason).
//
// Each enumeration has a lookup, which gives the stored text as a static
// view or an empty view for a value outside its table, and a text function,
// which always gives a text: the stored one, or for a named enumeration its
// name, a full stop and the decimal value ("ProxyType.7"), for an unnamed
// one the decimal value alone ("7").
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "platform/WinTypes.h"

SeqPtr<WCHAR> ProxyTypeLookup(uint32_t value);
ncwstring ProxyTypeToText(uint32_t value);

SeqPtr<WCHAR> ComponentRoleLookup(uint32_t value);
ncwstring ComponentRoleToText(uint32_t value);

SeqPtr<WCHAR> ComponentCategoryLookup(uint32_t value);
ncwstring ComponentCategoryToText(uint32_t value);

SeqPtr<WCHAR> OrphanModeLookup(uint32_t value);
ncwstring OrphanModeToText(uint32_t value);

SeqPtr<WCHAR> TimerTypeLookup(uint32_t value);
ncwstring TimerTypeToText(uint32_t value);

// The kind of object whose I/O the trace reports: 1 "Socket", 2 "Handle".
SeqPtr<WCHAR> IoObjectKindLookup(uint32_t value);
ncwstring IoObjectKindToText(uint32_t value);

// 1 "DataRecv", 2 "DataSend", 3 "EofRecv", 4 "EofSend".
SeqPtr<WCHAR> IoOperationLookup(uint32_t value);
ncwstring IoOperationToText(uint32_t value);

// 1 "Started", 2 "Done", 3 "TimedOut".
SeqPtr<WCHAR> IoStageLookup(uint32_t value);
ncwstring IoStageToText(uint32_t value);

// Why the controller delivered a message: 0 "Regular", 1 "ForcedByDeadlock",
// 2 "ForcedByComponentExit".
SeqPtr<WCHAR> DeliveryReasonLookup(uint32_t value);
ncwstring DeliveryReasonToText(uint32_t value);
