/*
 * Turns the numeric codes and flag sets of the protocol into readable text. Enum functions find
 * their table through EnumTextOf, while flag functions use the tables built in this file.
 * Functions that return ncwstring give an owned text; the Lookup functions return a view of text
 * the table holds. Parameters are plain uint32_t, so a number that matches no enumerator can be
 * passed as well.
 */
#include "fsproto/FsEnumNames.h"

#include "base/RateText.h"

namespace {

// The bare name, or the value in decimal.
ncwstring BareText(const EnumText& t, uint32_t v) {
  // Name gives an empty view for a value the table lacks, and the number then takes its place, so
  // the result still identifies the value.
  const SeqPtr<WCHAR> name = t.Name(v);
  return name.empty() ? ncwstring::FromNumber(v) : ncwstring(name);
}

// The flag sets: bare names over the flag constants.
#define KRO_FLAG(ns, n) \
  EnumName { ns::n, KRO_ENUM_TEXT_U(n) }

// Each entry pairs a flag constant with its own identifier as text, so renaming a constant also
// changes what is shown. Each flag set has a table of its own because names recur: Append, for
// one, is in both KroAccessFlag and KroOpenFlag.
constexpr EnumName kDesiredAccessNames[] = {
    KRO_FLAG(KroAccessFlag, Read), KRO_FLAG(KroAccessFlag, Write), KRO_FLAG(KroAccessFlag, Append),
    KRO_FLAG(KroAccessFlag, ReadNamedAttrs), KRO_FLAG(KroAccessFlag, WriteNamedAttrs),
    KRO_FLAG(KroAccessFlag, Execute), KRO_FLAG(KroAccessFlag, DeleteChild),
    KRO_FLAG(KroAccessFlag, ReadAttrs), KRO_FLAG(KroAccessFlag, WriteAttrs), KRO_FLAG(KroAccessFlag, Delete),
    KRO_FLAG(KroAccessFlag, ReadAcl), KRO_FLAG(KroAccessFlag, WriteAcl), KRO_FLAG(KroAccessFlag, WriteOwner),
    KRO_FLAG(KroAccessFlag, Synchronize), KRO_FLAG(KroAccessFlag, AccessAuditAlarm),
};
// Being constexpr, this table and the ones below are ready before any dynamic initialisation runs,
// and their static storage lets BitName take them as template arguments.
constexpr EnumText kDesiredAccess(u"", kDesiredAccessNames);
constexpr EnumName kAttrFlagNames[] = {
    KRO_FLAG(KroAttrFlag, Size), KRO_FLAG(KroAttrFlag, UidGid), KRO_FLAG(KroAttrFlag, Permissions),
    KRO_FLAG(KroAttrFlag, AccessTime), KRO_FLAG(KroAttrFlag, CreateTime), KRO_FLAG(KroAttrFlag, ModifyTime),
    KRO_FLAG(KroAttrFlag, Acl), KRO_FLAG(KroAttrFlag, OwnerGroup), KRO_FLAG(KroAttrFlag, Subseconds),
    KRO_FLAG(KroAttrFlag, Bits), KRO_FLAG(KroAttrFlag, AllocSize), KRO_FLAG(KroAttrFlag, TextHint),
    KRO_FLAG(KroAttrFlag, MimeType), KRO_FLAG(KroAttrFlag, LinkCount), KRO_FLAG(KroAttrFlag, CTime),
    KRO_FLAG(KroAttrFlag, Extended),
};
constexpr EnumText kAttrFlag(u"", kAttrFlagNames);
constexpr EnumName kAttrBitNames[] = {
    KRO_FLAG(KroAttrBit, ReadOnly), KRO_FLAG(KroAttrBit, System), KRO_FLAG(KroAttrBit, Hidden),
    KRO_FLAG(KroAttrBit, CaseInsensitive), KRO_FLAG(KroAttrBit, Archive), KRO_FLAG(KroAttrBit, Encrypted),
    KRO_FLAG(KroAttrBit, Compressed), KRO_FLAG(KroAttrBit, Sparse), KRO_FLAG(KroAttrBit, AppendOnly),
    KRO_FLAG(KroAttrBit, Immutable), KRO_FLAG(KroAttrBit, Sync),
};
constexpr EnumText kAttrBit(u"", kAttrBitNames);
constexpr EnumName kExtAttrFlagNames[] = {
    KRO_FLAG(KroExtAttrFlag, IntendedSize), KRO_FLAG(KroExtAttrFlag, NoBuffering),
};
constexpr EnumText kExtAttrFlag(u"", kExtAttrFlagNames);
constexpr EnumName kOpenFlagNames[] = {
    KRO_FLAG(KroOpenFlag, CreateNew), KRO_FLAG(KroOpenFlag, CreateTruncate),
    KRO_FLAG(KroOpenFlag, OpenExisting), KRO_FLAG(KroOpenFlag, OpenOrCreate),
    KRO_FLAG(KroOpenFlag, TruncateExisting), KRO_FLAG(KroOpenFlag, AccessDisposition),
    KRO_FLAG(KroOpenFlag, Append), KRO_FLAG(KroOpenFlag, AppendAtomic), KRO_FLAG(KroOpenFlag, TextMode),
    KRO_FLAG(KroOpenFlag, BlockRead), KRO_FLAG(KroOpenFlag, BlockWrite), KRO_FLAG(KroOpenFlag, BlockDelete),
    KRO_FLAG(KroOpenFlag, BlockAdvisory), KRO_FLAG(KroOpenFlag, NoFollow),
    KRO_FLAG(KroOpenFlag, DeleteOnClose), KRO_FLAG(KroOpenFlag, AccessAuditAlarmInfo),
    KRO_FLAG(KroOpenFlag, AccessBackup), KRO_FLAG(KroOpenFlag, BackupStream),
    KRO_FLAG(KroOpenFlag, OverrideOwner), KRO_FLAG(KroOpenFlag, BlockDefault),
};
constexpr EnumText kOpenFlag(u"", kOpenFlagNames);
constexpr EnumName kRenameFlagNames[] = {
    KRO_FLAG(KroRenameFlag, Overwrite), KRO_FLAG(KroRenameFlag, Atomic), KRO_FLAG(KroRenameFlag, Native),
};
constexpr EnumText kRenameFlag(u"", kRenameFlagNames);
#undef KRO_FLAG

// FlagsToText asks for a name per set bit: the stored text, not a copy.
template <const EnumText& T>
SeqPtr<WCHAR> BitName(uint32_t bit) {
  // The table is a template argument, not a captured value, so each instance is a plain function
  // of one bit that can be handed to FlagsToText.
  return T.Lookup(bit);
}

}  // namespace

