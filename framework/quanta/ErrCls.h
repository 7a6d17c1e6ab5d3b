// ErrCls: the 32-bit error-class enumeration carried by QtError and
// StrellComponent::Exit (Part 0.3), with its two text operations. Header-only
// so that the base library can use it without linking the framework.
#pragma once

#include <cstdint>

#include "platform/WinTypes.h"

enum class ErrCls : uint32_t {
  Strell = 1,  // the framework's own errors
  WinApi = 2,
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

// The plain name ("Strell"); empty for any other number.
inline const WCHAR* ErrClsName(uint32_t value) {
  const WCHAR* t = ErrClsText(value);
  return *t ? t + 7 : t;
}
inline const WCHAR* ErrClsName(ErrCls value) { return ErrClsName(static_cast<uint32_t>(value)); }
