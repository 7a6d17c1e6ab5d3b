// The enumerations of the TLS messages and their texts.
//
// TlsVersion, TlsSuite, TlsAlertLevel and TlsAlertDesc hold the TLS
// protocol's own code points; TlsSide, TlsHandshake and TlsNegStartReason
// are numbered by this catalogue. Every enumeration keeps any value that
// fits its field: one without a name is carried and rendered numerically.
//
// Each enumeration E has two functions, both taking the value widened to an
// unsigned 32-bit number:
//   EName(v)    the stored text as a static view ("TlsVersion.Tls12"),
//               empty for a value without a name
//   EToText(v)  that text, or "E." and the decimal value ("TlsVersion.773")
// A value is named only when all 32 bits equal a table entry.
#pragma once

#include <cstdint>

#include "base/EnumText.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "platform/WinTypes.h"

// The side of a TLS connection.
enum class TlsSide : uint32_t { Client = 1, Server = 2 };
KRO_ENUM_TEXT(TlsSide, Client, Server)

// The protocol version, major version in the high byte.
enum class TlsVersion : uint16_t { Ssl30 = 0x0300, Tls10 = 0x0301, Tls11 = 0x0302, Tls12 = 0x0303, Tls13 = 0x0304 };
KRO_ENUM_TEXT(TlsVersion, Ssl30, Tls10, Tls11, Tls12, Tls13)

// The cipher suite: its two-byte code point, first byte high.
enum class TlsSuite : uint16_t {
  RsaWith3desEdeCbcSha = 0x000A,
  DheDssWith3desEdeCbcSha = 0x0013,
  RsaWithAes128CbcSha = 0x002F,
  DheDssWithAes128CbcSha = 0x0032,
  DheRsaWithAes128CbcSha = 0x0033,
  RsaWithAes256CbcSha = 0x0035,
  DheDssWithAes256CbcSha = 0x0038,
  DheRsaWithAes256CbcSha = 0x0039,
  RsaWithAes128CbcSha256 = 0x003C,
  RsaWithAes256CbcSha256 = 0x003D,
  DheDssWithAes128CbcSha256 = 0x0040,
  DheDssWithAes256CbcSha256 = 0x006A,
  RsaWithAes128GcmSha256 = 0x009C,
  RsaWithAes256GcmSha384 = 0x009D,
  DheRsaWithAes128GcmSha256 = 0x009E,
  DheRsaWithAes256GcmSha384 = 0x009F,
  Aes128GcmSha256 = 0x1301,
  Aes256GcmSha384 = 0x1302,
  Chacha20Poly1305Sha256 = 0x1303,
  EcdheEcdsaWithAes128CbcSha = 0xC009,
  EcdheEcdsaWithAes256CbcSha = 0xC00A,
  EcdheRsaWithAes128CbcSha = 0xC013,
  EcdheRsaWithAes256CbcSha = 0xC014,
  EcdheEcdsaWithAes128CbcSha256 = 0xC023,
  EcdheEcdsaWithAes256CbcSha384 = 0xC024,
  EcdheRsaWithAes128CbcSha256 = 0xC027,
  EcdheRsaWithAes256CbcSha384 = 0xC028,
  EcdheEcdsaWithAes128GcmSha256 = 0xC02B,
  EcdheEcdsaWithAes256GcmSha384 = 0xC02C,
  EcdheRsaWithAes128GcmSha256 = 0xC02F,
  EcdheRsaWithAes256GcmSha384 = 0xC030,
};
KRO_ENUM_TEXT(TlsSuite, RsaWith3desEdeCbcSha, DheDssWith3desEdeCbcSha, RsaWithAes128CbcSha, DheDssWithAes128CbcSha,
              DheRsaWithAes128CbcSha, RsaWithAes256CbcSha, DheDssWithAes256CbcSha, DheRsaWithAes256CbcSha,
              RsaWithAes128CbcSha256, RsaWithAes256CbcSha256, DheDssWithAes128CbcSha256, DheDssWithAes256CbcSha256,
              RsaWithAes128GcmSha256, RsaWithAes256GcmSha384, DheRsaWithAes128GcmSha256, DheRsaWithAes256GcmSha384,
              Aes128GcmSha256, Aes256GcmSha384, Chacha20Poly1305Sha256, EcdheEcdsaWithAes128CbcSha,
              EcdheEcdsaWithAes256CbcSha, EcdheRsaWithAes128CbcSha, EcdheRsaWithAes256CbcSha,
              EcdheEcdsaWithAes128CbcSha256, EcdheEcdsaWithAes256CbcSha384, EcdheRsaWithAes128CbcSha256,
              EcdheRsaWithAes256CbcSha384, EcdheEcdsaWithAes128GcmSha256, EcdheEcdsaWithAes256GcmSha384,
              EcdheRsaWithAes128GcmSha256, EcdheRsaWithAes256GcmSha384)

