// ErrCls: the 32-bit error-class enumeration carried by QtError and
// StrellComponent::Exit, with its text operations, and StrellErr: the codes
// of the framework's own class. Part of the base library, whose exceptions
// carry an error class, so that every layer above can use it.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "platform/WinTypes.h"

enum class ErrCls : uint32_t {
  Strell = 1,  // the framework's own errors: the code is a StrellErr
  WinApi = 2,  // a Windows (or Windows Sockets) error code
  Socks4 = 3,
  Socks5Auth = 4,
  Socks5Conn = 5,
  Http = 6,
  LocalSshDisconn = 7,
  SshChnOpen = 8,
  TrSshServer = 9,
  Kro = 10,
  Sftp = 11,
  Scp = 12,
  RemoteSshDisconn = 13,
  Ftp = 14,
  NtStatus = 15,
  Com = 16,
};

// The codes of class Strell.
enum class StrellErr : uint32_t {
  Unexpected = 0,
  ComponentException = 1,
  InvalidRelayedError = 2,
  PrematureEod = 3,
  NotImpl = 4,
  ProtocolErr = 5,
  InvalidInput = 6,
  ShuttingDown = 7,
  TimedOut = 8,
  Unavailable = 9,
  InvalidParameter = 10,
};

// "ErrCls." followed by the name ("ErrCls.Strell"); empty for any other number.
inline const WCHAR* ErrClsText(uint32_t value) {
  static const WCHAR* const kTexts[] = {
      u"",
      u"ErrCls.Strell",
      u"ErrCls.WinApi",
      u"ErrCls.Socks4",
      u"ErrCls.Socks5Auth",
      u"ErrCls.Socks5Conn",
      u"ErrCls.Http",
      u"ErrCls.LocalSshDisconn",
      u"ErrCls.SshChnOpen",
      u"ErrCls.TrSshServer",
      u"ErrCls.Kro",
      u"ErrCls.Sftp",
      u"ErrCls.Scp",
      u"ErrCls.RemoteSshDisconn",
      u"ErrCls.Ftp",
      u"ErrCls.NtStatus",
      u"ErrCls.Com",
  };
  return value >= 1 && value <= 16 ? kTexts[value] : u"";
}
inline const WCHAR* ErrClsText(ErrCls value) { return ErrClsText(static_cast<uint32_t>(value)); }

// The full text as a static view; empty for a value without a name.
inline SeqPtr<WCHAR> ErrClsLookup(uint32_t value) { return SeqPtr<WCHAR>(ErrClsText(value)); }

// The full text, or "ErrCls." and the value in decimal for a value without a
// name ("ErrCls.17").
inline ncwstring ErrClsToText(uint32_t value) {
  const SeqPtr<WCHAR> t = ErrClsLookup(value);
  if (!t.empty()) return ncwstring(t);
  ncwstring out(u"ErrCls.");
  out += ncwstring::FromNumber(value);
  return out;
}
inline ncwstring ErrClsToText(ErrCls value) { return ErrClsToText(static_cast<uint32_t>(value)); }

// The plain name ("Strell"); empty for any other number.
inline const WCHAR* ErrClsName(uint32_t value) {
  const WCHAR* t = ErrClsText(value);
  return *t ? t + 7 : t;
}
inline const WCHAR* ErrClsName(ErrCls value) { return ErrClsName(static_cast<uint32_t>(value)); }

// The name of a code of class Strell ("PrematureEod"); empty above 10.
inline SeqPtr<WCHAR> StrellErrName(uint32_t code) {
  static const WCHAR* const kNames[] = {
      u"Unexpected",  u"ComponentException", u"InvalidRelayedError", u"PrematureEod",
      u"NotImpl",     u"ProtocolErr",        u"InvalidInput",        u"ShuttingDown",
      u"TimedOut",    u"Unavailable",        u"InvalidParameter",
  };
  return code <= 10 ? SeqPtr<WCHAR>(kNames[code]) : SeqPtr<WCHAR>();
}
