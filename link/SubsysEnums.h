// The enumerations of the server-link messages and their texts.
//
// Every one of them travels in one byte (Enum8) and keeps any value 0 to
// 255: a value without a name is carried, stored and dumped unchanged, as
// the enumeration's name, a full stop and the decimal value
// ("SubsysExecType.7").
#pragma once

#include <cstdint>

#include "base/EnumText.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "platform/WinTypes.h"

// How the long names of directory listings show times.
enum class SubsysSftpDisplayTimeType : uint8_t {
  ServerLocalTimeWithOffset = 1,
  ServerLocalTime = 2,
  Utc = 3,
};
KRO_ENUM_TEXT(SubsysSftpDisplayTimeType, ServerLocalTimeWithOffset, ServerLocalTime, Utc)

// The kind of provider that served an uploaded file; numbered like the file
// system's own provider kinds.
enum class SubsysProvider : uint8_t {
  DllProvider = 0,
  StrellKroWinProvider = 1,
  StrellKroSftpProvider = 2,
  StrellKroEvProvider = 3,
  StrellKroNullProvider = 4,
  StrellKroVirtualProvider = 5,
};
KRO_ENUM_TEXT(SubsysProvider, DllProvider, StrellKroWinProvider, StrellKroSftpProvider, StrellKroEvProvider,
              StrellKroNullProvider, StrellKroVirtualProvider)

// How a transfer ended; numbered like the file system's own endings.
enum class SubsysEndedBy : uint8_t {
  Unknown = 0,
  Client = 1,
  Cleanup = 2,
};
KRO_ENUM_TEXT(SubsysEndedBy, Unknown, Client, Cleanup)

// The kind of execution an exec or terminal-bridge request asks for.
enum class SubsysExecType : uint8_t {
  ExecRequest = 0,
  Shell = 1,
  ShellFailback = 2,
  CustomSubsystem = 3,
};
KRO_ENUM_TEXT(SubsysExecType, ExecRequest, Shell, ShellFailback, CustomSubsystem)

inline ncwstring SubsysSftpDisplayTimeTypeToText(uint32_t v) { return EnumTextOf(SubsysSftpDisplayTimeType{}).Text(v); }
// The stored text for 0 to 5, an empty view for any other value.
inline SeqPtr<WCHAR> SubsysProviderName(uint32_t v) { return EnumTextOf(SubsysProvider{}).Lookup(v); }
inline ncwstring SubsysProviderToText(uint32_t v) { return EnumTextOf(SubsysProvider{}).Text(v); }
inline ncwstring SubsysEndedByToText(uint32_t v) { return EnumTextOf(SubsysEndedBy{}).Text(v); }
inline ncwstring SubsysExecTypeToText(uint32_t v) { return EnumTextOf(SubsysExecType{}).Text(v); }
