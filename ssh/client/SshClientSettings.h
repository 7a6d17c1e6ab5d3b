// SshClient::Settings: the complete description of one SSH client
// connection (server, proxy, algorithms, authentication, accepted host
// keys, which stores may be consulted, session options). The creator fills
// a record and hands it over; the connection thread runs Normalize on its
// own copy, which fills in what is missing and cuts every algorithm list to
// what this build supports, reporting each cut through a message callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "framework/RefPtrVect.h"

class QtStr;
class QtBytes;
class QtCrypt;
class QtConnect;
class QtSshOptions;
namespace SshKeys {
class Keypair;
}

namespace SshClient {

class Auth;
class ProfileFile;
class ProxySettings;
class Algs;

class Settings : public RefCountable {
 public:
  // What a settings operation reports instead of failing.
  class Message : public virtual RefCountable {
   public:
    virtual basic_ncstring<WCHAR> Describe() const = 0;
  };
  class NormalizeMessage : public Message {};
  class AuthMessage : public Message {};

  // Algorithms that Normalize removed from one list.
  class UnsupportedAlgs : public NormalizeMessage {
   public:
    // "The following <kind> algorithms are not supported: <removed>."
    basic_ncstring<WCHAR> Describe() const override;

    int32_t m_algKind = 0;  // 0 key exchange, 1 host key, 2 encryption, 3 data integrity, 4 compression
    basic_ncstring<WCHAR> m_removedAlgs;
    basic_ncstring<WCHAR> m_remainingAlgs;
  };

  // May be empty: then no message object is built.
  using MessageCallback = std::function<void(const RefPtr<Message>&)>;

  Settings();
  // Every flag and number by value, every reference shared.
  Settings(const Settings& x);
  Settings& operator=(const Settings& x);
  ~Settings() override;

  // Fills in the service principal name, the user name and the options when
  // they are missing, then NormalizeAlgs.
  void Normalize(const MessageCallback& callback);
  // The five algorithm lists cut to what the algorithm catalogue supports
  // (defaults for null lists), then the GSS key-exchange mode.
  void NormalizeAlgs(const MessageCallback& callback);
  // As NormalizeAlgs with another catalogue.
  void NormalizeAlgs(const Algs& algs, const MessageCallback& callback);

  bool m_noGlobalSettings = false;
  bool m_noGlobalProxySettings = false;
  bool m_noGlobalKeypairs = false;
  bool m_noGlobalHostKeys = false;
  bool m_noProfileProxySettings = false;
  bool m_noProfileKeypairs = false;
  bool m_noProfileHostKeys = false;
  RefPtr<ProfileFile> m_profileFile;
  bool m_gssKexDelegation = false;
  bool m_obfuscation = false;
  RefPtr<QtCrypt> m_obfuscationKeyword;
  RefPtr<QtConnect> m_connect;
  RefPtr<ProxySettings> m_proxySettings;
  RefPtr<Settings> m_jumpProxySettings;
  RefPtr<QtStr> m_servicePrincipalName;
  RefPtr<QtStr> m_userName;
  RefPtrVect<Auth> m_authMethods;
  std::map<uint32_t, RefPtr<SshKeys::Keypair>> m_paramKeypairs;
  RefPtrVect<QtBytes> m_hostKeys;
  RefPtrVect<QtStr> m_hostKeyFingerprints;
  uint32_t m_gssKexMode = 0;  // 0 keep, 1 GSS names first, 2 remove them
  uint32_t m_gexMinBits = 2047;
  uint32_t m_gexPrefBits = 3072;
  uint32_t m_gexMaxBits = 4096;
  RefPtr<QtStr> m_kexAlgs;
  RefPtr<QtStr> m_hostKeyAlgs;
  RefPtr<QtStr> m_encrAlgs;
  RefPtr<QtStr> m_macAlgs;
  RefPtr<QtStr> m_comprAlgs;
  RefPtr<QtSshOptions> m_options;
  RefPtr<QtStr> m_version;
  RefPtr<QtStr> m_appName;
  RefPtr<QtStr> m_debugFile;
  RefPtr<QtStr> m_debugLevel;

 private:
  void CopyFrom(const Settings& x);
};

}  // namespace SshClient
