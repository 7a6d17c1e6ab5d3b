// ErrCls: the 32-bit error-class enumeration carried by QtError and
// StrellComponent::Exit, with its text operations, and StrellErr: the codes
// of the framework's own class. Part of the base library, whose exceptions
// carry an error class, so that every layer above can use it.
#pragma once

#include <cstdint>

#include "base/EnumText.h"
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

KRO_ENUM_TEXT(ErrCls, Strell, WinApi, Socks4, Socks5Auth, Socks5Conn, Http, LocalSshDisconn, SshChnOpen,
              TrSshServer, Kro, Sftp, Scp, RemoteSshDisconn, Ftp, NtStatus, Com)
KRO_ENUM_TEXT(StrellErr, Unexpected, ComponentException, InvalidRelayedError, PrematureEod, NotImpl, ProtocolErr,
              InvalidInput, ShuttingDown, TimedOut, Unavailable, InvalidParameter)

// "ErrCls." followed by the name ("ErrCls.Strell"); empty for any other
// number. Terminated static text.
inline const WCHAR* ErrClsText(uint32_t value) { return EnumTextOf(ErrCls{}).Lookup(value).data(); }
inline const WCHAR* ErrClsText(ErrCls value) { return ErrClsText(static_cast<uint32_t>(value)); }

// The full text as a static view; empty for a value without a name.
inline SeqPtr<WCHAR> ErrClsLookup(uint32_t value) { return EnumTextOf(ErrCls{}).Lookup(value); }

// The full text, or "ErrCls." and the value in decimal for a value without a
// name ("ErrCls.17").
inline ncwstring ErrClsToText(uint32_t value) { return EnumTextOf(ErrCls{}).Text(value); }
inline ncwstring ErrClsToText(ErrCls value) { return ErrClsToText(static_cast<uint32_t>(value)); }

// The plain name ("Strell"); empty for any other number. Terminated static text.
inline const WCHAR* ErrClsName(uint32_t value) { return EnumTextOf(ErrCls{}).Name(value).data(); }
inline const WCHAR* ErrClsName(ErrCls value) { return ErrClsName(static_cast<uint32_t>(value)); }

// The name of a code of class Strell ("PrematureEod"); empty above 10.
inline SeqPtr<WCHAR> StrellErrName(uint32_t code) { return EnumTextOf(StrellErr{}).Name(code); }