// The value-initialised enum only selects the table by its type; the number looked up is v.
ncwstring KroRequestTypeToText(uint32_t v) { return EnumTextOf(KroRequestType{}).Text(v); }
ncwstring KroResponseTypeToText(uint32_t v) { return EnumTextOf(KroResponseType{}).Text(v); }
ncwstring KroStatusCodeToText(uint32_t v) { return EnumTextOf(KroStatusCode{}).Text(v); }
ncwstring KroTypeToText(uint32_t v) { return EnumTextOf(KroType{}).Text(v); }
ncwstring KroAceTypeToText(uint32_t v) { return EnumTextOf(KroAceType{}).Text(v); }
ncwstring KroControlByteToText(uint32_t v) { return EnumTextOf(KroControlByte{}).Text(v); }
ncwstring KroReqPathTypeToText(uint32_t v) { return EnumTextOf(KroReqPathType{}).Text(v); }
ncwstring KroNativePathToText(uint32_t v) { return EnumTextOf(KroNativePath{}).Text(v); }
ncwstring KroEndedByToText(uint32_t v) { return EnumTextOf(KroEndedBy{}).Text(v); }
ncwstring KroProviderToText(uint32_t v) { return EnumTextOf(KroProvider{}).Text(v); }
ncwstring KroEvAuxInfoToText(uint32_t v) { return EnumTextOf(KroEvAuxInfo{}).Text(v); }
ncwstring KroLogCodeToText(uint32_t v) { return EnumTextOf(KroLogCode{}).Text(v); }

