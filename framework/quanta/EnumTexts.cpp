/*
 * Maps the numeric values of nine enumerations to texts for dumps and the trace. Each enumeration
 * has a constexpr array of value and text pairs, an EnumText built over that array, and two
 * functions that pass the value on to the EnumText. The tables are constants, so there is no state
 * to set up and no order of calls to keep.
 */
#include "framework/quanta/EnumTexts.h"

#include "base/EnumText.h"

namespace {

// The stored texts already carry the "ProxyType." prefix, so a lookup returns the whole text and
// nothing is joined at run time.
constexpr EnumName kProxyType[] = {{0, u"ProxyType.None"}, {1, u"ProxyType.Socks4"}, {2, u"ProxyType.Socks5"},
                                   {3, u"ProxyType.HttpConnect"}};
// Numbering starts at 1 here, so 0 has no entry: the lookup gives an empty view and the text
// function "ComponentRole.0".
constexpr EnumName kComponentRole[] = {{1, u"ComponentRole.Root"}, {2, u"ComponentRole.Dependent"}};
constexpr EnumName kComponentCategory[] = {
    {1, u"ComponentCategory.Sink"}, {2, u"ComponentCategory.Source"}, {3, u"ComponentCategory.Filter"}};
// Here 0 is a regular value with its own text, unlike in the role, category and timer tables.
constexpr EnumName kOrphanMode[] = {
    {0, u"OrphanMode.Default"}, {1, u"OrphanMode.ExitImmediately"}, {2, u"OrphanMode.LingerWithInput"}};
constexpr EnumName kTimerType[] = {{1, u"TimerType.Soft"}, {2, u"TimerType.Hard"}};
constexpr EnumName kIoObjectKind[] = {{1, u"Socket"}, {2, u"Handle"}};
constexpr EnumName kIoOperation[] = {{1, u"DataRecv"}, {2, u"DataSend"}, {3, u"EofRecv"}, {4, u"EofSend"}};
constexpr EnumName kIoStage[] = {{1, u"Started"}, {2, u"Done"}, {3, u"TimedOut"}};
constexpr EnumName kDeliveryReason[] = {{0, u"Regular"}, {1, u"ForcedByDeadlock"}, {2, u"ForcedByComponentExit"}};

// The name passed first is needed only for values without an entry, as in "ProxyType.7". It has to
// match the prefix written in the array, or known and unknown values would be labelled
// differently.
constexpr EnumText ProxyTypeTable(u"ProxyType", kProxyType);
constexpr EnumText ComponentRoleTable(u"ComponentRole", kComponentRole);
constexpr EnumText ComponentCategoryTable(u"ComponentCategory", kComponentCategory);
constexpr EnumText OrphanModeTable(u"OrphanMode", kOrphanMode);
constexpr EnumText TimerTypeTable(u"TimerType", kTimerType);
// The trace's own enumerations are unnamed: the name alone, or the number.
constexpr EnumText IoObjectKindTable(u"", kIoObjectKind);
constexpr EnumText IoOperationTable(u"", kIoOperation);
constexpr EnumText IoStageTable(u"", kIoStage);
constexpr EnumText DeliveryReasonTable(u"", kDeliveryReason);

}  // namespace

// Use the lookup where an unknown value must be told apart, and the text function where something
// must be shown.
SeqPtr<WCHAR> ProxyTypeLookup(uint32_t v) { return ProxyTypeTable.Lookup(v); }
ncwstring ProxyTypeToText(uint32_t v) { return ProxyTypeTable.Text(v); }

SeqPtr<WCHAR> ComponentRoleLookup(uint32_t v) { return ComponentRoleTable.Lookup(v); }
ncwstring ComponentRoleToText(uint32_t v) { return ComponentRoleTable.Text(v); }

SeqPtr<WCHAR> ComponentCategoryLookup(uint32_t v) { return ComponentCategoryTable.Lookup(v); }
ncwstring ComponentCategoryToText(uint32_t v) { return ComponentCategoryTable.Text(v); }

SeqPtr<WCHAR> OrphanModeLookup(uint32_t v) { return OrphanModeTable.Lookup(v); }
ncwstring OrphanModeToText(uint32_t v) { return OrphanModeTable.Text(v); }

SeqPtr<WCHAR> TimerTypeLookup(uint32_t v) { return TimerTypeTable.Lookup(v); }
ncwstring TimerTypeToText(uint32_t v) { return TimerTypeTable.Text(v); }

SeqPtr<WCHAR> IoObjectKindLookup(uint32_t v) { return IoObjectKindTable.Lookup(v); }
ncwstring IoObjectKindToText(uint32_t v) { return IoObjectKindTable.Text(v); }

SeqPtr<WCHAR> IoOperationLookup(uint32_t v) { return IoOperationTable.Lookup(v); }
ncwstring IoOperationToText(uint32_t v) { return IoOperationTable.Text(v); }

SeqPtr<WCHAR> IoStageLookup(uint32_t v) { return IoStageTable.Lookup(v); }
ncwstring IoStageToText(uint32_t v) { return IoStageTable.Text(v); }

SeqPtr<WCHAR> DeliveryReasonLookup(uint32_t v) { return DeliveryReasonTable.Lookup(v); }
ncwstring DeliveryReasonToText(uint32_t v) { return DeliveryReasonTable.Text(v); }
