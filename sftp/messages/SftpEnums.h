// The five SFTP enumerations the message classes hold as plain numbers:
// packet types, status codes, file types, ACE types and the control byte of
// a version 6 REALPATH. Each has a lookup of its prefixed name
// ("SftpStatusCode.NoSuchFile"; an empty view for a number without a name)
// and a text function that always answers (the name, or the prefix and the
// decimal number: "SftpStatusCode.99"). Status codes also have bare names
// ("NoSuchFile") for the log and the error texts of the clients.
//
// The wire forms at the end (namespace wire::sftp) let the message
// declarations dump these members by name.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "framework/QuantumDecl.h"
#include "platform/WinTypes.h"

// Packet types (one byte on the wire).
enum SftpPacketType : unsigned char {
  kSftpInit = 1,
  kSftpVersion = 2,
  kSftpOpen = 3,
  kSftpClose = 4,
  kSftpRead = 5,
  kSftpWrite = 6,
  kSftpLStat = 7,
  kSftpFStat = 8,
  kSftpSetStat = 9,
  kSftpFSetStat = 10,
  kSftpOpenDir = 11,
  kSftpReadDir = 12,
  kSftpRemove = 13,
  kSftpMkDir = 14,
  kSftpRmDir = 15,
  kSftpRealPath = 16,
  kSftpStat = 17,
  kSftpRename = 18,
  kSftpReadLink = 19,
  kSftpSymlink = 20,
  kSftpLink = 21,
  kSftpBlock = 22,
  kSftpUnblock = 23,
  kSftpStatus = 101,
  kSftpHandle = 102,
  kSftpData = 103,
  kSftpNames = 104,
  kSftpAttrs = 105,
  kSftpExtended = 200,
  kSftpExtendedReply = 201,
};

// Status codes used by the codec itself.
enum SftpStatusCodeValue : uint32_t {
  kSftpStatusOk = 0,
  kSftpStatusNoSuchFile = 2,
  kSftpStatusFailure = 4,
  kSftpStatusNoSuchPath = 10,
};

// File types of an attribute record.
enum SftpTypeValue : unsigned char {
  kSftpTypeRegular = 1,
  kSftpTypeDirectory = 2,
  kSftpTypeSymlink = 3,
  kSftpTypeSpecial = 4,
  kSftpTypeUnknown = 5,
  kSftpTypeSocket = 6,
  kSftpTypeCharDevice = 7,
  kSftpTypeBlockDevice = 8,
  kSftpTypeFifo = 9,
};

SeqPtr<WCHAR> SftpPacketName(uint32_t v);
ncwstring SftpPacketText(uint32_t v);
SeqPtr<WCHAR> SftpStatusCodeName(uint32_t v);
ncwstring SftpStatusCodeText(uint32_t v);
SeqPtr<WCHAR> SftpStatusCodeBareName(uint32_t v);
ncwstring SftpStatusCodeShortText(uint32_t v);
SeqPtr<WCHAR> SftpTypeName(uint32_t v);
ncwstring SftpTypeText(uint32_t v);
ncwstring SftpAceTypeText(uint32_t v);
ncwstring SftpRealPathText(uint32_t v);

struct SftpPacketWire {
  using Type = unsigned char;
  static ncwstring Text(Type v) { return SftpPacketText(v); }
};
struct SftpTypeWire {
  using Type = unsigned char;
  static ncwstring Text(Type v) { return SftpTypeText(v); }
};
struct SftpRealPathWire {
  using Type = unsigned char;
  static ncwstring Text(Type v) { return SftpRealPathText(v); }
};
struct SftpStatusCodeWire {
  using Type = uint32_t;
  static ncwstring Text(Type v) { return SftpStatusCodeText(v); }
};
struct SftpAceTypeWire {
  using Type = uint32_t;
  static ncwstring Text(Type v) { return SftpAceTypeText(v); }
};

namespace wire::sftp {

// The enumeration members of the SFTP messages, dumped by name.
using PacketType = Enum8<SftpPacketWire>;
using FileType = Enum8<SftpTypeWire>;
using RealPathControl = Enum8<SftpRealPathWire>;
using StatusCode = Enum<SftpStatusCodeWire>;
using AceType = Enum<SftpAceTypeWire>;

}  // namespace wire::sftp