// How far a handshake has come.
enum class TlsHandshake : uint32_t { None = 0, Partial = 1, Complete = 2 };
KRO_ENUM_TEXT(TlsHandshake, None, Partial, Complete)

// What starts a negotiation.
enum class TlsNegStartReason : uint32_t { Handshake = 0, ClientHello = 1, ServerHello = 2, HelloRequest = 3 };
KRO_ENUM_TEXT(TlsNegStartReason, Handshake, ClientHello, ServerHello, HelloRequest)

// The level of an alert.
enum class TlsAlertLevel : uint8_t { Warning = 1, Fatal = 2 };
KRO_ENUM_TEXT(TlsAlertLevel, Warning, Fatal)

// The description of an alert: its registered code. "AccessAenied" is the
// name this catalogue has always carried for code 49.
enum class TlsAlertDesc : uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  DecryptionFailed = 21,
  RecordOverflow = 22,
  DecompressionFailure = 30,
  HandshakeFailure = 40,
  NoCertificate = 41,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateRevoked = 44,
  CertificateExpired = 45,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  UnknownCa = 48,
  AccessAenied = 49,
  DecodeError = 50,
  DecryptError = 51,
  ExportRestriction = 60,
  ProtocolVersion = 70,
  InsufficientSecurity = 71,
  InternalError = 80,
  InappropriateFallback = 86,
  UserCanceled = 90,
  NoRenegotiation = 100,
  MissingExtension = 109,
  UnsupportedExtension = 110,
  CertificateUnobtainable = 111,
  UnrecognizedName = 112,
  BadCertificateStatusResponse = 113,
  BadCertificateHashValue = 114,
  UnknownPskIdentity = 115,
  CertificateRequired = 116,
  NoApplicationProtocol = 120,
};
KRO_ENUM_TEXT(TlsAlertDesc, CloseNotify, UnexpectedMessage, BadRecordMac, DecryptionFailed, RecordOverflow,
              DecompressionFailure, HandshakeFailure, NoCertificate, BadCertificate, UnsupportedCertificate,
              CertificateRevoked, CertificateExpired, CertificateUnknown, IllegalParameter, UnknownCa, AccessAenied,
              DecodeError, DecryptError, ExportRestriction, ProtocolVersion, InsufficientSecurity, InternalError,
              InappropriateFallback, UserCanceled, NoRenegotiation, MissingExtension, UnsupportedExtension,
              CertificateUnobtainable, UnrecognizedName, BadCertificateStatusResponse, BadCertificateHashValue,
              UnknownPskIdentity, CertificateRequired, NoApplicationProtocol)

SeqPtr<WCHAR> TlsSideName(uint32_t v);
ncwstring TlsSideToText(uint32_t v);
SeqPtr<WCHAR> TlsVersionName(uint32_t v);
ncwstring TlsVersionToText(uint32_t v);
SeqPtr<WCHAR> TlsSuiteName(uint32_t v);
ncwstring TlsSuiteToText(uint32_t v);
SeqPtr<WCHAR> TlsHandshakeName(uint32_t v);
ncwstring TlsHandshakeToText(uint32_t v);
SeqPtr<WCHAR> TlsNegStartReasonName(uint32_t v);
ncwstring TlsNegStartReasonToText(uint32_t v);
SeqPtr<WCHAR> TlsAlertLevelName(uint32_t v);
ncwstring TlsAlertLevelToText(uint32_t v);
SeqPtr<WCHAR> TlsAlertDescName(uint32_t v);
ncwstring TlsAlertDescToText(uint32_t v);
