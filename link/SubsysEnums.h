// The enumerations of the server-link messages and their texts.
//
// Every one of them travels in one byte and keeps any value 0 to 255: a
// value without a name is carried, stored and dumped unchanged, as the
// enumeration's name, a full stop and the decimal value
// ("SubsysExecType.7").
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "framework/QuantumDecl.h"
#include "platform/WinTypes.h"

// How the long names of directory listings show times.
enum class SubsysSftpDisplayTimeType : uint8_t {
  ServerLocalTimeWithOffset = 1,
  ServerLocalTime = 2,
  Utc = 3,
};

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

// How a transfer ended; numbered like the file system's own endings.
enum class SubsysEndedBy : uint8_t {
  Unknown = 0,
  Client = 1,
  Cleanup = 2,
};

// The kind of execution an exec or terminal-bridge request asks for.
enum class SubsysExecType : uint8_t {
  ExecRequest = 0,
  Shell = 1,
  ShellFailback = 2,
  CustomSubsystem = 3,
};

ncwstring SubsysSftpDisplayTimeTypeToText(uint32_t value);
// The stored text for 0 to 5, an empty view for any other value.
SeqPtr<WCHAR> SubsysProviderName(uint32_t value);
ncwstring SubsysProviderToText(uint32_t value);
ncwstring SubsysEndedByToText(uint32_t value);
ncwstring SubsysExecTypeToText(uint32_t value);

// Wire traits: the enumeration, carried in one byte and dumped with its text.
struct SubsysSftpDisplayTimeTypeWire {
  using Type = SubsysSftpDisplayTimeType;
  static ncwstring Text(Type v) { return SubsysSftpDisplayTimeTypeToText(static_cast<uint32_t>(v)); }
};
struct SubsysProviderWire {
  using Type = SubsysProvider;
  static ncwstring Text(Type v) { return SubsysProviderToText(static_cast<uint32_t>(v)); }
};
struct SubsysEndedByWire {
  using Type = SubsysEndedBy;
  static ncwstring Text(Type v) { return SubsysEndedByToText(static_cast<uint32_t>(v)); }
};
struct SubsysExecTypeWire {
  using Type = SubsysExecType;
  static ncwstring Text(Type v) { return SubsysExecTypeToText(static_cast<uint32_t>(v)); }
};

namespace wire {

// An enumeration carried in one byte and dumped through its text function.
template <class Traits>
struct SubsysByteEnum {
  using Type = typename Traits::Type;
  static Fail Encode(EncodeContext& c, const Type& v) {
    return FieldResult(EncodeByte(c, static_cast<unsigned char>(v)));
  }
  static Fail Decode(DecodeContext& c, Type& v) {
    unsigned char x;
    const Fail f = FieldResult(DecodeByte(c, x));
    if (f == Fail::None) v = static_cast<Type>(x);
    return f;
  }
  static void Dump(ncwstring& out, const Type& v, DumpIndent, bool) { out += Traits::Text(v); }
  static uint64_t Footprint(const Type&) { return 0; }
};

using SubsysSftpDisplayTime8 = SubsysByteEnum<SubsysSftpDisplayTimeTypeWire>;
using SubsysProvider8 = SubsysByteEnum<SubsysProviderWire>;
using SubsysEndedBy8 = SubsysByteEnum<SubsysEndedByWire>;
using SubsysExecType8 = SubsysByteEnum<SubsysExecTypeWire>;

}  // namespace wire
