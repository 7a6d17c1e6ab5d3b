// The small enumerations of the SSH layer and the texts that name them.
//
// Every enumeration keeps any value: one without a name is carried, stored
// and dumped unchanged. Each has up to four operations, all taking the value
// as an unsigned 32-bit number (a message number as its byte value):
//
//   ...Name(v)       the stored name as a static view ("SshAlgKind.MacIn"),
//                    empty for a value without a name
//   ...Text(v)       the name, or the enumeration's name, a full stop and the
//                    decimal value ("SshAlgKind.9")
//   ...ShortName(v)  the bare name ("ConnectFailed"), empty likewise
//   Describe...(v)   the bare name, or the decimal value alone ("5")
//
// The disconnect reasons have bare names only. Message dumps show the Text
// form through the message declarations (wire::Enum<SshMsg> and the like).
#pragma once

#include <cstdint>

#include "base/EnumText.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "platform/WinTypes.h"

// SSH message numbers; one byte in the packet messages. The numbers of the
// key-exchange methods (30 to 34, 40, 41) and of the user-authentication
// methods (60, 61, 63 to 66) are named by their number.
enum class SshMsg : uint8_t {
  Disconnect = 1,
  Ignore = 2,
  Unimplemented = 3,
  Debug = 4,
  ServiceRequest = 5,
  ServiceAccept = 6,
  ExtInfo = 7,
  NewCompress = 8,
  KexInit = 20,
  NewKeys = 21,
  Kex30 = 30,
  Kex31 = 31,
  Kex32 = 32,
  Kex33 = 33,
  Kex34 = 34,
  Kex40 = 40,
  Kex41 = 41,
  UserAuthRequest = 50,
  UserAuthFailure = 51,
  UserAuthSuccess = 52,
  UserAuthBanner = 53,
  UserAuth60 = 60,
  UserAuth61 = 61,
  UserAuth63 = 63,
  UserAuth64 = 64,
  UserAuth65 = 65,
  UserAuth66 = 66,
  GlobalRequest = 80,
  RequestSuccess = 81,
  RequestFailure = 82,
  ChannelOpen = 90,
  ChannelOpenConfirmation = 91,
  ChannelOpenFailure = 92,
  ChannelWindowAdjust = 93,
  ChannelData = 94,
  ChannelExtendedData = 95,
  ChannelEof = 96,
  ChannelClose = 97,
  ChannelRequest = 98,
  ChannelSuccess = 99,
  ChannelFailure = 100,
};
KRO_ENUM_TEXT(SshMsg, Disconnect, Ignore, Unimplemented, Debug, ServiceRequest, ServiceAccept, ExtInfo,
              NewCompress, KexInit, NewKeys, Kex30, Kex31, Kex32, Kex33, Kex34, Kex40, Kex41, UserAuthRequest,
              UserAuthFailure, UserAuthSuccess, UserAuthBanner, UserAuth60, UserAuth61, UserAuth63, UserAuth64,
              UserAuth65, UserAuth66, GlobalRequest, RequestSuccess, RequestFailure, ChannelOpen,
              ChannelOpenConfirmation, ChannelOpenFailure, ChannelWindowAdjust, ChannelData, ChannelExtendedData,
              ChannelEof, ChannelClose, ChannelRequest, ChannelSuccess, ChannelFailure)

// The reason codes of a disconnect message (RFC 4253), bare names only.
enum class SshDisconnectReason : uint32_t {
  HostNotAllowedToConnect = 1,
  ProtocolError = 2,
  KeyExchangeFailed = 3,
  Reserved = 4,
  MacError = 5,
  CompressionError = 6,
  ServiceNotAvailable = 7,
  ProtocolVersionNotSupported = 8,
  HostKeyNotVerifiable = 9,
  ConnectionLost = 10,
  ByApplication = 11,
  TooManyConnections = 12,
  AuthCancelledByUser = 13,
  NoMoreAuthMethodsAvailable = 14,
  IllegalUserName = 15,
};

// Why a channel open was refused (RFC 4254).
enum class SshChannelOpen : uint32_t {
  AdministrativelyProhibited = 1,
  ConnectFailed = 2,
  UnknownChannelType = 3,
  ResourceShortage = 4,
};
KRO_ENUM_TEXT(SshChannelOpen, AdministrativelyProhibited, ConnectFailed, UnknownChannelType, ResourceShortage)

// The kind of data of a channel-data message.
enum class SshDataType : uint32_t { Normal = 0, StdErr = 1 };
KRO_ENUM_TEXT(SshDataType, Normal, StdErr)

// What started a key exchange.
enum class SshKexTriggerType : uint32_t { First = 0, Local = 1, Remote = 2 };
KRO_ENUM_TEXT(SshKexTriggerType, First, Local, Remote)

