/*
 * Turns the numeric values of the link enumerations into text through one table per enumeration,
 * with a numeric fallback for values that have no entry.
 */
#include "link/SubsysEnums.h"

namespace {

// The stored text of v in a table that starts at value first, or an empty view.
template <size_t N>
SeqPtr<WCHAR> Lookup(const WCHAR* const (&texts)[N], uint32_t first, uint32_t v) {
  // The lower bound is tested first, so the unsigned subtraction cannot wrap. With first = 1 and
  // three texts, 3 gives index 2, while 0 and 4 give an empty view.
  return v >= first && v - first < N ? SeqPtr<WCHAR>(texts[v - first]) : SeqPtr<WCHAR>();
}

// The stored text, or the prefix and the decimal value.
ncwstring TextOr(SeqPtr<WCHAR> text, SeqPtr<WCHAR> prefix, uint32_t v) {
  // An empty view marks a value without a name: provider 9 becomes "SubsysProvider.9".
  if (!text.empty()) return ncwstring(text);
  ncwstring out(prefix);
  out += ncwstring::FromNumber(v);
  return out;
}

// Entries follow the enumeration's numbers, which start at 1 here, so the lookup passes 1 as
// first.
const WCHAR* const kDisplayTime[] = {
    u"SubsysSftpDisplayTimeType.ServerLocalTimeWithOffset",
    u"SubsysSftpDisplayTimeType.ServerLocalTime",
    u"SubsysSftpDisplayTimeType.Utc",
};
// The index is the provider's number, so reordering entries would mislabel records.
const WCHAR* const kProvider[] = {
    u"SubsysProvider.DllProvider",           u"SubsysProvider.StrellKroWinProvider",
    u"SubsysProvider.StrellKroSftpProvider", u"SubsysProvider.StrellKroEvProvider",
    u"SubsysProvider.StrellKroNullProvider", u"SubsysProvider.StrellKroVirtualProvider",
};
const WCHAR* const kEndedBy[] = {u"SubsysEndedBy.Unknown", u"SubsysEndedBy.Client", u"SubsysEndedBy.Cleanup"};
const WCHAR* const kExecType[] = {u"SubsysExecType.ExecRequest", u"SubsysExecType.Shell",
                                  u"SubsysExecType.ShellFailback", u"SubsysExecType.CustomSubsystem"};

}  // namespace

ncwstring SubsysSftpDisplayTimeTypeToText(uint32_t v) {
  return TextOr(Lookup(kDisplayTime, 1, v), u"SubsysSftpDisplayTimeType.", v);
}

// Has no numeric fallback, so callers must handle the empty view.
SeqPtr<WCHAR> SubsysProviderName(uint32_t v) { return Lookup(kProvider, 0, v); }

ncwstring SubsysProviderToText(uint32_t v) { return TextOr(SubsysProviderName(v), u"SubsysProvider.", v); }

ncwstring SubsysEndedByToText(uint32_t v) { return TextOr(Lookup(kEndedBy, 0, v), u"SubsysEndedBy.", v); }

ncwstring SubsysExecTypeToText(uint32_t v) { return TextOr(Lookup(kExecType, 0, v), u"SubsysExecType.", v); }
