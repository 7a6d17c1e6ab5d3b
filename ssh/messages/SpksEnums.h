// The enumerations of the public-key subsystem's messages and their texts.
//
// Both keep any 32-bit value: a peer may send any status code. Functions,
// each taking the value as an unsigned 32-bit number:
//   SpksStatusCodeName(v)       "SpksStatusCode.KeyNotFound", empty without a name
//   SpksStatusCodeShortName(v)  "KeyNotFound", empty likewise
//   SpksStatusCodeText(v)       the full name, else "SpksStatusCode." and the value
//   DescribeSpksStatusCode(v)   the short name, else the decimal value alone
//   SpksPacketTypeName(v)       "SpksPacketType.List", empty without a name
//   DescribeSpksPacketType(v)   the full name, else "SpksPacketType." and the value
#pragma once

#include <cstdint>

#include "base/EnumText.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "platform/WinTypes.h"

// The status codes of a "status" response, in the protocol's order.
// "AttibuteNotSupported" is the name this system has always used for 9.
enum class SpksStatusCode : uint32_t {
  Success = 0,
  AccessDenied = 1,
  StorageExceeded = 2,
  VersionNotSupported = 3,
  KeyNotFound = 4,
  KeyNotSupported = 5,
  KeyAlreadyPresent = 6,
  GeneralFailure = 7,
  RequestNotSupported = 8,
  AttibuteNotSupported = 9,
};
KRO_ENUM_TEXT(SpksStatusCode, Success, AccessDenied, StorageExceeded, VersionNotSupported, KeyNotFound,
              KeyNotSupported, KeyAlreadyPresent, GeneralFailure, RequestNotSupported, AttibuteNotSupported)

// What a QtSpksPacket carries: one per packet name, and Unrecognized for
// any other name.
enum class SpksPacketType : uint32_t {
  Version = 0,
  Add = 1,
  Remove = 2,
  List = 3,
  ListAttributes = 4,
  Status = 5,
  PublicKey = 6,
  Attribute = 7,
  Unrecognized = 100,
};
KRO_ENUM_TEXT(SpksPacketType, Version, Add, Remove, List, ListAttributes, Status, PublicKey, Attribute, Unrecognized)

SeqPtr<WCHAR> SpksStatusCodeName(uint32_t v);
SeqPtr<WCHAR> SpksStatusCodeShortName(uint32_t v);
ncwstring SpksStatusCodeText(uint32_t v);
ncwstring DescribeSpksStatusCode(uint32_t v);
SeqPtr<WCHAR> SpksPacketTypeName(uint32_t v);
ncwstring DescribeSpksPacketType(uint32_t v);
