// The readable names of the file-system protocol's enumerations and flag
// sets, in the three forms the system prints them:
//
//   qualified text  "KroRequestType.Open", or the enumeration's name, a full
//                   stop and the decimal value ("KroRequestType.7") for a
//                   value without a name; the message dumps show these
//   bare text       "Open", or the decimal value alone ("7"); log records and
//                   error texts show these
//   name view       a view of the static name (qualified or bare as the
//                   function says), empty for a value without a name; it
//                   allocates nothing, so log setters and flag texts can ask
//                   for it per value or per bit
//
// A flag-name function names a value only when it equals one entry of its
// table; it never splits combined bits. The flag-set texts list the names
// of the set bits in ascending order, separated by "," without blanks, and
// end with the bits that have no name as one "0x" hexadecimal number
// ("Read,Write,Delete,0x200"); 0 gives the empty text.
//
// Every function takes the value as an unsigned 32-bit number, whatever
// width the messages store it in. Pure functions over constant data.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "platform/WinTypes.h"

// --- qualified texts ------------------------------------------------------
ncwstring KroRequestTypeToText(uint32_t v);
ncwstring KroResponseTypeToText(uint32_t v);
ncwstring KroStatusCodeToText(uint32_t v);
ncwstring KroTypeToText(uint32_t v);
ncwstring KroAceTypeToText(uint32_t v);
ncwstring KroControlByteToText(uint32_t v);
ncwstring KroReqPathTypeToText(uint32_t v);
ncwstring KroNativePathToText(uint32_t v);
ncwstring KroEndedByToText(uint32_t v);
ncwstring KroProviderToText(uint32_t v);
ncwstring KroEvAuxInfoToText(uint32_t v);
ncwstring KroLogCodeToText(uint32_t v);

// --- bare texts -------------------------------------------------------------
ncwstring KroRequestTypeName(uint32_t v);
ncwstring KroResponseTypeName(uint32_t v);
ncwstring KroStatusCodeName(uint32_t v);
ncwstring KroTypeName(uint32_t v);

// --- name views: qualified --------------------------------------------------
SeqPtr<WCHAR> LookupKroRequestTypeText(uint32_t v);
SeqPtr<WCHAR> LookupKroResponseTypeText(uint32_t v);
SeqPtr<WCHAR> LookupKroStatusCodeText(uint32_t v);
SeqPtr<WCHAR> LookupKroTypeText(uint32_t v);
SeqPtr<WCHAR> LookupKroProviderText(uint32_t v);
SeqPtr<WCHAR> LookupKroEvAuxInfoText(uint32_t v);
SeqPtr<WCHAR> LookupKroLogCodeText(uint32_t v);

// --- name views: bare -------------------------------------------------------
SeqPtr<WCHAR> LookupKroRequestTypeName(uint32_t v);
SeqPtr<WCHAR> LookupKroResponseTypeName(uint32_t v);
SeqPtr<WCHAR> LookupKroStatusCodeName(uint32_t v);
SeqPtr<WCHAR> LookupKroTypeName(uint32_t v);
SeqPtr<WCHAR> LookupKroControlByteName(uint32_t v);

// --- flag names, one per flag set -------------------------------------------
// Desired access of an open (log fields "desiredAccess", "supAccessMask").
SeqPtr<WCHAR> LookupKroDesiredAccessName(uint32_t v);
// Valid-attribute flags of an attribute record ("attrs", "supAttrMask", ...).
SeqPtr<WCHAR> LookupKroAttrFlagName(uint32_t v);
// Attribute bits ("attrBits", "supAttrBits", ...).
SeqPtr<WCHAR> LookupKroAttrBitName(uint32_t v);
// Extended-attribute flags ("extAttrs").
SeqPtr<WCHAR> LookupKroExtAttrFlagName(uint32_t v);
// Open and block flags ("openFlags", "supOpenFlags", "blockFlags"). The low
// three bits hold the access disposition as a value: 0 "CreateNew", 3
// "OpenOrCreate" and the mask 7 "AccessDisposition" have names here but are
// never single bits, so the flag-set text names a disposition bit by bit
// (3 reads "CreateTruncate,OpenExisting", 0 adds nothing).
SeqPtr<WCHAR> LookupKroOpenFlagName(uint32_t v);
// Rename flags ("renFlags", "renFlagsIgnored").
SeqPtr<WCHAR> LookupKroRenameFlagName(uint32_t v);

// --- flag-set texts ---------------------------------------------------------
ncwstring KroDesiredAccessToText(uint32_t v);
ncwstring KroAttrFlagsToText(uint32_t v);
ncwstring KroAttrBitsToText(uint32_t v);
ncwstring KroExtAttrFlagsToText(uint32_t v);
ncwstring KroOpenFlagsToText(uint32_t v);
ncwstring KroRenameFlagsToText(uint32_t v);
