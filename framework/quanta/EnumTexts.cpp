#include "framework/quanta/EnumTexts.h"

namespace {

// One table: the value of its first text and the texts that follow it.
struct EnumTable {
  uint32_t first;
  const WCHAR* const* texts;
  uint32_t count;

  SeqPtr<WCHAR> Lookup(uint32_t v) const {
    return v >= first && v - first < count ? SeqPtr<WCHAR>(texts[v - first]) : SeqPtr<WCHAR>();
  }
};

template <size_t N>
constexpr EnumTable MakeTable(uint32_t first, const WCHAR* const (&texts)[N]) {
  return EnumTable{first, texts, static_cast<uint32_t>(N)};
}

// prefix is the enumeration's name and a full stop, or empty for the
// unnamed enumerations.
ncwstring ToText(const EnumTable& t, SeqPtr<WCHAR> prefix, uint32_t v) {
  const SeqPtr<WCHAR> s = t.Lookup(v);
  if (!s.empty()) return ncwstring(s);
  ncwstring out(prefix);
  out += ncwstring::FromNumber(v);
  return out;
}

const WCHAR* const kProxyType[] = {u"ProxyType.None", u"ProxyType.Socks4", u"ProxyType.Socks5",
                                   u"ProxyType.HttpConnect"};
const WCHAR* const kComponentRole[] = {u"ComponentRole.Root", u"ComponentRole.Dependent"};
const WCHAR* const kComponentCategory[] = {u"ComponentCategory.Sink", u"ComponentCategory.Source",
                                           u"ComponentCategory.Filter"};
const WCHAR* const kOrphanMode[] = {u"OrphanMode.Default", u"OrphanMode.ExitImmediately",
                                    u"OrphanMode.LingerWithInput"};
const WCHAR* const kTimerType[] = {u"TimerType.Soft", u"TimerType.Hard"};
const WCHAR* const kIoObjectKind[] = {u"Socket", u"Handle"};
const WCHAR* const kIoOperation[] = {u"DataRecv", u"DataSend", u"EofRecv", u"EofSend"};
const WCHAR* const kIoStage[] = {u"Started", u"Done", u"TimedOut"};
const WCHAR* const kDeliveryReason[] = {u"Regular", u"ForcedByDeadlock", u"ForcedByComponentExit"};

constexpr EnumTable ProxyTypeTable = MakeTable(0, kProxyType);
constexpr EnumTable ComponentRoleTable = MakeTable(1, kComponentRole);
constexpr EnumTable ComponentCategoryTable = MakeTable(1, kComponentCategory);
constexpr EnumTable OrphanModeTable = MakeTable(0, kOrphanMode);
constexpr EnumTable TimerTypeTable = MakeTable(1, kTimerType);
constexpr EnumTable IoObjectKindTable = MakeTable(1, kIoObjectKind);
constexpr EnumTable IoOperationTable = MakeTable(1, kIoOperation);
constexpr EnumTable IoStageTable = MakeTable(1, kIoStage);
constexpr EnumTable DeliveryReasonTable = MakeTable(0, kDeliveryReason);

}  // namespace

SeqPtr<WCHAR> ProxyTypeLookup(uint32_t v) { return ProxyTypeTable.Lookup(v); }
ncwstring ProxyTypeToText(uint32_t v) { return ToText(ProxyTypeTable, u"ProxyType.", v); }

SeqPtr<WCHAR> ComponentRoleLookup(uint32_t v) { return ComponentRoleTable.Lookup(v); }
ncwstring ComponentRoleToText(uint32_t v) { return ToText(ComponentRoleTable, u"ComponentRole.", v); }

SeqPtr<WCHAR> ComponentCategoryLookup(uint32_t v) { return ComponentCategoryTable.Lookup(v); }
ncwstring ComponentCategoryToText(uint32_t v) { return ToText(ComponentCategoryTable, u"ComponentCategory.", v); }

SeqPtr<WCHAR> OrphanModeLookup(uint32_t v) { return OrphanModeTable.Lookup(v); }
ncwstring OrphanModeToText(uint32_t v) { return ToText(OrphanModeTable, u"OrphanMode.", v); }

SeqPtr<WCHAR> TimerTypeLookup(uint32_t v) { return TimerTypeTable.Lookup(v); }
ncwstring TimerTypeToText(uint32_t v) { return ToText(TimerTypeTable, u"TimerType.", v); }

SeqPtr<WCHAR> IoObjectKindLookup(uint32_t v) { return IoObjectKindTable.Lookup(v); }
ncwstring IoObjectKindToText(uint32_t v) { return ToText(IoObjectKindTable, SeqPtr<WCHAR>(), v); }

SeqPtr<WCHAR> IoOperationLookup(uint32_t v) { return IoOperationTable.Lookup(v); }
ncwstring IoOperationToText(uint32_t v) { return ToText(IoOperationTable, SeqPtr<WCHAR>(), v); }

SeqPtr<WCHAR> IoStageLookup(uint32_t v) { return IoStageTable.Lookup(v); }
ncwstring IoStageToText(uint32_t v) { return ToText(IoStageTable, SeqPtr<WCHAR>(), v); }

SeqPtr<WCHAR> DeliveryReasonLookup(uint32_t v) { return DeliveryReasonTable.Lookup(v); }
ncwstring DeliveryReasonToText(uint32_t v) { return ToText(DeliveryReasonTable, SeqPtr<WCHAR>(), v); }