// The outcome of the obfuscation handshake.
enum class SshObfsStatus : uint32_t { Ok = 0, BadObfsKeyword = 1, ObfsProtocolError = 2, NoObfsDetected = 3 };
KRO_ENUM_TEXT(SshObfsStatus, Ok, BadObfsKeyword, ObfsProtocolError, NoObfsDetected)

// The eight algorithm lists of a negotiation; In is the direction of data
// received from the peer, Out that of data sent to it. One byte where a
// message holds it.
enum class SshAlgKind : uint8_t {
  Kex = 0,
  HostKey = 1,
  CipherIn = 2,
  CipherOut = 3,
  MacIn = 4,
  MacOut = 5,
  ComprIn = 6,
  ComprOut = 7,
};
KRO_ENUM_TEXT(SshAlgKind, Kex, HostKey, CipherIn, CipherOut, MacIn, MacOut, ComprIn, ComprOut)

// Whether to send the extension-information message; 100, 110 and 121 are
// the character codes of "d", "n" and "y".
enum class SshSendExtInfo : uint32_t { Unspecified = 0, Default = 100, No = 110, Yes = 121 };
KRO_ENUM_TEXT(SshSendExtInfo, Unspecified, Default, No, Yes)

// The preference for, or the peer's support of, the elevation extension.
enum class SshElevation : uint32_t { Unspecified = 0, Unsupported = 1, Default = 100, No = 110, Yes = 121 };
KRO_ENUM_TEXT(SshElevation, Unspecified, Unsupported, Default, No, Yes)

// The state of the no-flow-control extension; 112 and 115 are the
// character codes of "p" and "s".
enum class SshNoFlowControl : uint32_t {
  Unspecified = 0,
  Unsupported = 1,
  Unrecognized = 2,
  Preferred = 112,
  Supported = 115,
};
KRO_ENUM_TEXT(SshNoFlowControl, Unspecified, Unsupported, Unrecognized, Preferred, Supported)

// Whether the peer is taken to accept global requests.
enum class SshGlobalRequests : uint32_t { AutoDetect = 0, Supported = 1, Unsupported = 2 };
KRO_ENUM_TEXT(SshGlobalRequests, AutoDetect, Supported, Unsupported)

// The step of the cryptography module that an additional-information
// record belongs to.
enum class XeAddInfoStep : uint32_t { Unspecified = 0, DhAgree = 1, EcdhAgree = 2 };
KRO_ENUM_TEXT(XeAddInfoStep, Unspecified, DhAgree, EcdhAgree)

SeqPtr<WCHAR> SshMsgName(uint32_t v);
ncwstring DescribeSshMsg(uint32_t v);

SeqPtr<WCHAR> SshDisconnectReasonName(uint32_t v);

SeqPtr<WCHAR> SshChannelOpenName(uint32_t v);
ncwstring SshChannelOpenText(uint32_t v);
SeqPtr<WCHAR> SshChannelOpenShortName(uint32_t v);
ncwstring DescribeSshChannelOpenReason(uint32_t v);

SeqPtr<WCHAR> SshDataTypeName(uint32_t v);
ncwstring SshDataTypeText(uint32_t v);

SeqPtr<WCHAR> SshKexTriggerTypeName(uint32_t v);
ncwstring SshKexTriggerTypeText(uint32_t v);
SeqPtr<WCHAR> SshKexTriggerTypeShortName(uint32_t v);
ncwstring DescribeSshKexTriggerType(uint32_t v);

SeqPtr<WCHAR> SshObfsStatusName(uint32_t v);
ncwstring SshObfsStatusText(uint32_t v);

SeqPtr<WCHAR> SshAlgKindName(uint32_t v);
ncwstring SshAlgKindText(uint32_t v);

SeqPtr<WCHAR> SshSendExtInfoName(uint32_t v);
ncwstring SshSendExtInfoText(uint32_t v);

SeqPtr<WCHAR> SshElevationName(uint32_t v);
ncwstring SshElevationText(uint32_t v);
SeqPtr<WCHAR> SshElevationShortName(uint32_t v);
ncwstring DescribeSshElevation(uint32_t v);

SeqPtr<WCHAR> SshNoFlowControlName(uint32_t v);
ncwstring SshNoFlowControlText(uint32_t v);

SeqPtr<WCHAR> SshGlobalRequestsName(uint32_t v);
ncwstring SshGlobalRequestsText(uint32_t v);

SeqPtr<WCHAR> XeAddInfoStepName(uint32_t v);
ncwstring XeAddInfoStepText(uint32_t v);
SeqPtr<WCHAR> XeAddInfoStepShortName(uint32_t v);
ncwstring DescribeXeAddInfoStep(uint32_t v);
