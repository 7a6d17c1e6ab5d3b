// How the SSH client reaches its server: directly, through a SOCKS4,
// SOCKS5 or HTTP CONNECT proxy, or through an SSH jump proxy described by a
// client profile; with the proxy's credentials and the destinations that
// bypass it. The record has its own versioned binary form, which is the
// proxy section of a client profile file and the registry value of the
// client's global proxy settings.
//
// A jump proxy is carried in two trailing fields so that a reader that
// knows only the older fields sees a record without a proxy in use. Fields
// a newer writer added after those are kept and written back unchanged.
#pragma once

#include <cstdint>

#include "base/CallStack.h"
#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "base/ncvector.h"
#include "crypto/PersistableSecret.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "framework/quanta/QtConnectProxy.h"
#include "net/NetAddress.h"

namespace SshClient {

// One destination that is reached without the proxy.
class ProxyBypass {
 public:
  virtual ~ProxyBypass() = default;
  virtual unsigned char GetType() const = 0;
  virtual void EncodeT(EncodeContext& ctx, const CallStack* cs) const = 0;
  virtual void DecodeT(DecodeContext& ctx, const CallStack* cs) = 0;
  virtual basic_ncstring<WCHAR> ToString() const = 0;
  virtual bool Matches(const NetAddress& address) const = 0;
};

class Ip4Bypass : public ProxyBypass {
 public:
  unsigned char GetType() const override { return 0; }
  void EncodeT(EncodeContext& ctx, const CallStack* cs) const override;
  void DecodeT(DecodeContext& ctx, const CallStack* cs) override;
  basic_ncstring<WCHAR> ToString() const override;
  bool Matches(const NetAddress& address) const override;

  uint32_t m_ip = 0;  // host order
  unsigned char m_sigBits = 0;
};

class Ip6Bypass : public ProxyBypass {
 public:
  unsigned char GetType() const override { return 1; }
  void EncodeT(EncodeContext& ctx, const CallStack* cs) const override;
  void DecodeT(DecodeContext& ctx, const CallStack* cs) override;
  basic_ncstring<WCHAR> ToString() const override;
  bool Matches(const NetAddress& address) const override;

  struct {
    unsigned char m_addr[16] = {};
    uint32_t m_scopeId = 0;
  } m_ip;
  unsigned char m_sigBits = 0;
};

class DnsNameBypass : public ProxyBypass {
 public:
  unsigned char GetType() const override { return 2; }
  void EncodeT(EncodeContext& ctx, const CallStack* cs) const override;
  void DecodeT(DecodeContext& ctx, const CallStack* cs) override;
  basic_ncstring<WCHAR> ToString() const override { return m_dnsName; }
  bool Matches(const NetAddress& address) const override;

  basic_ncstring<WCHAR> m_dnsName = basic_ncstring<WCHAR>(u"*");
};

// The 32-byte key under which the proxy password is stored when a file asks
// for the built-in key. It hides the password from a casual look at the
// file; anyone with the program can read it back. A setting: the
// environment variable KRO_PROXY_PASSWORD_KEY (32 printable ASCII
// characters, read once and removed from the environment, see
// KeySetting.h) or SetProxyPasswordStaticKey; without them the value built
// into the program.
SeqPtr<unsigned char> ProxyPasswordStaticKey();
void SetProxyPasswordStaticKey(SeqPtr<unsigned char> key32);

class ProxySettingsData {
 public:
  enum ProxyType : uint32_t { Socks4 = 0, Socks5 = 1, HttpConnect = 2, SshJump = 3 };
  static constexpr unsigned char msc_version = 1;

  ProxySettingsData();
  virtual ~ProxySettingsData() = default;
  ProxySettingsData(const ProxySettingsData&) = delete;
  ProxySettingsData& operator=(const ProxySettingsData&) = delete;

  unsigned char m_extendedVersion = 1;
  bool m_usingProxy = false;
  basic_ncstring<WCHAR> m_server;
  uint32_t m_port = 1080;
  ProxyType m_proxyType = Socks4;
  basic_ncstring<WCHAR> m_userName;
  mutable PersistableSecret m_password;  // exporting changes only its salts
  bool m_resolveLocally = false;
  ncvector<ProxyBypass> m_proxyBypassList;
  basic_ncstring<WCHAR> m_sshProfilePath;
  datavect<unsigned char> m_remaining;
  // Set by decoding when the password was stored under the static key: it
  // was only obfuscated, and whoever loaded the record logs that
  // (kObfuscatedPasswordText).
  bool m_passwordOnlyObfuscated = false;
  static constexpr const WCHAR* kObfuscatedPasswordText =
      u"SshClient::ProxySettings: the proxy password was stored under the static key: it was only obfuscated, not "
      u"protected";
};

class ProxySettings : public virtual RefCountable, public ProxySettingsData {
 public:
  // "Socks4", "Socks5", "HttpConnect", "SshJump"; empty for any other value.
  static SeqPtr<WCHAR> TypeName(uint32_t type);

  void SetProxyPort(uint32_t port);
  // The password as UTF-8; an empty value wipes the stored one.
  void SetPassword(SeqPtr<unsigned char> utf8);
  bool HasProxyPassword() const;
  basic_ncstring<WCHAR> GetSshProfilePath() const { return m_sshProfilePath; }

  bool UseProxyFor(const NetAddress& destination) const;
  bool UseProxyFor(SeqPtr<WCHAR> host) const;

  void EncodeT(EncodeContext& ctx, PersistableSecret::Context& secrets, const CallStack* cs) const;
  void DecodeT(DecodeContext& ctx, PersistableSecret::Context& secrets, const CallStack* cs);

  // The proxy of the connect request for these settings: None when no
  // proxy is in use or the proxy is an SSH jump proxy (the connection to it
  // is a session of its own), else SOCKS4, SOCKS5 or HTTP CONNECT.
  ::ProxyType ConnectProxyType() const;
  // The kind the client's connect events name for a connect request's
  // proxy: 0 SOCKS4, 1 SOCKS5, 2 HTTP CONNECT (the numbers of the settings'
  // own types, whose TypeName is the text); any other value throws
  // "...: unrecognized proxy type".
  static int32_t EventProxyKind(::ProxyType type);

  // The client's global proxy settings from the registry value
  // "ProxySettings" under HKCU\SOFTWARE\Tarvane\Proxy; defaults when the key
  // or the value does not exist.
  void LoadSettings();

 private:
  void ResetToDefaults();
};

}  // namespace SshClient