// These never come back empty for an unnamed value: if 250 has no name, KroStatusCodeName(250)
// gives "250", while LookupKroStatusCodeName(250) gives an empty view.
ncwstring KroRequestTypeName(uint32_t v) { return BareText(EnumTextOf(KroRequestType{}), v); }
ncwstring KroResponseTypeName(uint32_t v) { return BareText(EnumTextOf(KroResponseType{}), v); }
ncwstring KroStatusCodeName(uint32_t v) { return BareText(EnumTextOf(KroStatusCode{}), v); }
ncwstring KroTypeName(uint32_t v) { return BareText(EnumTextOf(KroType{}), v); }

// Lookup is the view counterpart of the Text calls above, for callers that need no string of their
// own.
SeqPtr<WCHAR> LookupKroRequestTypeText(uint32_t v) { return EnumTextOf(KroRequestType{}).Lookup(v); }
SeqPtr<WCHAR> LookupKroResponseTypeText(uint32_t v) { return EnumTextOf(KroResponseType{}).Lookup(v); }
SeqPtr<WCHAR> LookupKroStatusCodeText(uint32_t v) { return EnumTextOf(KroStatusCode{}).Lookup(v); }
SeqPtr<WCHAR> LookupKroTypeText(uint32_t v) { return EnumTextOf(KroType{}).Lookup(v); }
SeqPtr<WCHAR> LookupKroProviderText(uint32_t v) { return EnumTextOf(KroProvider{}).Lookup(v); }
SeqPtr<WCHAR> LookupKroEvAuxInfoText(uint32_t v) { return EnumTextOf(KroEvAuxInfo{}).Lookup(v); }
SeqPtr<WCHAR> LookupKroLogCodeText(uint32_t v) { return EnumTextOf(KroLogCode{}).Lookup(v); }

// The same Name call that BareText makes, but without the decimal fallback: an empty result tells
// the caller that the value has no name.
SeqPtr<WCHAR> LookupKroRequestTypeName(uint32_t v) { return EnumTextOf(KroRequestType{}).Name(v); }
SeqPtr<WCHAR> LookupKroResponseTypeName(uint32_t v) { return EnumTextOf(KroResponseType{}).Name(v); }
SeqPtr<WCHAR> LookupKroStatusCodeName(uint32_t v) { return EnumTextOf(KroStatusCode{}).Name(v); }
SeqPtr<WCHAR> LookupKroTypeName(uint32_t v) { return EnumTextOf(KroType{}).Name(v); }
SeqPtr<WCHAR> LookupKroControlByteName(uint32_t v) { return EnumTextOf(KroControlByte{}).Name(v); }

// These take one flag constant, and v is looked up whole. A combination of flags is not split
// here; that is the work of the ToText functions below. The flag tables hold bare names already,
// so Lookup serves where the enums above use Name.
SeqPtr<WCHAR> LookupKroDesiredAccessName(uint32_t v) { return kDesiredAccess.Lookup(v); }
SeqPtr<WCHAR> LookupKroAttrFlagName(uint32_t v) { return kAttrFlag.Lookup(v); }
SeqPtr<WCHAR> LookupKroAttrBitName(uint32_t v) { return kAttrBit.Lookup(v); }
SeqPtr<WCHAR> LookupKroExtAttrFlagName(uint32_t v) { return kExtAttrFlag.Lookup(v); }
SeqPtr<WCHAR> LookupKroOpenFlagName(uint32_t v) { return kOpenFlag.Lookup(v); }
SeqPtr<WCHAR> LookupKroRenameFlagName(uint32_t v) { return kRenameFlag.Lookup(v); }

// FlagsToText walks the set bits and asks BitName for each one's name. All the BitName instances
// have the same signature, so naming the wrong table, such as kAttrBit for kAttrFlag, would still
// compile and show wrong names.
ncwstring KroDesiredAccessToText(uint32_t v) { return FlagsToText(v, BitName<kDesiredAccess>); }
ncwstring KroAttrFlagsToText(uint32_t v) { return FlagsToText(v, BitName<kAttrFlag>); }
ncwstring KroAttrBitsToText(uint32_t v) { return FlagsToText(v, BitName<kAttrBit>); }
ncwstring KroExtAttrFlagsToText(uint32_t v) { return FlagsToText(v, BitName<kExtAttrFlag>); }
ncwstring KroOpenFlagsToText(uint32_t v) { return FlagsToText(v, BitName<kOpenFlag>); }
ncwstring KroRenameFlagsToText(uint32_t v) { return FlagsToText(v, BitName<kRenameFlag>); }
