/*
 * Defines the Name and ToText pair of each TLS enumeration; the argument E{} only selects the text
 * table, while v carries the number looked up.
 */
#include "tls/TlsEnums.h"

#define KRO_TLS_ENUM_FUNCTIONS(E)                                         \
  SeqPtr<WCHAR> E##Name(uint32_t v) { return EnumTextOf(E{}).Lookup(v); } \
  ncwstring E##ToText(uint32_t v) { return EnumTextOf(E{}).Text(v); }

KRO_TLS_ENUM_FUNCTIONS(TlsSide)
KRO_TLS_ENUM_FUNCTIONS(TlsVersion)
KRO_TLS_ENUM_FUNCTIONS(TlsSuite)
KRO_TLS_ENUM_FUNCTIONS(TlsHandshake)
KRO_TLS_ENUM_FUNCTIONS(TlsNegStartReason)
KRO_TLS_ENUM_FUNCTIONS(TlsAlertLevel)
KRO_TLS_ENUM_FUNCTIONS(TlsAlertDesc)
