/*
 * Turns numbers of the public-key subsystem into text through the tables declared with
 * KRO_ENUM_TEXT. The value-initialised enumeration passed to EnumTextOf only selects the table, so
 * v may be any number.
 */
#include "ssh/messages/SpksEnums.h"

SeqPtr<WCHAR> SpksStatusCodeName(uint32_t v) { return EnumTextOf(SpksStatusCode{}).Lookup(v); }
SeqPtr<WCHAR> SpksStatusCodeShortName(uint32_t v) { return EnumTextOf(SpksStatusCode{}).Name(v); }
ncwstring SpksStatusCodeText(uint32_t v) { return EnumTextOf(SpksStatusCode{}).Text(v); }
// A value without a name, say 42, gives "42" here but "SpksStatusCode.42" from SpksStatusCodeText.
ncwstring DescribeSpksStatusCode(uint32_t v) { return EnumTextOf(SpksStatusCode{}).ShortText(v); }
SeqPtr<WCHAR> SpksPacketTypeName(uint32_t v) { return EnumTextOf(SpksPacketType{}).Lookup(v); }
ncwstring DescribeSpksPacketType(uint32_t v) { return EnumTextOf(SpksPacketType{}).Text(v); }
